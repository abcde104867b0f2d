/*
 * Maps the key store onto one INI file: each normalised key path is a section, and each value is a
 * key in it. Writes go through TIniFile with mode 0600, after EnsureFolder has made the folders
 * with mode 0700. OpenKey only records the current path, and the value methods get it through
 * RequireKey, so they throw when none is open. Values pass through EncodeValue before writing and
 * DecodeValue after reading, so the INI reader's trimming and quote stripping cannot change them.
 * Every call builds a new TIniFile, so the file is read afresh each time.
 */
#include "platform/KeyStore.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/IniFile.h"
#include "platform/Path.h"
#include "platform/Strings.h"
#include "platform/TextUtil.h"

namespace tessary {

namespace {

constexpr unsigned kFileMode = 0600;
constexpr unsigned kFolderMode = 0700;
constexpr char kStoreFolderName[] = "tessary-folder-locker";
constexpr char kStoreFileName[] = "registry.ini";

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string KnownHomeFolder() {
    std::string home = HomeFolder();
    if (home.empty()) throw EKeyStoreError("Cannot find the home folder of the current user");
    return home;
}

// Key path as stored: without leading and trailing backslashes; empty when it cannot be a key.
std::string NormalisedKey(const std::string& key) {
    size_t b = 0;
    size_t e = key.size();
    while (b < e && key[b] == '\\')
        ++b;
    while (e > b && key[e - 1] == '\\')
        --e;
    std::string path = key.substr(b, e - b);
    // A section header ends at "]" and at a line end, so such a path could not be stored; "A]B"
    // gives empty.
    if (path.find_first_of(std::string_view("]\r\n\0", 4)) != std::string::npos) return {};
    // This also catches an empty path, such as one made only of backslashes.
    if (path.find_first_not_of(" \t") == std::string::npos) return {};
    return path;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsQuoteOrBlank(char c) {
    return c == '"' || c == '\'' || c == ' ';
}

}  // namespace

TKeyStore::TKeyStore() : TKeyStore(DefaultFileName()) {}

TKeyStore::TKeyStore(std::string fileName) : fileName_(std::move(fileName)) {}

std::string TKeyStore::ConfigDirectory() {
    // Only trailing slashes are removed; otherwise the value is used as given, relative or not.
    if (std::string dir = Environment("TESSARY_CONFIG_DIR"); !dir.empty())
        return WithoutTrailingSlashes(dir);
    std::string base = Environment("XDG_CONFIG_HOME");
    // An empty or relative XDG_CONFIG_HOME is ignored; KnownHomeFolder throws when no home folder
    // can be found.
    if (base.empty() || base[0] != '/') base = JoinPath(KnownHomeFolder(), ".config");
    return JoinPath(base, kStoreFolderName);
}

std::string TKeyStore::DefaultFileName() {
    return JoinPath(ConfigDirectory(), kStoreFileName);
}

bool TKeyStore::OpenKey(const std::string& key, bool canCreate) {
    const std::string path = NormalisedKey(key);
    // Without canCreate the file is read to look for the section; with it nothing is read or
    // written here.
    if (path.empty() || !(canCreate || KeyExists(path))) return false;
    currentKey_ = path;
    return true;
}

bool TKeyStore::KeyExists(const std::string& key) const {
    const std::string path = NormalisedKey(key);
    return !path.empty() && TIniFile(fileName_).SectionExists(path);
}

bool TKeyStore::DeleteKey(const std::string& key) {
    const std::string path = NormalisedKey(key);
    if (path.empty()) return false;
    TIniFile ini(fileName_, kFileMode);
    TStrings sections;
    ini.ReadSections(sections);
    // Keys below path are sections that start with path plus a backslash, so "A\B" erases "a\b"
    // and "A\B\C" but not "A\BC".
    const std::string below = path + "\\";
    bool found = false;
    for (const std::string& section : sections) {
        // substr stops at the section's length, so a section shorter than below simply compares
        // unequal.
        if (SameText(section, path) || SameText(section.substr(0, below.size()), below)) {
            ini.EraseSection(section);
            found = true;
        }
    }
    // The open key is closed when it was removed or lies below the removed key, for example
    // "a\b\c" after deleting "A\B", but not "A\BC".
    if (found && SameText(currentKey_.substr(0, path.size()), path) &&
        (currentKey_.size() == path.size() || currentKey_[path.size()] == '\\'))
        currentKey_.clear();
    return found;
}

const std::string& TKeyStore::RequireKey() const {
    if (currentKey_.empty()) throw EKeyStoreError("No key of the key store is open");
    return currentKey_;
}

bool TKeyStore::ValueExists(const std::string& name) const {
    return TIniFile(fileName_).ValueExists(RequireKey(), name);
}

std::string TKeyStore::ReadString(const std::string& name) const {
    return DecodeValue(TIniFile(fileName_).ReadString(RequireKey(), name, ""));
}

void TKeyStore::WriteString(const std::string& name, const std::string& value) {
    const std::string& key = RequireKey();
    // RequireKey comes first so that no folder is made when no key is open.
    EnsureFolder();
    TIniFile(fileName_, kFileMode).WriteString(key, name, EncodeValue(value));
}

bool TKeyStore::DeleteValue(const std::string& name) {
    const std::string& key = RequireKey();
    TIniFile ini(fileName_, kFileMode);
    // The check supplies the return value.
    if (!ini.ValueExists(key, name)) return false;
    ini.DeleteKey(key, name);
    return true;
}

void TKeyStore::EnsureFolder() const {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(fileName_).parent_path();
    if (folder.empty()) return;
    fs::path prefix;
    // Each ancestor is made in turn from the root down; EEXIST leaves folders that already exist,
    // and their modes, as they are.
    for (const fs::path& part : folder) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            throw EKeyStoreError("Cannot create the folder " + prefix.string() + ": " +
                                 std::strerror(errno));
        }
    }
    // mkdir also reports EEXIST when the last component is a plain file, so this check catches
    // that case.
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw EKeyStoreError("Cannot create the folder " + folder.string());
}

std::string TKeyStore::EncodeValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const auto b = static_cast<unsigned char>(c);
        // The INI reader trims blanks and strips a pair of enclosing quotes, so a blank or quote
        // at either end is escaped as well.
        const bool atEnd = i == 0 || i + 1 == value.size();
        // A backslash is doubled so that a stored "\x" can only come from an escape. For example
        // "a\b" becomes "a\\b", " a" becomes "\x20a", 'x"' becomes "x\x22" and a tab anywhere
        // becomes "\x09".
        if (c == '\\') {
            out += "\\\\";
        } else if (b < 0x20 || b == 0x7F || (atEnd && IsQuoteOrBlank(c))) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string TKeyStore::DecodeValue(const std::string& stored) {
    std::string out;
    out.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        // An escape is a second backslash, or "x" with two hex digits in either case; "\x4" at the
        // end or "\xZZ" is kept byte for byte.
        if (stored[i] == '\\' && i + 1 < stored.size()) {
            if (stored[i + 1] == '\\') {
                out += '\\';
                ++i;
                continue;
            }
            if (stored[i + 1] == 'x' && i + 3 < stored.size()) {
                const int hi = HexDigit(stored[i + 2]);
                const int lo = HexDigit(stored[i + 3]);
                if (hi >= 0 && lo >= 0) {
                    // hi * 16 + lo lies in 0..255, so the cast gives back the original byte, a
                    // zero byte included.
                    out += static_cast<char>(hi * 16 + lo);
                    i += 3;
                    continue;
                }
            }
        }
        out += stored[i];  // anything else, as a hand edit may have left it, stands as it is
    }
    return out;
}

}  // namespace tessary

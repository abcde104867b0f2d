/*
 * Keeps an INI file on disk as the only state: every TIniFile call loads and parses the whole file
 * into Lines, each keeping its original text, and every change rewrites all of it through a
 * temporary file renamed over the target. Sections and keys are matched with SameText after
 * trimming. A section name may appear more than once: lookups walk all its ranges in file order,
 * and the first key found wins. Writers check names and values before loading and refuse to save
 * over a file they could not read. Comments, blank lines, the line ending and a leading kBom
 * survive a rewrite.
 */
#include "platform/IniFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/Path.h"
#include "platform/TempFile.h"
#include "platform/TextUtil.h"

namespace tessary {

namespace {

// Section and Key lines are recognized by Load; everything else, including comments, blanks and
// malformed lines, stays Other and is written back from text alone.
struct Line {
    enum Kind { Other, Section, Key };
    Kind kind = Other;
    std::string text;   // the line as it stands in the file, without its line ending
    std::string name;   // section name or key, trimmed
    std::string value;  // value of a key line, trimmed and unquoted
};

struct Contents {
    std::vector<Line> lines;
    // Taken from the ending of the first line and used for every line on save.
    bool crlf = false;
    // Whether the file started with kBom; Save puts it back.
    bool bom = false;
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Only spaces and tabs count as blanks, so other whitespace in a value is kept.
std::string Trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

// Removes one pair of matching quotes: "abc" and 'abc' give abc, while "abc' or a lone " stays as
// it is.
std::string Unquote(std::string s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    return s;
}

bool HasLineBreakOrZero(std::string_view s) {
    // The view is built with length 3 so that the zero byte is among the characters searched; a
    // plain literal would end before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string CheckedSection(const std::string& section) {
    std::string name = Trim(section);
    // A ']' is refused because Load ends a header at the first ']', so a section named a]b would
    // read back as a.
    if (name.empty() || HasLineBreakOrZero(name) || name.find(']') != std::string::npos)
        throw EIniFileException("Invalid INI section name \"" + section + "\"");
    return name;
}

std::string CheckedKey(const std::string& key) {
    std::string name = Trim(key);
    // A '=' would split the key on reload, and a leading '[', ';' or '#' would make the line a
    // header or a comment.
    if (name.empty() || HasLineBreakOrZero(name) || name.find('=') != std::string::npos ||
        name[0] == '[' || name[0] == ';' || name[0] == '#')
        throw EIniFileException("Invalid INI key name \"" + key + "\"");
    return name;
}

void CheckValue(const std::string& value) {
    if (HasLineBreakOrZero(value))
        throw EIniFileException("An INI value cannot hold a line break or a zero byte");
}

bool ParseDecimal(std::string_view s, int32_t& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A lone sign or an empty string is no number.
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        // Bounding v by 2^31 at each digit keeps it from overflowing and still lets -2147483648
        // through; 2147483648 passes here but fails the INT32_MAX test below.
        if (v > int64_t{1} << 31) return false;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    out = static_cast<int32_t>(v);
    return true;
}

bool ParseHex(std::string_view s, int32_t& out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        v = v * 16 + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFu) return false;
    }
    // Values up to 0xFFFFFFFF are taken as 32 unsigned bits, so $FFFFFFFF reads as -1 and
    // $80000000 as -2147483648.
    out = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
}

bool ParseInteger(std::string_view s, int32_t& out) {
    // Hex takes a '$' or '0x' prefix and no sign; anything else is decimal, so "0x" alone or "$-1"
    // fails and the caller's default is used.
    if (!s.empty() && s[0] == '$') return ParseHex(s.substr(1), out);
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        return ParseHex(s.substr(2), out);
    return ParseDecimal(s, out);
}

std::string ErrnoText(int err) {
    return std::strerror(err);
}

// Reads a whole file; ENOENT gives an empty result with found = false.
struct ReadResult {
    bool found = false;
    int error = 0;
    std::string data;
};

ReadResult ReadWholeFile(const std::string& fileName) {
    ReadResult r;
    int fd;
    do {
        fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A missing file is not an error: found stays false, error 0 and data empty.
        if (errno != ENOENT) r.error = errno;
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A failed fstat leaves st zeroed, which is not a folder, so it reports EINVAL like any
        // other non-regular item.
        r.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return r;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            r.error = errno;
            break;
        }
        if (n == 0) break;
        r.data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // A read error discards what was read, so callers never parse part of a file.
    r.found = r.error == 0;
    if (!r.found) r.data.clear();
    return r;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces target by a file holding data: a temporary file beside it is written, flushed and
// renamed over it. Throws the errno of the failing step.
int ReplaceFileAtomically(const std::string& target, const std::string& data,
                          std::optional<unsigned> fixedMode) {
    namespace fs = std::filesystem;
    const fs::path targetPath(target);
    const fs::path folder = targetPath.parent_path();

    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    // A fixed mode wins; otherwise the existing file's permission bits are kept, and a new file
    // starts from 0666 under the umask.
    const unsigned mode = fixedMode ? *fixedMode : exists ? (existing.st_mode & 07777) : 0666;

    std::string tempName;
    int fd = -1;
    // The temporary name sits hidden beside the target in the same folder, so the rename stays
    // within one file system; O_EXCL with O_NOFOLLOW never opens an item already there, and up to
    // 100 names are tried before EEXIST is returned.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tempName = (folder / ("." + targetPath.filename().string() + ".tmp" + RandomNameSuffix(8)))
                       .string();
        fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return errno;
    }
    if (fd < 0) return EEXIST;

    int err = 0;
    // The umask applies to a new file only; fixed and inherited modes are set exactly.
    if ((fixedMode || exists) && ::fchmod(fd, mode) != 0) err = errno;
    if (err == 0 && !WriteAll(fd, data)) err = errno;
    // The data is flushed before the rename, so the target name is switched only once the new
    // bytes were committed.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tempName.c_str(), target.c_str()) != 0) err = errno;
    // Any failing step removes the temporary file and returns the first errno; the target stays
    // untouched unless the rename succeeded.
    if (err != 0) {
        ::unlink(tempName.c_str());
        return err;
    }
    // Make the rename itself durable; a failure here leaves a correct file behind.
    const std::string folderName = folder.empty() ? "." : folder.string();
    const int dirFd = ::open(folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

// The file a write replaces: the target of a symbolic link, else the name itself.
std::string WriteTarget(const std::string& fileName) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Resolving a link makes the rename replace the file it points to and leaves the link in
    // place; if resolving fails, the name itself is replaced.
    if (!fs::is_symlink(fs::symlink_status(fileName, ec))) return fileName;
    const fs::path resolved = fs::weakly_canonical(fileName, ec);
    return ec ? fileName : resolved.string();
}

// Reads and parses the file. A missing file is empty; another failure to read is empty for a
// reader and an error for a writer, which would otherwise replace contents it never saw.
Contents Load(const std::string& fileName, bool forWriting) {
    ReadResult r = ReadWholeFile(fileName);
    if (r.error != 0 && forWriting)
        throw EIniFileException("Unable to read " + fileName + ": " + ErrnoText(r.error));
    Contents c;
    std::string_view data(r.data);
    if (data.substr(0, kBom.size()) == kBom) {
        c.bom = true;
        data.remove_prefix(kBom.size());
    }
    bool first = true;
    while (!data.empty()) {
        const size_t eol = data.find('\n');
        std::string_view raw = data.substr(0, eol);
        data.remove_prefix(eol == std::string_view::npos ? data.size() : eol + 1);
        const bool hasCr = !raw.empty() && raw.back() == '\r';
        if (hasCr) raw.remove_suffix(1);
        // The ending is taken from the first line only when that line has one: "a=1\r\nb=2" gives
        // crlf, while a one-line file without a line break keeps \n.
        if (first && eol != std::string_view::npos) c.crlf = hasCr;
        first = false;

        Line line;
        line.text = std::string(raw);
        const std::string t = Trim(raw);
        if (t.empty() || t[0] == ';' || t[0] == '#') {
            // comment or blank line
        } else if (t[0] == '[') {
            // Text after the first ']' is ignored, and a '[' without ']' stays an Other line.
            const size_t close = t.find(']');
            if (close != std::string::npos) {
                line.kind = Line::Section;
                line.name = Trim(std::string_view(t).substr(1, close - 1));
            }
        } else if (const size_t eq = t.find('='); eq != std::string::npos) {
            // The first '=' splits, so a=b=c is key a with value b=c; a line like =x has no key
            // and stays Other.
            std::string key = Trim(std::string_view(t).substr(0, eq));
            if (!key.empty()) {
                line.kind = Line::Key;
                line.name = std::move(key);
                line.value = Unquote(Trim(std::string_view(t).substr(eq + 1)));
            }
        }
        c.lines.push_back(std::move(line));
    }
    return c;
}

void Save(const std::string& fileName, std::optional<unsigned> fixedMode, const Contents& c) {
    const char* eol = c.crlf ? "\r\n" : "\n";
    std::string data;
    if (c.bom) data += kBom;
    for (const Line& line : c.lines) {
        // Every line gets the line ending, so the saved file always ends with one, even when the
        // loaded one did not.
        data += line.text;
        data += eol;
    }
    const int err = ReplaceFileAtomically(WriteTarget(fileName), data, fixedMode);
    if (err != 0) throw EIniFileException("Unable to write to " + fileName + ": " + ErrnoText(err));
}

// [header, end) ranges of every section whose name matches, in file order.
std::vector<std::pair<size_t, size_t>> SectionRanges(const std::vector<Line>& lines,
                                                     const std::string& name) {
    std::vector<std::pair<size_t, size_t>> ranges;
    const std::string wanted = Trim(name);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != Line::Section || !SameText(lines[i].name, wanted)) continue;
        size_t end = i + 1;
        // A section runs to the next header of any name; lines before the first header belong to
        // none.
        while (end < lines.size() && lines[end].kind != Line::Section)
            ++end;
        ranges.emplace_back(i, end);
    }
    return ranges;
}

std::optional<size_t> FindKey(const std::vector<Line>& lines, const std::string& section,
                              const std::string& key) {
    const std::string wanted = Trim(key);
    for (const auto& [header, end] : SectionRanges(lines, section)) {
        for (size_t i = header + 1; i < end; ++i) {
            if (lines[i].kind == Line::Key && SameText(lines[i].name, wanted)) return i;
        }
    }
    return std::nullopt;
}

// Adds a section header at the end, separated from what comes before by a blank line.
void AppendSection(Contents& c, const std::string& name) {
    // No blank line is added before the first section or after a line that is already blank.
    if (!c.lines.empty() && !Trim(c.lines.back().text).empty()) c.lines.push_back(Line{});
    Line header;
    header.kind = Line::Section;
    header.name = name;
    header.text = "[" + name + "]";
    c.lines.push_back(std::move(header));
}

}  // namespace

TIniFile::TIniFile(std::string fileName, std::optional<unsigned> fixedMode)
    : fileName_(std::move(fileName)), fixedMode_(fixedMode) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& defaultValue) const {
    const Contents c = Load(fileName_, false);
    const auto index = FindKey(c.lines, section, key);
    return index ? c.lines[*index].value : defaultValue;
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int32_t defaultValue) const {
    const Contents c = Load(fileName_, false);
    const auto index = FindKey(c.lines, section, key);
    int32_t value;
    // A value that is no number, such as abc or an empty value, gives the default just as a
    // missing key does.
    if (index && ParseInteger(c.lines[*index].value, value)) return value;
    return defaultValue;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key,
                        bool defaultValue) const {
    // Any parsed nonzero integer is true; words such as true are no numbers and give the default.
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
    // Names and the value are checked before the file is loaded, so an invalid call leaves the
    // file unchanged.
    const std::string sectionName = CheckedSection(section);
    const std::string keyName = CheckedKey(key);
    CheckValue(value);
    Contents c = Load(fileName_, true);
    if (const auto index = FindKey(c.lines, sectionName, keyName)) {
        Line& line = c.lines[*index];
        // The line is rebuilt as name=value: the key keeps its spelling from the file, and its old
        // spacing and quotes are lost.
        line.text = line.name + "=" + value;
        line.value = value;
    } else {
        Line line;
        line.kind = Line::Key;
        line.name = keyName;
        line.value = value;
        line.text = keyName + "=" + value;
        // With the section repeated, a new key goes into its first range, where FindKey also looks
        // first.
        const auto ranges = SectionRanges(c.lines, sectionName);
        if (!ranges.empty()) {
            // After the section's last key, so that comments or blank lines that close the
            // section stay where they are.
            size_t at = ranges[0].first;
            // For [s], a=1, ;note, b=2 and a blank line, the new key goes after b=2; with no keys
            // it follows the header.
            for (size_t i = ranges[0].first + 1; i < ranges[0].second; ++i) {
                if (c.lines[i].kind == Line::Key) at = i;
            }
            c.lines.insert(c.lines.begin() + static_cast<std::ptrdiff_t>(at + 1), std::move(line));
        } else {
            AppendSection(c, sectionName);
            c.lines.push_back(std::move(line));
        }
    }
    Save(fileName_, fixedMode_, c);
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void TIniFile::AddSection(const std::string& section) {
    const std::string sectionName = CheckedSection(section);
    Contents c = Load(fileName_, true);
    // An existing section means no change and no rewrite.
    if (!SectionRanges(c.lines, sectionName).empty()) return;
    AppendSection(c, sectionName);
    Save(fileName_, fixedMode_, c);
}

bool TIniFile::SectionExists(const std::string& section) const {
    return !SectionRanges(Load(fileName_, false).lines, section).empty();
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    return FindKey(Load(fileName_, false).lines, section, key).has_value();
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
    Contents c = Load(fileName_, true);
    bool found = false;
    // Each pass removes the first remaining match, so copies in repeated sections and duplicates
    // within one all go; the file is rewritten only if one was found.
    while (const auto index = FindKey(c.lines, section, key)) {
        c.lines.erase(c.lines.begin() + static_cast<std::ptrdiff_t>(*index));
        found = true;
    }
    if (found) Save(fileName_, fixedMode_, c);
}

void TIniFile::EraseSection(const std::string& section) {
    Contents c = Load(fileName_, true);
    const auto ranges = SectionRanges(c.lines, section);
    if (ranges.empty()) return;
    // Erasing from the last range back keeps the earlier ranges' indices valid; each range takes
    // its header and every line up to the next header, comments included.
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
        c.lines.erase(c.lines.begin() + static_cast<std::ptrdiff_t>(it->first),
                      c.lines.begin() + static_cast<std::ptrdiff_t>(it->second));
    }
    Save(fileName_, fixedMode_, c);
}

void TIniFile::ReadSection(const std::string& section, TStrings& keys) const {
    keys.Clear();
    const Contents c = Load(fileName_, false);
    for (const auto& [header, end] : SectionRanges(c.lines, section)) {
        for (size_t i = header + 1; i < end; ++i) {
            // A key repeated within or across ranges is listed once, at its first place.
            if (c.lines[i].kind == Line::Key && keys.IndexOf(c.lines[i].name) < 0)
                keys.Add(c.lines[i].name);
        }
    }
}

void TIniFile::ReadSections(TStrings& sections) const {
    sections.Clear();
    for (const Line& line : Load(fileName_, false).lines) {
        if (line.kind == Line::Section && sections.IndexOf(line.name) < 0) sections.Add(line.name);
    }
}

void TIniFile::ReadSectionValues(const std::string& section, TStrings& values) const {
    values.Clear();
    const Contents c = Load(fileName_, false);
    // seen tracks names apart from values, whose entries are name=value; only a key's first value
    // is listed, the one ReadString returns.
    TStrings seen;
    for (const auto& [header, end] : SectionRanges(c.lines, section)) {
        for (size_t i = header + 1; i < end; ++i) {
            const Line& line = c.lines[i];
            if (line.kind != Line::Key || seen.IndexOf(line.name) >= 0) continue;
            seen.Add(line.name);
            values.Add(line.name + "=" + line.value);
        }
    }
}

std::string FindFileIgnoringCase(const std::string& folder, const std::string& name) {
    const std::string dir = folder.empty() ? "." : folder;
    struct stat st {};
    // An exact name that exists, even as a dangling link, is returned at once, and so is an empty
    // name.
    if (name.empty() || ::lstat(JoinPath(dir, name).c_str(), &st) == 0) return name;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return name;
    std::optional<std::string> best;
    while (const dirent* entry = ::readdir(d)) {
        const std::string entryName = entry->d_name;
        if (entryName == "." || entryName == "..") continue;
        // Among several matches the byte-wise smallest wins, so the choice does not depend on the
        // order readdir gives; with none, the name is returned unchanged.
        if (SameText(entryName, name) && (!best || entryName < *best)) best = entryName;
    }
    ::closedir(d);
    return best.value_or(name);
}

std::string ResolvePathIgnoringCase(const std::string& path) {
    // Only the last component is matched; the folder part is used as given.
    return FolderWithDelim(path) + FindFileIgnoringCase(FolderOf(path), NameOf(path));
}

}  // namespace tessary

/*
 * Finds, reads and writes the settings file in the key store's folder, each call opening it afresh
 * through TIniFile. Readers only resolve the name, so a call that only reads never creates the
 * folder. Writers first make the folder with owner-only permissions.
 * ImportSettingsFromCurrentFolder copies a settings file of the current folder there once, when
 * none exists yet; after that the setting functions read it like any other.
 */
#include "locker/LockerSettings.h"

#include <filesystem>
#include <system_error>

#include "platform/Fs.h"
#include "platform/IniFile.h"
#include "platform/KeyStore.h"
#include "platform/Path.h"
#include "platform/ProcessIdentity.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kSettingsFileMode = 0600;

// The settings folder, made with mode 0700 when it is missing (its parents as the system makes
// them). Raises EIniFileException when it cannot be made.
std::string MadeSettingsFolder() {
    const std::string folder = SettingsFolder();
    std::error_code ec;
    // An existing folder is returned as it is; only a folder made here gets its permissions set.
    if (fs::is_directory(folder, ec)) return folder;
    fs::create_directories(folder, ec);
    // The directory test, not the error code alone, decides: a folder that another process made
    // meanwhile still counts as made.
    if (ec || !fs::is_directory(folder))
        throw EIniFileException("Cannot create the folder " + folder + ": " + ec.message());
    // Replacing rather than adding clears any group and other bits the umask left.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    return folder;
}

std::string InFolder(const std::string& folder, const std::string& name) {
    return JoinPath(folder, FindFileIgnoringCase(folder, name));
}

bool IsRegularFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace

std::string SettingsFolder() {
    return TKeyStore::ConfigDirectory();
}

std::string SettingsReadFileName() {
    return InFolder(SettingsFolder(), "setting.ini");
}

std::string SettingsWriteFileName() {
    return InFolder(MadeSettingsFolder(), "Setting.ini");
}

bool ImportSettingsFromCurrentFolder() {
    // Any existing settings file, whatever its letter case, ends the import before the folder is
    // made.
    if (IsRegularFile(SettingsReadFileName())) return false;
    const std::string local = FindFileIgnoringCase("", "setting.ini");
    if (!IsRegularFile(local)) return false;
    const std::string folder = MadeSettingsFolder();
    // A copy under a name of its own takes the settings file's name in one step, so that a
    // reader never sees half a file; a file that came meanwhile stays.
    const std::string copy =
        folder + "/.setting.ini." + std::to_string(sys::ProcessId()) + ".import";
    std::error_code ec;
    fs::copy_file(local, copy, fs::copy_options::overwrite_existing, ec);
    if (!ec)
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
    const std::string target = folder + "/setting.ini";
    // Success needs the copy, its permissions and the link to the settings name all to succeed.
    const bool taken = !ec && !sys::Link(copy, target);
    // The temporary name is removed whatever happened; after a link, the settings file keeps the
    // bytes.
    fs::remove(copy, ec);
    return taken;
}

int32_t ReadMessageSetting() {
    return TIniFile(SettingsReadFileName()).ReadInteger(kSettingSection, "message", 0);
}

// For example, message 1 gives 500 × 1048576 = 524288000 bytes, and 3 or -1 gives none.
std::optional<int64_t> WarningThreshold(int32_t message) {
    constexpr int64_t MiB = 1048576;
    switch (message) {
        case 0:
            return 100 * MiB;
        case 1:
            return 500 * MiB;
        case 2:
            return 1024 * MiB;
        default:
            return std::nullopt;
    }
}

std::string ReadViewSetting(const std::string& defaultValue) {
    return TIniFile(SettingsReadFileName()).ReadString(kSettingSection, "view", defaultValue);
}

uint32_t ReadColorSetting() {
    // The default goes through int32_t and back: 0xFF000018 reads as -16777192 and returns to the
    // same unsigned value, as does any stored integer.
    return static_cast<uint32_t>(
        TIniFile(SettingsReadFileName())
            .ReadInteger(kSettingSection, "color", static_cast<int32_t>(kTooltipColor)));
}

std::string ReadArchivePassword() {
    return TIniFile(SettingsReadFileName())
        .ReadString(kSettingSection, "archivepassword", kDefaultArchivePassword);
}

TArchiveEncryption ReadEncryptionSetting() {
    const std::string value =
        TIniFile(SettingsReadFileName()).ReadString(kSettingSection, "encryption", "traditional");
    // The comparison is exact, so "AES256" or "aes256 " reads as Traditional.
    return value == "aes256" ? TArchiveEncryption::Aes256 : TArchiveEncryption::Traditional;
}

void WriteEncryptionSetting(TArchiveEncryption value) {
    TIniFile(SettingsWriteFileName())
        .WriteString(kSettingSection, "encryption",
                     value == TArchiveEncryption::Aes256 ? "aes256" : "traditional");
}

void WriteViewAndMessage(const std::string& view, int32_t message) {
    TIniFile ini(SettingsWriteFileName(), kSettingsFileMode);
    ini.WriteString(kSettingSection, "view", view);
    ini.WriteInteger(kSettingSection, "message", message);
}

std::string ReadLastFolderSetting() {
    return TIniFile(SettingsReadFileName()).ReadString(kSettingSection, "lastfolder", "");
}

void WriteLastFolderSetting(const std::string& folder) {
    TIniFile(SettingsWriteFileName(), kSettingsFileMode)
        .WriteString(kSettingSection, "lastfolder", folder);
}

}  // namespace tessary

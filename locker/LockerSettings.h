#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessary {

// The settings file "setting.ini" in the user's configuration folder, beside the key store
// (TKeyStore::ConfigDirectory()), section "setting": the same file whatever the current folder.
// Every reader goes to the file afresh; nothing is cached. On a case-sensitive file system an
// existing file whose name differs only in letter case ("Setting.ini") is the same file for
// readers and writers.
inline constexpr const char* kSettingSection = "setting";
inline constexpr const char* kDefaultArchivePassword = "KeepFoldersQuietlyHidden";
// The system's tooltip background colour in the 0x00BBGGRR encoding with a system-colour marker.
inline constexpr uint32_t kTooltipColor = 0xFF000018u;

// The folder that holds the settings file: the key store's folder.
std::string SettingsFolder();
// The file the readers open, a path in SettingsFolder(): an existing one named "setting.ini" in
// any letter case, else "setting.ini".
std::string SettingsReadFileName();
// The file the writers write, a path in SettingsFolder(): an existing one in any letter case,
// else "Setting.ini". The folder is made (mode 0700) when it is missing; the file is written
// with mode 0600, as it may hold the archive password.
std::string SettingsWriteFileName();
// Takes over a settings file of the current folder, as earlier versions kept it there: when
// SettingsFolder() holds no settings file yet and the current folder holds one, a copy of it
// becomes the settings file (mode 0600). The file in the current folder is left as it is. True
// when a file was imported.
bool ImportSettingsFromCurrentFolder();

// "message": the warning threshold's index, default 0.
int32_t ReadMessageSetting();
// The size above which a lock asks first: 100 MiB, 500 MiB, 1 GiB for 0, 1, 2; none otherwise.
std::optional<int64_t> WarningThreshold(int32_t message);
// "view", with the given default.
std::string ReadViewSetting(const std::string& defaultValue);
// "color", default kTooltipColor.
uint32_t ReadColorSetting();
// "archivepassword", default kDefaultArchivePassword. The result is never logged or shown.
std::string ReadArchivePassword();

// "encryption": how a lock encrypts its archive. Traditional (the default, and what any other
// value reads as) uses the "archivepassword"; Aes256 uses AES with the user's archive key.
// Unlock takes each archive as it was locked, whatever the setting.
enum class TArchiveEncryption : uint8_t { Traditional, Aes256 };
TArchiveEncryption ReadEncryptionSetting();
void WriteEncryptionSetting(TArchiveEncryption value);

// The dialog's save: "view" and "message".
void WriteViewAndMessage(const std::string& view, int32_t message);

// "lastfolder": the folder the main window showed when it was last closed, "" when none.
std::string ReadLastFolderSetting();
void WriteLastFolderSetting(const std::string& folder);

}  // namespace tessary

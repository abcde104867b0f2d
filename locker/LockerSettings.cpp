#include "locker/LockerSettings.h"

#include "platform/IniFile.h"

namespace tessary {

std::string SettingsReadFileName() {
    return FindFileIgnoringCase("", "setting.ini");
}

std::string SettingsWriteFileName() {
    return FindFileIgnoringCase("", "Setting.ini");
}

int32_t ReadMessageSetting() {
    return TIniFile(SettingsReadFileName()).ReadInteger(kSettingSection, "message", 0);
}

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
    return value == "aes256" ? TArchiveEncryption::Aes256 : TArchiveEncryption::Traditional;
}

void WriteEncryptionSetting(TArchiveEncryption value) {
    TIniFile(SettingsWriteFileName())
        .WriteString(kSettingSection, "encryption",
                     value == TArchiveEncryption::Aes256 ? "aes256" : "traditional");
}

void WriteViewAndMessage(const std::string& view, int32_t message) {
    TIniFile ini(SettingsWriteFileName());
    ini.WriteString(kSettingSection, "view", view);
    ini.WriteInteger(kSettingSection, "message", message);
}

}  // namespace tessary

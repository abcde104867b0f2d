// Where the settings file lives: in the user's configuration folder, whatever the current folder,
// and a file of the current folder taken over once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "LockerTestEnvironment.h"
#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "platform/IniFile.h"
#include "tests/support/ScriptedUiServices.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::WriteFileText;

// Makes folder (created if needed) the current folder and restores the old one on destruction;
// copying is deleted so only one object restores it.
class ScopedCurrentFolder {
  public:
    explicit ScopedCurrentFolder(const fs::path& folder) : old_(fs::current_path()) {
        fs::create_directories(folder);
        fs::current_path(folder);
    }
    ~ScopedCurrentFolder() { fs::current_path(old_); }
    ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
    ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

  private:
    fs::path old_;
};

unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    // st is zeroed, so a failed stat records a failure and returns mode 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Declaration order matters: config is built from dir and env from config. The config folder does
// not exist when a test starts.
class SettingsTest : public ::testing::Test {
  protected:
    TempDir dir;
    const fs::path config = dir.Path() / "config" / "nested";
    ScopedEnv env{"TESSARY_CONFIG_DIR", config.string()};
};

TEST_F(SettingsTest, OneFileWhateverTheCurrentFolder) {
    {
        ScopedCurrentFolder here(dir.Path() / "a");
        // Before anything is written the read name is setting.ini; once Setting.ini exists, the
        // read name follows that spelling.
        EXPECT_EQ(SettingsReadFileName(), (config / "setting.ini").string());
        // Written into a folder that does not exist yet: made private, the file too.
        WriteViewAndMessage("vsList", 2);
        // Neither spelling was written in the current folder.
        EXPECT_FALSE(fs::exists("setting.ini"));
        EXPECT_FALSE(fs::exists("Setting.ini"));
    }
    // The nested config folder was created with mode 0700 and the file with 0600.
    EXPECT_EQ(ModeOf(config), 0700u);
    ASSERT_TRUE(fs::exists(config / "Setting.ini"));
    EXPECT_EQ(ModeOf(config / "Setting.ini"), 0600u);
    {
        // Another current folder with a settings file of its own: the configuration's is read.
        ScopedCurrentFolder there(dir.Path() / "b");
        // The local file holds other values (message 0, vsIcon), yet the values written to the
        // config file are read.
        WriteFileText("setting.ini", "[setting]\nmessage=0\nview=vsIcon\n");
        EXPECT_EQ(ReadMessageSetting(), 2);
        EXPECT_EQ(ReadViewSetting(""), "vsList");
        EXPECT_EQ(SettingsReadFileName(), (config / "Setting.ini").string());
    }
    // Without the override: $XDG_CONFIG_HOME, then ~/.config.
    ScopedEnv noOverride("TESSARY_CONFIG_DIR", std::nullopt);
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", (dir.Path() / "xdg").string());
        EXPECT_EQ(SettingsReadFileName(),
                  (dir.Path() / "xdg" / "tessary-folder-locker" / "setting.ini").string());
    }
    ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv home("HOME", (dir.Path() / "home").string());
    EXPECT_EQ(SettingsReadFileName(),
              (dir.Path() / "home" / ".config" / "tessary-folder-locker" / "setting.ini").string());
}

TEST_F(SettingsTest, FileOfTheCurrentFolderIsTakenOverOnce) {
    ScopedCurrentFolder here(dir.Path() / "start");
    const std::string old = "[setting]\nmessage=3\narchivepassword=Old Secret\n";
    WriteFileText("SETTING.INI", old);
    ASSERT_TRUE(ImportSettingsFromCurrentFolder());
    EXPECT_EQ(ReadMessageSetting(), 3);
    EXPECT_EQ(ReadArchivePassword(), "Old Secret");
    EXPECT_EQ(ModeOf(config / "setting.ini"), 0600u);
    EXPECT_EQ(test::ReadFileBytes("SETTING.INI").size(), old.size());  // left as it was
    // Once only: later changes of the old file, or another folder's file, are not taken.
    WriteFileText("SETTING.INI", "[setting]\nmessage=1\n");
    // The second call returns false and the value stays 3 even though the old file changed.
    EXPECT_FALSE(ImportSettingsFromCurrentFolder());
    EXPECT_EQ(ReadMessageSetting(), 3);
    for (const fs::path& f : fs::directory_iterator(config))
        EXPECT_EQ(f.filename(), "setting.ini");  // no copy left behind

    // Nothing to take over: nothing is made.
    ScopedEnv other("TESSARY_CONFIG_DIR", (dir.Path() / "other").string());
    ScopedCurrentFolder empty(dir.Path() / "empty");
    // No file here and a config folder that does not exist: the call returns false and the folder
    // is not created.
    EXPECT_FALSE(ImportSettingsFromCurrentFolder());
    EXPECT_FALSE(fs::exists(dir.Path() / "other"));
}

// The password goes to the config settings before locking from folder one; unlocking from folder
// two, whose own setting.ini holds another password, succeeds only if the config password is used.
TEST_F(SettingsTest, UnlockFromAnotherFolderUsesTheSameArchivePassword) {
    TScriptedUiServices ui;
    TUiServicesScope scope(ui);
    TIniFile(SettingsWriteFileName()).WriteString("setting", "archivepassword", "Mine Only");
    const fs::path items = dir.Path() / "items";
    fs::create_directories(items / "Photos");
    WriteFileText(items / "Photos" / "p.jpg", "picture");
    TLockerCommands commands;
    {
        ScopedCurrentFolder here(dir.Path() / "one");
        ASSERT_EQ(commands.Lock((items / "Photos").string(), "Photos", items.string()),
                  TLockResult::lrLocked);
    }
    ScopedCurrentFolder there(dir.Path() / "two");
    WriteFileText("setting.ini", "[setting]\narchivepassword=Something Else\n");
    EXPECT_EQ(
        commands.Unlock((items / "Photos.DirectoryOrFileEncrypeName").string(), items.string()),
        TUnlockResult::urUnlocked)
        << ui.MessageTexts().back();
    EXPECT_TRUE(fs::exists(items / "Photos" / "p.jpg"));
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
    return tessary::test::RunLockerTests(argc, argv);
}

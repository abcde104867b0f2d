// Lock then unlock a tree of awkward names and kinds, compared with the original; the locked
// archive opens with other archivers given the archive password.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "platform/IniFile.h"
#include "tests/locker/LockerTestEnvironment.h"
#include "tests/support/ScriptedUiServices.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;
using test::WriteFileText;

// One entry of a tree snapshot; folders keep empty bytes, so comparing bytes of two folders always
// compares two empty vectors.
struct TNode {
    bool folder = false;
    unsigned mode = 0;
    std::vector<uint8_t> bytes;
    time_t mtime = 0;
};

// Walks root recursively and keys each entry by its path relative to root, so snapshots taken
// before locking and after unlocking match by name; root itself is not an entry. lstat reports a
// symbolic link itself rather than its target.
std::map<std::string, TNode> Snapshot(const fs::path& root) {
    std::map<std::string, TNode> nodes;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        EXPECT_EQ(lstat(e.path().c_str(), &st), 0);
        TNode n;
        n.folder = S_ISDIR(st.st_mode);
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
        // bits, which folder carries instead.
        n.mode = st.st_mode & 07777;
        n.mtime = st.st_mtime;
        if (!n.folder) n.bytes = ReadFileBytes(e.path());
        nodes[fs::relative(e.path(), root).string()] = std::move(n);
    }
    return nodes;
}

// Sets access and modification time to the same t; the ASSERT only leaves this helper on failure,
// and the calling test goes on.
void SetTime(const fs::path& p, time_t t) {
    struct utimbuf times {
        t, t
    };
    ASSERT_EQ(utime(p.c_str(), &times), 0);
}

class LockRoundTripTest : public ::testing::Test {
  protected:
    // The settings file is removed first, so an archive password written by an earlier test (as
    // ArchivePasswordComesFromTheSettings does) is not used here.
    void SetUp() override {
        fs::remove(SettingsReadFileName());
        shown = dir.Path() / "shown";
        top = shown / "Mes données";
        fs::create_directories(top / "empty folder");
        fs::create_directories(top / "deep" / "a" / "b" / "c");
        fs::create_directories(top / "日本語 フォルダ" / ".hidden folder");
        WriteFileText(top / "name with  two spaces .txt", "spaces");
        WriteFileText(top / ".hidden file", "hidden");
        WriteFileText(top / "日本語 フォルダ" / "файл.txt", "cyrillic");
        WriteFileText(top / "日本語 フォルダ" / ".hidden folder" / "x", "x");
        WriteFileBytes(top / "deep" / "a" / "b" / "c" / "random.bin", RandomBytes(300000, 7));
        WriteFileText(top / "deep" / "zero", "");
        WriteFileText(top / "read-only.txt", "do not change");
        // A read-only file and an executable one give two different modes that the round trip must
        // keep.
        fs::permissions(top / "read-only.txt", fs::perms(0444));
        WriteFileText(top / "tool.sh", "#!/bin/sh\necho hi\n");
        fs::permissions(top / "tool.sh", fs::perms(0755));
        // Known times some days back, odd and even seconds (the DOS time has steps of two).
        const time_t base = time(nullptr) - 5 * 86400;
        // k gives each file its own second: the first file gets base, the next base + 1, and so
        // on, so an odd second rounded to a two-second step shows as a mismatch. Only files get
        // set times.
        int k = 0;
        for (const auto& e : fs::recursive_directory_iterator(top))
            if (!e.is_directory()) SetTime(e.path(), base + k++);
    }

    // Members are built in declaration order, so ui exists before scope takes it and scope is
    // destroyed before ui.
    TempDir dir;
    fs::path shown;
    fs::path top;
    TScriptedUiServices ui;
    TUiServicesScope scope{ui};
    TLockerCommands cmd;
};

// Lock takes the path, the name and the folder that receives the archive; the locked tree is gone
// and only the archive named after top remains in shown.
TEST_F(LockRoundTripTest, TreeComesBackAsItWas) {
    const auto before = Snapshot(top);
    ASSERT_EQ(cmd.Lock(top.string(), top.filename().string(), shown.string()),
              TLockResult::lrLocked);
    ASSERT_FALSE(fs::exists(top));
    const fs::path archive = shown / "Mes données.DirectoryOrFileEncrypeName";
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(cmd.LastProofFailure, "");

    ASSERT_EQ(cmd.Unlock(archive.string(), shown.string()), TUnlockResult::urUnlocked);
    EXPECT_FALSE(fs::exists(archive));
    const auto after = Snapshot(top);
    // Equal sizes plus every old name being found means no entry was lost or added.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, was] : before) {
        SCOPED_TRACE(name);
        auto it = after.find(name);
        ASSERT_NE(it, after.end());
        const TNode& now = it->second;
        EXPECT_EQ(now.folder, was.folder);
        EXPECT_EQ(now.bytes, was.bytes);
        // Folders are checked only for kind, not for mode or time.
        if (!was.folder) {
            EXPECT_EQ(now.mode, was.mode);
            EXPECT_EQ(now.mtime, was.mtime);
        }
    }
    // The scripted UI recorded exactly these two messages, in this order.
    EXPECT_EQ(ui.MessageTexts(),
              (std::vector<std::string>{"Successfully locked!", "Successfully unlocked."}));
}

// Modification times are kept in UTC: an unlock in another time zone, or after a change of
// summer time, gives every file the time it had.
TEST_F(LockRoundTripTest, TimesComeBackInAnotherTimeZone) {
    // Each pass locks and unlocks, so the tree is back in place for the next pair of zones.
    const fs::path file = top / "deep" / "zero";
    SetTime(file, 1720000001);  // July 2024: summer time in Europe
    struct Zones {
        const char* lock;
        const char* unlock;
    };
    for (const Zones z : {Zones{"Europe/Berlin", "America/New_York"}, Zones{"UTC", "Asia/Tokyo"}}) {
        SCOPED_TRACE(std::string(z.lock) + " -> " + z.unlock);
        const auto before = Snapshot(top);
        const fs::path archive = shown / "Mes données.DirectoryOrFileEncrypeName";
        {
            const test::ScopedEnv tz("TZ", std::string(z.lock));
            // tzset makes the C library read the TZ just set before Lock converts any times.
            tzset();
            ASSERT_EQ(cmd.Lock(top.string(), top.filename().string(), shown.string()),
                      TLockResult::lrLocked);
        }
        {
            const test::ScopedEnv tz("TZ", std::string(z.unlock));
            tzset();
            ASSERT_EQ(cmd.Unlock(archive.string(), shown.string()), TUnlockResult::urUnlocked);
        }
        // Both ScopedEnv blocks have ended here; tzset makes the library read TZ as it was before
        // the pass.
        tzset();
        const auto after = Snapshot(top);
        for (const auto& [name, was] : before) {
            if (!was.folder) {
                EXPECT_EQ(after.at(name).mtime, was.mtime) << name;
            }
        }
    }
}

TEST_F(LockRoundTripTest, LockedArchiveOpensWithOtherArchivers) {
    ASSERT_EQ(cmd.Lock(top.string(), top.filename().string(), shown.string()),
              TLockResult::lrLocked);
    const fs::path archive = shown / "Mes données.DirectoryOrFileEncrypeName";
    // With the settings file removed in SetUp, Lock uses this default password.
    const std::string password = kDefaultArchivePassword;
    // Each archiver check is skipped when the program is not installed, so the test still passes
    // without it.
    if (test::HaveProgram("unzip")) {
        const fs::path out = dir.Path() / "unzip-out";
        fs::create_directories(out);
        // -q quiets the listing, -P gives the password and -d the output folder; paths are
        // shell-quoted because they hold spaces and non-ASCII letters.
        const auto r =
            test::RunCommand("unzip -q -P " + password + " " + test::ShellQuote(archive.string()) +
                             " -d " + test::ShellQuote(out.string()));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(ReadFileBytes(out / "Mes données" / "deep" / "a" / "b" / "c" / "random.bin"),
                  RandomBytes(300000, 7));
        EXPECT_TRUE(fs::exists(out / "Mes données" / "日本語 フォルダ" / "файл.txt"));
        EXPECT_TRUE(fs::is_directory(out / "Mes données" / "empty folder"));
        // unzip -t only tests the archive; with a wrong password it must end with a nonzero exit
        // code.
        const auto wrong =
            test::RunCommand("unzip -t -P wrong " + test::ShellQuote(archive.string()) + " 2>&1");
        EXPECT_NE(wrong.exitCode, 0);
    }
    // 7zz t tests every entry and prints "Everything is Ok" when all pass.
    if (test::HaveProgram("7zz")) {
        const auto r = test::RunCommand("7zz t -p" + password + " " +
                                        test::ShellQuote(archive.string()) + " 2>&1");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("Everything is Ok"), std::string::npos) << r.output;
    }
}

TEST_F(LockRoundTripTest, ArchivePasswordComesFromTheSettings) {
    // The value is written to section "setting", key "archivepassword", of the file that
    // SettingsWriteFileName names.
    TIniFile(SettingsWriteFileName()).WriteString("setting", "archivepassword", "An0ther Secret");
    ASSERT_EQ(cmd.Lock(top.string(), top.filename().string(), shown.string()),
              TLockResult::lrLocked);
    const fs::path archive = shown / "Mes données.DirectoryOrFileEncrypeName";
    if (test::HaveProgram("unzip")) {
        const auto r = test::RunCommand("unzip -t -P 'An0ther Secret' " +
                                        test::ShellQuote(archive.string()) + " 2>&1");
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    EXPECT_EQ(cmd.ZipWriter1.Password, "");  // not kept after the command
    // Unlock must find the same password in the settings to open the archive.
    ASSERT_EQ(cmd.Unlock(archive.string(), shown.string()), TUnlockResult::urUnlocked);
    // The settings file is removed so this password does not outlive the test.
    fs::remove(SettingsReadFileName());
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
    return tessary::test::RunLockerTests(argc, argv);
}

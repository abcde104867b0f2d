// The lock and unlock commands without a window: scripted UI services answer the questions and
// record every message; a recording host stands in for the main window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "platform/IniFile.h"
#include "platform/KeyStore.h"
#include "platform/Random.h"
#include "tests/locker/LockerTestEnvironment.h"
#include "tests/support/ScriptedUiServices.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFileText;

// Records every progress-window and button call as a string in Calls, so a test can compare the
// exact order in which a command drives the window. Percent and list refreshes go to their own
// fields and stay out of Calls, so Calls compares equal however many progress steps or refreshes a
// command makes.
class TRecordingHost : public TLockerHost {
  public:
    void ShowProgress(const std::string& caption) override { Log("show " + caption); }
    // Only the last value is kept; a finished lock leaves 100 here.
    void SetProgress(int percent) override { LastPercent = percent; }
    void HideProgress() override { Log("hide"); }
    // Counted, not logged; the DeletePath1 test expects at least one per folder.
    void RefreshList() override { ++Refreshes; }
    void ClearSelection() override { Log("clear"); }
    void SetLockEnabled(bool e) override { Log(e ? "lock on" : "lock off"); }
    void SetUnlockEnabled(bool e) override { Log(e ? "unlock on" : "unlock off"); }

    void Log(const std::string& s) { Calls.push_back(s); }
    // A linear search of the whole log: true if s was recorded at any point, in any order.
    bool Saw(const std::string& s) const {
        return std::find(Calls.begin(), Calls.end(), s) != Calls.end();
    }
    std::vector<std::string> Calls;
    // -1 means SetProgress was never called.
    int LastPercent = -1;
    int Refreshes = 0;
};

// Commands whose size measurements and delete can be replaced, so that the limits are tested
// at their exact values without writing hundreds of megabytes, and a delete can fail.
class TTestCommands : public TLockerCommands {
  public:
    using TLockerCommands::TLockerCommands;
    // Returns FakeSize when it is set, so Lock sees exactly the size a case needs (for example
    // 314572801, one byte over 300 MiB) without writing that much data; otherwise defers to the
    // real measurement.
    int64_t SelectionSize(const std::string& path, bool isFile, int64_t walked) const override {
        return FakeSize ? *FakeSize : TLockerCommands::SelectionSize(path, isFile, walked);
    }
    // Empty by default, in which case the real size is measured.
    std::optional<int64_t> FakeSize;
};

// Each test gets a fresh temporary folder with a "shown" sub-folder standing for the list's
// folder. Members are built in declaration order, so scope installs ui before cmd exists, and host
// exists before cmd takes its address. They are destroyed in reverse, so cmd goes before host and
// before ui is uninstalled.
class LockerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The current folder is shared by every test in the process, so a settings file left by an
        // earlier test is removed here and each test starts from the defaults.
        fs::remove(SettingsReadFileName());
        shown = dir.Path() / "shown";
        fs::create_directories(shown);
    }

    void WriteSetting(const std::string& key, const std::string& value) {
        // Writes key=value under the [setting] section. The TIniFile is a temporary, so it is
        // destroyed at the end of this statement, before any command reads the settings.
        TIniFile(SettingsWriteFileName()).WriteString("setting", key, value);
    }

    // A small folder: two files and an empty sub-folder.
    fs::path MakeFolder(const std::string& name) {
        // The folder is made under shown, so its archive lands beside it and is named after it.
        const fs::path p = shown / name;
        // create_directories also makes p and sub. "empty" stays empty, so the archive must carry
        // a folder entry for it or it will not come back.
        fs::create_directories(p / "sub" / "empty");
        WriteFileText(p / "a.txt", "alpha");
        // At 70000 bytes b.bin is by far the largest entry, and the proof test at offset 40000
        // relies on that.
        WriteFileText(p / "sub" / "b.bin", std::string(70000, 'b'));
        return p;
    }

    std::string S(const fs::path& p) const { return p.string(); }

    TempDir dir;
    fs::path shown;
    TScriptedUiServices ui;
    TUiServicesScope scope{ui};
    TRecordingHost host;
    TTestCommands cmd{&host};
};

using Texts = std::vector<std::string>;

// The first line of each message: the fixed text, without the line that names the cause.
Texts FirstLines(const Texts& texts) {
    // Keeps the text up to the first newline. A text with no newline stays whole, because find
    // returns npos and substr(0, npos) takes everything.
    Texts lines;
    for (const std::string& t : texts)
        lines.push_back(t.substr(0, t.find('\n')));
    return lines;
}

// A full round trip: the lock removes the folder and leaves one archive, and the unlock brings
// back every file and the empty sub-folder.
TEST_F(LockerTest, LockThenUnlockFolder) {
    const fs::path p = MakeFolder("Photos");
    ASSERT_EQ(cmd.Lock(S(p), "Photos", S(shown)), TLockResult::lrLocked);
    EXPECT_EQ(ui.MessageTexts(), Texts{"Successfully locked!"});
    EXPECT_EQ(ui.Messages[0].caption, "Notice");
    const fs::path archive = shown / "Photos.DirectoryOrFileEncrypeName";
    EXPECT_TRUE(fs::is_regular_file(archive));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(cmd.FArchiveName, "Photos.DirectoryOrFileEncrypeName");
    // The progress window opens, the lock button is disabled and the selection cleared, and only
    // then does the window hide.
    EXPECT_EQ(host.Calls, (Texts{"show LOCKING...", "lock off", "clear", "hide"}));
    EXPECT_EQ(host.LastPercent, 100);
    // The writer's file list is emptied after the command, so a later lock starts with no leftover
    // names.
    EXPECT_EQ(cmd.ZipWriter1.FilesList().Count(), 0);
    EXPECT_EQ(cmd.LastProofFailure, "");
    // The proof read back more than b.bin's 70000 bytes, so it covered the file contents and not
    // only the directory.
    EXPECT_GT(cmd.LastProofBytes, 70000);

    // The stored names are relative to the shown folder, with an entry for every sub-folder.
    TZipReader reader;
    reader.SetZipName(S(archive));
    reader.ReadZip();
    std::set<std::string> names;
    for (int i = 0; i < reader.Count(); ++i)
        names.insert(reader.Entry(i).FullName());
    EXPECT_TRUE(names.count("Photos/a.txt"));
    EXPECT_TRUE(names.count("Photos/sub/b.bin"));
    // The trailing slash marks the folder entry for the empty sub-folder.
    EXPECT_TRUE(names.count("Photos/sub/empty/"));
    reader.ClearZip();

    // Both logs are cleared, so the unlock's messages and window calls are checked on their own.
    ui.Messages.clear();
    host.Calls.clear();
    ASSERT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked);
    EXPECT_EQ(ui.MessageTexts(), Texts{"Successfully unlocked."});
    // Unlock hides the window before clearing the selection and disabling the unlock button, which
    // is the reverse of lock's order.
    EXPECT_EQ(host.Calls, (Texts{"show UNLOCKING...", "hide", "clear", "unlock off"}));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(test::ReadFileBytes(p / "sub" / "b.bin").size(), 70000u);
    EXPECT_TRUE(fs::is_directory(p / "sub" / "empty"));
}

// A zero-byte file still locks. A single file's archive name ends in "1", unlike the folder
// archives.
TEST_F(LockerTest, LockSingleFileIncludingEmptyOne) {
    WriteFileText(shown / "Notes.txt", "");
    ASSERT_EQ(cmd.Lock(S(shown / "Notes.txt"), "Notes.txt", S(shown)), TLockResult::lrLocked);
    const fs::path archive = shown / "Notes.txt.DirectoryOrFileEncrypeName1";
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(shown / "Notes.txt"));
    ASSERT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked);
    EXPECT_TRUE(fs::is_regular_file(shown / "Notes.txt"));
    // Size 0 shows the empty file's entry was restored as a file rather than skipped.
    EXPECT_EQ(fs::file_size(shown / "Notes.txt"), 0u);
}

TEST_F(LockerTest, EmptyFolderIsRefusedButFolderWithEmptySubFolderIsLocked) {
    fs::create_directories(shown / "Empty");
    EXPECT_EQ(cmd.Lock(S(shown / "Empty"), "Empty", S(shown)), TLockResult::lrRefused);
    EXPECT_EQ(ui.MessageTexts(), Texts{"Do not allow to lock the empty folder."});
    EXPECT_TRUE(host.Calls.empty());  // no progress window, buttons unchanged
    EXPECT_TRUE(fs::exists(shown / "Empty"));

    // A folder that holds only an empty sub-folder counts as not empty, so it locks and its inner
    // folder returns on unlock.
    fs::create_directories(shown / "Outer" / "inner");
    EXPECT_EQ(cmd.Lock(S(shown / "Outer"), "Outer", S(shown)), TLockResult::lrLocked);
    EXPECT_FALSE(fs::exists(shown / "Outer"));
    EXPECT_EQ(cmd.Unlock(S(shown / "Outer.DirectoryOrFileEncrypeName"), S(shown)),
              TUnlockResult::urUnlocked);
    EXPECT_TRUE(fs::is_directory(shown / "Outer" / "inner"));
}

// isempty counts dot-files as contents, and shown is not empty because it holds H.
TEST_F(LockerTest, HiddenFileMakesFolderNotEmpty) {
    fs::create_directories(shown / "H");
    WriteFileText(shown / "H" / ".hidden", "x");
    EXPECT_FALSE(TLockerCommands::isempty(S(shown / "H")));
    EXPECT_TRUE(TLockerCommands::isempty(S(dir.Path() / "shown")) == false);
    fs::create_directories(shown / "E");
    EXPECT_TRUE(TLockerCommands::isempty(S(shown / "E")));
    // A path that does not exist is not reported as empty.
    EXPECT_FALSE(TLockerCommands::isempty(S(shown / "missing")));
}

// The hard limit and the warning thresholds at their exact values.
TEST_F(LockerTest, SizeLimitAndWarningThresholds) {
    // One lock per row. message is the value of the "message" setting, file picks a single file
    // over a folder, size is the faked selection size, and answer is the reply queued for the size
    // question.
    struct Case {
        std::string message;  // "" = no settings file
        bool file;
        int64_t size;
        std::optional<TModalResult> answer;  // the question is asked when set
        TLockResult expected;
    };
    // One MiB. Under message=0, 100 MiB + 1 is the first size the warning question is asked for.
    const int64_t MiB = 1048576;
    // With no settings file, 300 MiB (314572800) asks and locks on yes. message=3 never asks and
    // refuses from 314572801 up, for folders and files alike. message=0 asks above 100 MiB and
    // cancels on no. message values 1, 2, 7 and -1 lock 300 MiB without asking.
    const Case cases[] = {
        {"", false, 314572800, TModalResult::mrYes, TLockResult::lrLocked},
        {"3", false, 314572800, std::nullopt, TLockResult::lrLocked},
        {"3", false, 314572801, std::nullopt, TLockResult::lrRefused},
        {"3", true, 314572801, std::nullopt, TLockResult::lrRefused},
        {"0", false, 100 * MiB, std::nullopt, TLockResult::lrLocked},
        {"0", false, 100 * MiB + 1, TModalResult::mrNo, TLockResult::lrCancelled},
        {"0", false, 100 * MiB + 1, TModalResult::mrYes, TLockResult::lrLocked},
        {"0", true, 100 * MiB + 1, TModalResult::mrNo, TLockResult::lrCancelled},
        {"1", false, 300 * MiB, std::nullopt, TLockResult::lrLocked},
        {"2", false, 300 * MiB, std::nullopt, TLockResult::lrLocked},
        {"7", false, 300 * MiB, std::nullopt, TLockResult::lrLocked},
        {"-1", false, 300 * MiB, std::nullopt, TLockResult::lrLocked},
    };
    // Numbers the item names, so each row locks a fresh path while earlier rows' archives stay in
    // shown.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(n));
        // Each row starts without a settings file, so the row with an empty message sees the
        // defaults.
        fs::remove(SettingsReadFileName());
        if (!c.message.empty()) WriteSetting("message", c.message);
        const std::string name = "item" + std::to_string(n++);
        fs::path p;
        if (c.file) {
            p = shown / name;
            WriteFileText(p, "data");
        } else {
            p = MakeFolder(name);
        }
        ui.Messages.clear();
        // Every row fakes its size; the real item is only a few bytes.
        cmd.FakeSize = c.size;
        // An answer is queued only for rows that expect the question. PendingAnswers being zero at
        // the end shows it was consumed exactly then.
        if (c.answer) ui.QueueAnswer(*c.answer);
        EXPECT_EQ(cmd.Lock(S(p), name, S(shown)), c.expected);
        Texts expected;
        // The expected messages in order: the question, then the too-big notice, then success.
        if (c.answer) {
            expected.push_back(c.file ? TLockerCommands::kMsgAskFile
                                      : TLockerCommands::kMsgAskFolder);
        }
        // A size above the limit adds the too-big message whether or not a question came first, as
        // with 314572801 under message=3.
        if (c.size > TLockerCommands::kSizeLimit) expected.push_back("The folder size is to big.");
        if (c.expected == TLockResult::lrLocked) expected.push_back("Successfully locked!");
        EXPECT_EQ(ui.MessageTexts(), expected);
        if (c.answer) {
            EXPECT_EQ(ui.Messages[0].buttons, TMsgButtons::mbYesNo);
        }
        // The item survives unless it was locked.
        EXPECT_EQ(fs::exists(p), c.expected != TLockResult::lrLocked);
        // Nothing left over means every queued answer was asked for.
        EXPECT_EQ(ui.PendingAnswers(), 0u);
    }
}

// Every listed path must be refused after the progress window shows, and without packing anything.
// HOME points at a temporary folder while they are checked.
TEST_F(LockerTest, ProtectedLocationsAreRefused) {
    const fs::path home = dir.Path() / "home" / "user";
    fs::create_directories(home / "docs");
    WriteFileText(home / "docs" / "f", "x");
    // A folder literally named "C:\WINDOWS" inside shown. On POSIX the backslash is an ordinary
    // name character, so this tests the name itself.
    const fs::path windows = shown / "C:\\WINDOWS";
    fs::create_directories(windows);
    WriteFileText(windows / "f", "x");
    // Saved so HOME can be set back once the checks are done.
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", home.c_str(), 1);
    // The same places reached through a link to the root count as well.
    fs::create_directory_symlink("/", dir.Path() / "rootlink");
    // The root, system folders, a file under /etc, /proc, paths reached through the rootlink
    // symlink (one of them through ".."), the home folder and its parent, the Windows-named folder
    // and the key store's configuration folder.
    const std::string paths[] = {"/",
                                 "/usr",
                                 "/usr/share",
                                 "/etc/hostname",
                                 "/proc/self",
                                 "/var/tmp",
                                 S(dir.Path() / "rootlink" / "usr"),
                                 S(dir.Path() / "rootlink" / "etc" / ".." / "bin"),
                                 S(home),
                                 S(home.parent_path()),
                                 S(windows),
                                 TKeyStore::ConfigDirectory()};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ui.Messages.clear();
        host.Calls.clear();
        // Checked both directly and through Lock. Lock must refuse after opening and hiding the
        // progress window.
        EXPECT_TRUE(TLockerCommands::IsProtectedLocation(path));
        EXPECT_EQ(cmd.Lock(path, fs::path(path).filename().string(), S(shown)),
                  TLockResult::lrRefused);
        EXPECT_EQ(ui.MessageTexts(), Texts{"This folder can not be locked !"});
        EXPECT_EQ(host.Calls, (Texts{"show LOCKING...", "hide"}));
        // Nothing was queued for packing.
        EXPECT_EQ(cmd.ZipWriter1.FilesList().Count(), 0);
    }
    // A folder inside home is not protected, only home itself and its parent.
    EXPECT_FALSE(TLockerCommands::IsProtectedLocation(S(home / "docs")));
    // The same name in other letter case is not protected, so the comparison is case-sensitive.
    EXPECT_FALSE(TLockerCommands::IsProtectedLocation(S(shown / "C:\\Windows")));
    setenv("HOME", savedHome.c_str(), 1);

    // A later lock packs its own folder alone.
    ui.Messages.clear();
    const fs::path p = MakeFolder("After");
    // Five entry checks means none of the refused paths went into this archive.
    ASSERT_EQ(cmd.Lock(S(p), "After", S(shown)), TLockResult::lrLocked);
    // After/, a.txt, sub/, sub/b.bin, sub/empty/
    EXPECT_EQ(cmd.ZipWriter1.EntryChecks().size(), 5u);
}

// The list may show the selected folder itself (or a folder inside it) when LOCK is pressed:
// the archive must not be written into what is about to be deleted.
TEST_F(LockerTest, ArchiveNeverLandsInsideTheSelection) {
    // Locks p first while the list shows p, then while it shows p/sub. Either way the archive must
    // be found in shown, p's parent.
    const fs::path p = MakeFolder("Inside");
    for (const fs::path& view : {p, p / "sub"}) {
        SCOPED_TRACE(view.string());
        ui.Messages.clear();
        ASSERT_EQ(cmd.Lock(S(p), "Inside", S(view)), TLockResult::lrLocked);
        const fs::path archive = shown / "Inside.DirectoryOrFileEncrypeName";
        ASSERT_TRUE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(p));
        // Unlock restores p, so the next pass locks the same folder again.
        ASSERT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked);
        EXPECT_EQ(test::ReadFileBytes(p / "a.txt").size(), 5u);
    }
}

// Three refusals: a folder containing a symlink, a folder containing a FIFO, and a symlink to a
// file as the selection itself.
TEST_F(LockerTest, LinksAndSpecialFilesAreRefused) {
    const fs::path p = MakeFolder("WithLink");
    fs::create_symlink("/etc", p / "sub" / "link");
    EXPECT_EQ(cmd.Lock(S(p), "WithLink", S(shown)), TLockResult::lrRefused);
    const fs::path q = MakeFolder("WithFifo");
    ASSERT_EQ(mkfifo((q / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(cmd.Lock(S(q), "WithFifo", S(shown)), TLockResult::lrRefused);
    fs::create_symlink(q / "a.txt", shown / "filelink");
    EXPECT_EQ(cmd.Lock(S(shown / "filelink"), "filelink", S(shown)), TLockResult::lrRefused);
    // All three messages start with kMsgLinks. The second one, for WithFifo, names the FIFO by its
    // relative path.
    EXPECT_EQ(FirstLines(ui.MessageTexts()), Texts(3, TLockerCommands::kMsgLinks));
    EXPECT_NE(ui.MessageTexts()[1].find("WithFifo/fifo"), std::string::npos);
    EXPECT_TRUE(fs::exists(p / "a.txt"));
    EXPECT_TRUE(fs::exists(q / "a.txt"));
    EXPECT_FALSE(fs::exists(shown / "WithLink.DirectoryOrFileEncrypeName"));
    // The refusals come before the progress window opens.
    EXPECT_TRUE(host.Calls.empty());
}

// An existing archive of the same name blocks the lock. 13 bytes is the length of "older archive",
// so that file was left untouched.
TEST_F(LockerTest, ExistingArchiveOfTheSameNameIsNotTouched) {
    const fs::path p = MakeFolder("Dup");
    WriteFileText(shown / "Dup.DirectoryOrFileEncrypeName", "older archive");
    EXPECT_EQ(cmd.Lock(S(p), "Dup", S(shown)), TLockResult::lrRefused);
    EXPECT_EQ(ui.MessageTexts(), Texts{TLockerCommands::kMsgArchiveExists});
    EXPECT_EQ(test::ReadFileBytes(shown / "Dup.DirectoryOrFileEncrypeName").size(), 13u);
    EXPECT_TRUE(fs::exists(p / "a.txt"));
}

// A user who may not empty a folder of the selection is refused before anything is written.
// Needs a second user: the check runs in a child process that drops to "nobody".
TEST_F(LockerTest, SelectionThatCannotBeDeletedIsRefused) {
    // EXPECT_EXIT runs the body in a child process, so dropping to uid 65534 there leaves the test
    // runner's identity alone.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const fs::path p = shown / "Theirs";
    fs::create_directories(p / "locked");
    WriteFileText(p / "locked" / "f", "x");
    WriteFileText(p / "g", "y");
    // "locked" stays root's with 0755, so nobody can read it but cannot remove f from it.
    fs::permissions(p / "locked", fs::perms(0755));
    fs::permissions(p / "locked" / "f", fs::perms(0644));
    // Everything else belongs to nobody; "locked" stays root's and read-only for others.
    for (const fs::path& q : {dir.Path(), shown, p, p / "g"})
        ASSERT_EQ(chown(q.c_str(), 65534, 65534), 0);
    // nobody must be able to enter dir to reach shown.
    fs::permissions(dir.Path(), fs::perms(0755));
    // The child exits 0 only when the lock is refused with kMsgNotDeletable and no archive was
    // written. It exits 3 when dropping to nobody fails, and 1 on any other outcome.
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(3);
            TScriptedUiServices childUi;
            TUiServicesScope childScope(childUi);
            TLockerCommands child;
            const TLockResult r = child.Lock(S(p), "Theirs", S(shown));
            const bool ok =
                r == TLockResult::lrRefused &&
                FirstLines(childUi.MessageTexts()) == Texts{TLockerCommands::kMsgNotDeletable} &&
                !fs::exists(shown / "Theirs.DirectoryOrFileEncrypeName");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Back in the parent, both files remain, so nothing was deleted.
    EXPECT_TRUE(fs::exists(p / "locked" / "f"));
    EXPECT_TRUE(fs::exists(p / "g"));
}

// Items that change or appear once the archive has its name are kept, and the outcome says so;
// everything else goes, and the archive holds the selection as it was inventoried.
TEST_F(LockerTest, ItemsChangedDuringTheDeleteAreKeptAndNamed) {
    // OnPhase fires at lpDeleting, after the archive is written. Editing a.txt and adding new.txt
    // at that point must keep both and name them.
    const fs::path p = MakeFolder("Stuck");
    cmd.OnPhase = [&](TLockPhase phase) {
        if (phase != TLockPhase::lpDeleting) return;
        WriteFileText(p / "a.txt", "edited");
        WriteFileText(p / "sub" / "new.txt", "new");
    };
    // The archive exists, but the selection is not fully gone.
    ASSERT_EQ(cmd.Lock(S(p), "Stuck", S(shown)), TLockResult::lrPartlyDeleted);
    ASSERT_EQ(ui.MessageTexts().size(), 1u);
    const std::string message = ui.MessageTexts()[0];
    EXPECT_EQ(FirstLines(ui.MessageTexts()), Texts{TLockerCommands::kMsgPartlyDeleted});
    EXPECT_NE(message.find(S(p / "a.txt")), std::string::npos) << message;
    EXPECT_NE(message.find(S(p / "sub" / "new.txt")), std::string::npos) << message;
    EXPECT_TRUE(fs::exists(shown / "Stuck.DirectoryOrFileEncrypeName"));
    // 6 bytes is "edited", while the packed "alpha" was 5.
    EXPECT_EQ(test::ReadFileBytes(p / "a.txt").size(), 6u);
    EXPECT_TRUE(fs::exists(p / "sub" / "new.txt"));
    // The unchanged items, including the empty folder, were deleted.
    EXPECT_FALSE(fs::exists(p / "sub" / "b.bin"));
    EXPECT_FALSE(fs::exists(p / "sub" / "empty"));
    EXPECT_EQ(host.Calls, (Texts{"show LOCKING...", "lock off", "clear", "hide"}));

    // Nothing was lost: the archive still unlocks the folder as it was locked.
    cmd.OnPhase = nullptr;
    // Removing what was kept lets the unlock restore everything without a replace question.
    fs::remove_all(p);
    ui.Messages.clear();
    EXPECT_EQ(cmd.Unlock(S(shown / "Stuck.DirectoryOrFileEncrypeName"), S(shown)),
              TUnlockResult::urUnlocked);
    // 5 bytes: the original "alpha", as it was packed.
    EXPECT_EQ(test::ReadFileBytes(p / "a.txt").size(), 5u);
    EXPECT_TRUE(fs::exists(p / "sub" / "b.bin"));
}

// The archive is read back by two threads once it is large: a damaged entry fails the proof
// whichever of them reads it.
TEST_F(LockerTest, ProofFindsDamageAtEitherEndOfALargeArchive) {
    // From the start: inside the first file's data; from the end: inside the last file's data,
    // before the directory.
    for (const int64_t offset : {int64_t{1000}, int64_t{-5000}}) {
        // An offset of 1000 counts from the start of the archive, and -5000 counts back from its
        // end.
        SCOPED_TRACE(offset);
        ui.Messages.clear();
        const fs::path p = shown / "Large";
        fs::create_directories(p);
        // Eight random 1 MiB files: random data does not shrink under compression, so the archive
        // stays about 8 MiB.
        for (int i = 0; i < 8; ++i)
            test::WriteFileBytes(p / ("f" + std::to_string(i) + ".bin"),
                                 test::RandomBytes(1 << 20, static_cast<uint32_t>(i)));
        // A fresh command object per pass, so each pass installs its own OnZipComplete hook.
        TTestCommands commands(&host);
        // Runs once the zip is written. XOR with 0x5A always changes the byte, whatever it held,
        // so the proof must notice.
        commands.ZipWriter1.OnZipComplete = [offset](TZipReader& sender, int) {
            std::fstream f(sender.ZipName(), std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(0, std::ios::end);
            // For a negative offset, tellg after seeking to the end gives the file size. For
            // example, an 8 MiB archive is damaged at 8 MiB - 5000.
            const std::streamoff at =
                offset >= 0 ? offset : static_cast<std::streamoff>(f.tellg()) + offset;
            char ch = 0;
            f.seekg(at);
            f.get(ch);
            f.seekp(at);
            f.put(static_cast<char>(ch ^ 0x5A));
        };
        // The lock fails, the archive is removed, and all 8 files stay.
        EXPECT_EQ(commands.Lock(S(p), "Large", S(shown)), TLockResult::lrFailed);
        EXPECT_NE(commands.LastProofFailure, "");
        EXPECT_FALSE(fs::exists(shown / "Large.DirectoryOrFileEncrypeName"));
        EXPECT_EQ(std::distance(fs::directory_iterator(p), fs::directory_iterator()), 8);
        fs::remove_all(p);
    }
}

// Two kinds of damage, one after writing and one while packing. Either way the lock fails, no
// archive or temporary file is left, and the folder keeps both files.
TEST_F(LockerTest, FailingProofKeepsSelectionAndRemovesArchive) {
    struct Case {
        std::string name;
        std::function<void(TTestCommands&)> sabotage;
    };
    const Case cases[] = {
        {"stored bytes changed after writing",
         [](TTestCommands& c) {
             c.ZipWriter1.OnZipComplete = [](TZipReader& sender, int) {
                 // Flip one byte inside the data of the largest entry.
                 std::fstream f(sender.ZipName(), std::ios::in | std::ios::out | std::ios::binary);
                 // in|out opens the archive for update in place without truncating it. The put
                 // position is set again after get has moved the stream.
                 f.seekp(40000);
                 char ch = 0;
                 f.seekg(40000);
                 f.get(ch);
                 f.seekp(40000);
                 f.put(static_cast<char>(ch ^ 0x5A));
             };
         }},
        {"a file left out while packing",
         [](TTestCommands& c) {
             // Skipping a.txt leaves the archive one file short of the selection.
             c.ZipWriter1.OnStartZip = [](TZipWriter&, const std::string& name,
                                          std::unique_ptr<TZipHeaderInfo>&, bool& skip) {
                 skip = name.find("a.txt") != std::string::npos;
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.Messages.clear();
        const fs::path p = MakeFolder("Proof");
        const fs::path archive = shown / "Proof.DirectoryOrFileEncrypeName";
        TTestCommands commands(&host);
        c.sabotage(commands);
        EXPECT_EQ(commands.Lock(S(p), "Proof", S(shown)), TLockResult::lrFailed);
        EXPECT_EQ(FirstLines(ui.MessageTexts()), Texts{"Fail to lock!"});
        EXPECT_NE(commands.LastProofFailure, "");
        EXPECT_FALSE(fs::exists(archive));
        // One entry in shown means only the Proof folder; any other entry is a leftover archive or
        // temporary file.
        EXPECT_EQ(std::distance(fs::directory_iterator(shown), fs::directory_iterator()), 1)
            << "the temporary archive is left behind";
        EXPECT_TRUE(fs::exists(p / "a.txt"));
        EXPECT_TRUE(fs::exists(p / "sub" / "b.bin"));
        // Removed so the next case can make Proof afresh.
        fs::remove_all(p);
    }
}

// Bytes that are not an archive: the unlock fails, keeps the file, and leaves the writer's list
// empty.
TEST_F(LockerTest, FailedUnlockKeepsArchiveAndEmptiesFilesList) {
    WriteFileText(shown / "Bad.DirectoryOrFileEncrypeName", "this is not an archive");
    EXPECT_EQ(cmd.Unlock(S(shown / "Bad.DirectoryOrFileEncrypeName"), S(shown)),
              TUnlockResult::urFailed);
    EXPECT_EQ(FirstLines(ui.MessageTexts()), Texts{"Fail to unlock!"});
    EXPECT_TRUE(fs::exists(shown / "Bad.DirectoryOrFileEncrypeName"));
    EXPECT_EQ(cmd.ZipWriter1.FilesList().Count(), 0);
    // The same window order as a successful unlock.
    EXPECT_EQ(host.Calls, (Texts{"show UNLOCKING...", "hide", "clear", "unlock off"}));

    // The next lock packs its folder alone.
    ui.Messages.clear();
    const fs::path p = MakeFolder("Next");
    ASSERT_EQ(cmd.Lock(S(p), "Next", S(shown)), TLockResult::lrLocked);
    // Every stored name of the next archive starts with "Next/", so nothing from the failed unlock
    // is packed with it.
    for (const TZipEntryCheck& check : cmd.ZipWriter1.EntryChecks())
        EXPECT_EQ(check.StoredName.rfind("Next/", 0), 0u) << check.StoredName;
}

TEST_F(LockerTest, UnlockWithWrongArchivePasswordFails) {
    // Seeded header bytes: the wrong password fails every entry's one-byte check on every run.
    TSeededRandom random(11);
    cmd.ZipWriter1.SetRandomSource(&random);
    const fs::path p = MakeFolder("Pw");
    ASSERT_EQ(cmd.Lock(S(p), "Pw", S(shown)), TLockResult::lrLocked);
    // A different archive password makes both file entries fail. The message names the first and
    // counts the other as "1 more".
    WriteSetting("archivepassword", "SomethingElse");
    ui.Messages.clear();
    EXPECT_EQ(cmd.Unlock(S(shown / "Pw.DirectoryOrFileEncrypeName"), S(shown)),
              TUnlockResult::urFailed);
    EXPECT_EQ(ui.MessageTexts(),
              Texts{"Fail to unlock!\nwrong archive password (Pw/a.txt), and 1 more."});
    EXPECT_TRUE(fs::exists(shown / "Pw.DirectoryOrFileEncrypeName"));
    // With the default password back, the same archive unlocks.
    fs::remove(SettingsReadFileName());
    ui.Messages.clear();
    EXPECT_EQ(cmd.Unlock(S(shown / "Pw.DirectoryOrFileEncrypeName"), S(shown)),
              TUnlockResult::urUnlocked);
}

// A file already on disk raises a yes/no "File Exists Alert". No keeps "mine" (4 bytes) and fails
// the unlock with the reason; yes replaces it with "alpha" (5 bytes).
TEST_F(LockerTest, ExistingFileIsReplacedOnlyAfterYes) {
    const fs::path p = MakeFolder("Over");
    ASSERT_EQ(cmd.Lock(S(p), "Over", S(shown)), TLockResult::lrLocked);
    const fs::path archive = shown / "Over.DirectoryOrFileEncrypeName";
    fs::create_directories(p);
    WriteFileText(p / "a.txt", "mine");

    ui.Messages.clear();
    ui.QueueAnswer(TModalResult::mrNo);
    EXPECT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urFailed);
    EXPECT_EQ(test::ReadFileBytes(p / "a.txt").size(), 4u);
    EXPECT_TRUE(fs::exists(archive));
    ASSERT_EQ(ui.Messages.size(), 2u);
    EXPECT_EQ(ui.Messages[0].buttons, TMsgButtons::mbYesNo);
    EXPECT_EQ(ui.Messages[0].caption, "File Exists Alert");
    EXPECT_EQ(ui.Messages[0].text, "Replace existing file a.txt?");
    EXPECT_EQ(ui.Messages[1].text,
              "Fail to unlock!\nyou chose not to replace " + S(p / "a.txt") + ".");

    ui.Messages.clear();
    // Answers the question without anything being queued.
    ui.DefaultAnswer = TModalResult::mrYes;
    EXPECT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked);
    EXPECT_EQ(test::ReadFileBytes(p / "a.txt").size(), 5u);
    EXPECT_FALSE(fs::exists(archive));
}

// UnlockFile unlocks into the folder part of the path, or into the current folder when there is
// none, and it fails for a missing file.
TEST_F(LockerTest, UnlockFileUsesTheArchiveFolderOrTheCurrentFolder) {
    const fs::path p = MakeFolder("Cmd");
    ASSERT_EQ(cmd.Lock(S(p), "Cmd", S(shown)), TLockResult::lrLocked);
    ui.Messages.clear();
    EXPECT_TRUE(cmd.UnlockFile(S(shown / "Cmd.DirectoryOrFileEncrypeName")));
    EXPECT_EQ(ui.MessageTexts(), Texts{"Files has being successfully unlocked ."});
    EXPECT_TRUE(fs::exists(p / "a.txt"));

    // No folder part: the current folder.
    ASSERT_EQ(cmd.Lock(S(p), "Cmd", S(shown)), TLockResult::lrLocked);
    const fs::path cwd = fs::current_path();
    // Changed and restored around the call, because every test shares the current folder and the
    // settings file lives there.
    fs::current_path(shown);
    ui.Messages.clear();
    const bool ok = cmd.UnlockFile("Cmd.DirectoryOrFileEncrypeName");
    fs::current_path(cwd);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(fs::exists(p / "a.txt"));

    ui.Messages.clear();
    EXPECT_FALSE(cmd.UnlockFile(S(shown / "missing.DirectoryOrFileEncrypeName")));
    // Only the first line is compared, since the second names the cause.
    EXPECT_EQ(FirstLines(ui.MessageTexts()), Texts{"Fail to unlock files!"});
}

// OnProcessMessages is called while the lock runs. The nested lock and unlock made from it must
// get the busy results.
TEST_F(LockerTest, CommandsAreRefusedWhileOneRuns) {
    const fs::path p = MakeFolder("Busy");
    std::optional<TLockResult> nestedLock;
    std::optional<TUnlockResult> nestedUnlock;
    ui.OnProcessMessages = [&] {
        // Only the first call nests, so later message processing does not try again.
        if (nestedLock) return;
        EXPECT_TRUE(cmd.Busy());
        nestedLock = cmd.Lock(S(p), "Busy", S(shown));
        nestedUnlock = cmd.Unlock(S(p), S(shown));
    };
    ASSERT_EQ(cmd.Lock(S(p), "Busy", S(shown)), TLockResult::lrLocked);
    EXPECT_EQ(nestedLock, TLockResult::lrBusy);
    EXPECT_EQ(nestedUnlock, TUnlockResult::urBusy);
    // Busy clears once the outer lock returns, and the nested calls added no messages.
    EXPECT_FALSE(cmd.Busy());
    EXPECT_EQ(ui.MessageTexts(), Texts{"Successfully locked!"});
}

// A command run on another thread holds the commands: this thread's commands are refused until
// it has ended.
TEST_F(LockerTest, CommandsAreRefusedWhileOneRunsOnAnotherThread) {
    // Two promises pass control between the threads: the job signals it is packing, then waits
    // until this thread has tried its own commands.
    const fs::path p = MakeFolder("Busy");
    std::promise<void> tried;
    std::promise<void> packing;
    cmd.OnPhase = [&](TLockPhase phase) {
        if (phase != TLockPhase::lpPacking) return;
        packing.set_value();
        // Holds the lock in mid-packing, so Busy stays true for as long as the checks take.
        tried.get_future().wait();
    };
    std::optional<TLockResult> result;
    std::thread job([&] { result = cmd.Lock(S(p), "Busy", S(shown)); });
    packing.get_future().wait();
    EXPECT_TRUE(cmd.Busy());
    EXPECT_EQ(cmd.Lock(S(p), "Busy", S(shown)), TLockResult::lrBusy);
    EXPECT_EQ(cmd.Unlock(S(p), S(shown)), TUnlockResult::urBusy);
    // UnlockFile reports the refusal as false.
    EXPECT_FALSE(cmd.UnlockFile(S(p)));
    tried.set_value();
    // Joined before result is read, so the job thread's write is visible here.
    job.join();
    EXPECT_EQ(result, TLockResult::lrLocked);
    EXPECT_FALSE(cmd.Busy());
}

// Services handed to the commands take every question and message of theirs and of their
// archive component; the process's services hear nothing.
TEST_F(LockerTest, ServicesHandedToTheCommandsTakeTheirQuestionsAndMessages) {
    // Services passed to the constructor replace the process's services for this command object
    // only.
    TScriptedUiServices own;
    TTestCommands commands(&host, &own);
    EXPECT_EQ(&commands.UserInterface(), &own);
    const fs::path p = MakeFolder("Own");
    ASSERT_EQ(commands.Lock(S(p), "Own", S(shown)), TLockResult::lrLocked);
    fs::create_directories(p);
    WriteFileText(p / "a.txt", "mine");
    // The replace question comes from the archive component, so own takes its questions as well.
    own.QueueAnswer(TModalResult::mrYes);  // the component's replace question
    EXPECT_EQ(commands.Unlock(S(shown / "Own.DirectoryOrFileEncrypeName"), S(shown)),
              TUnlockResult::urUnlocked);
    EXPECT_EQ(own.MessageTexts(), (Texts{"Successfully locked!", "Replace existing file a.txt?",
                                         "Successfully unlocked."}));
    EXPECT_TRUE(ui.Messages.empty());
    // The process's services were not even asked to process messages.
    EXPECT_EQ(ui.ProcessMessagesCalls, 0);
    EXPECT_EQ(test::ReadFileBytes(p / "a.txt").size(), 5u);  // "alpha" came back

    // Handed back, the process's services are the default again.
    commands.SetUserInterface(nullptr);
    EXPECT_EQ(&commands.UserInterface(), &ui);
}

// DeletePath1 must remove a read-only file, a folder without write permission, a hidden file and a
// name with doubled dots.
TEST_F(LockerTest, DeletePath1RemovesReadOnlyAndHiddenItems) {
    const fs::path p = MakeFolder("Del");
    WriteFileText(p / ".hidden", "h");
    WriteFileText(p / "a..b", "dots");
    fs::permissions(p / "a.txt", fs::perms::owner_read);
    // With 0500 on sub, entries cannot be removed from it until its permissions are changed.
    fs::permissions(p / "sub", fs::perms(0500));
    EXPECT_TRUE(cmd.DeletePath1(S(p)));
    EXPECT_FALSE(fs::exists(p));
    // Del, sub and empty are three folders, hence at least 3.
    EXPECT_GE(host.Refreshes, 3);  // once per folder
}

}  // namespace
}  // namespace tessary

// Runs all tests with the locker's own key store, config folder and current folder, which are
// removed afterwards.
int main(int argc, char** argv) {
    return tessary::test::RunLockerTests(argc, argv);
}

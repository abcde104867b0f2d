// Extraction: selection, destination folders, overwrite modes, passwords, decoding, events.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ZipBuilder.h"
#include "archive/ZipReader.h"
#include "support/TestSupport.h"
#include "tests/support/ScriptedUiServices.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::BuildZip;
using test::Bytes;
using test::Desc;
using test::ZipEntryDesc;

constexpr const char* kPassword = "KeepFoldersQuietlyHidden";

// Every test gets a fresh temporary folder. The reader extracts into dir/out, takes every entry
// ("*.*" with DoAll), recreates stored folders and runs without processing messages. dest is
// initialised from dir in the initialiser list, which works only because dir is declared before
// dest.
class UnZipTest : public ::testing::Test {
  protected:
    UnZipTest() : dest(dir / "out") {
        reader.DoProcessMessages = false;
        reader.SetDestDir(dest);
        reader.DoAll = true;
        // A finished UnZip empties FilesList, as the selection test checks. So each test that
        // calls UnZip again adds a pattern before that call.
        reader.FilesList().Add("*.*");
        reader.RecreateDirs = true;
    }
    // Each call rewrites the same t.zip and points the reader at it again. Loops clear the name
    // with SetZipName("") before the next round's Use.
    void Use(const std::vector<ZipEntryDesc>& entries) {
        test::WriteFileBytes(zip, BuildZip(entries).bytes);
        reader.SetZipName(zip);
    }
    // Builds the path by joining with "/". Handlers that receive a destination name get it in this
    // same form, so tests compare against Out().
    std::string Out(const std::string& name) const { return dest + "/" + name; }
    std::vector<uint8_t> Read(const std::string& name) const {
        return test::ReadFileBytes(Out(name));
    }
    // symlink_status makes the check look at the entry itself rather than at a link's target.
    bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(Out(name))); }

    test::TempDir dir;
    std::string zip = dir / "t.zip";
    std::string dest;
    TZipReader reader;
};

// Checks one stored and one deflated entry with the same data and password, plus a folder entry.
// The folder entry counts too, which is why UnZip returns 3. The stored entry's mode and DOS time
// must reach the file.
TEST_F(UnZipTest, StoredEncryptedEntryIsRestoredWithDateAndMode) {
    const auto data = test::RandomBytes(100000, 1);
    ZipEntryDesc e = Desc("sub/data.bin", data, 0, kPassword);
    // The high 16 bits hold a Unix mode (0100640: regular file, rw-r-----). 0x20 in the low byte
    // is the DOS archive attribute. Only the 0640 permission bits are checked afterwards.
    e.externalAttributes = (0100640u << 16) | 0x20;
    ZipEntryDesc d = Desc("sub/packed.bin", data, 8, kPassword);
    Use({e, d, Desc("sub/", {})});
    reader.Password = kPassword;
    EXPECT_EQ(reader.UnZip(), 3);
    EXPECT_TRUE(reader.AllExtracted());
    EXPECT_EQ(Read("sub/data.bin"), data);
    EXPECT_EQ(Read("sub/packed.bin"), data);
    struct stat st {};
    ASSERT_EQ(::stat(Out("sub/data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    TDateTime expected = 0;
    ASSERT_TRUE(TryDosDateTimeToTime(e.dosTime, expected));
    EXPECT_EQ(st.st_mtime, expected);
    // No temporary file is left behind.
    int files = 0;
    // Only data.bin and packed.bin may be regular files here. Any file left over from writing
    // would make the count exceed 2.
    for (const auto& item : fs::recursive_directory_iterator(dest))
        files += item.is_regular_file();
    EXPECT_EQ(files, 2);
}

// With no OnBadPassword handler, a wrong password skips only that entry, reported once as
// srBadPassword. The plain entry still extracts, and the skip keeps AllExtracted false.
TEST_F(UnZipTest, WrongPasswordWithoutHandlerSkipsTheEntry) {
    Use({Desc("a.txt", Bytes("secret"), 0, "right"), Desc("b.txt", Bytes("plain"))});
    reader.Password = "wrong";
    std::vector<std::pair<TSkipReason, std::string>> skips;
    reader.OnSkippingFile = [&](TZipReader&, TSkipReason r, const std::string& n, int, bool&) {
        skips.emplace_back(r, n);
    };
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_FALSE(Exists("a.txt"));
    EXPECT_TRUE(Exists("b.txt"));
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_EQ(skips[0].first, srBadPassword);
    EXPECT_EQ(skips[0].second, "a.txt");
    EXPECT_EQ(reader.SkippedCount(), 1);
    EXPECT_FALSE(reader.AllExtracted());
}

// The handler receives the password just tried and replaces it: first "first", then "second", then
// "right". The reader retries the same entry (index 0) until the data checks out, and keeps the
// working password in reader.Password.
TEST_F(UnZipTest, BadPasswordHandlerSuppliesTheRightOneOnTheSecondTry) {
    for (uint16_t flags : {0, 8}) {  // check byte from the CRC, or from the time
        ZipEntryDesc e = Desc("a.txt", Bytes("secret text"), 8, "right");
        e.flags = flags;
        Use({e});
        reader.FilesList().Add("*");
        reader.Password = "first";
        std::vector<std::string> offered;
        reader.OnBadPassword = [&](TZipReader&, int index, std::string& newPassword) {
            EXPECT_EQ(index, 0);
            offered.push_back(newPassword);
            newPassword = offered.size() == 1 ? "second" : "right";
        };
        EXPECT_EQ(reader.UnZip(), 1) << flags;
        EXPECT_EQ(offered, (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(reader.Password, "right");
        EXPECT_EQ(Read("a.txt"), Bytes("secret text"));
        // The file is removed so the next round's extraction does not hit an existing file and the
        // overwrite prompt.
        fs::remove(Out("a.txt"));
        reader.SetZipName("");
    }
}

// Zero-length entries succeed whether stored, deflated or encrypted. The second archive holds only
// folders, including a nested x/y/, and each folder entry counts toward the return value.
TEST_F(UnZipTest, EmptyEntriesAndFolderOnlyArchives) {
    Use({Desc("empty.txt", {}), Desc("empty-deflated.txt", {}, 8), Desc("enc.txt", {}, 0, "p")});
    reader.Password = "p";
    EXPECT_EQ(reader.UnZip(), 3);
    EXPECT_EQ(fs::file_size(Out("empty.txt")), 0u);
    EXPECT_EQ(fs::file_size(Out("empty-deflated.txt")), 0u);

    Use({Desc("x/", {}), Desc("x/y/", {}), Desc("z/", {})});
    reader.FilesList().Add("*");
    EXPECT_EQ(reader.UnZip(), 3);
    EXPECT_TRUE(fs::is_directory(Out("x/y")));
    EXPECT_TRUE(fs::is_directory(Out("z")));
}

// The expected values fit one file-percent report per 32768-byte block, rounded. For 32768 bytes:
// one block, 100. For 32769: 32768/32769 rounds to 100, then 100. For 65536: 50, then 100.
TEST_F(UnZipTest, BlocksAndPercentages) {
    struct Case {
        size_t size;
        std::vector<int> filePercents;
    };
    for (const Case& c :
         std::vector<Case>{{32768, {100}}, {32769, {100, 100}}, {65536, {50, 100}}}) {
        Use({Desc("a.bin", test::RandomBytes(c.size, 3)), Desc("b.bin", Bytes("tail"))});
        reader.FilesList().Add("*");
        std::vector<int> filePercents, totals;
        reader.OnFilePercentDone = [&](TZipReader&, int p) { filePercents.push_back(p); };
        reader.OnTotalPercentDone = [&](TZipReader&, int p) { totals.push_back(p); };
        // Each round extracts into the same dest again. Without Always, the existing a.bin and
        // b.bin would trigger the prompt, which headless answers No.
        reader.OverwriteMode = TUZOverwriteMode::Always;
        EXPECT_EQ(reader.UnZip(), 2);
        filePercents.pop_back();  // the one of b.bin
        EXPECT_EQ(filePercents, c.filePercents) << c.size;
        ASSERT_FALSE(totals.empty());
        EXPECT_EQ(totals.back(), 100);
        for (int t : totals)
            EXPECT_LE(t, 100);
        reader.SetZipName("");
    }
}

// Each case presets an existing a.txt with a date relative to the entry's. With ifNewer, only the
// -100 case replaces the file; with ifOlder, only the +100 case. Equal dates keep the old file in
// both modes. Every kept file is reported once as srNoOverwrite.
TEST_F(UnZipTest, OverwriteModes) {
    const uint32_t entryTime = 0x5A8C6C20;
    TDateTime entryDate = 0;
    ASSERT_TRUE(TryDosDateTimeToTime(entryTime, entryDate));
    struct Case {
        TUZOverwriteMode mode;
        int existingAge;  // seconds relative to the entry's date
        bool replaced;
    };
    for (const Case& c : std::vector<Case>{{TUZOverwriteMode::Always, 0, true},
                                           {TUZOverwriteMode::Never, 0, false},
                                           {TUZOverwriteMode::ifNewer, 0, false},
                                           {TUZOverwriteMode::ifNewer, -100, true},
                                           {TUZOverwriteMode::ifNewer, 100, false},
                                           {TUZOverwriteMode::ifOlder, 0, false},
                                           {TUZOverwriteMode::ifOlder, 100, true},
                                           {TUZOverwriteMode::ifOlder, -100, false}}) {
        fs::create_directories(dest);
        test::WriteFileText(Out("a.txt"), "old");
        ASSERT_TRUE(FileSetDosDate(Out("a.txt"), TimeToDosDateTime(entryDate + c.existingAge)));
        Use({Desc("a.txt", Bytes("new"))});
        reader.FilesList().Add("*");
        reader.OverwriteMode = c.mode;
        std::vector<TSkipReason> skips;
        reader.OnSkippingFile = [&](TZipReader&, TSkipReason r, const std::string&, int, bool&) {
            skips.push_back(r);
        };
        EXPECT_EQ(reader.UnZip(), c.replaced ? 1 : 0);
        EXPECT_EQ(Read("a.txt"), Bytes(c.replaced ? "new" : "old"));
        if (!c.replaced) {
            EXPECT_EQ(skips, std::vector<TSkipReason>{srNoOverwrite});
        }
        reader.SetZipName("");
    }
}

// The default overwrite mode asks before replacing. The answer comes from the reader's own
// services if set, otherwise from process-wide services, and with neither it is No.
TEST_F(UnZipTest, PromptAsksTheUserAndWithoutOneKeepsTheFile) {
    fs::create_directories(dest);
    test::WriteFileText(Out("a.txt"), "old");
    Use({Desc("a.txt", Bytes("new"))});
    // Headless: the answer is No.
    EXPECT_EQ(reader.UnZip(), 0);
    EXPECT_EQ(Read("a.txt"), Bytes("old"));

    TScriptedUiServices ui;
    // The scope installs ui for the process until it ends. The nested block relies on this when
    // SetUserInterface(nullptr) falls back to &ui.
    TUiServicesScope scope(ui);
    ui.QueueAnswer(TModalResult::mrYes);
    reader.FilesList().Add("*");
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_EQ(Read("a.txt"), Bytes("new"));
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].text, "Replace existing file a.txt?");
    EXPECT_EQ(ui.Messages[0].caption, "File Exists Alert");
    EXPECT_EQ(ui.Messages[0].buttons, TMsgButtons::mbYesNo);

    // Services handed to the component take its questions instead of the process's.
    {
        TScriptedUiServices own;
        // Per-reader services take precedence over the process's. ui's message count stays at 1
        // because only own was asked.
        reader.SetUserInterface(&own);
        EXPECT_EQ(&reader.UserInterface(), &own);
        own.QueueAnswer(TModalResult::mrNo);
        reader.FilesList().Add("*");
        EXPECT_EQ(reader.UnZip(), 0);
        EXPECT_EQ(own.MessageTexts(), std::vector<std::string>{"Replace existing file a.txt?"});
        EXPECT_EQ(ui.Messages.size(), 1u);
        reader.SetUserInterface(nullptr);
        EXPECT_EQ(&reader.UserInterface(), &ui);
    }

    // A handler decides instead of the user.
    reader.FilesList().Add("*");
    int asked = 0;
    // With a handler set, no message box appears: ui's count stays 1. The handler gets the full
    // destination path, and over = false keeps the file.
    reader.OnPromptForOverwrite = [&](TZipReader&, bool& over, int, std::string& name) {
        ++asked;
        EXPECT_EQ(name, Out("a.txt"));
        over = false;
    };
    EXPECT_EQ(reader.UnZip(), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(ui.Messages.size(), 1u);
}

// Always does not override a read-only file. The reader reports srCreateError and keeps the old
// content until ReplaceReadOnly is set.
TEST_F(UnZipTest, ReadOnlyFilesAreReplacedOnlyWhenAllowed) {
    fs::create_directories(dest);
    test::WriteFileText(Out("a.txt"), "old");
    fs::permissions(Out("a.txt"), fs::perms::owner_read);
    Use({Desc("a.txt", Bytes("new"))});
    reader.OverwriteMode = TUZOverwriteMode::Always;
    std::vector<TSkipReason> skips;
    reader.OnSkippingFile = [&](TZipReader&, TSkipReason r, const std::string&, int, bool&) {
        skips.push_back(r);
    };
    EXPECT_EQ(reader.UnZip(), 0);
    EXPECT_EQ(skips, std::vector<TSkipReason>{srCreateError});
    EXPECT_EQ(Read("a.txt"), Bytes("old"));
    reader.ReplaceReadOnly = true;
    reader.FilesList().Add("*");
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_EQ(Read("a.txt"), Bytes("new"));
}

TEST_F(UnZipTest, SelectionByPatternAndSkipByHandler) {
    Use({Desc("a.txt", Bytes("a")), Desc("DIR/B.TXT", Bytes("b")), Desc("c.dat", Bytes("c")),
         Desc("d.txt", Bytes("d"))});
    // DoAll is off and the fixture's "*.*" is cleared, so only "*.TXT" selects.
    reader.DoAll = false;
    reader.FilesList().Clear();
    reader.FilesList().Add("*.TXT");
    int infoFiles = -1;
    int64_t infoBytes = -1;
    // Called before extraction with the selected totals. "*.TXT" matched a.txt, DIR/B.TXT and
    // d.txt, so the match ignores case and reaches into folders. That gives 3 files of one byte
    // each.
    reader.OnStartUnZipInfo = [&](TZipReader&, int n, int64_t bytes, bool&) {
        infoFiles = n;
        infoBytes = bytes;
    };
    int skippingEvents = 0;
    reader.OnSkippingFile = [&](TZipReader&, TSkipReason, const std::string&, int, bool&) {
        ++skippingEvents;
    };
    // Skipping here is counted by SkippedCount but fires no OnSkippingFile. d.txt still counts as
    // selected, so SelectedCount is 3 while only 2 files are made.
    reader.OnStartUnZip = [&](TZipReader&, int, std::string& name, bool& skip) {
        skip = name == Out("d.txt");
    };
    EXPECT_EQ(reader.UnZip(), 2);
    EXPECT_EQ(infoFiles, 3);
    EXPECT_EQ(infoBytes, 3);
    EXPECT_TRUE(Exists("a.txt"));
    EXPECT_TRUE(Exists("DIR/B.TXT"));
    EXPECT_FALSE(Exists("c.dat"));
    EXPECT_FALSE(Exists("d.txt"));
    EXPECT_EQ(skippingEvents, 0);
    EXPECT_EQ(reader.SelectedCount(), 3);
    EXPECT_EQ(reader.SkippedCount(), 1);
    EXPECT_EQ(reader.FilesList().Count(), 0);
}

// When the archive cannot be opened, UnZip throws EFOpenError before touching FilesList or firing
// OnUnZipComplete, and Busy is cleared again.
TEST_F(UnZipTest, FilesListStaysWhenTheArchiveCannotBeOpened) {
    reader.SetZipName(dir / "missing.zip");
    int completes = 0;
    reader.OnUnZipComplete = [&](TZipReader&, int) { ++completes; };
    EXPECT_THROW(reader.UnZip(), EFOpenError);
    EXPECT_EQ(reader.FilesList().Count(), 1);
    EXPECT_EQ(completes, 0);
    EXPECT_FALSE(reader.Busy());
}

// A drive prefix, leading slashes or backslashes, and "." parts are dropped, and backslashes act
// as separators. A RootDir prefix is removed regardless of case. RecreateDirs false puts every
// file directly in dest.
TEST_F(UnZipTest, DestinationFolders) {
    struct Case {
        std::string stored, rootDir;
        bool recreate;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{{"C:\\x\\a.txt", "", true, "x/a.txt"},
                                           {"\\x\\b.txt", "", true, "x/b.txt"},
                                           {"/abs/c.txt", "", true, "abs/c.txt"},
                                           {"home/u/d.txt", "home/", true, "u/d.txt"},
                                           {"HOME/u/e.txt", "home/", true, "u/e.txt"},
                                           {"deep/f.txt", "", false, "f.txt"},
                                           {"./g/./h.txt", "", true, "g/h.txt"}}) {
        Use({Desc(c.stored, Bytes("x"))});
        reader.FilesList().Add("*");
        reader.RecreateDirs = c.recreate;
        // Set on every round; the earlier rounds expect no root to be removed.
        reader.SetRootDir(c.rootDir);
        EXPECT_EQ(reader.UnZip(), 1) << c.stored;
        EXPECT_TRUE(Exists(c.expected)) << c.stored;
        reader.SetZipName("");
    }
}

// With DestDir empty, output goes to the process's current folder. The working folder is
// process-wide, so it is restored right after UnZip, before any check.
TEST_F(UnZipTest, EmptyDestDirIsTheCurrentFolder) {
    Use({Desc("here/a.txt", Bytes("x"))});
    const fs::path before = fs::current_path();
    fs::create_directories(dest);
    fs::current_path(dest);
    reader.SetDestDir("");
    const int n = reader.UnZip();
    fs::current_path(before);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(Exists("here/a.txt"));
}

// a.txt's stored CRC has bit 0 flipped. b.txt's first data byte is damaged under encryption. Both
// fail, and even with Always the old a.txt must survive, so a failed entry never replaces an
// existing file.
TEST_F(UnZipTest, CrcMismatchDropsTheFileAndKeepsTheOldOne) {
    fs::create_directories(dest);
    test::WriteFileText(Out("a.txt"), "old");
    ZipEntryDesc bad = Desc("a.txt", Bytes("new data"));
    bad.tweak = [](uint32_t& crc, uint32_t&, uint32_t&) { crc ^= 1; };
    ZipEntryDesc badEnc = Desc("b.txt", Bytes("new data"), 0, "p");
    badEnc.tweakData = [](std::vector<uint8_t>& d) { d[0] ^= 1; };
    Use({bad, badEnc});
    reader.Password = "p";
    reader.OverwriteMode = TUZOverwriteMode::Always;
    std::vector<uint32_t> crcs;
    // crcs holds only the last report. Its calc and stored values differ in bit 0 alone, matching
    // a.txt's tweak.
    reader.OnBadCRC = [&](TZipReader&, uint32_t calc, uint32_t stored, int) {
        crcs = {calc, stored};
    };
    std::vector<TSkipReason> skips;
    reader.OnSkippingFile = [&](TZipReader&, TSkipReason r, const std::string&, int, bool&) {
        skips.push_back(r);
    };
    EXPECT_EQ(reader.UnZip(), 0);
    ASSERT_EQ(crcs.size(), 2u);
    EXPECT_EQ(crcs[0] ^ 1, crcs[1]);
    // The damaged encrypted entry is reported as a bad password rather than skipped for any other
    // reason.
    EXPECT_EQ(skips, std::vector<TSkipReason>{srBadPassword});
    EXPECT_EQ(Read("a.txt"), Bytes("old"));
    EXPECT_FALSE(Exists("b.txt"));
    EXPECT_EQ(reader.FailedCount(), 2);
    EXPECT_FALSE(reader.AllExtracted());
}

TEST_F(UnZipTest, DeflatedEntriesOfManySizes) {
    std::vector<ZipEntryDesc> entries;
    std::vector<std::vector<uint8_t>> datas;
    // Sizes around 32768 exercise block edges. Data limited to seven letters gives deflate
    // something to compress.
    for (size_t size : {1u, 1000u, 32767u, 32768u, 100000u, 300000u}) {
        std::vector<uint8_t> d = test::RandomBytes(size, static_cast<uint32_t>(size));
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = static_cast<uint8_t>(d[i] % 7 + 'a');
        datas.push_back(d);
        // Only odd sizes (1 and 32767) are encrypted. The other entries ignore reader.Password.
        entries.push_back(Desc("f" + std::to_string(size), d, 8, size % 2 ? "pw" : ""));
    }
    Use(entries);
    reader.Password = "pw";
    EXPECT_EQ(reader.UnZip(), static_cast<int>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(Read(entries[i].name), datas[i]);
}

// Data that does not decode fails its CRC; a method the reader does not decode fails without
// a CRC report or a message box, named in Problems().
TEST_F(UnZipTest, DecodingFailuresAreCrcFailures) {
    // The entry's data inflates to 10 bytes while the header claims 5.
    ZipEntryDesc longer = Desc("longer.txt", Bytes("0123456789"), 8);
    longer.tweak = [](uint32_t&, uint32_t&, uint32_t& usize) { usize = 5; };
    ZipEntryDesc type3 = Desc("type3.txt", Bytes("abc"), 8);
    type3.tweakData = [](std::vector<uint8_t>& d) { d = {0x07, 0, 0}; };  // last, type 3
    ZipEntryDesc badStored = Desc("badlen.txt", Bytes("abc"), 8);
    badStored.tweakData = [](std::vector<uint8_t>& d) { d = {0x01, 3, 0, 3, 0, 'a', 'b', 'c'}; };
    // The reader does not decode this method. It fails as the fourth problem, Unsupported, with no
    // OnBadCRC call and no message box.
    ZipEntryDesc unknown = Desc("bz.txt", Bytes("abc"), 12);
    Use({longer, type3, badStored, unknown});
    TScriptedUiServices ui;
    TUiServicesScope scope(ui);
    int badCrcs = 0;
    reader.OnBadCRC = [&](TZipReader&, uint32_t, uint32_t, int) { ++badCrcs; };
    EXPECT_EQ(reader.UnZip(), 0);
    // Three CRC reports come from the three damaged deflated entries. All four fail, and dest ends
    // up empty or missing.
    EXPECT_EQ(badCrcs, 3);
    EXPECT_EQ(reader.FailedCount(), 4);
    EXPECT_TRUE(ui.MessageTexts().empty());
    ASSERT_EQ(reader.Problems().size(), 4u);
    EXPECT_EQ(reader.Problems()[3].Kind, TExtractProblemKind::Unsupported);
    EXPECT_FALSE(fs::exists(dest) && !fs::is_empty(dest));
}

// For a.txt the order is: the password retry, then the overwrite question, then progress, then
// end. The folder entry d/ counts in info and complete (2) but brings no start or end event of its
// own.
TEST_F(UnZipTest, EventsComeInOrder) {
    fs::create_directories(dest);
    test::WriteFileText(Out("a.txt"), "old");
    Use({Desc("a.txt", Bytes("secret"), 0, "right"), Desc("d/", {})});
    reader.Password = "wrong";
    std::vector<std::string> log;
    reader.OnStartUnZipInfo = [&](TZipReader&, int n, int64_t, bool&) {
        log.push_back("info " + std::to_string(n));
    };
    reader.OnStartUnZip = [&](TZipReader&, int i, std::string&, bool&) {
        log.push_back("start " + std::to_string(i));
    };
    reader.OnBadPassword = [&](TZipReader&, int, std::string& p) {
        log.push_back("password");
        p = "right";
    };
    reader.OnPromptForOverwrite = [&](TZipReader&, bool& over, int, std::string&) {
        log.push_back("prompt");
        over = true;
    };
    reader.OnFilePercentDone = [&](TZipReader&, int p) {
        log.push_back("file " + std::to_string(p));
    };
    reader.OnTotalPercentDone = [&](TZipReader&, int p) {
        log.push_back("total " + std::to_string(p));
    };
    reader.OnEndUnZip = [&](TZipReader&, int i, const std::string&) {
        log.push_back("end " + std::to_string(i));
    };
    reader.OnUnZipComplete = [&](TZipReader&, int n) {
        log.push_back("complete " + std::to_string(n));
    };
    EXPECT_EQ(reader.UnZip(), 2);
    EXPECT_EQ(log, (std::vector<std::string>{"info 2", "start 0", "password", "prompt", "file 100",
                                             "total 100", "end 0", "complete 2"}));
}

TEST_F(UnZipTest, StartHandlerMayChooseAnotherName) {
    Use({Desc("a.txt", Bytes("a"))});
    const std::string elsewhere = dir / "elsewhere/new/b.txt";
    // Replacing the name sends the data elsewhere, creating missing folders on the way. OnEndUnZip
    // reports the chosen name, and nothing lands in dest.
    reader.OnStartUnZip = [&](TZipReader&, int, std::string& name, bool&) { name = elsewhere; };
    std::string ended;
    reader.OnEndUnZip = [&](TZipReader&, int, const std::string& name) { ended = name; };
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_EQ(test::ReadFileBytes(elsewhere), Bytes("a"));
    EXPECT_EQ(ended, elsewhere);
    EXPECT_FALSE(Exists("a.txt"));
}

TEST_F(UnZipTest, StopNowExtractsNothing) {
    Use({Desc("a.txt", Bytes("a"))});
    // Setting stop here ends the run before any entry. UnZip returns 0, yet FilesList is still
    // emptied.
    reader.OnStartUnZipInfo = [](TZipReader&, int, int64_t, bool& stop) { stop = true; };
    EXPECT_EQ(reader.UnZip(), 0);
    EXPECT_FALSE(Exists("a.txt"));
    EXPECT_FALSE(reader.AllExtracted());
    EXPECT_EQ(reader.FilesList().Count(), 0);
}

// After UnZip the archive is closed, so the file can be deleted. KeepZipOpen reads false again,
// and the entry directory stays loaded in memory.
TEST_F(UnZipTest, ArchiveIsClosedAfterwardsAndKeepZipOpenRestored) {
    Use({Desc("a.txt", Bytes("a"))});
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_FALSE(reader.KeepZipOpen);
    // The archive can be deleted and the directory is still loaded.
    fs::remove(zip);
    EXPECT_EQ(reader.Count(), 1);
}

}  // namespace
}  // namespace tessary

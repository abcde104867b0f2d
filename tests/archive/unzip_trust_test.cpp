// How far an archive's directory can be trusted, and what extraction tells when an entry does
// not come back: end records whose counts or sizes disagree with the directory, directories
// rebuilt from local headers, an entry that would replace the archive itself, stale temporary
// files of a killed run, folder modes and times, and the reasons recorded for each entry.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ZipBuilder.h"
#include "archive/ZipReader.h"
#include "platform/DosTime.h"
#include "platform/OwnedTemp.h"
#include "support/TestSupport.h"
#include "tests/support/ScriptedUiServices.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::BuildZip;
using test::Bytes;
using test::Desc;
using test::ZipEntryDesc;

std::vector<ZipEntryDesc> Entries(int count) {
    std::vector<ZipEntryDesc> entries;
    for (int i = 0; i < count; ++i) {
        entries.push_back(Desc("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                               Bytes("content " + std::to_string(i)), i % 2 ? 8 : 0, "pw"));
    }
    return entries;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class UnZipTrust : public ::testing::Test {
  protected:
    UnZipTrust() {
        fs::create_directories(dest);
        reader.DoProcessMessages = false;
        reader.RecreateDirs = true;
        reader.DoAll = true;
        reader.Password = "pw";
        reader.SetDestDir(dest);
        reader.OnSkippingFile = [this](TZipReader&, TSkipReason r, const std::string&, int, bool&) {
            skips.push_back(r);
        };
    }
    void Use(const std::vector<uint8_t>& bytes, const std::string& path = "") {
        zip = path.empty() ? dir / "t.zip" : path;
        test::WriteFileBytes(zip, bytes);
        reader.SetZipName("");
        reader.SetZipName(zip);
        reader.FilesList().Clear();
        reader.FilesList().Add("*.*");
        skips.clear();
    }
    std::string Out(const std::string& name) const { return dest + "/" + name; }
    std::vector<std::string> Kinds() const {
        std::vector<std::string> details;
        for (const TExtractProblem& p : reader.Problems())
            details.push_back(p.Detail);
        return details;
    }

    test::TempDir dir;
    std::string dest = dir / "dest";
    std::string zip;
    TZipReader reader;
    std::vector<TSkipReason> skips;
};

// The end record's counts and size against the directory it describes. Every entry is read
// whatever the count says, and any disagreement is told.
TEST_F(UnZipTrust, EndRecordThatDisagreesWithItsDirectoryIsDamage) {
    struct Case {
        const char* what;
        int thisDisk, total;  // -1: as written
        int64_t sizeDelta;
        std::string damage;
    };
    const std::vector<Case> cases = {
        {"sound", -1, -1, 0, ""},
        {"count 2 of 7", 2, 2, 0, "its directory lists 2 of 7 entries"},
        {"count 0", 0, 0, 0, "its directory lists 0 of 7 entries"},
        {"this disk only", 3, -1, 0,
         "its end record and directory disagree: 3 entries on this disk, 7 in all"},
        {"too many", 9, 9, 0, "its end record counts 9 entries, its directory holds 7"},
        {"size short", -1, -1, -46, "its end record and directory disagree"},
        {"size 0", -1, -1, -1, "its end record and directory disagree"},
    };
    const auto sound = BuildZip(Entries(7));
    const uint32_t size = sound.endOffset - sound.centralOffset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = sound.bytes;
        uint8_t* end = bytes.data() + sound.endOffset;
        if (c.thisDisk >= 0) PutU16(end + 8, static_cast<uint16_t>(c.thisDisk));
        if (c.total >= 0) PutU16(end + 10, static_cast<uint16_t>(c.total));
        if (c.sizeDelta == -1) PutU32(end + 12, 0);
        if (c.sizeDelta < -1) PutU32(end + 12, static_cast<uint32_t>(size + c.sizeDelta));
        Use(bytes);
        reader.ReadZip();
        EXPECT_EQ(reader.Count(), 7);
        EXPECT_EQ(reader.DirectoryDamage().substr(0, c.damage.size()), c.damage);
        EXPECT_EQ(reader.DirectoryDamage().empty(), c.damage.empty()) << reader.DirectoryDamage();
        EXPECT_EQ(reader.UnZip(), 7);
        EXPECT_TRUE(reader.AllExtracted());
        EXPECT_EQ(test::ReadFileBytes(Out("d0/f6.txt")), Bytes("content 6"));
        fs::remove_all(dest);
    }
}

// Other readers list every entry of an undercounted archive as well.
TEST_F(UnZipTrust, PeersAgreeOnTheUndercountedArchive) {
    if (!test::HaveProgram("python3")) GTEST_SKIP() << "python3 not installed";
    auto built = BuildZip(Entries(7));
    PutU16(built.bytes.data() + built.endOffset + 8, 2);
    PutU16(built.bytes.data() + built.endOffset + 10, 2);
    Use(built.bytes);
    const test::CommandResult peer = test::RunCommand(
        "python3 -c 'import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' " +
        test::ShellQuote(zip));
    ASSERT_EQ(peer.exitCode, 0) << peer.output;
    reader.ReadZip();
    EXPECT_EQ(std::to_string(reader.Count()) + "\n", peer.output);
}

TEST_F(UnZipTrust, DirectoryRebuiltFromLocalHeadersIsDamage) {
    auto built = BuildZip(Entries(20));
    // Two central records lose their signature.
    uint32_t at = built.centralOffset;
    for (int i = 0; i < 12; ++i) {
        const uint32_t length = 46 + GetU16(built.bytes.data() + at + 28);
        if (i == 4 || i == 11) built.bytes[at] = 'X';
        at += length;
    }
    Use(built.bytes);
    reader.ReadZip();
    EXPECT_TRUE(reader.Rebuilt());
    EXPECT_EQ(reader.DirectoryDamage(), "its directory was rebuilt from local headers");
    EXPECT_EQ(reader.UnZip(), 20);
    // A new name forgets the damage with the directory.
    reader.SetZipName(dir / "other.zip");
    EXPECT_EQ(reader.DirectoryDamage(), "");
}

// Whatever the overwrite answer, an entry never replaces the archive it comes from, be it under
// the archive's own name or another name of the same file.
TEST_F(UnZipTrust, EntryNamedLikeTheArchiveIsNeverWritten) {
    struct Case {
        const char* what;
        std::string entry;
        TUZOverwriteMode mode;
        bool hardLink;
    };
    const std::vector<Case> cases = {
        {"same name, always", "t.zip", TUZOverwriteMode::Always, false},
        {"same name, answered yes", "t.zip", TUZOverwriteMode::Prompt, false},
        {"another name of the file", "alias.zip", TUZOverwriteMode::Always, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes =
            BuildZip({Desc(c.entry, Bytes("replacement")), Desc("ok.txt", Bytes("ok"))}).bytes;
        Use(bytes, Out("t.zip"));
        if (c.hardLink) fs::create_hard_link(zip, Out(c.entry));
        reader.OverwriteMode = c.mode;
        reader.OnPromptForOverwrite = [](TZipReader&, bool& over, int, std::string&) {
            over = true;
        };
        EXPECT_EQ(reader.UnZip(), 1);
        EXPECT_EQ(test::ReadFileBytes(zip), bytes);
        EXPECT_EQ(skips, std::vector<TSkipReason>{srCreateError});
        ASSERT_EQ(reader.Problems().size(), 1u);
        EXPECT_EQ(reader.Problems()[0].Name, c.entry);
        EXPECT_EQ(reader.Problems()[0].Kind, TExtractProblemKind::CreateError);
        EXPECT_FALSE(reader.AllExtracted());
        fs::remove_all(dest);
        fs::create_directories(dest);
    }
}

// The reasons recorded for entries that do not come back, one archive holding every kind.
TEST_F(UnZipTrust, ProblemsTellWhyEachEntryDidNotComeBack) {
    ZipEntryDesc longer = Desc("size.txt", Bytes("four"));
    longer.tweak = [](uint32_t&, uint32_t&, uint32_t& u) { u = 9; };
    ZipEntryDesc crc = Desc("crc.txt", Bytes("data"), 8);
    crc.tweak = [](uint32_t& c, uint32_t&, uint32_t&) { c ^= 1; };
    ZipEntryDesc wrong = Desc("secret.txt", Bytes("secret"), 0, "other");
    auto built = BuildZip({longer, crc, wrong, Desc("sub/kept.txt", Bytes("new")),
                           Desc("lost.txt", Bytes("x")), Desc("good.txt", Bytes("good"))});
    // The fifth entry's local header is gone.
    built.bytes[built.localOffsets[4]] = 'X';
    Use(built.bytes);
    fs::create_directories(Out("sub"));
    test::WriteFileText(Out("sub/kept.txt"), "old");

    TScriptedUiServices ui;
    TUiServicesScope scope(ui);
    ui.QueueAnswer(TModalResult::mrNo);
    reader.OverwriteMode = TUZOverwriteMode::Prompt;
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_FALSE(reader.AllExtracted());

    // The component asks its own question, naming the file without its folder.
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].text, "Replace existing file kept.txt?");
    EXPECT_EQ(ui.Messages[0].caption, "File Exists Alert");
    EXPECT_EQ(ui.Messages[0].buttons, TMsgButtons::mbYesNo);

    const std::vector<std::string> expected = {
        "size.txt is damaged: size mismatch (stored 9, found 4)",
        "crc.txt is damaged: bad CRC",
        "wrong archive password",
        "you chose not to replace " + Out("sub/kept.txt"),
        "lost.txt: its local header can not be read",
    };
    EXPECT_EQ(Kinds(), expected);
    const std::vector<TExtractProblemKind> kinds = {
        TExtractProblemKind::SizeMismatch, TExtractProblemKind::BadCrc,
        TExtractProblemKind::BadPassword, TExtractProblemKind::NotReplaced,
        TExtractProblemKind::Unreadable};
    for (size_t i = 0; i < kinds.size() && i < reader.Problems().size(); ++i) {
        EXPECT_EQ(reader.Problems()[i].Kind, kinds[i]) << i;
    }
    EXPECT_EQ(reader.Problems()[3].Name, "sub/kept.txt");
    // The unreadable header is a skip of a kind extraction may report.
    EXPECT_EQ(skips, (std::vector<TSkipReason>{srBadPassword, srNoOverwrite, srCreateError}));
    EXPECT_EQ(test::ReadFileBytes(Out("sub/kept.txt")), Bytes("old"));

    // The next extraction starts with a clean record.
    reader.FilesList().Add("good.txt");
    reader.DoAll = false;
    reader.OverwriteMode = TUZOverwriteMode::Always;
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_TRUE(reader.Problems().empty());
}

// A killed run leaves its temporary behind; the next extraction into that folder removes it,
// and leaves alone a temporary that a live process still holds.
TEST_F(UnZipTrust, StaleTemporariesAreRemovedLiveOnesKept) {
    fs::create_directories(Out("d0"));
    const std::string stale = Out("d0/.tsy-x-leftover0001");
    test::WriteFileText(stale, "partial");
    const TOwnedTemp held = CreateOwnedTemp(Out("d0"), "x", 0600);
    ASSERT_TRUE(held);
    Use(BuildZip(Entries(3)).bytes);
    EXPECT_EQ(reader.UnZip(), 3);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(held.Path));
    ::close(held.Fd);
    // No temporary of the extraction itself is left.
    for (const auto& item : fs::recursive_directory_iterator(dest)) {
        if (item.path() != held.Path) {
            EXPECT_FALSE(IsOwnedTempName(item.path().filename().string())) << item.path();
        }
    }
}

TEST_F(UnZipTrust, NewFilesGetTheModeOfANewFile) {
    const mode_t mask = ::umask(027);
    ZipEntryDesc dosFile = Desc("dos.txt", Bytes("x"));
    dosFile.versionMadeBy = 0x0014;
    dosFile.externalAttributes = 0x20;
    ZipEntryDesc unixFile = Desc("unix.txt", Bytes("y"));
    unixFile.externalAttributes = (0100604u << 16) | 0x20;
    Use(BuildZip({dosFile, unixFile}).bytes);
    EXPECT_EQ(reader.UnZip(), 2);
    ::umask(mask);
    EXPECT_EQ(ModeOf(Out("dos.txt")), 0640u);
    EXPECT_EQ(ModeOf(Out("unix.txt")), 0604u);
}

// A write that fails ends the extraction with an exception, the reason recorded, the target
// untouched and no temporary left; inside a deflated entry as well.
TEST_F(UnZipTrust, WriteFailureIsRecordedAndNothingIsLeft) {
    for (const uint16_t method : {0, 8}) {
        SCOPED_TRACE(method);
        Use(BuildZip({Desc("big.bin", test::RandomBytes(200000, 7), method)}).bytes);
        test::WriteFileText(Out("big.bin"), "old");
        reader.OverwriteMode = TUZOverwriteMode::Always;
        const int code = test::RunWithFileSizeLimit(50000, [&] {
            try {
                reader.UnZip();
                return 1;
            } catch (const ECantWriteUCF&) {
            }
            if (reader.Problems().size() != 1) return 2;
            const TExtractProblem& p = reader.Problems()[0];
            if (p.Kind != TExtractProblemKind::WriteError) return 3;
            if (p.Detail != Out("big.bin") + " can not be written: File too large") return 4;
            return 0;
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(test::ReadFileBytes(Out("big.bin")), Bytes("old"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
    }
}

// Folder entries bring back their mode (owner rwx always kept) and their time, set once their
// contents are written, deepest first.
TEST_F(UnZipTrust, FolderModesAndTimesAreRestored) {
    const uint32_t outerTime = 0x5A8C6C20;  // 2025-04-12 13:33:00
    const uint32_t innerTime = 0x5A6B6000;
    const auto folder = [](const std::string& name, uint32_t mode, uint32_t time) {
        ZipEntryDesc e = Desc(name, {});
        e.externalAttributes = ((040000u | mode) << 16) | 0x10;
        e.dosTime = time;
        return e;
    };
    ZipEntryDesc secret = Desc("private/inner/s.txt", Bytes("s"));
    secret.externalAttributes = (0100600u << 16) | 0x20;
    Use(BuildZip({folder("private/", 0700, outerTime), folder("private/inner/", 0750, innerTime),
                  secret, folder("shared/", 0555, outerTime), Desc("shared/r.txt", Bytes("r"))})
            .bytes);
    EXPECT_EQ(reader.UnZip(), 5);
    EXPECT_EQ(ModeOf(Out("private")), 0700u);
    EXPECT_EQ(ModeOf(Out("private/inner")), 0750u);
    EXPECT_EQ(ModeOf(Out("private/inner/s.txt")), 0600u);
    EXPECT_EQ(ModeOf(Out("shared")), 0755u);  // the owner keeps write and search
    const auto mtime = [](const std::string& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return st.st_mtime;
    };
    TDateTime outer = 0;
    TDateTime inner = 0;
    ASSERT_TRUE(TryDosDateTimeToTime(outerTime, outer));
    ASSERT_TRUE(TryDosDateTimeToTime(innerTime, inner));
    EXPECT_EQ(mtime(Out("private")), outer);
    EXPECT_EQ(mtime(Out("private/inner")), inner);
    EXPECT_EQ(mtime(Out("shared")), outer);

    // Without RetainAttributes folders are left as they were made.
    fs::remove_all(dest);
    reader.RetainAttributes = false;
    reader.FilesList().Add("*.*");
    EXPECT_EQ(reader.UnZip(), 5);
    EXPECT_NE(mtime(Out("private")), outer);
}

}  // namespace
}  // namespace tessary

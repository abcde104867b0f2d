// Extraction of hostile and damaged archives: nothing is written outside the destination
// folder, nothing is written through a link, and damage ends in an exception, a skipped entry
// or a CRC failure.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ZipBuilder.h"
#include "archive/ZipReader.h"
#include "platform/UnnamedFile.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::BuildZip;
using test::Bytes;
using test::Desc;
using test::ZipEntryDesc;

class UnZipSafety : public ::testing::Test {
  protected:
    UnZipSafety() {
        fs::create_directories(dest);
        fs::create_directories(outside);
        reader.DoProcessMessages = false;
        reader.SetDestDir(dest);
        reader.DoAll = true;
        reader.RecreateDirs = true;
        reader.OverwriteMode = TUZOverwriteMode::Always;
        reader.OnSkippingFile = [this](TZipReader&, TSkipReason r, const std::string&, int, bool&) {
            skips.push_back(r);
        };
    }
    void Use(const std::vector<uint8_t>& bytes) {
        test::WriteFileBytes(zip, bytes);
        reader.SetZipName("");
        reader.SetZipName(zip);
        reader.FilesList().Clear();
        reader.FilesList().Add("*");
        skips.clear();
    }
    // Every path below the test folder that is not the archive or inside the destination.
    std::vector<std::string> Strays() const {
        std::vector<std::string> strays;
        for (const auto& item : fs::recursive_directory_iterator(dir.Path())) {
            const std::string p = item.path().string();
            if (p == zip || p == dest || p == outside || p == dir / "dest" ||
                p.rfind(dest + "/", 0) == 0)
                continue;
            strays.push_back(p);
        }
        return strays;
    }
    // Temporary files left in the destination.
    int Leftovers() const {
        int n = 0;
        for (const auto& item : fs::recursive_directory_iterator(dest)) {
            n += item.path().filename().string().rfind(".tsy-", 0) == 0;
        }
        return n;
    }

    test::TempDir dir;
    std::string zip = dir / "t.zip";
    std::string dest = dir / "dest/inner";
    std::string outside = dir / "outside";
    TZipReader reader;
    std::vector<TSkipReason> skips;
};

TEST_F(UnZipSafety, NamesThatClimbOutAreSkipped) {
    for (const std::string& name : std::vector<std::string>{
             "../evil.txt", "a/../../evil.txt", "..\\evil.txt", "a\\..\\..\\evil.txt",
             "C:..\\evil.txt", "a/..", "..", "x/../../../outside/evil.txt",
             std::string("a\0/../../evil.txt", 17)}) {
        Use(BuildZip({Desc(name, Bytes("evil"))}).bytes);
        EXPECT_EQ(reader.UnZip(), 0) << name;
        EXPECT_EQ(skips, std::vector<TSkipReason>{srCreateError}) << name;
        EXPECT_EQ(reader.SkippedCount(), 1);
    }
    EXPECT_EQ(Strays(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(UnZipSafety, RootedNamesStayInside) {
    const std::string absolute = (fs::path(outside) / "abs.txt").string();
    Use(BuildZip({Desc(absolute, Bytes("a")), Desc("C:/drive.txt", Bytes("b")),
                  Desc("//server/share.txt", Bytes("c"))})
            .bytes);
    EXPECT_EQ(reader.UnZip(), 3);
    EXPECT_TRUE(fs::exists(dest + absolute));
    EXPECT_TRUE(fs::exists(dest + "/drive.txt"));
    EXPECT_TRUE(fs::exists(dest + "/server/share.txt"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(Strays(), std::vector<std::string>{});
}

TEST_F(UnZipSafety, NeverWritesThroughLinks) {
    fs::create_directory_symlink(outside, dest + "/link");
    test::WriteFileText(outside + "/target.txt", "keep");
    fs::create_symlink(outside + "/target.txt", dest + "/file.txt");
    Use(BuildZip({Desc("link/x.txt", Bytes("through a folder link")), Desc("link/", {}),
                  Desc("file.txt", Bytes("replaces the link"))})
            .bytes);
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_EQ(skips, (std::vector<TSkipReason>{srCreateError, srCreateError}));
    EXPECT_EQ(test::ReadFileBytes(outside + "/target.txt"), Bytes("keep"));
    EXPECT_FALSE(fs::exists(outside + "/x.txt"));
    EXPECT_FALSE(fs::is_symlink(dest + "/file.txt"));
    EXPECT_EQ(test::ReadFileBytes(dest + "/file.txt"), Bytes("replaces the link"));
}

TEST_F(UnZipSafety, LinkEntriesBecomePlainFiles) {
    ZipEntryDesc link = Desc("escape", Bytes("../../../etc"));
    link.externalAttributes = 0120777u << 16;
    ZipEntryDesc through = Desc("escape/passwd", Bytes("x"));
    Use(BuildZip({link, through}).bytes);
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_EQ(skips, std::vector<TSkipReason>{srCreateError});  // "escape" is a file now
    EXPECT_FALSE(fs::is_symlink(dest + "/escape"));
    EXPECT_EQ(test::ReadFileBytes(dest + "/escape"), Bytes("../../../etc"));
    EXPECT_EQ(fs::status(dest + "/escape").permissions() & fs::perms::others_write,
              fs::perms::none);
}

// A file is created with its own permissions (and read and write for its owner, who writes
// it): a private file is never readable by others while it is written.
TEST_F(UnZipSafety, FilesArePrivateWhileWrittenWhenTheyArePrivate) {
    const mode_t oldMask = ::umask(022);
    struct Case {
        uint32_t mode;          // of the entry
        uint32_t whileWritten;  // of the temporary file
    };
    for (const Case c : {Case{0600, 0600}, Case{0640, 0640}, Case{0444, 0644}, Case{0755, 0755}}) {
        SCOPED_TRACE(c.mode);
        ZipEntryDesc e = Desc("f.bin", test::RandomBytes(3 << 20, 5));
        e.externalAttributes = ((0100000u | c.mode) << 16) | 0x20;
        Use(BuildZip({e}).bytes);
        reader.SetThreads(1);
        std::set<uint32_t> seen;
        reader.OnFilePercentDone = [&](TZipReader&, int) {
            for (const uint32_t mode : test::ModesOfFilesOpenIn(dest))
                seen.insert(mode);
        };
        EXPECT_EQ(reader.UnZip(), 1);
        EXPECT_EQ(seen, std::set<uint32_t>{c.whileWritten});
        EXPECT_EQ(static_cast<uint32_t>(fs::status(dest + "/f.bin").permissions()), c.mode);
        fs::remove(dest + "/f.bin");
    }
    ::umask(oldMask);
}

// A file another program puts under an entry's name while the entry is extracted (nothing had
// that name when the extraction looked) is that program's: it is kept, and the entry fails.
TEST_F(UnZipSafety, FileMadeMeanwhileUnderTheTargetsNameIsNeverReplaced) {
    if (const int fd = CreateUnnamedFile(dest, 0600); fd >= 0)
        ::close(fd);
    else
        GTEST_SKIP() << "the test folder's file system makes no unnamed files";
    Use(BuildZip({Desc("f.bin", test::RandomBytes(3 << 20, 5)), Desc("g.txt", Bytes("g"))}).bytes);
    reader.SetThreads(1);
    bool made = false;
    reader.OnFilePercentDone = [&](TZipReader&, int) {
        if (made || fs::exists(dest + "/f.bin")) return;
        test::WriteFileText(dest + "/f.bin", "theirs");
        made = true;
    };
    EXPECT_EQ(reader.UnZip(), 1);
    ASSERT_TRUE(made);
    EXPECT_EQ(skips, std::vector<TSkipReason>{srCreateError});
    EXPECT_EQ(test::ReadFileBytes(dest + "/f.bin"), Bytes("theirs"));
    EXPECT_EQ(test::ReadFileBytes(dest + "/g.txt"), Bytes("g"));
    EXPECT_EQ(Leftovers(), 0);
}

TEST_F(UnZipSafety, TruncatedDataRaisesAndLeavesNoFile) {
    for (uint16_t method : {0, 8}) {
        auto built = BuildZip({Desc("ok.txt", Bytes("fine")),
                               Desc("big.bin", test::RandomBytes(200000, 5), method, "pw")});
        // Cut the second entry's data short and put a directory after it that still declares
        // the whole size.
        std::vector<uint8_t> central(built.bytes.begin() + built.centralOffset, built.bytes.end());
        std::vector<uint8_t> bytes(built.bytes.begin(),
                                   built.bytes.begin() + built.localOffsets[1] + 5000);
        const uint32_t newCentral = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), central.begin(), central.end());
        PutU32(bytes.data() + bytes.size() - 22 + 16, newCentral);
        Use(bytes);
        reader.Password = "pw";
        int completed = -1;
        reader.OnUnZipComplete = [&](TZipReader&, int n) { completed = n; };
        if (method == 0) {
            try {
                reader.UnZip();
                ADD_FAILURE() << "no exception";
            } catch (const EFatalUnzipError& e) {
                EXPECT_STREQ(e.what(), "Premature end of file reached");
            }
            EXPECT_EQ(completed, 1);
        } else {
            // Inside a deflate block the cut becomes a CRC failure (or the premature end when
            // it is met between blocks).
            try {
                EXPECT_EQ(reader.UnZip(), 1);
            } catch (const EFatalUnzipError&) {
            }
        }
        EXPECT_EQ(reader.FilesList().Count(), 0);
        EXPECT_FALSE(fs::exists(dest + "/big.bin"));
        EXPECT_EQ(Leftovers(), 0);
        EXPECT_FALSE(reader.AllExtracted());
        reader.OnUnZipComplete = nullptr;
    }
}

TEST_F(UnZipSafety, ImpossibleFieldsEndInSkipsOrFailures) {
    std::vector<ZipEntryDesc> entries;
    ZipEntryDesc hugeUncompressed = Desc("u.txt", Bytes("abc"));
    hugeUncompressed.tweak = [](uint32_t&, uint32_t&, uint32_t& u) { u = 0xFFFFFFFF; };
    ZipEntryDesc hugeCompressed = Desc("c.txt", Bytes("abc"), 8);
    hugeCompressed.tweak = [](uint32_t&, uint32_t& c, uint32_t&) { c = 0x7FFFFFF0; };
    ZipEntryDesc shortEncrypted = Desc("e.txt", Bytes("abc"), 0, "pw");
    shortEncrypted.tweak = [](uint32_t&, uint32_t& c, uint32_t&) { c = 5; };
    auto built =
        BuildZip({hugeUncompressed, shortEncrypted, Desc("far.txt", Bytes("x")), hugeCompressed});
    // The third entry's local header lies far beyond the end of the file.
    const uint32_t third = built.centralOffset + 2 * 46 + 5 + 5;
    PutU32(built.bytes.data() + third + 42, 0x7FFFFF00);
    Use(built.bytes);
    reader.Password = "pw";
    try {
        reader.UnZip();
    } catch (const EFatalUnzipError&) {  // the last entry asks for more than there is
    }
    EXPECT_EQ(reader.ExtractedCount(), 0);
    EXPECT_EQ(Leftovers(), 0);
    EXPECT_EQ(Strays(), std::vector<std::string>{});
}

TEST_F(UnZipSafety, EndRecordClaimingManyEntries) {
    auto built = BuildZip({Desc("a.txt", Bytes("a"))});
    PutU16(built.bytes.data() + built.endOffset + 10, 65535);
    Use(built.bytes);
    // The directory's extent holds one record: that one is read, and the count is damage.
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_FALSE(reader.Rebuilt());
    EXPECT_EQ(reader.DirectoryDamage(),
              "its end record counts 65535 entries, its directory holds 1");
}

// Random damage to a sound archive never crashes, hangs or writes outside the destination.
TEST_F(UnZipSafety, RandomDamage) {
    std::vector<ZipEntryDesc> entries = {
        Desc("a/stored.txt", test::RandomBytes(3000, 1)),
        Desc("a/deflated.txt", std::vector<uint8_t>(20000, 'q'), 8),
        Desc("b/enc.bin", test::RandomBytes(5000, 2), 0, "pw"),
        Desc("b/encdef.txt", Bytes(std::string(4000, 'z') + "tail"), 8, "pw"),
        Desc("c/", {}),
    };
    const std::vector<uint8_t> sound = BuildZip(entries, "comment").bytes;
    std::mt19937 rng(12345);
    for (int round = 0; round < 120; ++round) {
        std::vector<uint8_t> bytes = sound;
        const int kind = round % 3;
        if (kind == 0 || kind == 2) {
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips; ++f)
                bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
        }
        if (kind >= 1) bytes.resize(rng() % bytes.size());
        Use(bytes);
        reader.Password = "pw";
        reader.IncompleteZipMode = round % 2 ? izAssumeBad : izAssumeNotAZip;
        try {
            reader.UnZip();
        } catch (const Exception&) {
        }
        ASSERT_EQ(Strays(), std::vector<std::string>{}) << round;
        ASSERT_EQ(Leftovers(), 0) << round;
        if (!fs::is_empty(dest)) {
            fs::remove_all(dest);
            fs::create_directories(dest);
        }
    }
}

}  // namespace
}  // namespace tessary

// Zip64 with entries over 4 GiB, made from sparse files: one deflated by zip and read by us, and
// our own archives (stored, so that offsets pass 4 GiB too, and deflated; single files and
// multi-volume sets) checked by the peers.
// Slow (several passes over 4.6 GB); labelled "slow". Each test needs 12 GB of free space in the
// temporary folder and removes its files.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/MultiVolumeNames.h"
#include "archive/ZipWriter.h"
#include "platform/Endian.h"
#include "support/Peers.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::HaveProgram;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFileText;

constexpr int64_t kBigSize = 4600000000LL;

std::string SkipReason(const TempDir& dir) {
    if (std::getenv("TESSARY_SANITIZED") != nullptr)
        return "too slow with sanitizers (4.6 GB per pass)";
    struct statvfs vfs {};
    if (::statvfs(dir.Path().c_str(), &vfs) != 0) return "no free-space figure";
    const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free < 12ULL * 1000 * 1000 * 1000) return "less than 12 GB free";
    return {};
}

void MakeSparse(const std::string& path) {
    const auto r = RunCommand("truncate -s " + std::to_string(kBigSize) + " " + ShellQuote(path));
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

void ExpectPeersAccept(const std::string& archive, int entries) {
    test::ExpectPeerTestsPass(archive);
    const std::string a = ShellQuote(archive);
    if (HaveProgram("python3")) {
        const auto r = RunCommand(
            "python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
            "assert z.testzip() is None; print(len(z.namelist()), z.infolist()[0].file_size)' " +
            a);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, std::to_string(entries) + " " + std::to_string(kBigSize) + "\n");
    }
    if (HaveProgram("bsdtar")) {
        const auto r = RunCommand("bsdtar -tvf " + a);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find(std::to_string(kBigSize)), std::string::npos) << r.output;
    }
}

// Extracts every entry of the archive into dest, checks the big one's size and removes it.
void ExtractAndCheck(const std::string& archive, const std::string& dest, int entries) {
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(archive);
    reader.ReadZip();
    ASSERT_EQ(reader.Count(), entries);
    EXPECT_EQ(reader.DirectoryDamage(), "");
    EXPECT_EQ(reader.Entry(0).FileName(), "big.bin");
    EXPECT_EQ(reader.Entry(0).UncompressedSize, kBigSize);
    fs::create_directories(dest);
    reader.SetDestDir(dest);
    reader.OverwriteMode = TUZOverwriteMode::Always;
    reader.DoAll = true;
    reader.UnZip();
    // The CRC of every entry was checked by the extraction.
    EXPECT_EQ(reader.ExtractedCount(), entries);
    EXPECT_EQ(reader.FailedCount(), 0);
    std::error_code ec;
    EXPECT_EQ(fs::file_size(fs::path(dest) / "big.bin", ec), static_cast<uintmax_t>(kBigSize));
    fs::remove(fs::path(dest) / "big.bin", ec);
}

TEST(Zip64Slow, ZipDeflatedSparseFileReadAndExtracted) {
    if (!HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    TempDir dir;
    if (const std::string why = SkipReason(dir); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir / "src");
    MakeSparse(dir / "src/big.bin");
    const auto r = RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -1 ../big.zip big.bin");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    fs::remove(dir / "src/big.bin");
    ExtractAndCheck(dir / "big.zip", dir / "out", 1);
}

// Our archive of the sparse file and a small one after it.
void WriteOurs(const TempDir& dir, int level) {
    fs::create_directories(dir / "src");
    MakeSparse(dir / "src/big.bin");
    WriteFileText(dir / "src/small.txt", "after the big one");
    TZipWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(dir / "ours.zip");
    w.FilesList().Add(dir / "src/big.bin");
    w.FilesList().Add(dir / "src/small.txt");
    w.PackLevel = level;
    ASSERT_EQ(w.Zip(), 2);
    fs::remove(dir / "src/big.bin");
}

TEST(Zip64Slow, OursStoredOverFourGiBCheckedByPeers) {
    TempDir dir;
    if (const std::string why = SkipReason(dir); !why.empty()) GTEST_SKIP() << why;
    WriteOurs(dir, 0);
    // The small entry's offset and the directory lie past 4 GiB.
    EXPECT_GT(fs::file_size(dir / "ours.zip"), static_cast<uintmax_t>(kBigSize));
    ExpectPeersAccept(dir / "ours.zip", 2);
    ExtractAndCheck(dir / "ours.zip", dir / "out", 2);
    const auto r = RunCommand("cat " + ShellQuote(dir / "out/small.txt"));
    EXPECT_EQ(r.output, "after the big one");
    fs::remove(dir / "ours.zip");
}

TEST(Zip64Slow, OursDeflatedOverFourGiBCheckedByPeers) {
    TempDir dir;
    if (const std::string why = SkipReason(dir); !why.empty()) GTEST_SKIP() << why;
    WriteOurs(dir, 6);
    EXPECT_LT(fs::file_size(dir / "ours.zip"), 100u * 1000 * 1000);
    ExpectPeersAccept(dir / "ours.zip", 2);
    ExtractAndCheck(dir / "ours.zip", dir / "out", 2);
}

// A split set (1 MiB volumes) with the sparse file deflated: its sizes need the Zip64 records,
// in the local header too.
TEST(Zip64Slow, SplitSetWithADeflatedEntryOverFourGiB) {
    TempDir dir;
    if (const std::string why = SkipReason(dir); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir / "src");
    MakeSparse(dir / "src/big.bin");
    WriteFileText(dir / "src/small.txt", "after the big one");
    const std::string zip = dir / "set.zip";
    TZipWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(zip);
    w.FilesList().Add(dir / "src/big.bin");
    w.FilesList().Add(dir / "src/small.txt");
    w.PackLevel = 1;
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().FirstBlockSize = 1 << 20;
    w.MultiZipInfo().BlockSize = 1 << 20;
    w.MultiZipInfo().VolumeNaming = vnSplit;
    ASSERT_EQ(w.Zip(), 2);
    fs::remove(dir / "src/big.bin");
    ASSERT_GE(w.NumDisks(), 2);
    EXPECT_EQ(w.ZipName(), zip);
    if (HaveProgram("7zz")) {
        const auto r = RunCommand("7zz t " + ShellQuote(zip));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("Everything is Ok"), std::string::npos) << r.output;
    }
    ExtractAndCheck(zip, dir / "out", 2);
}

// Spanned volumes, the first of 1 MiB and the second large: the sparse file, stored, runs from
// the first into the second, where the next entry's offset and the directory lie past 4 GiB.
class TTwoDiskWriter : public TZipWriter {
  protected:
    int64_t VolumeFreeSpace(const std::string& volumeName) const override {
        return volumeName.ends_with(".z01") ? int64_t{1} << 20 : int64_t{12} << 30;
    }
};

TEST(Zip64Slow, SpannedVolumeWithOffsetsPastFourGiB) {
    TempDir dir;
    if (const std::string why = SkipReason(dir); !why.empty()) GTEST_SKIP() << why;
    fs::create_directories(dir / "src");
    MakeSparse(dir / "src/big.bin");
    WriteFileText(dir / "src/small.txt", "after the big one");
    // Named as a split set: set.z01, then set.zip with the end records.
    const std::string zip = dir / "set.zip";
    TTwoDiskWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(dir / "set.z01");
    w.FilesList().Add(dir / "src/big.bin");
    w.FilesList().Add(dir / "src/small.txt");
    w.PackLevel = 0;
    w.MultiZipInfo().MultiMode = mmSpan;
    w.OnGetNextDisk = [&](TZipReader&, int, std::string& name) { name = zip; };
    ASSERT_EQ(w.Zip(), 2);
    fs::remove(dir / "src/big.bin");
    ASSERT_EQ(w.NumDisks(), 2);
    EXPECT_EQ(w.ZipName(), zip);
    EXPECT_GT(fs::file_size(zip), static_cast<uintmax_t>(kBigSize) - (1u << 20));

    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(zip);
    reader.ReadZip();
    ASSERT_EQ(reader.Count(), 2);
    EXPECT_EQ(reader.Entry(1).DiskNumberStart, 1u);
    EXPECT_GT(reader.Entry(1).RelativeOffset, int64_t{0xFFFFFFFF});
    if (HaveProgram("7zz")) {
        const auto r = RunCommand("7zz t " + ShellQuote(zip));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("Everything is Ok"), std::string::npos) << r.output;
    }
    ExtractAndCheck(zip, dir / "out", 2);
    const auto small = RunCommand("cat " + ShellQuote(dir / "out/small.txt"));
    EXPECT_EQ(small.output, "after the big one");
    if (HaveProgram("zip") && HaveProgram("unzip")) {
        // Joined into one file, the set goes to a peer that does not read sets.
        const std::string joined = dir / "joined.zip";
        const auto j =
            RunCommand("zip -q -s 0 " + ShellQuote(zip) + " --out " + ShellQuote(joined));
        ASSERT_EQ(j.exitCode, 0) << j.output;
        fs::remove(zip);
        const auto t = RunCommand("unzip -tqq " + ShellQuote(joined));
        EXPECT_EQ(t.exitCode, 0) << t.output;
    }
}

}  // namespace
}  // namespace tessary

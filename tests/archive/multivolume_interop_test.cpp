// Block sets we write, renamed to the peers' split naming (name.z01, name.z02, ..., name.zip),
// are tested and extracted byte for byte by 7zz and joined by zip.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/MultiVolumeNames.h"
#include "archive/ZipWriter.h"
#include "support/Peers.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadFileBytes;
using test::RunCommand;
using test::ShellQuote;

class MultiVolumeInterop : public ::testing::Test {
  protected:
    // Builds twelve sources spread over dir0, dir1 and dir2 (i % 3), sized i * 1500 bytes, so
    // file0 is empty and file11 has 16500 bytes; even-numbered files are remapped to text so that
    // deflate has something to shrink.
    void SetUp() override {
        for (int i = 0; i < 12; ++i) {
            std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(i) * 1500, i + 1);
            if (i % 2 == 0) {
                // The literal has 14 visible characters, so b % 14 never reaches its terminating
                // NUL.
                for (auto& b : data)
                    b = static_cast<uint8_t>("split volumes\n"[b % 14]);
            }
            files["dir" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".dat"] = data;
        }
        for (const auto& [name, data] : files) {
            fs::create_directories((src / name).parent_path());
            test::WriteFileBytes(src / name, data);
        }
    }

    // Writes a block set and renames it to the peers' naming; returns the last volume's name.
    std::string WriteSet(const std::string& stem, int level, const std::string& password,
                         int32_t blockSize) {
        // Block volumes are written under VolumeFileName's numbering; the loop below renames
        // volumes 1 .. volumes-1 to .z01, .z02, ..., and the last volume, which ZipName names,
        // then becomes stem.zip.
        TZipWriter w;
        w.DoProcessMessages = false;
        w.SetZipName(dir / (stem + ".zip"));
        w.SetRootDir(src.string());
        w.SetRelativePaths(true);
        w.AddDirEntriesOnRecurse = true;
        w.PackLevel = level;
        w.Password = password;
        w.FilesList().Add((src / "*.*").string());
        w.MultiZipInfo().MultiMode = mmBlocks;
        w.MultiZipInfo().FirstBlockSize = blockSize;
        w.MultiZipInfo().BlockSize = blockSize;
        w.Zip();
        const int volumes = w.NumDisks();
        // Fewer than three volumes would not exercise the split paths the peers must follow.
        EXPECT_GE(volumes, 3) << stem;
        for (int n = 1; n < volumes; ++n) {
            char ext[24];
            // For example, with n = 3 this gives ".z03"; the loop stops before the last volume,
            // which is handled on its own below.
            std::snprintf(ext, sizeof ext, ".z%02d", n);
            fs::rename(VolumeFileName(dir / (stem + ".zip"), n), dir / (stem + ext));
        }
        fs::rename(w.ZipName(), dir / (stem + ".zip"));
        return dir / (stem + ".zip");
    }

    // Compares every source file with its copy under out, byte for byte, and labels any mismatch
    // with the case and the entry name.
    void ExpectTree(const fs::path& out, const std::string& label) {
        for (const auto& [name, data] : files)
            EXPECT_EQ(ReadFileBytes(out / name), data) << label << ": " << name;
    }

    test::TempDir dir;
    fs::path src = dir.Path() / "src";
    std::map<std::string, std::vector<uint8_t>> files;
};

TEST_F(MultiVolumeInterop, SevenZipTestsAndExtractsOurBlockSets) {
    if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz missing";
    struct Case {
        std::string stem;
        int level;
        std::string password;
        int32_t block;
    };
    // The four cases cover stored, deflated, encrypted stored and encrypted deflated data, with
    // blocks far smaller than the roughly 100 KB of sources.
    for (const Case& c : std::vector<Case>{{"stored", 0, "", 9000},
                                           {"deflated", 6, "", 4000},
                                           {"crypt", 0, "pass", 7000},
                                           {"cryptdef", 9, "pass", 3000}}) {
        const std::string zip = WriteSet(c.stem, c.level, c.password, c.block);
        const auto t = test::PeerTest(test::TPeer::SevenZip, zip, c.password);
        EXPECT_EQ(t.exitCode, 0) << c.stem << "\n" << t.output;
        EXPECT_NE(t.output.find("Everything is Ok"), std::string::npos) << t.output;
        // Each case extracts into its own folder, so one case's files cannot satisfy another
        // case's comparison.
        const fs::path out = dir.Path() / ("7z-" + c.stem);
        const auto x = test::PeerExtract(test::TPeer::SevenZip, zip, out, c.password);
        EXPECT_EQ(x.exitCode, 0) << c.stem << "\n" << x.output;
        ExpectTree(out, "7zz " + c.stem);
    }
}

// Many entries with long names: the central directory runs over several volumes, and the last
// volume's end record counts no entries of its own.
TEST_F(MultiVolumeInterop, SevenZipReadsADirectoryOverSeveralVolumes) {
    if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz missing";
    // Replaces the fixture's tree and map with 60 flat files of i * 3 bytes, so the long names,
    // not the data, fill the volumes.
    fs::remove_all(src);
    fs::create_directories(src);
    files.clear();
    for (int i = 0; i < 60; ++i) {
        const std::string name =
            "a-long-name-so-that-the-central-directory-grows-" + std::to_string(i) + ".bin";
        files[name] = RandomBytes(static_cast<size_t>(i) * 3, i + 100);
        test::WriteFileBytes(src / name, files[name]);
    }
    const std::string zip = WriteSet("dir", 6, "pw", 1200);
    const std::vector<uint8_t> last = ReadFileBytes(zip);
    ASSERT_GE(last.size(), 22u);
    // With no archive comment, the 22-byte end record sits at the file's end; bytes 4 to 5 hold
    // this disk's number and bytes 6 to 7 the disk where the directory starts, little-endian.
    const uint8_t* end = last.data() + last.size() - 22;
    const int thisDisk = end[4] | end[5] << 8;
    const int centralDisk = end[6] | end[7] << 8;
    // A gap of three or more disks means the directory spans at least four volumes.
    EXPECT_GE(thisDisk, centralDisk + 3);
    const fs::path out = dir.Path() / "7z-dir";
    const auto x = test::PeerExtract(test::TPeer::SevenZip, zip, out, "pw");
    EXPECT_EQ(x.exitCode, 0) << x.output;
    ExpectTree(out, "7zz directory over volumes");
}

TEST_F(MultiVolumeInterop, ZipJoinsOurBlockSet) {
    if (!test::HaveProgram("zip") || !test::HaveProgram("unzip")) GTEST_SKIP() << "zip missing";
    const std::string zip = WriteSet("join", 6, "pw", 5000);
    const std::string joined = dir / "joined.zip";
    // "zip -s 0" rewrites the split set as one unsplit archive at the --out path.
    const auto j = RunCommand("zip -q -s 0 " + ShellQuote(zip) + " --out " + ShellQuote(joined));
    ASSERT_EQ(j.exitCode, 0) << j.output;
    const fs::path out = dir.Path() / "unzipped";
    // unzip reads only the joined file, so this checks that zip found every volume through the
    // .z01 naming.
    const auto u = test::PeerExtract(test::TPeer::Unzip, joined, out, "pw");
    EXPECT_EQ(u.exitCode, 0) << u.output;
    ExpectTree(out, "zip -s 0, unzip");
}

}  // namespace
}  // namespace tessary

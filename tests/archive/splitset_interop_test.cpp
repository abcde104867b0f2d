// Split archives named name.z01, name.z02, ..., name.zip: those zip -s writes open from their
// .zip without any question, a missing volume is named, and the sets we write in that naming
// are read by 7zz and, once joined by zip -s 0, by unzip.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/MultiVolumeNames.h"
#include "archive/ZipWriter.h"
#include "support/Peers.h"
#include "support/TestSupport.h"
#include "tests/support/ScriptedUiServices.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::RunCommand;
using test::ShellQuote;

// SetUp writes one 150000-byte random file and 700 small files with long names, so at 64k volumes
// both the data and the central directory cross volume boundaries. TearDown then requires that the
// scripted UI saw no message and no prompt.
class SplitSet : public ::testing::Test {
  protected:
    void SetUp() override {
        // Random data that spans volumes, and many small entries with long names so that the
        // directory runs over a volume boundary too.
        files["big/random.bin"] = test::RandomBytes(150000, 3);
        for (int i = 0; i < 700; ++i) {
            // Sizes cycle through 0 to 39 bytes, so some files are empty. The seed i + 9 gives
            // each file different bytes.
            std::vector<uint8_t> d = test::RandomBytes(static_cast<size_t>(i % 40), i + 9);
            files["many/a-rather-long-name-for-a-small-file-number-" + std::to_string(i) + ".txt"] =
                d;
        }
        for (const auto& [name, data] : files) {
            fs::create_directories((src / name).parent_path());
            test::WriteFileBytes(src / name, data);
        }
    }

    // Expects two entries beyond the files, one for each of the two source directories, big and
    // many.
    void Extract(const std::string& zip, const fs::path& out) {
        TZipReader reader;
        reader.DoProcessMessages = false;
        reader.SetZipName(zip);
        reader.SetDestDir(out.string());
        reader.DoAll = true;
        reader.RecreateDirs = true;
        EXPECT_EQ(reader.UnZip(), static_cast<int>(files.size()) + 2);
        EXPECT_TRUE(reader.AllExtracted());
    }

    void ExpectTree(const fs::path& out, const std::string& label) {
        for (const auto& [name, data] : files)
            ASSERT_EQ(ReadFileBytes(out / name), data) << label << ": " << name;
    }

    // The number of volumes name.z01, name.z02, ... before the .zip.
    static int VolumesBeforeLast(const std::string& base) {
        int n = 0;
        // Counts up from z01 and stops at the first missing name, so a gap ends the count early.
        // For example, z01, z02 and then no z03 gives 2.
        while (fs::exists(SplitVolumeFileName(base + ".zip", n + 1)))
            ++n;
        return n;
    }

    // Writes the folder as a split archive in volumes of blockSize bytes.
    std::string WriteOurs(const std::string& stem, int32_t blockSize, const fs::path& from) {
        TZipWriter w;
        w.DoProcessMessages = false;
        const std::string zip = dir / (stem + ".zip");
        w.SetZipName(zip);
        w.SetRootDir(from.string());
        w.SetRelativePaths(true);
        w.AddDirEntriesOnRecurse = true;
        w.FilesList().Add((from / "*.*").string());
        // Equal first and later block sizes with split naming give name.z01, name.z02, ... and
        // finally name.zip.
        w.MultiZipInfo().MultiMode = mmBlocks;
        w.MultiZipInfo().FirstBlockSize = blockSize;
        w.MultiZipInfo().BlockSize = blockSize;
        w.MultiZipInfo().VolumeNaming = vnSplit;
        w.Zip();
        // The component keeps naming the archive, which is the last volume.
        EXPECT_EQ(w.ZipName(), zip);
        // NumDisks includes the .zip, hence the count of earlier volumes plus one.
        EXPECT_EQ(w.NumDisks(), VolumesBeforeLast(dir / stem) + 1);
        return zip;
    }

    test::TempDir dir;
    fs::path src = dir.Path() / "src";
    std::map<std::string, std::vector<uint8_t>> files;
    // gtest evaluates the streamed text only when the expectation fails, so front() is never
    // reached on an empty list.
    void TearDown() override {
        // A set of files is opened without any question.
        EXPECT_TRUE(ui.Messages.empty()) << ui.Messages.front().text;
        EXPECT_TRUE(ui.Prompts.empty()) << ui.Prompts.front().text;
    }

    TScriptedUiServices ui;
    // Members initialize in declaration order, so ui already exists when scope is built from it.
    TUiServicesScope scope{ui};
};

// Split numbers are zero-padded to two digits and widen at 100, and a name without an extension
// still gains .zNN. For the last volume of a split set, SetVolumeFileName returns the .zip name.
// HasVolumeNumber looks only at the file's own extension being three digits: .z01 doesn't count,
// and neither does a directory ending in .001.
TEST(SplitVolumeNames, NamesOfEveryVolume) {
    EXPECT_EQ(SplitVolumeFileName("/a/set.zip", 1), "/a/set.z01");
    EXPECT_EQ(SplitVolumeFileName("/a/set.zip", 99), "/a/set.z99");
    EXPECT_EQ(SplitVolumeFileName("/a/set.zip", 100), "/a/set.z100");
    EXPECT_EQ(SplitVolumeFileName("/a.b/set", 2), "/a.b/set.z02");
    EXPECT_EQ(SetVolumeFileName(vnSplit, "/a/set.zip", 3, 3), "/a/set.zip");
    EXPECT_EQ(SetVolumeFileName(vnSplit, "/a/set.zip", 2, 3), "/a/set.z02");
    EXPECT_EQ(SetVolumeFileName(vnNumbered, "/a/set.003", 2, 3), "/a/set.002");
    EXPECT_TRUE(HasVolumeNumber("/a/set.003"));
    EXPECT_FALSE(HasVolumeNumber("/a/set.zip"));
    EXPECT_FALSE(HasVolumeNumber("/a/set.z01"));
    EXPECT_FALSE(HasVolumeNumber("/a.001/set"));
}

TEST_F(SplitSet, ZipSplitSetOpensFromItsZip) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    const auto z = RunCommand("cd " + ShellQuote(src.string()) + " && zip -q -r -s 64k " +
                              ShellQuote(dir / "peer.zip") + " .");
    ASSERT_EQ(z.exitCode, 0) << z.output;
    const int before = VolumesBeforeLast(dir / "peer");
    // At least two .zNN volumes ensure that reading the set crosses files.
    ASSERT_GE(before, 2);

    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(dir / "peer.zip");
    reader.ReadZip();
    EXPECT_EQ(reader.NumDisks(), before + 1);
    EXPECT_EQ(reader.VolumeNaming(), vnSplit);
    EXPECT_EQ(reader.VolumeName(1), dir / "peer.z01");
    EXPECT_EQ(reader.VolumeName(before + 1), dir / "peer.zip");
    EXPECT_EQ(reader.MissingVolume(), "");
    EXPECT_EQ(reader.DirectoryDamage(), "");
    EXPECT_EQ(reader.Warning(), "");
    EXPECT_EQ(reader.Count(), static_cast<int>(files.size()) + 2);

    Extract(dir / "peer.zip", dir.Path() / "out");
    ExpectTree(dir.Path() / "out", "zip -s");
}

TEST_F(SplitSet, MissingVolumeIsNamed) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    // -0 stores the data uncompressed, so the 150000 random bytes alone fill more than two 64k
    // volumes.
    const auto z = RunCommand("cd " + ShellQuote(src.string()) + " && zip -q -r -0 -s 64k " +
                              ShellQuote(dir / "gap.zip") + " .");
    ASSERT_EQ(z.exitCode, 0) << z.output;
    ASSERT_GE(VolumesBeforeLast(dir / "gap"), 3);
    // The middle volume is removed so that it is neither the first nor the last.
    fs::remove(dir / "gap.z02");

    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(dir / "gap.zip");
    reader.ReadZip();
    EXPECT_EQ(reader.MissingVolume(), dir / "gap.z02");
    reader.SetDestDir(dir / "out");
    reader.DoAll = true;
    reader.RecreateDirs = true;
    try {
        reader.UnZip();
        FAIL() << "extracted without volume 2";
    } catch (const EMissingVolume& e) {
        EXPECT_NE(std::string(e.what()).find(dir / "gap.z02"), std::string::npos) << e.what();
        // The failure must name the missing file and must not be reported as a cancellation.
        EXPECT_EQ(std::string(e.what()).find("canceled"), std::string::npos) << e.what();
    }
}

TEST_F(SplitSet, OursAreReadByPeersAndByUs) {
    const std::string zip = WriteOurs("ours", 64 * 1024, src);
    const int before = VolumesBeforeLast(dir / "ours");
    ASSERT_GE(before, 2);
    // With split naming, no numbered .001 volume may appear.
    EXPECT_FALSE(fs::exists(dir / "ours.001"));
    for (int n = 1; n <= before; ++n)
        EXPECT_LE(fs::file_size(SplitVolumeFileName(zip, n)), 64u * 1024) << n;
    // The split signature opens the first volume; the last one ends with the end record, whose
    // disk numbers count from 0.
    const std::vector<uint8_t> first = ReadFileBytes(SplitVolumeFileName(zip, 1));
    EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 8),
              (std::vector<uint8_t>{0x50, 0x4B, 0x07, 0x08, 0x50, 0x4B, 0x03, 0x04}));
    const std::vector<uint8_t> last = ReadFileBytes(zip);
    ASSERT_GE(last.size(), 22u);
    // The end record is read as the final 22 bytes, which holds only without an archive comment.
    // Bytes 4 and 5 hold its disk number, little-endian. With z01, z02 and .zip, disks count 0, 1,
    // 2, so the value equals the volumes before the last.
    const uint8_t* end = last.data() + last.size() - 22;
    EXPECT_EQ(end[4] | end[5] << 8, before);

    Extract(zip, dir.Path() / "us");
    ExpectTree(dir.Path() / "us", "ours, read by us");

    // Each peer tool is checked only when installed.
    if (test::HaveProgram("7zz")) {
        const auto t = test::PeerTest(test::TPeer::SevenZip, zip);
        EXPECT_EQ(t.exitCode, 0) << t.output;
        EXPECT_NE(t.output.find("Everything is Ok"), std::string::npos) << t.output;
        const fs::path out = dir.Path() / "7z";
        const auto x = test::PeerExtract(test::TPeer::SevenZip, zip, out);
        EXPECT_EQ(x.exitCode, 0) << x.output;
        ExpectTree(out, "7zz x");
    }
    if (test::HaveProgram("zip") && test::HaveProgram("unzip")) {
        // zip 3.0 joins an entry over at most two volumes (its own sets no differently): the
        // set it joins holds entries smaller than a volume.
        const fs::path small = dir.Path() / "small";
        fs::create_directories(small);
        for (int i = 0; i < 5; ++i)
            test::WriteFileBytes(small / ("part" + std::to_string(i)), test::RandomBytes(40000, i));
        const std::string parts = WriteOurs("parts", 64 * 1024, small);
        ASSERT_GE(VolumesBeforeLast(dir / "parts"), 2);
        const std::string joined = dir / "joined.zip";
        // Joins the set into a single-file archive; unzip then checks that archive.
        const auto j =
            RunCommand("zip -q -s 0 " + ShellQuote(parts) + " --out " + ShellQuote(joined));
        ASSERT_EQ(j.exitCode, 0) << j.output;
        const auto t = RunCommand("unzip -t " + ShellQuote(joined));
        EXPECT_EQ(t.exitCode, 0) << t.output;
        EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;
    }
}

// A set that fits in one volume is the .zip alone, still opened by the split signature.
TEST_F(SplitSet, OneVolumeIsTheZipAlone) {
    const fs::path one = dir.Path() / "one";
    const std::vector<uint8_t> data = test::RandomBytes(500, 1);
    fs::create_directories(one);
    test::WriteFileBytes(one / "only.txt", data);
    const std::string zip = WriteOurs("one", 64 * 1024, one);
    EXPECT_FALSE(fs::exists(dir / "one.z01"));
    EXPECT_EQ(ReadFileBytes(zip)[2], 0x07);

    TZipReader reader;
    reader.SetZipName(zip);
    reader.SetDestDir(dir / "us");
    reader.DoAll = true;
    EXPECT_EQ(reader.UnZip(), 1);
    EXPECT_EQ(reader.NumDisks(), 1);
    EXPECT_EQ(ReadFileBytes(dir.Path() / "us/only.txt"), data);
    if (test::HaveProgram("unzip")) {
        const auto t = RunCommand("unzip -t " + ShellQuote(zip));
        EXPECT_EQ(t.exitCode, 0) << t.output;
    }
}

}  // namespace
}  // namespace tessary

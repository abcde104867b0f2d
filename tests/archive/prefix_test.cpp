// Bytes put in front of an archive whose offsets were not adjusted (a stub, padding): the
// reader finds the shift from where the end record stands, reads everything, and says how many
// bytes it skipped. Whatever the file is called.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/ZipWriter.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::RunCommand;
using test::ShellQuote;

class Prefix : public ::testing::Test {
  protected:
    void SetUp() override {
        files["a.txt"] = std::vector<uint8_t>(5000, 'a');
        files["sub/random.bin"] = test::RandomBytes(30000, 5);
        files["sub/empty.dat"] = {};
        for (const auto& [name, data] : files) {
            fs::create_directories((src / name).parent_path());
            test::WriteFileBytes(src / name, data);
        }
        TZipWriter w;
        w.DoProcessMessages = false;
        w.SetZipName(dir / "plain.zip");
        w.SetRootDir(src.string());
        w.SetRelativePaths(true);
        w.FilesList().Add((src / "*.*").string());
        ASSERT_EQ(w.Zip(), 3);
        plain = ReadFileBytes(dir / "plain.zip");
    }

    // The archive behind `stub`, under `name`.
    std::string Prefixed(const std::vector<uint8_t>& stub, const std::string& name) {
        std::vector<uint8_t> bytes = stub;
        bytes.insert(bytes.end(), plain.begin(), plain.end());
        test::WriteFileBytes(dir / name, bytes);
        return dir / name;
    }

    // Reads and extracts the archive; every file comes back, with the warning.
    void ExpectReadInFull(const std::string& zip, int64_t prefix, const std::string& label) {
        TZipReader reader;
        reader.DoProcessMessages = false;
        reader.SetZipName(zip);
        reader.ReadZip();
        EXPECT_EQ(reader.PrefixBytes(), prefix) << label;
        EXPECT_EQ(reader.DirectoryDamage(), "") << label;
        EXPECT_FALSE(reader.Rebuilt()) << label;
        if (prefix > 0) {
            EXPECT_NE(reader.Warning().find(std::to_string(prefix) + " byte"), std::string::npos)
                << label << ": " << reader.Warning();
        } else {
            EXPECT_EQ(reader.Warning(), "") << label;
        }
        const fs::path out = dir.Path() / ("out-" + label);
        reader.SetDestDir(out.string());
        reader.DoAll = true;
        reader.RecreateDirs = true;
        EXPECT_EQ(reader.UnZip(), 3) << label;
        EXPECT_TRUE(reader.AllExtracted()) << label;
        for (const auto& [name, data] : files)
            EXPECT_EQ(ReadFileBytes(out / name), data) << label << ": " << name;
    }

    test::TempDir dir;
    fs::path src = dir.Path() / "src";
    std::map<std::string, std::vector<uint8_t>> files;
    std::vector<uint8_t> plain;
};

TEST_F(Prefix, ShiftIsFoundWhateverTheName) {
    // A stub that carries a local header's signature (as self-extractor code does), one larger
    // than the scan start for ".exe" names, and a single byte.
    std::vector<uint8_t> stub = test::RandomBytes(3000, 2);
    const uint8_t fake[] = {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00};
    std::copy(std::begin(fake), std::end(fake), stub.begin() + 100);
    struct Case {
        std::vector<uint8_t> stub;
        std::string name;
    };
    for (const Case& c : std::vector<Case>{{stub, "stub.exe"},
                                           {stub, "stub.zip"},
                                           {test::RandomBytes(20000, 4), "large.exe"},
                                           {{0}, "one.bin"}}) {
        const std::string zip = Prefixed(c.stub, c.name);
        ExpectReadInFull(zip, static_cast<int64_t>(c.stub.size()), c.name);
        // unzip, the oracle, reads the same file in full too.
        if (test::HaveProgram("unzip")) {
            const auto t = RunCommand("unzip -t " + ShellQuote(zip));
            EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;
        }
    }
}

// Offsets that count the stub (zip -A adjusts them) need no shift and give no warning.
TEST_F(Prefix, AdjustedOffsetsAreTakenAsTheyAre) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    const std::string zip = Prefixed(test::RandomBytes(4000, 8), "adjusted.exe");
    const auto a = RunCommand("zip -A " + ShellQuote(zip));
    ASSERT_EQ(a.exitCode, 0) << a.output;
    ExpectReadInFull(zip, 0, "adjusted");
}

// A directory that stands where the end record says is read from there even when bytes lie
// between it and the end record: the gap is not taken for a prefix.
TEST_F(Prefix, GapAfterTheDirectoryIsNoShift) {
    std::vector<uint8_t> bytes = plain;
    const size_t endAt = bytes.size() - 22;
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(endAt), 16, 0);
    test::WriteFileBytes(dir / "gap.zip", bytes);
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(dir / "gap.zip");
    reader.ReadZip();
    EXPECT_EQ(reader.PrefixBytes(), 0);
    EXPECT_EQ(reader.Warning(), "");
    EXPECT_EQ(reader.Count(), 3);
}

}  // namespace
}  // namespace tessary

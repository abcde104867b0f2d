// A write that comes up short (the disk is full) fails the operation with ENotEnoughRoom and
// leaves no partial archive, the old archive as it was and every source in place. The short
// write is made real in a child process with a small file-size limit.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "archive/ZipExceptions.h"
#include "archive/ZipWriter.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;

// 0: ENotEnoughRoom with its text; 1: no exception; 2: another exception.
int ZipExpectingNoRoom(TZipWriter& w) {
    try {
        w.Zip();
        return 1;
    } catch (const ENotEnoughRoom& e) {
        return std::string(e.what()) == "Not enough room to write archive" ? 0 : 3;
    } catch (...) {
        return 2;
    }
}

struct DiskFullCase {
    const char* label;
    int level;
    const char* password;
    uint64_t newLimit;     // cuts the writing of a new archive
    uint64_t updateLimit;  // cuts the writing of an update
};

class ZipDiskFull : public ::testing::TestWithParam<DiskFullCase> {};

TEST_P(ZipDiskFull, NewArchiveIsRemovedAndSourcesStay) {
    const DiskFullCase& c = GetParam();
    TempDir dir;
    WriteFileBytes(dir / "a.bin", RandomBytes(300000, 1));
    WriteFileBytes(dir / "b.bin", RandomBytes(5000, 2));
    const std::string archive = dir / "new.zip";
    const int code = test::RunWithFileSizeLimit(c.newLimit, [&] {
        TZipWriter w;
        w.SetZipName(archive);
        w.PackLevel = c.level;
        w.Password = c.password;
        w.Dispose = true;
        w.FilesList().Add(dir / "a.bin");
        w.FilesList().Add(dir / "b.bin");
        return ZipExpectingNoRoom(w);
    });
    EXPECT_EQ(code, 0) << c.label;
    EXPECT_FALSE(fs::exists(archive)) << c.label;
    EXPECT_TRUE(fs::exists(dir / "a.bin") && fs::exists(dir / "b.bin")) << c.label;
}

TEST_P(ZipDiskFull, UpdateLeavesTheOldArchiveByteIdentical) {
    const DiskFullCase& c = GetParam();
    TempDir dir;
    fs::create_directories(dir / "tmp");
    WriteFileBytes(dir / "old.bin", RandomBytes(1000, 3));
    const std::string archive = dir / "old.zip";
    {
        TZipWriter w;
        w.SetZipName(archive);
        w.FilesList().Add(dir / "old.bin");
        ASSERT_EQ(w.Zip(), 1);
    }
    const auto before = ReadFileBytes(archive);
    WriteFileBytes(dir / "big.bin", RandomBytes(300000, 4));
    const int code = test::RunWithFileSizeLimit(c.updateLimit, [&] {
        TZipWriter w;
        w.SetZipName(archive);
        w.TempPath = dir / "tmp";
        w.PackLevel = c.level;
        w.Password = c.password;
        w.Dispose = true;
        w.FilesList().Add(dir / "big.bin");
        return ZipExpectingNoRoom(w);
    });
    EXPECT_EQ(code, 0) << c.label;
    EXPECT_EQ(ReadFileBytes(archive), before) << c.label;
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << c.label;  // the temporary file is gone
    EXPECT_TRUE(fs::exists(dir / "big.bin")) << c.label;
}

// Limits that cut the data, the header fix-up region and the central directory.
INSTANTIATE_TEST_SUITE_P(
    Limits, ZipDiskFull,
    ::testing::Values(DiskFullCase{"stored", 0, "", 100000, 100000},
                      DiskFullCase{"stored-encrypted", 0, "pw", 8192, 8192},
                      DiskFullCase{"deflated", 6, "", 50000, 50000},
                      DiskFullCase{"deflated-encrypted", 9, "pw", 200000, 200000},
                      DiskFullCase{"central-directory", 0, "", 305100, 301100}),
    [](const auto& info) {
        std::string n = info.param.label;
        for (char& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

}  // namespace
}  // namespace tessary

// The output of a Zip call removes after a failure only the file it created: a file that
// appeared under the archive's name before the archive was created is never emptied or deleted.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/ZipWriteOutput.h"
#include "platform/Exceptions.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadFileBytes;
using test::WriteFileBytes;

TEST(ZipOutput, RemovesOnlyTheFileItCreated) {
    test::TempDir dir;
    const std::vector<uint8_t> theirs = RandomBytes(3000, 7);
    const std::vector<uint8_t> ours = RandomBytes(100, 8);

    // Another program's file took the name first: creation fails and the clean-up keeps it.
    const std::string taken = dir / "taken.zip";
    WriteFileBytes(taken, theirs);
    {
        TZipOutput output(false);
        EXPECT_ANY_THROW(output.CreateArchive(taken));
        output.Close();
        output.RemoveFile();
    }
    EXPECT_EQ(ReadFileBytes(taken), theirs);

    // A link under the name is not followed: its target stays as it was.
    const std::string link = dir / "link.zip";
    fs::create_symlink(taken, link);
    {
        TZipOutput output(false);
        EXPECT_ANY_THROW(output.CreateArchive(link));
        output.Close();
        output.RemoveFile();
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFileBytes(taken), theirs);

    // Its own archive goes, whatever was written into it.
    const std::string own = dir / "own.zip";
    {
        TZipOutput output(false);
        output.CreateArchive(own);
        output.Write(ours.data(), static_cast<int32_t>(ours.size()));
        output.Finish();
        output.Close();
        EXPECT_EQ(ReadFileBytes(own), ours);
        output.RemoveFile();
    }
    EXPECT_FALSE(fs::exists(own));
}

}  // namespace
}  // namespace tessary

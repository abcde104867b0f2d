// The output of a Zip call removes after a failure only the file it created: a file that
// appeared under the archive's name before the archive was created is never emptied or deleted.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/ZipExceptions.h"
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

// Bytes written at their offsets beside the stream land there while the stream passes over
// them; once such a write failed (here at the file size limit), no later one is made, not even
// at an offset that would fit.
TEST(ZipOutput, WritesAtOffsetsStopAtTheFirstFailure) {
    test::TempDir dir;
    const std::string name = dir / "placed.zip";
    const int code = test::RunWithFileSizeLimit(4096, [&] {
        TZipOutput output(false);
        output.CreateArchive(name);
        if (!output.WritesAtOffsets()) return 1;
        const std::vector<uint8_t> head = RandomBytes(10, 1);
        const std::vector<uint8_t> data = RandomBytes(1000, 2);
        output.Write(head.data(), 10);
        output.WriteAt(10, data.data(), 1000);
        output.Skip(1000);
        output.Write(head.data(), 10);
        output.Finish();
        std::vector<uint8_t> expected = head;
        expected.insert(expected.end(), data.begin(), data.end());
        expected.insert(expected.end(), head.begin(), head.end());
        if (ReadFileBytes(name) != expected) return 2;
        try {
            output.WriteAt(5000, data.data(), 10);  // past the limit
            return 3;
        } catch (const ENotEnoughRoom&) {
        }
        try {
            output.WriteAt(2000, data.data(), 10);  // would fit, but comes after the failure
            return 4;
        } catch (const ENotEnoughRoom&) {
        }
        output.Close();
        return ReadFileBytes(name) == expected ? 0 : 5;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tessary

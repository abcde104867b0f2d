// The folders entries are extracted into: made where missing, never reached through a link or a
// file, and, once open, the ones written into even when their path is swapped for a link.
#include "archive/ExtractFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

class ExtractFoldersTest : public ::testing::Test {
  protected:
    ExtractFoldersTest() {
        fs::create_directories(dest);
        fs::create_directories(outside);
    }
    // Makes the folder name inside the one held as handle.
    static void MakeIn(const TExtractFolders::THandle& handle, const std::string& name) {
        ASSERT_FALSE(handle->MakeChildFolder(name));
    }

    test::TempDir dir;
    fs::path dest = dir / "dest";
    fs::path outside = dir / "outside";
    TExtractFolders folders;
};

TEST_F(ExtractFoldersTest, MakesMissingFoldersAndRefusesLinksAndFiles) {
    const TExtractFolders::THandle deep = folders.Open(dest, "a/b/c/");
    ASSERT_TRUE(deep);
    MakeIn(deep, "made");
    EXPECT_TRUE(fs::is_directory(dest / "a/b/c/made"));
    // A sibling reuses the folders the two have in common; the destination itself is "".
    ASSERT_TRUE(folders.Open(dest, "a/x/"));
    EXPECT_TRUE(fs::is_directory(dest / "a/x"));
    ASSERT_TRUE(folders.Open(dest, ""));

    fs::create_directory_symlink(outside, dest / "link");
    test::WriteFileText(dest / "file", "a file");
    for (const std::string relative : {"link/", "link/inner/", "file/", "file/x/"}) {
        SCOPED_TRACE(relative);
        EXPECT_FALSE(folders.Open(dest, relative));
    }
    EXPECT_TRUE(fs::is_empty(outside));
}

// However deep the tree, the folders of one path hold only so many descriptors.
TEST_F(ExtractFoldersTest, DeepTreesAreMadeWithFewDescriptorsHeld) {
    std::string relative;
    for (int i = 0; i < 300; ++i)
        relative += "d/";
    const auto openFiles = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = openFiles();
    const TExtractFolders::THandle deep = folders.Open(dest, relative);
    ASSERT_TRUE(deep);
    MakeIn(deep, "made");
    EXPECT_TRUE(fs::is_directory(dest / (relative + "made")));
    EXPECT_LT(openFiles() - before, 40);
    // A sibling deep down is found through the same checks.
    relative.resize(relative.size() - 2);
    ASSERT_TRUE(folders.Open(dest, relative + "e/"));
    EXPECT_TRUE(fs::is_directory(dest / (relative + "e")));
}

TEST_F(ExtractFoldersTest, FolderOpenedOnceStaysTheOneWrittenIntoWhenItsPathBecomesALink) {
    ASSERT_TRUE(folders.Open(dest, "d/"));
    fs::rename(dest / "d", dest / "moved");
    fs::create_directory_symlink(outside, dest / "d");
    const TExtractFolders::THandle again = folders.Open(dest, "d/");
    ASSERT_TRUE(again);
    MakeIn(again, "made");
    EXPECT_TRUE(fs::is_directory(dest / "moved/made"));
    EXPECT_TRUE(fs::is_empty(outside));
    // Opened afresh (another destination first), the link is refused.
    ASSERT_TRUE(folders.Open(outside, ""));
    EXPECT_FALSE(folders.Open(dest, "d/"));
}

}  // namespace
}  // namespace tessary

// Files without a name until they are complete: nothing shows in the folder while they are
// written, nothing stays when their descriptor goes, and naming one never replaces anything.
#include "platform/UnnamedFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

int Entries(const fs::path& folder) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
        ++n;
    return n;
}

TEST(UnnamedFile, ShowsOnlyOnceNamedAndNeverReplaces) {
    test::TempDir dir;
    const int fd = CreateUnnamedFile(dir.Path().string(), 0640);
    if (fd < 0) GTEST_SKIP() << "the file system of the test folder makes no unnamed files";
    ASSERT_EQ(::write(fd, "data", 4), 4);
    EXPECT_EQ(Entries(dir.Path()), 0);

    test::WriteFileText(dir.Path() / "taken", "someone else's");
    EXPECT_EQ(NameUnnamedFile(fd, (dir.Path() / "taken").string()),
              std::error_code(EEXIST, std::generic_category()));
    EXPECT_EQ(fs::file_size(dir.Path() / "taken"), 14u);

    ASSERT_FALSE(NameUnnamedFile(fd, (dir.Path() / "mine").string()));
    ::close(fd);
    EXPECT_EQ(fs::file_size(dir.Path() / "mine"), 4u);
    EXPECT_EQ(fs::status(dir.Path() / "mine").permissions() & fs::perms::owner_all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Entries(dir.Path()), 2);
}

TEST(UnnamedFile, LeavesNothingWhenItsDescriptorGoesUnnamed) {
    test::TempDir dir;
    const int fd = CreateUnnamedFile(dir.Path().string(), 0600);
    if (fd < 0) GTEST_SKIP() << "the file system of the test folder makes no unnamed files";
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    EXPECT_EQ(Entries(dir.Path()), 0);
    // A folder that is not there makes no file.
    EXPECT_LT(CreateUnnamedFile((dir.Path() / "missing").string(), 0600), 0);
}

}  // namespace
}  // namespace tessary

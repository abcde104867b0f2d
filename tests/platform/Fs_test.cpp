/*
 * Tests the sys:: wrappers over file system calls. Each returns an empty std::error_code on
 * success and the system's errno, in the generic category, on failure. One table runs many calls
 * in order against a temporary folder. Later tests check flock sharing, lstat against stat, the
 * current folder, replacing and non-replacing renames, and hard links.
 */
#include "platform/Fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/SystemOutcome.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// Each call on a case that works and on one the system refuses: the error is the system's own.
TEST(Fs, CallsReportTheSystemsErrorAndNothingOnSuccess) {
    test::TempDir dir;
    const std::string file = dir / "file";
    const std::string missing = dir / "missing";
    test::WriteFileText(file, "x");
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    // "folderlink" leads to "new", which the table's mkdir row creates. So the rmdir row meets a
    // link to a folder and is refused with ENOTDIR rather than ENOENT.
    ASSERT_EQ(::symlink("new", (dir / "folderlink").c_str()), 0);
    ASSERT_FALSE(sys::MakeFolder(dir / "full"));
    test::WriteFileText(dir / "full/x", "x");
    struct stat st {};
    // A read-only descriptor is enough for the fchmod and shared-lock rows. It stays open until
    // the end of the test.
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    // Rows run in table order, and some depend on earlier ones. "new" is made by the mkdir row,
    // unlink on it then gives EISDIR, and the last row removes it once it is empty. chmod by path
    // sets 0600 before fchmod sets 0640.
    const struct {
        const char* What;
        std::function<std::error_code()> Call;
        int Error;  // 0: success
    } cases[] = {
        {"lstat of a file", [&] { return sys::LStat(file, st); }, 0},
        {"lstat of a missing name", [&] { return sys::LStat(missing, st); }, ENOENT},
        {"stat through a link", [&] { return sys::Stat(dir / "link", st); }, 0},
        {"stat below a file", [&] { return sys::Stat(file + "/x", st); }, ENOTDIR},
        {"fstat of a closed descriptor", [&] { return sys::FStat(-1, st); }, EBADF},
        {"mkdir of a new folder", [&] { return sys::MakeFolder(dir / "new"); }, 0},
        {"mkdir over a file", [&] { return sys::MakeFolder(file); }, EEXIST},
        {"chmod of a file", [&] { return sys::ChangeMode(file, 0600); }, 0},
        {"chmod of a missing name", [&] { return sys::ChangeMode(missing, 0600); }, ENOENT},
        {"rename of a missing name", [&] { return sys::Rename(missing, file); }, ENOENT},
        {"unlink of a folder", [&] { return sys::Unlink(dir / "new"); }, EISDIR},
        {"unlink of a missing name", [&] { return sys::Unlink(missing); }, ENOENT},
        {"fchmod of an open file", [&] { return sys::FChangeMode(fd, 0640); }, 0},
        {"fchmod of a closed descriptor", [&] { return sys::FChangeMode(-1, 0600); }, EBADF},
        {"shared lock of an open file", [&] { return sys::LockSharedNoWait(fd); }, 0},
        {"shared lock of a closed descriptor", [&] { return sys::LockSharedNoWait(-1); }, EBADF},
        {"rename without replacing onto a taken name",
         [&] { return sys::RenameNoReplace(dir / "link", file); }, EEXIST},
        {"rename without replacing of a missing name",
         [&] { return sys::RenameNoReplace(missing, dir / "other"); }, ENOENT},
        {"link onto a taken name", [&] { return sys::Link(file, dir / "link"); }, EEXIST},
        {"link of a missing name", [&] { return sys::Link(missing, dir / "other"); }, ENOENT},
        {"rmdir of a file", [&] { return sys::RemoveFolder(file); }, ENOTDIR},
        {"rmdir of a link to a folder", [&] { return sys::RemoveFolder(dir / "folderlink"); },
         ENOTDIR},
        {"rmdir of a folder that holds a file", [&] { return sys::RemoveFolder(dir / "full"); },
         ENOTEMPTY},
        {"rmdir of a missing name", [&] { return sys::RemoveFolder(missing); }, ENOENT},
        {"rmdir of an empty folder", [&] { return sys::RemoveFolder(dir / "new"); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        test::ExpectSystemOutcome(c.Call(), c.Error);
    }
    // The final mode is the 0640 from fchmod, which shows that the descriptor form acted on the
    // same file after the path form's 0600.
    ASSERT_FALSE(sys::Stat(file, st));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ::close(fd);
}

// Shared locks stand side by side; one is refused at once while another holds the file
// exclusively, which tells a run that the file's writer is still at work.
TEST(Fs, SharedLockWaitsForNoExclusiveHolder) {
    test::TempDir dir;
    const std::string file = dir / "file";
    test::WriteFileText(file, "x");
    const int first = ::open(file.c_str(), O_RDONLY);
    const int second = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Two descriptors from separate open calls hold shared locks at the same time.
    EXPECT_FALSE(sys::LockSharedNoWait(first));
    EXPECT_FALSE(sys::LockSharedNoWait(second));
    ::close(second);
    const int exclusive = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(exclusive, 0);
    ::close(first);
    // The exclusive lock is granted only because both shared holders were closed before it was
    // asked for.
    ASSERT_EQ(::flock(exclusive, LOCK_EX | LOCK_NB), 0);
    const int third = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(third, 0);
    // With no waiting asked for, the refusal comes back at once as EWOULDBLOCK.
    EXPECT_EQ(sys::LockSharedNoWait(third), std::error_code(EWOULDBLOCK, std::generic_category()));
    ::close(third);
    ::close(exclusive);
}

TEST(Fs, LStatLooksAtTheLinkAndStatThroughIt) {
    test::TempDir dir;
    test::WriteFileText(dir / "file", "xyz");
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    struct stat st {};
    ASSERT_FALSE(sys::LStat(dir / "link", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_FALSE(sys::Stat(dir / "link", st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 3);
}

TEST(Fs, CurrentFolderFollowsChdir) {
    test::TempDir dir;
    std::string before;
    ASSERT_FALSE(sys::CurrentFolder(before));
    // The process's folder is restored before any check on the result, so a failure never leaves
    // the process inside the temporary folder.
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    std::string now;
    const std::error_code ec = sys::CurrentFolder(now);
    ASSERT_EQ(::chdir(before.c_str()), 0);
    EXPECT_FALSE(ec);
    // Compared against the canonical form because the reported current folder has any links in the
    // temporary path resolved.
    EXPECT_EQ(now, std::filesystem::canonical(dir.Path()).string());
}

TEST(Fs, RenameReplacesTheTargetAndUnlinkRemovesIt) {
    test::TempDir dir;
    test::WriteFileText(dir / "a", "new");
    test::WriteFileText(dir / "b", "old");
    ASSERT_FALSE(sys::Rename(dir / "a", dir / "b"));
    EXPECT_EQ(test::ReadFileBytes(dir / "b"), (std::vector<uint8_t>{'n', 'e', 'w'}));
    struct stat st {};
    // A returned error means "a" no longer exists, since the rename moved it over "b".
    EXPECT_TRUE(sys::LStat(dir / "a", st));
    ASSERT_FALSE(sys::Unlink(dir / "b"));
    EXPECT_TRUE(sys::LStat(dir / "b", st));
}

// The name given is taken in one step and the old one is gone; a taken name keeps its file and
// the file keeps its old name. A second name leaves both.
TEST(Fs, RenameNoReplaceNeverOverwritesAndLinkAddsAName) {
    test::TempDir dir;
    test::WriteFileText(dir / "a", "a");
    test::WriteFileText(dir / "b", "b");
    ASSERT_FALSE(sys::RenameNoReplace(dir / "a", dir / "c"));
    struct stat st {};
    EXPECT_TRUE(sys::LStat(dir / "a", st));
    EXPECT_EQ(test::ReadFileBytes(dir / "c"), (std::vector<uint8_t>{'a'}));
    // The taken name keeps "b" and "c" keeps "a", so a refused rename changes nothing.
    EXPECT_EQ(sys::RenameNoReplace(dir / "c", dir / "b"),
              std::error_code(EEXIST, std::generic_category()));
    EXPECT_EQ(test::ReadFileBytes(dir / "b"), (std::vector<uint8_t>{'b'}));
    EXPECT_EQ(test::ReadFileBytes(dir / "c"), (std::vector<uint8_t>{'a'}));
    ASSERT_FALSE(sys::Link(dir / "c", dir / "d"));
    ASSERT_FALSE(sys::LStat(dir / "c", st));
    // Two names now lead to the same inode, so the link count is 2.
    EXPECT_EQ(st.st_nlink, 2u);
}

}  // namespace
}  // namespace tessary

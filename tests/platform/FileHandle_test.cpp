#include "platform/FileHandle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/Fs.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

std::error_code Error(int e) {
    return std::error_code(e, std::generic_category());
}

// A missing name and a link are refused; a FIFO opens at once (nothing waits for a writer) and
// reads as empty; a file reads to its end.
TEST(FileHandle, OpensWithoutFollowingOrBlocking) {
    test::TempDir dir;
    test::WriteFileText(dir / "file", "content");
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    sys::TFileHandle file;
    EXPECT_EQ(file.OpenForReading(dir / "missing"), Error(ENOENT));
    EXPECT_EQ(file.OpenForReading(dir / "link"), Error(ELOOP));
    EXPECT_FALSE(file.IsOpen());

    ASSERT_FALSE(file.OpenForReading(dir / "fifo"));
    char buffer[16] = {};
    size_t got = 1;
    EXPECT_FALSE(file.Read(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);

    ASSERT_FALSE(file.OpenForReading(dir / "file"));
    struct stat st {};
    ASSERT_FALSE(file.Stat(st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::string read;
    for (;;) {
        ASSERT_FALSE(file.Read(buffer, 3, got));
        if (got == 0) break;
        read.append(buffer, got);
    }
    EXPECT_EQ(read, "content");
}

// The exclusive lock keeps every other lock away until its handle closes; a moved handle keeps
// it. A closed handle reports EBADF for every call.
TEST(FileHandle, ExclusiveLockLastsAsLongAsTheHandle) {
    test::TempDir dir;
    test::WriteFileText(dir / "file", "x");
    sys::TFileHandle first;
    sys::TFileHandle second;
    ASSERT_FALSE(first.OpenForReading(dir / "file"));
    ASSERT_FALSE(second.OpenForReading(dir / "file"));
    ASSERT_FALSE(first.LockExclusiveNoWait());
    EXPECT_EQ(second.LockExclusiveNoWait(), Error(EWOULDBLOCK));
    EXPECT_EQ(second.LockSharedNoWait(), Error(EWOULDBLOCK));

    sys::TFileHandle holder = std::move(first);
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(second.LockExclusiveNoWait(), Error(EWOULDBLOCK));
    holder.Close();
    EXPECT_FALSE(second.LockSharedNoWait());

    sys::TFileHandle closed;
    struct stat st {};
    size_t got = 0;
    char byte = 0;
    EXPECT_EQ(closed.Stat(st), Error(EBADF));
    EXPECT_EQ(closed.Read(&byte, 1, got), Error(EBADF));
    EXPECT_EQ(closed.LockExclusiveNoWait(), Error(EBADF));
    EXPECT_EQ(closed.ChangeMode(0600), Error(EBADF));
    EXPECT_EQ(closed.Sync(), Error(EBADF));
}

TEST(FileHandle, ChangeModeAndSyncOnAFileOpenForReading) {
    test::TempDir dir;
    test::WriteFileText(dir / "file", "x");
    sys::TFileHandle file;
    ASSERT_FALSE(file.OpenForReading(dir / "file"));
    ASSERT_FALSE(file.ChangeMode(0640));
    EXPECT_FALSE(file.Sync());
    struct stat st {};
    ASSERT_FALSE(sys::Stat(dir / "file", st));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace tessary

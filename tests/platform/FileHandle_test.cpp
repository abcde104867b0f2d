#include "platform/FileHandle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/Fs.h"
#include "support/SystemOutcome.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// A missing name and a link are refused; a FIFO opens at once (nothing waits for a writer) and
// reads as empty; a file reads to its end.
TEST(FileHandle, OpensWithoutFollowingOrBlocking) {
    test::TempDir dir;
    test::WriteFileText(dir / "file", "content");
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    sys::TFileHandle file;
    test::ExpectSystemOutcome(file.OpenForReading(dir / "missing"), ENOENT);
    test::ExpectSystemOutcome(file.OpenForReading(dir / "link"), ELOOP);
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
    test::ExpectSystemOutcome(second.LockExclusiveNoWait(), EWOULDBLOCK);
    test::ExpectSystemOutcome(second.LockSharedNoWait(), EWOULDBLOCK);

    sys::TFileHandle holder = std::move(first);
    EXPECT_FALSE(first.IsOpen());
    test::ExpectSystemOutcome(second.LockExclusiveNoWait(), EWOULDBLOCK);
    holder.Close();
    EXPECT_FALSE(second.LockSharedNoWait());

    sys::TFileHandle closed;
    struct stat st {};
    size_t got = 0;
    char byte = 0;
    test::ExpectSystemOutcome(closed.Stat(st), EBADF);
    test::ExpectSystemOutcome(closed.Read(&byte, 1, got), EBADF);
    test::ExpectSystemOutcome(closed.LockExclusiveNoWait(), EBADF);
    test::ExpectSystemOutcome(closed.ChangeMode(0600), EBADF);
    test::ExpectSystemOutcome(closed.Sync(), EBADF);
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

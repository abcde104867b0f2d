/*
 * Tests SetModifiedTime in its path and descriptor forms. An exact UTC time, when given, is
 * applied to the second and the nanosecond. Without one, the DOS date-time value is converted and
 * set with zero nanoseconds, after FixDosDateTime has made an out-of-calendar value valid. The
 * path form changes a symbolic link itself and leaves the link's target as it was.
 */
#include "platform/FileTime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/DosTime.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// Uses lstat, so for a link the link's own time is read. A failed call counts as a test failure,
// and the zeroed result is returned.
struct timespec ModifiedOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// The path form and the open-file form, driven by one table.
enum class TForm { Path, Descriptor };

// For the descriptor form the file is opened read-only. An ASSERT here returns from this helper
// only.
void SetBy(TForm form, const std::string& path, const std::optional<TUtcTime>& utc, uint32_t dos) {
    if (form == TForm::Path) return SetModifiedTime(path, utc, dos);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    SetModifiedTime(fd, utc, dos);
    ::close(fd);
}

TEST(FileTime, ExactTimeWinsAndTheDosTimeIsTheFallback) {
    test::TempDir dir;
    const std::string file = dir / "f";
    test::WriteFileText(file, "x");
    TDateTime local = 0;
    const uint32_t dos = 0x5A8B4C21u;  // a valid date in 2025
    ASSERT_TRUE(TryDosDateTimeToTime(dos, local));

    for (TForm form : {TForm::Path, TForm::Descriptor}) {
        SCOPED_TRACE(form == TForm::Path ? "path" : "descriptor");
        SetBy(form, file, TUtcTime{1234567890, 123456789}, dos);
        EXPECT_EQ(ModifiedOf(file).tv_sec, 1234567890);
        EXPECT_EQ(ModifiedOf(file).tv_nsec, 123456789);

        SetBy(form, file, std::nullopt, dos);
        EXPECT_EQ(ModifiedOf(file).tv_sec, local);
        EXPECT_EQ(ModifiedOf(file).tv_nsec, 0);

        // A DOS value outside the calendar is made valid rather than ignored.
        SetBy(form, file, std::nullopt, 0xFFFFFFFFu);
        // The expectation repeats the repair and the conversion rather than naming a fixed count
        // of seconds.
        EXPECT_EQ(ModifiedOf(file).tv_sec, [] {
            TDateTime t = 0;
            TryDosDateTimeToTime(FixDosDateTime(0xFFFFFFFFu), t);
            return t;
        }());
    }
}

TEST(FileTime, ALinkAtTheEndOfThePathIsNotFollowed) {
    test::TempDir dir;
    const std::string target = dir / "target";
    const std::string link = dir / "link";
    test::WriteFileText(target, "x");
    SetModifiedTime(target, TUtcTime{1000000000, 0}, 0);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    SetModifiedTime(link, TUtcTime{1500000000, 0}, 0);
    EXPECT_EQ(ModifiedOf(target).tv_sec, 1000000000);
    EXPECT_EQ(ModifiedOf(link).tv_sec, 1500000000);
}

}  // namespace
}  // namespace tessary

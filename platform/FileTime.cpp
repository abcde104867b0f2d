/*
 * Sets a file's modification time, trying the exact UTC time by path or by descriptor and falling
 * back to the packed DOS time when no UTC time is given or the system call fails.
 */
#include "platform/FileTime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/DosTime.h"

namespace tessary {

namespace {

// The times for utimensat and futimens: the access time left, the modification time set.
struct TModifiedOnly {
    struct timespec Times[2] = {};

    explicit TModifiedOnly(const TUtcTime& utc) {
        // UTIME_OMIT in the first slot leaves the access time as it is.
        Times[0].tv_nsec = UTIME_OMIT;
        Times[1].tv_sec = static_cast<time_t>(utc.Seconds);
        Times[1].tv_nsec = static_cast<long>(utc.Nanoseconds);
    }
};

}  // namespace

void SetModifiedTime(const std::string& path, const std::optional<TUtcTime>& utc,
                     uint32_t dosTime) {
    if (utc &&
        ::utimensat(AT_FDCWD, path.c_str(), TModifiedOnly(*utc).Times, AT_SYMLINK_NOFOLLOW) == 0)
        return;
    FileSetDosDate(path, FixDosDateTime(dosTime));
}

void SetModifiedTime(int fd, const std::optional<TUtcTime>& utc, uint32_t dosTime) {
    if (utc && ::futimens(fd, TModifiedOnly(*utc).Times) == 0) return;
    FileSetDosDate(fd, FixDosDateTime(dosTime));
}

}  // namespace tessary

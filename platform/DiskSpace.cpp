/*
 * Multiplies the blocks statvfs reports as available to unprivileged users by the fragment size;
 * an empty path is read as ".".
 */
#include "platform/DiskSpace.h"

#include <sys/statvfs.h>

#include <limits>

namespace tessary {

int64_t DiskFree(const std::string& path) {
    struct statvfs vfs {};
    if (::statvfs(path.empty() ? "." : path.c_str(), &vfs) != 0) return -1;
    const auto blocks = static_cast<unsigned long long>(vfs.f_bavail);
    const auto size = static_cast<unsigned long long>(vfs.f_frsize);
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
    // Caps the result at the int64 maximum instead of overflowing: with a fragment size of 4096,
    // any block count above kMax / 4096 returns the cap.
    if (size != 0 && blocks > kMax / size) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(blocks * size);
}

}  // namespace tessary

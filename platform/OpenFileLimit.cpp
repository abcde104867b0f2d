/*
 * Reads the process's soft descriptor limit and sizes file pools from it; a limit that cannot be
 * read or is infinite counts as none.
 */
#include "platform/OpenFileLimit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace tessary::sys {

size_t OpenFileLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

size_t OpenFileShare(size_t most) {
    const size_t limit = OpenFileLimit();
    // With a limit of 1024 and most 64, the share is 256, which is clamped to 64; most 0 still
    // gives 1.
    const size_t share = limit == SIZE_MAX ? most : limit / 4;
    return std::clamp<size_t>(share, 1, std::max<size_t>(most, 1));
}

}  // namespace tessary::sys

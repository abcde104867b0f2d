/*
 * Loops pread at offset plus the bytes already done, retrying on EINTR and stopping at end of
 * file, so only end of file or an error cuts a read short.
 */
#include "platform/ReadAt.h"

#include <unistd.h>

#include <cerrno>

namespace tessary {

int64_t ReadAt(int fd, void* buffer, size_t count, int64_t offset) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, bytes + done, count - done,
                                  static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

}  // namespace tessary

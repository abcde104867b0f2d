#include "platform/UnnamedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/SystemError.h"

namespace tessary {

namespace {

// A descriptor's file by name, for linking it where linking the descriptor itself is refused.
std::string DescriptorPath(int fd) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return path;
}

// An unnamed file can take a name through its descriptor (allowed for the file's creator by
// newer kernels, and for privileged processes) or through /proc. Without either it must not be
// made at all: its data could never be named.
bool UnnamedFilesCanBeNamed() {
    static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
    return canName;
}

// Set once linking through the descriptor was refused and /proc served instead.
std::atomic<bool> descriptorLinkRefused{false};

}  // namespace

int CreateUnnamedFile(const std::string& folder, mode_t mode) {
    if (!UnnamedFilesCanBeNamed()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

std::error_code NameUnnamedFile(int fd, const std::string& path) {
    if (!descriptorLinkRefused.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return {};
        // ENOENT is also the answer of a kernel that does not let this process link a descriptor.
        if (errno != ENOENT) return sys::LastSystemError();
    }
    if (::linkat(AT_FDCWD, DescriptorPath(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) !=
        0)
        return sys::LastSystemError();
    descriptorLinkRefused.store(true, std::memory_order_relaxed);
    return {};
}

}  // namespace tessary

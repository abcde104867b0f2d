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

int OpenUnnamed(int at, const char* folder, mode_t mode) {
    if (!UnnamedFilesCanBeNamed()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::openat(at, folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

}  // namespace

int CreateUnnamedFileIn(int folderFd, mode_t mode) {
    return OpenUnnamed(folderFd, ".", mode);
}

int CreateUnnamedFile(const std::string& folder, mode_t mode) {
    return OpenUnnamed(AT_FDCWD, folder.empty() ? "." : folder.c_str(), mode);
}

std::error_code NameUnnamedFileIn(int fd, int folderFd, const std::string& name) {
    if (!descriptorLinkRefused.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0) return {};
        // ENOENT is also the answer of a kernel that does not let this process link a descriptor.
        if (errno != ENOENT) return sys::LastSystemError();
    }
    if (::linkat(AT_FDCWD, DescriptorPath(fd).c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) !=
        0)
        return sys::LastSystemError();
    descriptorLinkRefused.store(true, std::memory_order_relaxed);
    return {};
}

std::error_code NameUnnamedFile(int fd, const std::string& path) {
    return NameUnnamedFileIn(fd, AT_FDCWD, path);
}

}  // namespace tessary

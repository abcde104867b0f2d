/*
 * Each function hands its arguments to one system or C library call and turns the result into an
 * error_code through Outcome or LastSystemError. Only RenameNoReplace, WriteAllAt and
 * CurrentFolder add logic of their own: a fallback, a retry loop and a growing buffer.
 */
#include "platform/Fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/SystemError.h"

namespace tessary::sys {

std::error_code LStat(const std::string& path, struct stat& st) {
    return Outcome(::lstat(path.c_str(), &st));
}

std::error_code Stat(const std::string& path, struct stat& st) {
    return Outcome(::stat(path.c_str(), &st));
}

std::error_code FStat(int fd, struct stat& st) {
    return Outcome(::fstat(fd, &st));
}

std::error_code MakeFolder(const std::string& path, mode_t mode) {
    return Outcome(::mkdir(path.c_str(), mode));
}

std::error_code Rename(const std::string& from, const std::string& to) {
    return Outcome(std::rename(from.c_str(), to.c_str()));
}

std::error_code RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL or ENOSYS means the kernel or file system lacks RENAME_NOREPLACE; any other error,
    // such as EEXIST, is final.
    if (errno != EINVAL && errno != ENOSYS) return LastSystemError();
    // link refuses an existing target with EEXIST, which keeps the no-replace rule; until the
    // unlink, both names lead to the file, and the unlink's outcome is not reported.
    if (::link(from.c_str(), to.c_str()) != 0) return LastSystemError();
    ::unlink(from.c_str());
    return {};
}

std::error_code Link(const std::string& from, const std::string& to) {
    return Outcome(::link(from.c_str(), to.c_str()));
}

std::error_code Unlink(const std::string& path) {
    return Outcome(::unlink(path.c_str()));
}

std::error_code RemoveFolder(const std::string& path) {
    return Outcome(::rmdir(path.c_str()));
}

std::error_code ChangeMode(const std::string& path, mode_t mode) {
    return Outcome(::chmod(path.c_str(), mode));
}

std::error_code FChangeMode(int fd, mode_t mode) {
    return Outcome(::fchmod(fd, mode));
}

std::error_code LockSharedNoWait(int fd) {
    return Outcome(::flock(fd, LOCK_SH | LOCK_NB));
}

std::error_code WriteAllAt(int fd, const void* data, size_t count, int64_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd, bytes + done, count - done,
                                   static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastSystemError();
        // A write of zero bytes would make the loop spin, so it ends as ENOSPC.
        if (n == 0) return std::error_code(ENOSPC, std::generic_category());
        done += static_cast<size_t>(n);
    }
    return {};
}

std::error_code CurrentFolder(std::string& folder) {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size())) {
            folder = buffer.data();
            return {};
        }
        // Sizes tried are 4096, 8192 and so on up to 1048576; after that one fails with ERANGE,
        // the buffer grows once more to 2097152, and a failure there ends the loop.
        if (errno != ERANGE || buffer.size() > (1u << 20)) return LastSystemError();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace tessary::sys

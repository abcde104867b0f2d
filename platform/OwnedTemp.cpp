/*
 * Creates exclusively named temporary files held under an exclusive flock, and finds and removes
 * those whose lock nobody holds any more. CreateOwnedTemp returns the descriptor that keeps the
 * lock, so the caller must keep it open for as long as the file is in use. IsStaleTemporary and
 * RemoveStaleTemporaries probe by trying the same lock without blocking, and success means no live
 * holder.
 */
#include "platform/OwnedTemp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Path.h"
#include "platform/TempFile.h"

namespace tessary {

namespace {

constexpr size_t kRandomLength = 12;
constexpr int kAttempts = 100;

}  // namespace

bool IsOwnedTempName(std::string_view name) {
    return name.size() > kOwnedTempPrefix.size() &&
           name.substr(0, kOwnedTempPrefix.size()) == kOwnedTempPrefix;
}

TOwnedTemp CreateOwnedTemp(const std::string& folder, std::string_view tag, mode_t mode) {
    std::string prefix = WithTrailingSlash(folder);
    prefix += kOwnedTempPrefix;
    prefix += tag;
    prefix += '-';
    // O_EXCL makes a clash with an existing name fail with EEXIST, which draws a new suffix. Any
    // other error ends the search with errno intact, and after 100 clashes errno is set to EEXIST.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string path = prefix + RandomNameSuffix(kRandomLength);
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        // Nobody else can hold the lock of a file this call just created.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // errno is saved because unlink and close may overwrite it before the caller reads it.
            const int err = errno;
            ::unlink(path.c_str());
            ::close(fd);
            errno = err;
            return {};
        }
        return {fd, std::move(path)};
    }
    errno = EEXIST;
    return {};
}

bool IsStaleTemporary(int dirFd, const char* name) {
    if (!IsOwnedTempName(name)) return false;
    // O_NONBLOCK keeps a name that is a FIFO from blocking the open; the probe lock is dropped
    // again by close.
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    const bool stale =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return stale;
}

int RemoveStaleTemporaries(int dirFd) {
    // A second descriptor for the folder is opened because closedir closes the one fdopendir took,
    // and the caller's dirFd must stay open.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return 0;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        ::close(listFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (!IsOwnedTempName(e->d_name)) continue;
        const int fd = ::openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat held {};
        struct stat named {};
        // Removed while its lock is held here, and only when the name still means this file.
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dirFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
            ::unlinkat(dirFd, e->d_name, 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(dir);
    return removed;
}

int RemoveStaleTemporaries(const std::string& folder) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    const int removed = RemoveStaleTemporaries(dirFd);
    ::close(dirFd);
    return removed;
}

}  // namespace tessary

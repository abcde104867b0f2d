#include "locker/PendingArchive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/OwnedTemp.h"
#include "platform/TempFile.h"

namespace tessary {

namespace {

constexpr size_t kRandomLength = 12;

// rename without replacing: renameat2 where the file system has it, else link and unlink.
bool RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace

bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

TPendingArchive::TPendingArchive(const std::string& folder) : folder_(folder) {
    path_ = folder_;
    if (path_.empty() || path_.back() != '/') path_ += '/';
    path_ += std::string(kOwnedTempPrefix) + "lock-" + RandomNameSuffix(kRandomLength);
}

TPendingArchive::~TPendingArchive() {
    if (!published_) Discard();
    if (fd_ >= 0) ::close(fd_);
}

bool TPendingArchive::Hold() {
    if (fd_ >= 0) return true;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Shared: the writer holds it too while it writes.
    ::flock(fd, LOCK_SH | LOCK_NB);
    fd_ = fd;
    id_ = TFileIdentity::Of(st);
    return true;
}

bool TPendingArchive::Settle(mode_t mode) {
    if (fd_ < 0) return false;
    return ::fchmod(fd_, mode) == 0 && ::fsync(fd_) == 0;
}

bool TPendingArchive::NameMeansOurFile(const std::string& path) const {
    struct stat st {};
    return fd_ >= 0 && ::lstat(path.c_str(), &st) == 0 && TFileIdentity::Of(st).SameItem(id_);
}

bool TPendingArchive::Publish(const std::string& finalPath) {
    if (!NameMeansOurFile(path_)) {
        errno = ENOENT;
        return false;
    }
    if (!RenameNoReplace(path_, finalPath)) return false;
    path_ = finalPath;
    published_ = true;
    SyncFolder(folder_);
    return true;
}

void TPendingArchive::Discard() {
    if (NameMeansOurFile(path_)) ::unlink(path_.c_str());
    published_ = false;
}

}  // namespace tessary

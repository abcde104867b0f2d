/*
 * Wraps one folder descriptor, fd_, and, once listing starts, a DIR stream built on it, listing_.
 * Every child operation passes fd_ as the base of an *at call, so relative names resolve inside
 * the folder that was opened. NextName starts the listing itself if needed. From then on listing_
 * owns the descriptor, and Close releases it through closedir.
 */
#include "platform/FolderHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/SystemError.h"

namespace tessary::sys {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

}  // namespace

TFolderHandle::~TFolderHandle() {
    Close();
}

// The descriptor and the listing move together, since the listing owns the descriptor once
// started.
TFolderHandle::TFolderHandle(TFolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), listing_(std::exchange(other.listing_, nullptr)) {}

TFolderHandle& TFolderHandle::operator=(TFolderHandle&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        listing_ = std::exchange(other.listing_, nullptr);
    }
    return *this;
}

// The handle is closed first, so a failed open leaves it closed rather than still on the old
// folder.
std::error_code TFolderHandle::OpenAt(int at, const std::string& path, int flags) {
    Close();
    const int fd = ::openat(at, path.c_str(), flags);
    if (fd < 0) return LastSystemError();
    fd_ = fd;
    return {};
}

std::error_code TFolderHandle::Open(const std::string& path) {
    return OpenAt(AT_FDCWD, path, kFolderFlags | O_NOFOLLOW);
}

std::error_code TFolderHandle::OpenFollowingLink(const std::string& path) {
    return OpenAt(AT_FDCWD, path, kFolderFlags);
}

std::error_code TFolderHandle::OpenChild(const std::string& name, TFolderHandle& child) const {
    // name is resolved against fd_ unless it is absolute, as openat does.
    return child.OpenAt(fd_, name, kFolderFlags | O_NOFOLLOW);
}

void TFolderHandle::Close() {
    if (listing_ != nullptr)
        ::closedir(listing_);  // closes fd_ too
    else if (fd_ >= 0)
        ::close(fd_);
    listing_ = nullptr;
    fd_ = -1;
}

std::error_code TFolderHandle::Stat(struct stat& st) const {
    return Outcome(::fstat(fd_, &st));
}

std::error_code TFolderHandle::StatChild(const std::string& name, struct stat& st) const {
    return Outcome(::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW));
}

std::error_code TFolderHandle::MakeChildFolder(const std::string& name, mode_t mode) const {
    return Outcome(::mkdirat(fd_, name.c_str(), mode));
}

std::error_code TFolderHandle::RemoveChildFile(const std::string& name) const {
    return Outcome(::unlinkat(fd_, name.c_str(), 0));
}

std::error_code TFolderHandle::RemoveChildFolder(const std::string& name) const {
    return Outcome(::unlinkat(fd_, name.c_str(), AT_REMOVEDIR));
}

std::error_code TFolderHandle::ChangeMode(mode_t mode) const {
    return Outcome(::fchmod(fd_, mode));
}

std::error_code TFolderHandle::Sync() const {
    return Outcome(::fsync(fd_));
}

std::error_code TFolderHandle::SyncFileSystem() const {
    return Outcome(::syncfs(fd_));
}

std::error_code TFolderHandle::StartListing() {
    // Starting twice keeps the listing already open, with its read position.
    if (listing_ != nullptr) return {};
    if (fd_ < 0) {
        // fdopendir is not given -1; EBADF is set so the caller gets the usual error.
        errno = EBADF;
        return LastSystemError();
    }
    // fd_ keeps its number after this, so Fd() and the other calls still use it, but only closedir
    // may release it.
    listing_ = ::fdopendir(fd_);
    return listing_ == nullptr ? LastSystemError() : std::error_code();
}

std::error_code TFolderHandle::NextName(std::string& name) {
    name.clear();
    if (const std::error_code ec = StartListing()) return ec;
    for (;;) {
        // readdir returns null both at the end and on failure; clearing errno first tells the two
        // apart.
        errno = 0;
        const dirent* e = ::readdir(listing_);
        if (e == nullptr) return errno == 0 ? std::error_code() : LastSystemError();
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        name = e->d_name;
        return {};
    }
}

}  // namespace tessary::sys

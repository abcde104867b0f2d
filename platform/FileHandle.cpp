/*
 * Implements TFileHandle as the owner of one descriptor in fd_, with -1 meaning closed: opening
 * and move assignment close whatever was held before, and every other call hands fd_ to one system
 * call or platform/Fs function and returns its error_code.
 */
#include "platform/FileHandle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/Fs.h"
#include "platform/SystemError.h"

namespace tessary::sys {

TFileHandle::~TFileHandle() {
    Close();
}

TFileHandle::TFileHandle(TFileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing first releases the old descriptor and any flock taken through it; the self check keeps a
// handle from closing the descriptor it is about to take.
TFileHandle& TFileHandle::operator=(TFileHandle&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::error_code TFileHandle::OpenForReading(const std::string& path) {
    Close();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return LastSystemError();
    fd_ = fd;
    return {};
}

void TFileHandle::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::error_code TFileHandle::Stat(struct stat& st) const {
    return FStat(fd_, st);
}

std::error_code TFileHandle::Read(void* buffer, size_t count, size_t& got) const {
    got = 0;
    const ssize_t n = ::read(fd_, buffer, count);
    if (n < 0) return LastSystemError();
    got = static_cast<size_t>(n);
    return {};
}

std::error_code TFileHandle::LockExclusiveNoWait() const {
    return Outcome(::flock(fd_, LOCK_EX | LOCK_NB));
}

std::error_code TFileHandle::LockSharedNoWait() const {
    return sys::LockSharedNoWait(fd_);
}

std::error_code TFileHandle::ChangeMode(mode_t mode) const {
    return FChangeMode(fd_, mode);
}

std::error_code TFileHandle::Sync() const {
    return Outcome(::fsync(fd_));
}

}  // namespace tessary::sys

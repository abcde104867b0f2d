/*
 * Opens files by name into descriptors and runs a stream over them that tracks the file offset
 * itself in position_, so asking for the position needs no system call. Reads and writes loop over
 * short transfers and EINTR. Once write-behind is on, writes are queued to a TWriteBehind along
 * with the offset each belongs to. Settle must run before any call that depends on the
 * descriptor's offset or contents: it drains the queue and moves the real offset to position_.
 */
#include "platform/FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Exceptions.h"

namespace tessary {

namespace {

// fmCreate is tested first because its low two bits are 0 and would otherwise read as read-only;
// otherwise bits 0-1 pick the access, e.g. fmOpenReadWrite | fmShareDenyWrite = 0x22 gives 2 and
// so O_RDWR, and 3 also falls to O_RDWR.
int OpenFlags(uint16_t mode, unsigned options) {
    int flags = O_CLOEXEC;
    if (mode == fmCreate) {
        // Exclusive turns create-or-empty into create-only: O_EXCL takes the place of O_TRUNC, so
        // an existing file is left untouched and open fails with EEXIST.
        flags |= O_RDWR | O_CREAT | ((options & TFileStream::Exclusive) ? O_EXCL : O_TRUNC);
    } else {
        switch (mode & 3) {
            case 0:
                flags |= O_RDONLY;
                break;
            case 1:
                flags |= O_WRONLY;
                break;
            default:
                flags |= O_RDWR;
                break;
        }
    }
    if (options & TFileStream::NoFollow) flags |= O_NOFOLLOW;
    return flags;
}

int OpenOrThrow(const std::string& fileName, uint16_t mode, unsigned options, unsigned perms) {
    int fd;
    do {
        fd = ::open(fileName.c_str(), OpenFlags(mode, options), perms);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        const char* what = mode == fmCreate ? "Cannot create file \"" : "Cannot open file \"";
        throw EFOpenError(what + fileName + "\". " + std::strerror(err), err);
    }
    struct stat st {};
    // open(2) read-only succeeds on a folder, so this check gives a folder its own error; if fstat
    // fails, the descriptor is returned anyway.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw EFOpenError("Cannot open file \"" + fileName + "\". Is a directory", EISDIR);
    }
    return fd;
}

}  // namespace

THandleStream::~THandleStream() {
    behind_.reset();  // the queued writes first
    // The descriptor is closed only after the writer built on it is gone.
    if (fd_ >= 0) ::close(fd_);
}

int THandleStream::LastError() const {
    if (lastError_ != 0) return lastError_;
    return behind_ ? behind_->Error() : 0;
}

void THandleStream::EnableWriteBehind() {
    if (behind_) return;
    // The queue needs a known offset for its first write, so an unknown one is fetched now, while
    // behind_ is still null; afterwards Seek would take the queued path and throw on position -1.
    if (position_ < 0) Seek(0, TSeekOrigin::soCurrent);
    behind_ = std::make_unique<TWriteBehind>(fd_);
}

std::vector<uint8_t> THandleStream::HandOver(std::vector<uint8_t>&& buffer, int32_t count,
                                             int32_t& written) {
    if (!behind_) return TStream::HandOver(std::move(buffer), count, written);
    // After a failed write nothing more is taken.
    written = 0;
    if (count <= 0 || behind_->Error() != 0) return std::move(buffer);
    std::vector<uint8_t> next =
        behind_->Submit(std::move(buffer), static_cast<size_t>(count), position_);
    position_ += count;
    written = count;
    return next;
}

void THandleStream::FinishWrites() {
    if (behind_) behind_->Wait();
}

void THandleStream::Settle() {
    if (!behind_) return;
    behind_->Wait();
    // Seeks under write-behind only moved position_, so the descriptor's own offset is set to it
    // here.
    if (::lseek(fd_, static_cast<off_t>(position_), SEEK_SET) < 0)
        throw EStreamError(std::string("Seek error. ") + std::strerror(errno));
}

int32_t THandleStream::Read(void* buffer, int32_t count) {
    Settle();
    auto* p = static_cast<char*>(buffer);
    int32_t done = 0;
    // Loops until count bytes, the end of the file or an error; an error is kept in lastError_,
    // and the bytes read so far are still returned and added to position_.
    while (done < count) {
        const ssize_t n = ::read(fd_, p + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            lastError_ = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<int32_t>(n);
    }
    if (position_ >= 0) position_ += done;
    return done;
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
    if (behind_) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        int32_t written = 0;
        // The bytes are copied into a vector for the queue; a negative count gives an empty
        // vector, and HandOver then reports 0 written.
        HandOver(std::vector<uint8_t>(bytes, bytes + std::max(count, 0)), count, written);
        return written;
    }
    const auto* p = static_cast<const char*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd_, p + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            lastError_ = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<int32_t>(n);
    }
    if (position_ >= 0) position_ += done;
    return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
    // Asking for the position is frequent and needs no system call.
    if (origin == TSeekOrigin::soCurrent && offset == 0 && position_ >= 0) return position_;
    if (behind_ && origin != TSeekOrigin::soEnd) {
        // Queued writes carry their own offsets: moving needs no waiting.
        const int64_t target = origin == TSeekOrigin::soBeginning ? offset : position_ + offset;
        if (target < 0) throw EStreamError(std::string("Seek error. ") + std::strerror(EINVAL));
        position_ = target;
        return target;
    }
    // From the end, or without write-behind, the real offset is needed, so the queue is drained
    // first.
    Settle();
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (r < 0) throw EStreamError(std::string("Seek error. ") + std::strerror(errno));
    position_ = r;
    return r;
}

int64_t THandleStream::Size() {
    Settle();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return TStream::Size();
    return st.st_size;
}

void THandleStream::SetSize(int64_t size) {
    Settle();
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
        throw EStreamError(std::string("Cannot change the file size. ") + std::strerror(errno));
}

bool THandleStream::FlushToDisk() {
    Settle();
    if (behind_ && behind_->Error() != 0) return false;
    return ::fsync(fd_) == 0;
}

TFileStream::TFileStream(const std::string& fileName, uint16_t mode, unsigned options,
                         unsigned permissions)
    : THandleStream(OpenOrThrow(fileName, mode, options, permissions), 0), fileName_(fileName) {}

}  // namespace tessary

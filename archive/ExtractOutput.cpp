/*
 * Writes an extracted entry into a file that takes its final name only in Commit, or into a sink
 * that keeps nothing. Create makes an unnamed file for a new target, or else a locked owned
 * temporary; either is written through a buffer over the file's handle. Close flushes the buffer
 * and records the first write error. Commit closes and then names or renames the file. Discard
 * unlinks any temporary, releases everything, and also runs on destruction.
 */
#include "archive/ExtractOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Fs.h"
#include "platform/OwnedTemp.h"
#include "platform/UnnamedFile.h"

namespace tessary {

namespace {

// The tag of extraction temporaries in their names.
constexpr const char* kTempTag = "x";

// Takes every byte and keeps none.
class TSinkStream final : public TStream {
  public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t count) override { return count; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

}  // namespace

TExtractOutput::~TExtractOutput() {
    Discard();
}

bool TExtractOutput::Create(const TPlace& place, TTarget target, bool flushOnClose,
                            int32_t bufferSize, uint32_t mode) {
    // Drops any file from an earlier Create on this object before the new one is made.
    Discard();
    int fd = -1;
    if (target == TTarget::New) {
        fd = place.Held ? CreateUnnamedFileIn(place.Held->Fd(), static_cast<mode_t>(mode))
                        : CreateUnnamedFile(place.Folder, static_cast<mode_t>(mode));
    }
    // fd is below zero either for an existing target or when no unnamed file could be made; both
    // cases fall back to a named temporary.
    const bool unnamed = fd >= 0;
    // The held folder is kept only for an unnamed file made in it; a temporary is renamed by its
    // path even when a folder is held.
    if (unnamed && place.Held) {
        held_ = place.Held;
        nameInHeld_ = place.Name;
    }
    if (!unnamed) {
        TOwnedTemp temp = CreateOwnedTemp(place.Folder, kTempTag, static_cast<mode_t>(mode));
        if (!temp) return false;
        tempName_ = std::move(temp.Path);
        fd = temp.Fd;
    }
    file_ = std::make_unique<THandleStream>(fd);
    stream_ = std::make_unique<TS_BufferStream>(*file_, bufferSize);
    flushOnClose_ = flushOnClose;
    writeError_ = 0;
    return true;
}

void TExtractOutput::CreateSink() {
    Discard();
    sink_ = std::make_unique<TSinkStream>();
}

bool TExtractOutput::Close() {
    if (sink_) return true;
    if (!stream_) return writeError_ == 0;
    // A stream that was never written to has nothing buffered to flush.
    bool ok = stream_->Mode() != TS_BufferStream::TBufferMode::Writing || stream_->FlushBuffer();
    stream_.reset();
    // Only the first error is kept, so a later failure never hides the one that came first.
    if (file_->LastError() != 0 && writeError_ == 0) writeError_ = file_->LastError();
    if (ok && flushOnClose_ && !file_->FlushToDisk()) {
        ok = false;
        // When the disk flush fails without setting errno, EIO is reported instead.
        if (writeError_ == 0) writeError_ = errno != 0 ? errno : EIO;
    }
    return ok && writeError_ == 0;
}

int TExtractOutput::WriteError() const {
    if (writeError_ != 0) return writeError_;
    return file_ ? file_->LastError() : 0;
}

bool TExtractOutput::Commit(const std::string& target) {
    if (sink_) {
        sink_.reset();
        return true;
    }
    if (!file_) return false;
    // A named temporary stays locked until it has its final name, so nobody takes it for debris.
    const bool named =
        Close() && !(held_ ? NameUnnamedFileIn(file_->Handle(), held_->Fd(), nameInHeld_)
                     : tempName_.empty() ? NameUnnamedFile(file_->Handle(), target)
                                         : sys::Rename(tempName_, target));
    if (!named) {
        // errno is saved because unlinking in Discard may change it, and the caller needs the
        // naming error, such as EEXIST.
        const int error = errno;
        Discard();
        errno = error;
        return false;
    }
    // The file now has the target's name, so the temporary name is cleared to keep a later Discard
    // from unlinking it.
    tempName_.clear();
    file_.reset();
    held_.reset();
    return true;
}

void TExtractOutput::Discard() {
    sink_.reset();
    stream_.reset();
    if (!tempName_.empty()) {
        (void)sys::Unlink(tempName_);
        tempName_.clear();
    }
    file_.reset();
    held_.reset();
}

}  // namespace tessary

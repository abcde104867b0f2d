/*
 * Puts a fixed-size buffer between callers and a source stream so that small reads and writes
 * reach the source in large pieces. mode_ tells what the buffer holds: read-ahead bytes from
 * cursor_ to bufferEnd_ when Reading, pending bytes before cursor_ when Writing, nothing when
 * Idle. FillBuffer and FlushBuffer alone move buffered bytes to or from the source, each ending
 * with its hook. LogicalPosition turns the source position and cursor into the position callers
 * see.
 */
#include "fsutil/BufferStream.h"

#include <algorithm>
#include <cstring>

#include "platform/Exceptions.h"
#include "platform/FileStream.h"

namespace tessary {

// A size below 1 is raised to 1, so the buffer is never empty and the modulo in Read and Write
// never divides by zero.
TS_BufferStream::TS_BufferStream(TStream& source, int32_t bufferSize)
    : source_(&source),
      buffer_(static_cast<size_t>(std::max(bufferSize, 1))),
      bufferSize_(std::max(bufferSize, 1)),
      bufferEnd_(buffer_.size()) {}

TS_BufferStream::~TS_BufferStream() {
    Close();
}

void TS_BufferStream::Close() {
    // closed_ makes a second call, such as the destructor's after a derived class's own, do
    // nothing.
    if (closed_) return;
    closed_ = true;
    try {
        if (mode_ == TBufferMode::Writing) FlushBuffer();
    } catch (...) {
        // A failing flush on destruction is not reported.
    }
    // The commit to disk happens only when the source is a THandleStream and at least one write
    // asked for bytes.
    if (FlushOnDestroy && written_) {
        if (auto* handle = dynamic_cast<THandleStream*>(source_)) handle->FlushToDisk();
    }
}

bool TS_BufferStream::FillBuffer() {
    const int32_t n = source_->Read(buffer_.data(), bufferSize_);
    cursor_ = 0;
    // A failed or empty read leaves an empty buffer in Idle mode, so LogicalPosition takes the
    // source position as is.
    bufferEnd_ = static_cast<size_t>(std::max(n, 0));
    mode_ = n > 0 ? TBufferMode::Reading : TBufferMode::Idle;
    DoFillBuffer();
    return n > 0;
}

bool TS_BufferStream::FlushBuffer() {
    const auto pending = static_cast<int32_t>(cursor_);
    int32_t n = 0;
    // The source may keep the filled buffer and give back another one.
    if (pending > 0) buffer_ = source_->HandOver(std::move(buffer_), pending, n);
    cursor_ = 0;
    mode_ = TBufferMode::Idle;
    DoFlushBuffer();
    // True when the source took every pending byte, and also when nothing was pending; cursor_ is
    // cleared even after a short hand-over, so the bytes not taken are dropped.
    return n == pending;
}

bool TS_BufferStream::Overwrite(int64_t position, const void* data, int32_t count) {
    if (mode_ != TBufferMode::Writing || count < 0) return false;
    const int64_t end = LogicalPosition();
    // start is the logical position of the first pending byte. With the source at 1000 and 200
    // bytes pending, the buffer covers 1000 to 1200: 50 bytes at 1100 land at buffer offset 100,
    // while 30 bytes at 1180 would pass 1200 and are refused.
    const int64_t start = end - static_cast<int64_t>(cursor_);
    if (position < start || position + count > end) return false;
    std::memcpy(buffer_.data() + (position - start), data, static_cast<size_t>(count));
    return true;
}

void TS_BufferStream::PutBack(uint8_t b) {
    if (mode_ != TBufferMode::Reading || cursor_ == 0) throw EStreamError("Putback overflow");
    buffer_[--cursor_] = b;
}

void TS_BufferStream::DoFillBuffer() {
    if (OnFillBuffer) OnFillBuffer(*this);
}

void TS_BufferStream::DoFlushBuffer() {
    if (OnFlushBuffer) OnFlushBuffer(*this);
}

int64_t TS_BufferStream::LogicalPosition() {
    const int64_t sourcePos = source_->Seek(0, TSeekOrigin::soCurrent);
    switch (mode_) {
        case TBufferMode::Reading:
            // The source has run ahead by the unread bytes: source at 4096 after a fill of 4096
            // bytes, with cursor 100, gives 100.
            return sourcePos - static_cast<int64_t>(bufferEnd_ - cursor_);
        case TBufferMode::Writing:
            return sourcePos + static_cast<int64_t>(cursor_);
        default:
            return sourcePos;
    }
}

int32_t TS_BufferStream::Read(void* buffer, int32_t count) {
    if (mode_ == TBufferMode::Writing) FlushBuffer();
    // Outside Reading the buffer holds no valid read-ahead; an empty window makes the loop fill it
    // first.
    if (mode_ != TBufferMode::Reading) cursor_ = bufferEnd_ = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        if (cursor_ == bufferEnd_) {
            const int32_t want = count - done;
            if (want >= bufferSize_) {
                // Large reads bypass the buffer in whole-buffer multiples.
                const int32_t direct = want - want % bufferSize_;
                // With a buffer of 4096 and 10000 bytes wanted, 8192 go straight into the caller's
                // memory and the remaining 1808 through one fill.
                const int32_t n = source_->Read(out + done, direct);
                done += std::max(n, 0);
                cursor_ = bufferEnd_ = 0;
                mode_ = TBufferMode::Idle;
                if (n < direct) break;
                continue;
            }
            if (!FillBuffer()) break;
        }
        const auto n = static_cast<int32_t>(
            std::min<size_t>(bufferEnd_ - cursor_, static_cast<size_t>(count - done)));
        std::memcpy(out + done, buffer_.data() + cursor_, static_cast<size_t>(n));
        cursor_ += static_cast<size_t>(n);
        done += n;
    }
    return done;
}

int32_t TS_BufferStream::Write(const void* buffer, int32_t count) {
    if (mode_ == TBufferMode::Reading) {
        // The source stands past the read-ahead, so it is moved back to the logical position and
        // the read-ahead dropped; the write then lands where the caller expects.
        source_->Seek(LogicalPosition(), TSeekOrigin::soBeginning);
        mode_ = TBufferMode::Idle;
    }
    if (mode_ != TBufferMode::Writing) {
        cursor_ = 0;
        bufferEnd_ = buffer_.size();
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const int32_t left = count - done;
        // Bypassing is allowed only with nothing pending; otherwise new bytes would reach the
        // source before older pending ones.
        if (cursor_ == 0 && left >= bufferSize_) {
            // Nothing pending: whole buffers go straight to the source.
            const int32_t direct = left - left % bufferSize_;
            const int32_t n = source_->Write(in + done, direct);
            done += std::max(n, 0);
            if (n < direct) break;
            continue;
        }
        const auto n =
            static_cast<int32_t>(std::min<size_t>(bufferEnd_ - cursor_, static_cast<size_t>(left)));
        std::memcpy(buffer_.data() + cursor_, in + done, static_cast<size_t>(n));
        cursor_ += static_cast<size_t>(n);
        done += n;
        if (cursor_ == bufferEnd_) {
            if (!FlushBuffer()) {
                // The source refused bytes: what this call put in the lost buffer is not written.
                done -= n;
                break;
            }
            // After HandOver the buffer may be a different one, so the limit is taken from it
            // again.
            bufferEnd_ = buffer_.size();
        }
    }
    mode_ = cursor_ > 0 ? TBufferMode::Writing : TBufferMode::Idle;
    if (count > 0) written_ = true;
    return done;
}

int64_t TS_BufferStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t current = LogicalPosition();
    int64_t target;
    switch (origin) {
        case TSeekOrigin::soBeginning:
            target = offset;
            break;
        case TSeekOrigin::soCurrent:
            target = current + offset;
            break;
        case TSeekOrigin::soEnd:
            // Pending bytes may lie beyond the source's current size, so the end counts from
            // whichever is larger.
            target = std::max(source_->Size(), current) - (offset < 0 ? -offset : offset);
            break;
        default:
            throw EStreamError("Invalid seek origin (" + std::to_string(static_cast<int>(origin)) +
                               ")");
    }
    if (target == current) return current;
    if (mode_ == TBufferMode::Reading) {
        // A target within the bytes read ahead is reached without going to the source.
        const int64_t start = current - static_cast<int64_t>(cursor_);
        // start is where the buffer's first byte lies in the stream; with start 4000 and 4096
        // bytes read ahead, any target from 4000 to 8096 only moves cursor_.
        if (target >= start && target <= start + static_cast<int64_t>(bufferEnd_)) {
            cursor_ = static_cast<size_t>(target - start);
            return target;
        }
    }
    // Pending bytes must reach the source at the old position before it moves; a short flush
    // raises.
    if (mode_ == TBufferMode::Writing && !FlushBuffer()) throw EStreamError("Seek error");
    source_->Seek(target, TSeekOrigin::soBeginning);
    cursor_ = bufferEnd_ = 0;
    mode_ = TBufferMode::Idle;
    return target;
}

}  // namespace tessary

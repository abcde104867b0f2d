/*
 * Keeps a stream's bytes in a growable buffer with a position. Read and Write copy at the position
 * and advance it, Seek may move it past the end, and SetSize and Clear change the length.
 */
#include "platform/MemoryStream.h"

#include <algorithm>
#include <cstring>

#include "platform/Exceptions.h"

namespace tessary {

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
    if (count <= 0 || position_ >= Size()) return 0;
    // Reads stop at the end: with 10 bytes and position 8, a count of 5 copies 2.
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, Size() - position_));
    std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
    position_ += n;
    return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
    if (count <= 0) return 0;
    const int64_t end = position_ + count;
    // A write after a seek past the end grows the buffer to cover the gap.
    if (end > Size()) data_.resize(static_cast<size_t>(end));
    std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
    position_ = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t target = offset;
    if (origin == TSeekOrigin::soCurrent) target = position_ + offset;
    if (origin == TSeekOrigin::soEnd) target = Size() + offset;
    // Only a negative target fails; a position past the end is allowed, and Read there returns 0.
    if (target < 0) throw EStreamError("Seek error");
    position_ = target;
    return position_;
}

void TMemoryStream::SetSize(int64_t size) {
    data_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
    // Shrinking pulls a position that was past the new end back to it.
    position_ = std::min(position_, Size());
}

void TMemoryStream::Clear() {
    data_.clear();
    position_ = 0;
}

}  // namespace tessary

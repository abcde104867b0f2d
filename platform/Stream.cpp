/*
 * Builds default stream members on the three abstract calls: Size, the raising buffer calls and
 * chunked copying.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <vector>

#include "platform/Exceptions.h"

namespace tessary {

int64_t TStream::Size() {
    // The position is saved and restored, so Size leaves it unchanged but needs a stream that can
    // seek.
    const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
    const int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return size;
}

std::vector<uint8_t> TStream::HandOver(std::vector<uint8_t>&& buffer, int32_t count,
                                       int32_t& written) {
    written = count > 0 ? Write(buffer.data(), count) : 0;
    return std::move(buffer);
}

void TStream::ReadBuffer(void* buffer, int32_t count) {
    if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.Size();
    }
    constexpr int32_t kChunk = 1 << 16;
    // The buffer is at most 64 KiB and at least one byte, so a small count allocates only what it
    // copies. A short read raises EReadError mid-copy, after earlier chunks are already written.
    std::vector<char> buf(
        static_cast<size_t>(std::min<int64_t>(kChunk, std::max<int64_t>(count, 1))));
    int64_t left = count;
    while (left > 0) {
        const auto n =
            static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return count;
}

}  // namespace tessary

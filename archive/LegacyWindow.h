#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive/Inflate.h"

namespace tessary {

// The sliding window of the reduce and implode decoders: a ring of a power-of-two size that is
// written out whenever it fills. It starts as zeros, so a copy from before the start of the data
// yields zero bytes.
class TLegacyWindow {
  public:
    TLegacyWindow(TInflateOutput& output, size_t size)
        : output_(output), window_(size, 0), mask_(size - 1) {}
    TLegacyWindow(const TLegacyWindow&) = delete;
    TLegacyWindow& operator=(const TLegacyWindow&) = delete;

    void Put(uint8_t b) {
        window_[pos_++] = b;
        if (pos_ == window_.size()) WriteOut();
    }

    // Copies `length` bytes from `distance` (1 to the window size) bytes back; an overlapping
    // copy repeats the pattern.
    void Copy(size_t distance, size_t length) {
        while (length > 0) {
            const size_t src = (pos_ - distance) & mask_;
            const size_t room = window_.size() - std::max(pos_, src);
            size_t n = std::min(length, room);
            uint8_t* dst = window_.data() + pos_;
            const uint8_t* from = window_.data() + src;
            if (src + n <= pos_ || pos_ + n <= src) {
                std::memcpy(dst, from, n);
            } else {
                for (size_t i = 0; i < n; ++i)
                    dst[i] = from[i];
            }
            pos_ += n;
            length -= n;
            if (pos_ == window_.size()) WriteOut();
        }
    }

    // Writes the bytes decoded since the last write-out.
    void WriteOut() {
        if (pos_ > 0) output_.Write(window_.data(), pos_);
        pos_ = 0;
    }

  private:
    TInflateOutput& output_;
    std::vector<uint8_t> window_;
    size_t mask_;
    size_t pos_ = 0;
};

}  // namespace tessary

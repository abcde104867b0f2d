#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "archive/Inflate.h"

namespace tessary {

// Bit input of the shrink, reduce and implode decoders: bits are taken least significant first
// from the compressed bytes of one entry. Past the end of the input the reader supplies zero
// bits and remembers when one of them has been used, so that a decoder can tell a stream that
// ran out from one that ended properly.
class TLegacyBits {
  public:
    // The most bits Need may be asked for.
    static constexpr unsigned kMaxNeed = 56;

    explicit TLegacyBits(TInflateInput& input) : input_(input) {}
    TLegacyBits(const TLegacyBits&) = delete;
    TLegacyBits& operator=(const TLegacyBits&) = delete;

    // Makes at least n (at most kMaxNeed) bits available to Peek.
    void Need(unsigned n) {
        if (count_ >= n) return;
        if (end_ - pos_ >= 8) {
            // Eight bytes at once. The bits above count_ then hold the bytes that come next,
            // so that or-ing them in again later leaves them as they are.
            uint64_t v;
            std::memcpy(&v, pos_, sizeof v);
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
            buffer_ |= v << count_;
            const unsigned bytes = (63 - count_) >> 3;
            pos_ += bytes;
            count_ += bytes * 8;
            return;
        }
        while (count_ < n)
            AddByte();
    }
    // The bits held; only the low Count() are meaningful.
    uint64_t Peek() const { return buffer_; }
    unsigned Count() const { return count_; }
    void Drop(unsigned n) {
        buffer_ >>= n;
        count_ -= n;
        if (count_ < padding_) {
            overrun_ = true;
            padding_ = count_;
        }
    }
    unsigned Bits(unsigned n) {
        Need(n);
        const auto v = static_cast<unsigned>(buffer_ & ((uint64_t{1} << n) - 1));
        Drop(n);
        return v;
    }
    // True when at least n bits of real input are left (n at most kMaxNeed).
    bool Has(unsigned n) {
        Need(n);
        return count_ - padding_ >= n;
    }
    // True once a bit from beyond the end of the input has been used.
    bool Overrun() const { return overrun_; }

  private:
    void AddByte() {
        while (pos_ == end_) {
            if (done_) {
                padding_ += 8;  // a zero byte
                count_ += 8;
                return;
            }
            const std::span<const uint8_t> chunk = input_.ReadChunk();
            if (chunk.empty()) {
                done_ = true;
            } else {
                pos_ = chunk.data();
                end_ = chunk.data() + chunk.size();
            }
        }
        buffer_ |= uint64_t{*pos_++} << count_;
        count_ += 8;
    }

    TInflateInput& input_;
    const uint8_t* pos_ = nullptr;
    const uint8_t* end_ = nullptr;
    bool done_ = false;
    bool overrun_ = false;
    uint64_t buffer_ = 0;
    unsigned count_ = 0;
    unsigned padding_ = 0;  // zero bits at the top of the buffer that are not input
};

}  // namespace tessary

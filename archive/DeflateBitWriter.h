#pragma once

#include <cstdint>
#include <cstring>

#include "archive/DeflateIO.h"

namespace tessary {

// Collects bits least significant first and hands whole bytes, in pieces of at most
// kOutputSize, to the output routine.
class TDeflateBitWriter {
  public:
    static constexpr int kOutputSize = 1024;

    void Reset(TDeflateIO* io) {
        io_ = io;
        bitBuf_ = 0;
        bitCount_ = 0;
        outPos_ = 0;
    }

    // Appends the low `length` bits of value (1 to 32 bits; no bits above them may be set).
    void SendBits(uint32_t value, int length) {
        bitBuf_ |= static_cast<uint64_t>(value) << bitCount_;
        bitCount_ += length;
        if (bitCount_ >= 32) PutWord();
    }

    // Pads the pending bits with zeros to a byte boundary and moves them to the output buffer.
    void AlignToByte();
    // Aligns like AlignToByte, then sends a value as two bytes, low byte first.
    void PutAlignedShort(uint16_t value);
    // Hands the collected bytes to the output routine.
    void FlushOutput();

  private:
    void PutWord() {
        const uint32_t word = static_cast<uint32_t>(bitBuf_);
        uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
        std::memcpy(out_ + outPos_, bytes, 4);
        outPos_ += 4;
        bitBuf_ >>= 32;
        bitCount_ -= 32;
        if (outPos_ > kOutputSize - 4) FlushOutput();
    }
    void PutByte(uint8_t b) {
        if (outPos_ >= kOutputSize) FlushOutput();
        out_[outPos_++] = b;
    }

    TDeflateIO* io_ = nullptr;
    uint64_t bitBuf_ = 0;
    int bitCount_ = 0;
    int outPos_ = 0;
    uint8_t out_[kOutputSize];
};

}  // namespace tessary

#pragma once

#include <cstdint>
#include <cstring>

#include "archive/DeflateIO.h"

namespace tessary {

// Collects bits least significant first and hands whole bytes, in pieces of at most
// kOutputSize, to the output routine. Fewer than 8 bits are pending between calls: each call
// stores the whole 64-bit buffer and moves on by the number of complete bytes in it, so there is
// no data-dependent branch per code.
class TDeflateBitWriter {
  public:
    static constexpr int kOutputSize = 1024;
    static constexpr int kMaxBits = 56;  // most bits one call may add

    void Reset(TDeflateIO* io) {
        io_ = io;
        bitBuf_ = 0;
        bitCount_ = 0;
        outPos_ = 0;
    }

    // Appends the low `length` bits of value (0 to kMaxBits bits; no bits above them set).
    void SendBits(uint64_t value, int length) {
        Put(out_, outPos_, bitBuf_, bitCount_, value, length);
        if (outPos_ > kOutputSize - 8) FlushOutput();
    }

    // Holds the writer's state in locals (registers) while many codes go out in a row; the state
    // goes back to the writer when the cursor ends.
    class TCursor {
      public:
        explicit TCursor(TDeflateBitWriter& w)
            : w_(w), bitBuf_(w.bitBuf_), bitCount_(w.bitCount_), outPos_(w.outPos_) {}
        ~TCursor() { Store(); }
        TCursor(const TCursor&) = delete;
        TCursor& operator=(const TCursor&) = delete;

        void SendBits(uint64_t value, int length) {
            Put(w_.out_, outPos_, bitBuf_, bitCount_, value, length);
            if (outPos_ > kOutputSize - 8) {
                Store();
                w_.FlushOutput();
                outPos_ = 0;
            }
        }

      private:
        void Store() const {
            w_.bitBuf_ = bitBuf_;
            w_.bitCount_ = bitCount_;
            w_.outPos_ = outPos_;
        }
        TDeflateBitWriter& w_;
        uint64_t bitBuf_;
        int bitCount_;
        int outPos_;
    };

    // Pads the pending bits with zeros to a byte boundary and moves them to the output buffer.
    void AlignToByte();
    // Aligns like AlignToByte, then sends a value as two bytes, low byte first.
    void PutAlignedShort(uint16_t value);
    // Hands the collected bytes to the output routine.
    void FlushOutput();

  private:
    static void Put(uint8_t* out, int& outPos, uint64_t& bitBuf, int& bitCount, uint64_t value,
                    int length) {
        bitBuf |= value << bitCount;
        bitCount += length;
        std::memcpy(out + outPos, &bitBuf, sizeof bitBuf);
        const int bytes = bitCount >> 3;
        outPos += bytes;
        bitBuf >>= bytes * 8;  // at most 63 bits were held, so at most 7 bytes leave
        bitCount &= 7;
    }

    TDeflateIO* io_ = nullptr;
    uint64_t bitBuf_ = 0;
    int bitCount_ = 0;  // below 8 between calls
    int outPos_ = 0;    // at most kOutputSize - 8 between calls
    uint8_t out_[kOutputSize];
};

}  // namespace tessary

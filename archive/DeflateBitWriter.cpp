/*
 * Pads pending bits to a byte, sends aligned shorts and passes buffered bytes to the output
 * routine.
 */
#include "archive/DeflateBitWriter.h"

namespace tessary {

void TDeflateBitWriter::AlignToByte() {
    if (bitCount_ > 0) {
        out_[outPos_++] = static_cast<uint8_t>(bitBuf_);
        if (outPos_ > kOutputSize - 8) FlushOutput();
    }
    bitBuf_ = 0;
    bitCount_ = 0;
}

void TDeflateBitWriter::PutAlignedShort(uint16_t value) {
    AlignToByte();
    SendBits(value, 16);
}

void TDeflateBitWriter::FlushOutput() {
    if (outPos_ == 0) return;
    const int count = outPos_;
    // Cleared first, so an exception from the output routine leaves nothing pending.
    outPos_ = 0;
    io_->WriteArchiveBlock(out_, count);
}

}  // namespace tessary

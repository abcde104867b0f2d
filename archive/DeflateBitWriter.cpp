#include "archive/DeflateBitWriter.h"

namespace tessary {

void TDeflateBitWriter::AlignToByte() {
    while (bitCount_ > 0) {
        PutByte(static_cast<uint8_t>(bitBuf_));
        bitBuf_ >>= 8;
        bitCount_ -= 8;
    }
    bitBuf_ = 0;
    bitCount_ = 0;
}

void TDeflateBitWriter::PutAlignedShort(uint16_t value) {
    AlignToByte();
    PutByte(static_cast<uint8_t>(value));
    PutByte(static_cast<uint8_t>(value >> 8));
}

void TDeflateBitWriter::FlushOutput() {
    if (outPos_ == 0) return;
    const int count = outPos_;
    outPos_ = 0;
    io_->WriteArchiveBlock(out_, count);
}

}  // namespace tessary

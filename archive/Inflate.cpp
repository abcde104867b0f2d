#include "archive/Inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <new>

#include "archive/InflateFastLoop.h"
#include "archive/ZipExceptions.h"
#include "archive/x86/CpuFeatures.h"
#include "archive/x86/InflateBmi2.h"

namespace tessary {

namespace {

// The window: 32 KiB of history followed by the area decoded into; when the area is full its
// bytes are written out and the last 32 KiB move to the front.
constexpr size_t kHistory = 32768;
constexpr size_t kWindowSize = kHistory + 256 * 1024;

constexpr unsigned kCodeLengthBits = 7;

using inflate::kContinue;
using inflate::kInputMargin;
using inflate::kOutputMargin;
using T = TInflateTable;

// Raised inside the decoder when it has used bits from beyond the end of the input.
struct TInputOverrun {};
// Raised when the caller's output buffer is full and more bytes are to be decoded.
struct TOutputFull {};

inline uint64_t LowBits(uint64_t v, unsigned n) {
    return v & ((uint64_t{1} << n) - 1);
}

// The fast loop for this processor, chosen once.
using TFastLoop = int (*)(inflate::TFastState&);
TFastLoop ChooseFastLoop() {
#ifdef TESSARY_X86
    if (x86::CpuFeatures().bmi2) return x86::FastLoopBmi2;
#endif
    return inflate::FastLoopGeneric;
}
TFastLoop FastLoop() {
    static const TFastLoop loop = ChooseFastLoop();
    return loop;
}

}  // namespace

class TInflater::TImpl {
  public:
    int Run(TInflateInput& input, TInflateOutput& output);
    int RunBuffer(std::span<const uint8_t> input, std::span<uint8_t> output, size_t& written);

  private:
    // ---- input
    bool NextChunk();
    void AddByte();
    void Need(unsigned n) {
        if (bitCount_ >= n) return;
        if (inEnd_ - in_ >= 8) {  // whole bytes up to 56..63 bits with one load
            bitBuffer_ |= inflate::detail::Load64(in_) << bitCount_;
            in_ += (63 - bitCount_) >> 3;
            bitCount_ |= 56;
            return;
        }
        while (bitCount_ < n)
            AddByte();
    }
    void Drop(unsigned n) {
        bitBuffer_ >>= n;
        bitCount_ -= n;
    }
    unsigned Bits(unsigned n) {
        Need(n);
        const unsigned v = static_cast<unsigned>(LowBits(bitBuffer_, n));
        Drop(n);
        return v;
    }
    // Fails the entry when bits from beyond the end of the input have been used.
    void CheckOverrun() const {
        if (phantomBytes_ * 8 > bitCount_) throw TInputOverrun{};
    }

    // ---- output
    void WriteOut();
    void Slide();
    void PutByte(uint8_t b) {
        if (out_ == outEnd_) Slide();
        *out_++ = b;
    }
    void CopyMatchCarefully(size_t distance, size_t length);

    // ---- blocks
    int Blocks();
    int GuardedBlock(unsigned type);
    int StoredBlock();
    int FixedBlock();
    int DynamicBlock();
    int DecodeCodes(const TInflateTable& lit, const TInflateTable& dist);
    int FastCodes(const TInflateTable& lit, const TInflateTable& dist);
    int CarefulCode(const TInflateTable& lit, const TInflateTable& dist);

    TInflateInput* input_ = nullptr;
    TInflateOutput* output_ = nullptr;

    const uint8_t* in_ = nullptr;
    const uint8_t* inEnd_ = nullptr;
    bool inputDone_ = false;
    unsigned phantomBytes_ = 0;  // zero bytes added after the end of the input
    uint64_t bitBuffer_ = 0;
    unsigned bitCount_ = 0;

    // Decoded into: the window (streaming to output_), or the caller's buffer (output_ null).
    std::unique_ptr<uint8_t[]> window_;
    uint8_t* outStart_ = nullptr;
    uint8_t* outEnd_ = nullptr;
    uint8_t* out_ = nullptr;
    uint8_t* written_ = nullptr;  // start of the decoded bytes not yet written out

    TInflateTable fixedLit_, fixedDist_, lit_, dist_, codeLength_;
    bool fixedBuilt_ = false;
};

// ---------------------------------------------------------------- input

bool TInflater::TImpl::NextChunk() {
    if (inputDone_) return false;
    const std::span<const uint8_t> chunk = input_->ReadChunk();
    if (chunk.empty()) {
        inputDone_ = true;
        in_ = inEnd_ = nullptr;
        return false;
    }
    in_ = chunk.data();
    inEnd_ = chunk.data() + chunk.size();
    return true;
}

void TInflater::TImpl::AddByte() {
    // Bits above bitCount_ may already hold the low bits of *in_ (from a wide refill);
    // or-ing the same byte in again leaves them as they are.
    while (in_ == inEnd_) {
        if (!NextChunk()) {
            CheckOverrun();
            ++phantomBytes_;
            bitCount_ += 8;
            return;
        }
    }
    bitBuffer_ |= uint64_t{*in_++} << bitCount_;
    bitCount_ += 8;
}

// ---------------------------------------------------------------- output

void TInflater::TImpl::WriteOut() {
    if (out_ != written_ && output_) output_->Write(written_, static_cast<size_t>(out_ - written_));
    written_ = out_;
}

// Writes the pending bytes out and keeps the last 32 KiB as history. Only called with more
// than 32 KiB in the window. The caller's buffer can not slide: it is full.
void TInflater::TImpl::Slide() {
    if (!output_) throw TOutputFull{};
    WriteOut();
    std::memmove(window_.get(), out_ - kHistory, kHistory);
    out_ = window_.get() + kHistory;
    written_ = out_;
}

void TInflater::TImpl::CopyMatchCarefully(size_t distance, size_t length) {
    while (length > 0) {
        if (out_ == outEnd_) Slide();
        const size_t n = std::min(length, static_cast<size_t>(outEnd_ - out_));
        const uint8_t* src = out_ - distance;
        for (size_t i = 0; i < n; ++i)
            out_[i] = src[i];
        out_ += n;
        length -= n;
    }
}

// ---------------------------------------------------------------- blocks

int TInflater::TImpl::Run(TInflateInput& input, TInflateOutput& output) {
    input_ = &input;
    output_ = &output;
    in_ = inEnd_ = nullptr;
    inputDone_ = false;
    phantomBytes_ = 0;
    bitBuffer_ = 0;
    bitCount_ = 0;
    if (!window_) {
        window_.reset(new (std::nothrow) uint8_t[kWindowSize]);
        if (!window_) return kInflateOutOfMemory;
    }
    outStart_ = out_ = written_ = window_.get();
    outEnd_ = outStart_ + kWindowSize;

    const int result = Blocks();
    if (result != kInflateOk) return result;
    WriteOut();
    output.Finish();
    return kInflateOk;
}

int TInflater::TImpl::RunBuffer(std::span<const uint8_t> input, std::span<uint8_t> output,
                                size_t& written) {
    input_ = nullptr;
    output_ = nullptr;
    in_ = input.data();
    inEnd_ = in_ + input.size();
    inputDone_ = true;
    phantomBytes_ = 0;
    bitBuffer_ = 0;
    bitCount_ = 0;
    outStart_ = out_ = written_ = output.data();
    outEnd_ = out_ + output.size();
    const int result = Blocks();
    written = static_cast<size_t>(out_ - outStart_);
    return result;
}

int TInflater::TImpl::Blocks() {
    try {
        for (;;) {
            Need(3);
            const unsigned last = Bits(1);
            const unsigned type = Bits(2);
            CheckOverrun();
            const int result = GuardedBlock(type);
            if (result != kInflateOk) return result;
            if (last) return kInflateOk;
        }
    } catch (const TInputOverrun&) {
        return kInflateBadData;
    }
}

int TInflater::TImpl::GuardedBlock(unsigned type) {
    try {
        switch (type) {
            case 0:
                return StoredBlock();
            case 1:
                return FixedBlock();
            case 2:
                return DynamicBlock();
            default:
                return kInflateBadBlock;
        }
    } catch (const EUserCanceled&) {
        throw;
    } catch (const TOutputFull&) {
        return kInflateOutputFull;
    } catch (...) {
        return kInflateBadData;
    }
}

int TInflater::TImpl::StoredBlock() {
    Drop(bitCount_ & 7);
    Need(32);
    const unsigned length = Bits(16);
    const unsigned check = Bits(16);
    CheckOverrun();
    if (length != (~check & 0xFFFF)) return kInflateBadData;

    size_t left = length;
    while (left > 0 && bitCount_ >= 8) {  // whole bytes still in the bit buffer
        PutByte(static_cast<uint8_t>(bitBuffer_));
        Drop(8);
        --left;
    }
    CheckOverrun();
    if (left == 0) return kInflateOk;
    bitBuffer_ = 0;  // look-ahead bits belong to bytes that are copied below
    while (left > 0) {
        if (in_ == inEnd_ && !NextChunk()) return kInflateBadData;
        if (out_ == outEnd_) Slide();
        const size_t n = std::min(
            {left, static_cast<size_t>(inEnd_ - in_), static_cast<size_t>(outEnd_ - out_)});
        std::memcpy(out_, in_, n);
        out_ += n;
        in_ += n;
        left -= n;
    }
    return kInflateOk;
}

int TInflater::TImpl::FixedBlock() {
    if (!fixedBuilt_) {
        uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        int r = BuildInflateTable(lengths, 288, 257, kInflateLengthBase, kInflateLengthExtra,
                                  inflate::kLiteralBits, fixedLit_, TInflateWidth::kExact,
                                  inflate::kDistanceBits);
        if (r != kInflateOk) return r;
        std::fill(lengths, lengths + 30, 5);
        r = BuildInflateTable(lengths, 30, 0, kInflateDistBase, kInflateDistExtra,
                              inflate::kDistanceBits, fixedDist_, TInflateWidth::kExact,
                              inflate::kLiteralBits);
        if (r != kInflateOk && r != kInflateBadData) return r;  // 30 of 32 codes: incomplete
        fixedBuilt_ = true;
    }
    return DecodeCodes(fixedLit_, fixedDist_);
}

int TInflater::TImpl::DynamicBlock() {
    Need(14);
    const unsigned literalCount = Bits(5) + 257;
    const unsigned distanceCount = Bits(5) + 1;
    const unsigned codeLengthCount = Bits(4) + 4;
    if (literalCount > 286 || distanceCount > 30) return kInflateBadData;

    uint8_t lengths[286 + 30] = {};
    for (unsigned i = 0; i < codeLengthCount; ++i)
        lengths[kInflateCodeLengthOrder[i]] = static_cast<uint8_t>(Bits(3));
    CheckOverrun();
    int r = BuildInflateTable(lengths, 19, 19, nullptr, nullptr, kCodeLengthBits, codeLength_);
    if (r != kInflateOk) return r;

    const unsigned total = literalCount + distanceCount;
    const uint64_t* clTable = codeLength_.entries.data();
    const uint64_t clMask = (uint64_t{1} << codeLength_.lookupBits) - 1;
    unsigned i = 0, previous = 0;
    std::fill(lengths, lengths + 19, 0);
    while (i < total) {
        Need(16);
        const uint64_t e = clTable[bitBuffer_ & clMask];
        if (e & T::kSpecial) return kInflateBadData;  // code-length codes are at most 7 bits
        Drop(T::Drop(e));
        const unsigned symbol = T::Value(e);
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            previous = symbol;
            continue;
        }
        unsigned repeat, value = 0;
        if (symbol == 16) {
            repeat = 3 + Bits(2);
            value = previous;
        } else if (symbol == 17) {
            repeat = 3 + Bits(3);
        } else {
            repeat = 11 + Bits(7);
        }
        if (symbol != 16) previous = 0;
        if (repeat > total - i) return kInflateBadData;
        std::fill(lengths + i, lengths + i + repeat, static_cast<uint8_t>(value));
        i += repeat;
    }
    CheckOverrun();

    r = BuildInflateTable(lengths, literalCount, 257, kInflateLengthBase, kInflateLengthExtra,
                          inflate::kLiteralBits, lit_, TInflateWidth::kExact,
                          inflate::kDistanceBits);
    if (r != kInflateOk) return r;
    r = BuildInflateTable(lengths + literalCount, distanceCount, 0, kInflateDistBase,
                          kInflateDistExtra, inflate::kDistanceBits, dist_, TInflateWidth::kExact,
                          inflate::kLiteralBits);
    if (r != kInflateOk) return r;
    return DecodeCodes(lit_, dist_);
}

int TInflater::TImpl::DecodeCodes(const TInflateTable& lit, const TInflateTable& dist) {
    for (;;) {
        if (inEnd_ - in_ >= kInputMargin && outEnd_ - out_ >= kOutputMargin) {
            const int r = FastCodes(lit, dist);
            if (r != kContinue) return r;
        }
        if (output_ && outEnd_ - out_ < kOutputMargin) {
            Slide();
            continue;
        }
        const int r = CarefulCode(lit, dist);
        if (r != kContinue) return r;
    }
}

// One code with every bit and byte checked: used near the end of an input chunk.
int TInflater::TImpl::CarefulCode(const TInflateTable& lit, const TInflateTable& dist) {
    Need(32);
    const TInflateTable::TSymbol s = lit.Decode(bitBuffer_);
    if (s.entry & T::kInvalid) return kInflateBadData;
    Drop(s.bits);
    CheckOverrun();
    if (s.entry & T::kLiteral) {
        PutByte(static_cast<uint8_t>(s.value));
        return kContinue;
    }
    if (s.entry & T::kEnd) return kInflateOk;
    Need(32);
    const TInflateTable::TSymbol d = dist.Decode(bitBuffer_);
    if (d.entry & T::kSpecial) return kInflateBadData;
    Drop(d.bits);
    CheckOverrun();
    if (d.value > static_cast<size_t>(out_ - outStart_)) return kInflateBadData;
    CopyMatchCarefully(d.value, s.value);
    return kContinue;
}

// The hot loop (InflateFastLoop.h): runs while the input chunk and the output have their
// margins, so that no refill or store needs a bounds check. Returns kContinue also when the
// tables are not of the widths it indexes (only tables built with TInflateWidth::kExact and
// the other table's width as nextBits are).
int TInflater::TImpl::FastCodes(const TInflateTable& litTable, const TInflateTable& distTable) {
    // The loop indexes the first levels with constant masks, or with the widths in the entries.
    if (litTable.lookupBits != inflate::kLiteralBits ||
        distTable.lookupBits != inflate::kDistanceBits ||
        litTable.nextBits != inflate::kDistanceBits || distTable.nextBits != inflate::kLiteralBits)
        return kContinue;
    inflate::TFastState state{in_,
                              inEnd_,
                              out_,
                              outEnd_,
                              outStart_,
                              bitBuffer_,
                              bitCount_,
                              litTable.entries.data(),
                              distTable.entries.data()};
    const int result = FastLoop()(state);
    in_ = state.in;
    out_ = state.out;
    bitBuffer_ = state.bits;
    bitCount_ = state.count;
    return result;
}

// ---------------------------------------------------------------- public

TInflater::TInflater() : impl_(std::make_unique<TImpl>()) {}
TInflater::~TInflater() = default;

int TInflater::Run(TInflateInput& input, TInflateOutput& output) {
    return impl_->Run(input, output);
}

int TInflater::RunBuffer(std::span<const uint8_t> input, std::span<uint8_t> output,
                         size_t& written) {
    return impl_->RunBuffer(input, output, written);
}

namespace inflate {

int FastLoopGeneric(TFastState& s) {
    return FastLoopBody(s);
}

}  // namespace inflate

int Inflate(TInflateInput& input, TInflateOutput& output) {
    TInflater inflater;
    return inflater.Run(input, output);
}

}  // namespace tessary

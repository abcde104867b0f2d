#include "archive/Inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <new>

#include "archive/ZipExceptions.h"

namespace tessary {

namespace {

// The window: 32 KiB of history followed by the area decoded into; when the area is full its
// bytes are written out and the last 32 KiB move to the front.
constexpr size_t kHistory = 32768;
constexpr size_t kWindowSize = kHistory + 256 * 1024;

constexpr unsigned kFixedLiteralBits = 10;
constexpr unsigned kFixedDistanceBits = 5;
constexpr unsigned kLiteralBits = 11;
constexpr unsigned kDistanceBits = 8;
constexpr unsigned kCodeLengthBits = 7;

// Bits a refill of the fast loop leaves at least, and the most one length or distance code
// takes with its extra bits.
constexpr unsigned kRefilledBits = 56;
constexpr unsigned kMaxLengthBits = 15 + 5;
constexpr unsigned kMaxDistanceBits = 15 + 13;
static_assert(2 * kLiteralBits + kMaxLengthBits + kDistanceBits <= kRefilledBits);
static_assert(kFixedLiteralBits <= kLiteralBits);
static_assert(kMaxDistanceBits <= kRefilledBits);

// The longest match, and how far a match copy may store past its end: whole 16-byte pieces,
// the first two of them unconditionally.
constexpr size_t kMaxMatch = 258;
constexpr size_t kCopyOverrun = 32;

// The fast loop runs while this many input bytes are left in the chunk (a refill reads 8 bytes
// and moves on by at most 7; a round refills at most twice) and this much room is left in the
// window (a round stores at most two literals, then one match).
constexpr ptrdiff_t kInputMargin = 32;
constexpr ptrdiff_t kOutputMargin = 320;
static_assert(kInputMargin >= 7 + 8);
static_assert(kOutputMargin >= 2 + kMaxMatch + kCopyOverrun);

constexpr int kContinue = -1;

using T = TInflateTable;

// Raised inside the decoder when it has used bits from beyond the end of the input.
struct TInputOverrun {};

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline uint64_t LowBits(uint64_t v, unsigned n) {
    return v & ((uint64_t{1} << n) - 1);
}

// Value of a base entry: base plus the extra bits that follow the code.
inline size_t BaseValue(uint32_t e, uint64_t bits) {
    return T::Value(e) + static_cast<size_t>(LowBits(bits, T::Drop(e)) >> T::CodeBits(e));
}

// For a match distance below 8: a multiple of it that is at least 8.
constexpr uint8_t kShortPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};

inline void Copy8(uint8_t* dst, const uint8_t* src) {
    std::memcpy(dst, src, 8);
}
inline void Copy16(uint8_t* dst, const uint8_t* src) {
    std::memcpy(dst, src, 16);
}

// Copies a match of `length` bytes from `distance` bytes back (1 <= distance <= dst - start of
// the window) to dst. Pieces overlap their source when the distance is short, so each is
// loaded after the one before it has been stored; the last may store up to kCopyOverrun bytes
// past dst + length, which the caller leaves room for.
inline void CopyMatch(uint8_t* dst, size_t distance, size_t length) {
    const uint8_t* src = dst - distance;
    uint8_t* const end = dst + length;
    if (distance >= 16) {
        // Most matches are short: two pieces without a test, then a loop for the rest.
        Copy16(dst, src);
        Copy16(dst + 16, src + 16);
        if (length > 32) {
            dst += 32;
            src += 32;
            do {
                Copy16(dst, src);
                dst += 16;
                src += 16;
            } while (dst < end);
        }
    } else if (distance >= 8) {
        Copy8(dst, src);
        Copy8(dst + 8, src + 8);
        if (length > 16) {
            dst += 16;
            src += 16;
            do {
                Copy8(dst, src);
                dst += 8;
                src += 8;
            } while (dst < end);
        }
    } else if (distance == 1) {
        // A run of one byte.
        uint64_t v = 0x0101010101010101ull * *src;
        do {
            std::memcpy(dst, &v, 8);
            dst += 8;
        } while (dst < end);
    } else {
        // The first 8 bytes one by one (they overlap their source), then 8 at a time from a
        // multiple of the distance that is far enough back.
        for (int i = 0; i < 8; ++i)
            dst[i] = src[i];
        if (length > 8) {
            dst += 8;
            src = dst - kShortPeriod[distance];
            do {
                Copy8(dst, src);
                dst += 8;
                src += 8;
            } while (dst < end);
        }
    }
}

}  // namespace

class TInflater::TImpl {
  public:
    int Run(TInflateInput& input, TInflateOutput& output);

  private:
    // ---- input
    bool NextChunk();
    void AddByte();
    void Need(unsigned n) {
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
    uint8_t* WindowEnd() const { return window_.get() + kWindowSize; }
    void WriteOut();
    void Slide();
    void PutByte(uint8_t b) {
        if (out_ == WindowEnd()) Slide();
        *out_++ = b;
    }
    void CopyMatchCarefully(size_t distance, size_t length);

    // ---- blocks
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

    std::unique_ptr<uint8_t[]> window_;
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
    if (out_ != written_) output_->Write(written_, static_cast<size_t>(out_ - written_));
    written_ = out_;
}

// Writes the pending bytes out and keeps the last 32 KiB as history. Only called with more
// than 32 KiB in the window.
void TInflater::TImpl::Slide() {
    WriteOut();
    std::memmove(window_.get(), out_ - kHistory, kHistory);
    out_ = window_.get() + kHistory;
    written_ = out_;
}

void TInflater::TImpl::CopyMatchCarefully(size_t distance, size_t length) {
    while (length > 0) {
        if (out_ == WindowEnd()) Slide();
        const size_t n = std::min(length, static_cast<size_t>(WindowEnd() - out_));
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
    out_ = written_ = window_.get();

    try {
        for (;;) {
            Need(3);
            const unsigned last = Bits(1);
            const unsigned type = Bits(2);
            CheckOverrun();
            const int result = GuardedBlock(type);
            if (result != kInflateOk) return result;
            if (last) break;
        }
    } catch (const TInputOverrun&) {
        return kInflateBadData;
    }
    WriteOut();
    output.Finish();
    return kInflateOk;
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
        if (out_ == WindowEnd()) Slide();
        const size_t n = std::min(
            {left, static_cast<size_t>(inEnd_ - in_), static_cast<size_t>(WindowEnd() - out_)});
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
                                  kFixedLiteralBits, fixedLit_);
        if (r != kInflateOk) return r;
        std::fill(lengths, lengths + 30, 5);
        r = BuildInflateTable(lengths, 30, 0, kInflateDistBase, kInflateDistExtra,
                              kFixedDistanceBits, fixedDist_);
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
    const uint32_t* clTable = codeLength_.entries.data();
    const uint64_t clMask = (uint64_t{1} << codeLength_.lookupBits) - 1;
    unsigned i = 0, previous = 0;
    std::fill(lengths, lengths + 19, 0);
    while (i < total) {
        Need(16);
        const uint32_t e = clTable[bitBuffer_ & clMask];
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
                          kLiteralBits, lit_);
    if (r != kInflateOk) return r;
    r = BuildInflateTable(lengths + literalCount, distanceCount, 0, kInflateDistBase,
                          kInflateDistExtra, kDistanceBits, dist_);
    if (r != kInflateOk) return r;
    return DecodeCodes(lit_, dist_);
}

int TInflater::TImpl::DecodeCodes(const TInflateTable& lit, const TInflateTable& dist) {
    for (;;) {
        if (inEnd_ - in_ >= kInputMargin && WindowEnd() - out_ >= kOutputMargin) {
            const int r = FastCodes(lit, dist);
            if (r != kContinue) return r;
        }
        if (WindowEnd() - out_ < kOutputMargin) {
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
    if (d.value > static_cast<size_t>(out_ - window_.get())) return kInflateBadData;
    CopyMatchCarefully(d.value, s.value);
    return kContinue;
}

// The hot loop: runs while the input chunk and the window have their margins, so that no
// refill or store needs a bounds check.
//
// Bit budget: a refill leaves at least kRefilledBits bits. The literal entries looked up from
// the first level take at most kLiteralBits bits each; after two of them a length code with its
// extra bits (kMaxLengthBits, through a sub-table if need be) and the first-level bits of the
// distance code still fit. The rest of the distance code and its extra bits (kMaxDistanceBits
// in all) follow a refill of their own.
int TInflater::TImpl::FastCodes(const TInflateTable& litTable, const TInflateTable& distTable) {
    const uint32_t* const lit = litTable.entries.data();
    const uint32_t* const dist = distTable.entries.data();
    const uint64_t litMask = (uint64_t{1} << litTable.lookupBits) - 1;
    const uint64_t distMask = (uint64_t{1} << distTable.lookupBits) - 1;
    const uint8_t* in = in_;
    const uint8_t* const inLimit = inEnd_ - kInputMargin;
    uint8_t* out = out_;
    uint8_t* const outLimit = WindowEnd() - kOutputMargin;
    uint8_t* const windowStart = window_.get();
    uint64_t bits = bitBuffer_;
    unsigned count = bitCount_;
    int result = kContinue;

    // Tops the bit buffer up to 56..63 bits. Bits above `count` are the low bits of the next
    // byte or zero, so or-ing the reloaded bytes over them is harmless.
    auto refill = [&] {
        bits |= Load64(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
    };
    auto drop = [&](uint32_t e) {
        bits >>= T::Drop(e);
        count -= T::Drop(e);
    };
    auto literal = [&](uint32_t e) {
        *out++ = static_cast<uint8_t>(T::Value(e));
        drop(e);
    };

    // The entry of the next literal/length code is looked up as soon as its bits are known, so
    // that the table load overlaps the refill and the match copy; refilling does not change
    // the bits already present.
    refill();
    uint32_t e = lit[bits & litMask];
    while (in <= inLimit && out <= outLimit) {
        refill();
        if (e & T::kLiteral) {
            literal(e);
            e = lit[bits & litMask];
            if (e & T::kLiteral) {
                literal(e);
                e = lit[bits & litMask];
                continue;
            }
        }
        if (e & T::kSpecial) {
            if (e & T::kLink) {
                drop(e);
                e = lit[T::Value(e) + LowBits(bits, T::CodeBits(e))];
                if (e & T::kLiteral) {
                    literal(e);
                    e = lit[bits & litMask];
                    continue;
                }
            }
            if (e & T::kSpecial) {
                if (e & T::kEnd) {
                    drop(e);
                    result = kInflateOk;
                } else {
                    result = kInflateBadData;
                }
                break;
            }
        }
        const size_t length = BaseValue(e, bits);
        drop(e);

        // The distance code's first-level bits are already there: its entry is loaded while
        // the refill brings the bits of a longer code and the extra bits.
        e = dist[bits & distMask];
        refill();
        if (e & T::kSpecial) {
            if (e & T::kLink) {
                drop(e);
                e = dist[T::Value(e) + LowBits(bits, T::CodeBits(e))];
            }
            if (e & T::kSpecial) {
                result = kInflateBadData;
                break;
            }
        }
        const size_t distance = BaseValue(e, bits);
        drop(e);
        if (distance > static_cast<size_t>(out - windowStart)) {
            result = kInflateBadData;
            break;
        }
        e = lit[bits & litMask];
        CopyMatch(out, distance, length);
        out += length;
    }

    in_ = in;
    out_ = out;
    bitBuffer_ = bits;
    bitCount_ = count;
    return result;
}

// ---------------------------------------------------------------- public

TInflater::TInflater() : impl_(std::make_unique<TImpl>()) {}
TInflater::~TInflater() = default;

int TInflater::Run(TInflateInput& input, TInflateOutput& output) {
    return impl_->Run(input, output);
}

int Inflate(TInflateInput& input, TInflateOutput& output) {
    TInflater inflater;
    return inflater.Run(input, output);
}

}  // namespace tessary

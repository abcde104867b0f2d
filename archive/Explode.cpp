#include "archive/Explode.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "archive/InflateTables.h"
#include "archive/LegacyBits.h"
#include "archive/LegacyWindow.h"

namespace tessary {

namespace {

constexpr size_t kWindowSize = 32768;
constexpr unsigned kLiteralCodes = 256;
constexpr unsigned kCodes = 64;  // length and distance trees
constexpr unsigned kLongLength = 63;
constexpr unsigned kLiteralLookup = 9;
constexpr unsigned kLengthLookup = 7;
constexpr int64_t kLargeInput = 200000;
// Longest code (16 bits); the decoder reads with the complement of the input bits, so the
// buffer must hold the whole code.
constexpr unsigned kMaxCodeBits = 16;

template <unsigned First>
constexpr auto MakeLengthBase() {
    std::array<uint16_t, kCodes> base{};
    for (unsigned k = 0; k < kCodes; ++k)
        base[k] = static_cast<uint16_t>(First + k);
    return base;
}
template <unsigned LowBits>
constexpr auto MakeDistanceBase() {
    std::array<uint16_t, kCodes> base{};
    for (unsigned k = 0; k < kCodes; ++k)
        base[k] = static_cast<uint16_t>(1 + (k << LowBits));
    return base;
}
constexpr auto kLengthBase2 = MakeLengthBase<2>();
constexpr auto kLengthBase3 = MakeLengthBase<3>();
constexpr auto kDistanceBase4K = MakeDistanceBase<6>();
constexpr auto kDistanceBase8K = MakeDistanceBase<7>();
// The 8 extra bits of the last length code are read apart from the code, because codes are
// looked up with inverted bits and extra bits are not inverted.
constexpr std::array<uint8_t, kCodes> kNoExtra{};

// Reads the code lengths of one tree: a count byte (bytes following minus 1), then bytes of a
// length (low 4 bits + 1) and a repeat count (high 4 bits + 1). False unless they give exactly
// `count` lengths.
bool ReadTree(TLegacyBits& bits, uint8_t* lengths, unsigned count) {
    const unsigned bytes = bits.Bits(8) + 1;
    unsigned k = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        const unsigned b = bits.Bits(8);
        const unsigned repeat = (b >> 4) + 1;
        if (repeat > count - k) return false;
        std::fill_n(lengths + k, repeat, static_cast<uint8_t>((b & 15) + 1));
        k += repeat;
    }
    return k == count && !bits.Overrun();
}

// Reads and builds one tree; kInflateOk only for a complete code set.
int LoadTree(TLegacyBits& bits, unsigned count, unsigned simpleCount, const uint16_t* base,
             unsigned lookupBits, TInflateTable& table) {
    uint8_t lengths[kLiteralCodes];
    if (!ReadTree(bits, lengths, count)) return kInflateBadData;
    const int r =
        BuildInflateTable(lengths, count, simpleCount, base, kNoExtra.data(), lookupBits, table);
    if (r == kInflateOutOfMemory) return r;
    return r == kInflateOk ? kInflateOk : kInflateBadData;
}

class TExploder {
  public:
    TExploder(TInflateInput& input, TLegacyWindow& window, uint16_t flags)
        : bits_(input),
          window_(window),
          literalTree_((flags & kImplodeLiteralTree) != 0),
          lowBits_((flags & kImplode8KWindow) != 0 ? 7 : 6) {}

    int Run(int64_t remaining, int64_t compressedSize);

  private:
    // The symbol value (literal or base) of the next code, or -1 for an invalid code.
    int Symbol(const TInflateTable& table) {
        bits_.Need(kMaxCodeBits);
        const TInflateTable::TSymbol s = table.Decode(~bits_.Peek());
        if (s.entry & TInflateTable::kInvalid) return -1;
        bits_.Drop(s.bits);
        return static_cast<int>(s.value);
    }

    TLegacyBits bits_;
    TLegacyWindow& window_;
    const bool literalTree_;
    const unsigned lowBits_;
    TInflateTable literals_, lengths_, distances_;
};

int TExploder::Run(int64_t remaining, int64_t compressedSize) {
    const unsigned distanceLookup = compressedSize > kLargeInput ? 8 : 7;
    const uint16_t* lengthBase = literalTree_ ? kLengthBase3.data() : kLengthBase2.data();
    const uint16_t* distanceBase = lowBits_ == 7 ? kDistanceBase8K.data() : kDistanceBase4K.data();
    const unsigned longLength = lengthBase[kLongLength];

    int r = kInflateOk;
    if (literalTree_)
        r = LoadTree(bits_, kLiteralCodes, kLiteralCodes, nullptr, kLiteralLookup, literals_);
    if (r == kInflateOk) r = LoadTree(bits_, kCodes, 0, lengthBase, kLengthLookup, lengths_);
    if (r == kInflateOk) r = LoadTree(bits_, kCodes, 0, distanceBase, distanceLookup, distances_);
    if (r != kInflateOk) return r;

    while (remaining > 0) {
        if (bits_.Bits(1) == 1) {
            const int literal = literalTree_ ? Symbol(literals_) : static_cast<int>(bits_.Bits(8));
            if (literal < 0 || bits_.Overrun()) return kInflateBadData;
            window_.Put(static_cast<uint8_t>(literal));
            --remaining;
            continue;
        }
        const unsigned low = bits_.Bits(lowBits_);
        const int distanceBaseValue = Symbol(distances_);
        if (distanceBaseValue < 0) return kInflateBadData;
        int length = Symbol(lengths_);
        if (length < 0) return kInflateBadData;
        if (static_cast<unsigned>(length) == longLength) length += static_cast<int>(bits_.Bits(8));
        if (bits_.Overrun()) return kInflateBadData;
        const auto n = static_cast<size_t>(std::min<int64_t>(length, remaining));
        window_.Copy(static_cast<size_t>(distanceBaseValue) + low, n);
        remaining -= static_cast<int64_t>(n);
    }
    window_.WriteOut();
    return kInflateOk;
}

}  // namespace

int Explode(TInflateInput& input, TInflateOutput& output, uint16_t flags, int64_t uncompressedSize,
            int64_t compressedSize) {
    std::unique_ptr<TLegacyWindow> window;
    std::unique_ptr<TExploder> decoder;
    try {
        window = std::make_unique<TLegacyWindow>(output, kWindowSize);
        decoder = std::make_unique<TExploder>(input, *window, flags);
    } catch (const std::bad_alloc&) {
        return kInflateOutOfMemory;
    }
    const int result = decoder->Run(uncompressedSize, compressedSize);
    if (result == kInflateOk) output.Finish();
    return result;
}

}  // namespace tessary

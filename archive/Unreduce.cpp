/*
 * Decodes one reduced entry. Decode first reads the 256 follower sets, from byte 255 down to 0. It
 * then reads each byte either as an 8-bit literal or as an index into the follower set of the byte
 * before it. A state machine passes those bytes to the window, or treats escape 144 as the start
 * of a copy from the window's history. Unreduce checks the factor and allocates the tables, and
 * Finish runs only when Decode succeeds.
 */
#include "archive/Unreduce.h"

#include <algorithm>
#include <memory>
#include <new>

#include "archive/LegacyBits.h"
#include "archive/LegacyWindow.h"

namespace tessary {

namespace {

constexpr size_t kWindowSize = 16384;
constexpr unsigned kMaxFollowers = 64;
constexpr uint8_t kEscape = 144;  // DLE: introduces a copy

// Per compression factor 1 to 4.
constexpr unsigned kLengthMask[4] = {127, 63, 31, 15};
constexpr unsigned kDistanceShift[4] = {7, 6, 5, 4};
constexpr unsigned kDistanceMask[4] = {1, 3, 7, 15};

// Bits of the index into a follower set of the given size (0 for an empty set, which is never
// indexed): the binary digits of size - 1, at least 1.
constexpr unsigned IndexBits(unsigned size) {
    unsigned bits = 1;
    // For example, size 5 gives 2 then 3 bits (8 is not below 5), size 2 gives 1 bit, and size 1
    // skips the loop and gives 1.
    while (size > 1 && (1u << bits) < size)
        ++bits;
    return bits;
}

struct TFollowers {
    uint8_t count[256];
    uint8_t bytes[256][kMaxFollowers];
};

int Decode(TLegacyBits& bits, TLegacyWindow& window, TFollowers& sets, unsigned f,
           int64_t remaining) {
    for (int b = 255; b >= 0; --b) {
        // A 6-bit count is at most 63, so it always fits kMaxFollowers.
        const unsigned n = bits.Bits(6);
        sets.count[b] = static_cast<uint8_t>(n);
        for (unsigned i = 0; i < n; ++i)
            sets.bytes[b][i] = static_cast<uint8_t>(bits.Bits(8));
    }
    // Overrun is checked once after the whole table, so a truncated table stops decoding before
    // any byte goes out.
    if (bits.Overrun()) return kInflateBadData;

    unsigned state = 0, v = 0;
    size_t length = 0;
    uint8_t prev = 0;
    while (remaining > 0) {
        uint8_t c;
        const unsigned n = sets.count[prev];
        // An empty set forces a literal; otherwise a 1 bit selects one.
        if (n == 0 || bits.Bits(1) == 1) {
            c = static_cast<uint8_t>(bits.Bits(8));
        } else {
            c = sets.bytes[prev][bits.Bits(IndexBits(n))];
        }
        if (bits.Overrun()) return kInflateBadData;
        prev = c;

        switch (state) {
            case 0:
                if (c == kEscape) {
                    state = 1;
                } else {
                    window.Put(c);
                    --remaining;
                }
                break;
            case 1:
                if (c == 0) {
                    window.Put(kEscape);
                    --remaining;
                    state = 0;
                } else {
                    v = c;
                    // With factor 1 (f = 0) and v = 0x85, length is 5; low bits that are all ones
                    // take an extra length byte in state 2.
                    length = v & kLengthMask[f];
                    state = length == kLengthMask[f] ? 2 : 3;
                }
                break;
            case 2:
                length += c;
                state = 3;
                break;
            default: {
                // Continuing that example with c = 10, distance is 1*256 + 10 + 1 = 267, and 5 + 3
                // = 8 bytes are copied.
                const size_t distance = ((v >> kDistanceShift[f]) & kDistanceMask[f]) * 256 + c + 1;
                // The copy is clamped so that output never exceeds uncompressedSize.
                const auto n = static_cast<size_t>(std::min<int64_t>(length + 3, remaining));
                window.Copy(distance, n);
                remaining -= static_cast<int64_t>(n);
                state = 0;
                break;
            }
        }
    }
    window.WriteOut();
    return kInflateOk;
}

}  // namespace

int Unreduce(TInflateInput& input, TInflateOutput& output, int factor, int64_t uncompressedSize) {
    if (factor < 1 || factor > 4) return kInflateBadData;
    std::unique_ptr<TFollowers> sets(new (std::nothrow) TFollowers{});
    if (!sets) return kInflateOutOfMemory;
    std::unique_ptr<TLegacyWindow> window;
    try {
        window = std::make_unique<TLegacyWindow>(output, kWindowSize);
    } catch (const std::bad_alloc&) {
        return kInflateOutOfMemory;
    }
    TLegacyBits bits(input);
    const int result =
        Decode(bits, *window, *sets, static_cast<unsigned>(factor - 1), uncompressedSize);
    if (result == kInflateOk) output.Finish();
    return result;
}

}  // namespace tessary

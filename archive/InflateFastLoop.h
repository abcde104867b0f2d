#pragma once

// The hot loop of the inflate decoder, private to it (Inflate.cpp and archive/x86/).
//
// Algorithm: a 64-bit bit buffer is topped up without a branch by one unaligned 8-byte load
// while the input has a margin left; the literal/length table gives in one lookup a literal,
// a length base with its extra-bit count, an end of block or a sub-table link. Up to three
// literals are decoded per refill, and the entry of the next code is looked up before the
// current match is copied, so that the table load overlaps the copy. Each entry carries the
// position and width of the bits that index the lookup after it, so that the next index is
// taken from the bit buffer as it was, in parallel with dropping the entry's bits (one bextr
// where the processor has it): the chain of dependent loads from one code to the next is one
// instruction shorter. Matches are copied in overlapping 16- or 8-byte pieces, runs of one byte
// by a word fill; the last piece may store past the end of the match into a margin the loop
// leaves at the end of the output.
//
// The body is defined here, in a function that is always inlined, so that each processor
// variant (the generic build in Inflate.cpp, the BMI2 build in archive/x86/) gets its own copy
// compiled for its instructions.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/InflateTables.h"

namespace tessary::inflate {

// The most bits a refill of the fast loop leaves at least, and the most one length or distance
// code takes with its extra bits.
constexpr unsigned kRefilledBits = 56;
constexpr unsigned kMaxLengthBits = 15 + 5;
constexpr unsigned kMaxDistanceBits = 15 + 13;

// First-level widths of the tables, built with exactly these (TInflateWidth::kExact). The
// literal width bounds how many literals fit one refill. Ten bits rather than eleven: a table of
// 4 KiB, and the rare longer codes through a sub-table; measured on text about 3% faster, on
// binary about 2% slower.
constexpr unsigned kLiteralBits = 10;
constexpr unsigned kDistanceBits = 8;
static_assert(3 * kLiteralBits <= kRefilledBits);
static_assert(2 * kLiteralBits + kMaxLengthBits + kDistanceBits <= kRefilledBits);
static_assert(kMaxDistanceBits <= kRefilledBits);
// The fewest bits left at the top of the loop, after the entry's first refill: after two
// literals and a third through a sub-table, or after a distance code with its extra bits. The
// first literal there and the first-level bits of the code after it fit.
constexpr unsigned kMaxLiteralBits = 15;
constexpr unsigned kLeftAtTop =
    kRefilledBits - std::max(2 * kLiteralBits + kMaxLiteralBits, kMaxDistanceBits);
static_assert(kLeftAtTop >= 2 * kLiteralBits);

// The longest match, and how far a match copy may store past its end: whole 16-byte pieces,
// the first two of them unconditionally.
constexpr size_t kMaxMatch = 258;
constexpr size_t kCopyOverrun = 32;

// The fast loop runs while this many input bytes are left (a refill reads 8 bytes and moves on
// by at most 7; a round refills at most twice) and this much room is left in the output (a
// round stores at most three literals, or two and then one match with its overrun).
constexpr ptrdiff_t kInputMargin = 32;
constexpr ptrdiff_t kOutputMargin = 320;
static_assert(kInputMargin >= 7 + 8 + 8);
static_assert(kOutputMargin >= 2 + kMaxMatch + kCopyOverrun);

// What the fast loop returns when it stopped at a margin rather than at the end of the block.
constexpr int kContinue = -1;

// The decoder's state handed to the fast loop and back.
struct TFastState {
    const uint8_t* in;
    const uint8_t* inEnd;
    uint8_t* out;
    uint8_t* outEnd;       // end of the room decoded into
    uint8_t* outStart;     // the earliest byte a distance may reach
    uint64_t bits;         // bit buffer, next bit lowest; bits above `count` are zero or the
    unsigned count;        //   low bits of *in
    const uint64_t* lit;   // table entries (see TInflateTable), first levels of kLiteralBits
    const uint64_t* dist;  //   and kDistanceBits, each the other's nextBits
};

namespace detail {

using T = TInflateTable;

[[gnu::always_inline]] inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The low n bits of v (n < 64); one instruction (bzhi) where BMI2 is enabled.
[[gnu::always_inline]] inline uint64_t LowBits(uint64_t v, unsigned n) {
    return v & ((uint64_t{1} << n) - 1);
}

// How the fast loop takes bits for an entry e. Index: the bits that index the lookup after e
// (bits >> Drop(e), NextBits(e) of them), where kWidth is that width when the loop knows it
// (0 when not). BaseValue: the value of a base entry, its base plus its extra bits (the low
// Drop(e) bits shifted right by CodeBits(e)). A processor variant may give its own, such as
// one instruction each on the entry as it stands.
struct TPlainBits {
    template <unsigned kWidth>
    [[gnu::always_inline]] static uint64_t Index(uint64_t bits, uint64_t e) {
        const unsigned width = kWidth ? kWidth : TInflateTable::NextBits(e);
        return LowBits(bits >> (e & 63), width);
    }
    [[gnu::always_inline]] static size_t BaseValue(uint64_t bits, uint64_t e) {
        return TInflateTable::Value(e) +
               (LowBits(bits, e & 63) >> ((e >> TInflateTable::kCodeBitsShift) & 63));
    }
};

// For a match distance below 8: a multiple of it that is at least 8.
constexpr uint8_t kShortPeriod[8] = {0, 8, 8, 9, 8, 10, 12, 14};

[[gnu::always_inline]] inline void Copy8(uint8_t* dst, const uint8_t* src) {
    std::memcpy(dst, src, 8);
}
[[gnu::always_inline]] inline void Copy16(uint8_t* dst, const uint8_t* src) {
    std::memcpy(dst, src, 16);
}

// Copies a match of `length` bytes from `distance` bytes back to dst. Pieces overlap their
// source when the distance is short, so each is loaded after the one before it has been
// stored; the last may store up to kCopyOverrun bytes past dst + length.
[[gnu::always_inline]] inline void CopyMatch(uint8_t* dst, size_t distance, size_t length) {
    const uint8_t* src = dst - distance;
    uint8_t* const end = dst + length;
    if (distance >= 16) {
        // Most matches are short: two pieces without a test, then a loop for the rest, also
        // two pieces a turn, so that a match of up to 64 bytes takes the loop once.
        Copy16(dst, src);
        Copy16(dst + 16, src + 16);
        if (length > 32) {
            dst += 32;
            src += 32;
            do {
                Copy16(dst, src);
                Copy16(dst + 16, src + 16);
                dst += 32;
                src += 32;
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
        const uint64_t v = 0x0101010101010101ull * *src;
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

}  // namespace detail

// Decodes codes while the input and the output have their margins; returns kContinue there,
// kInflateOk after an end of block, kInflateBadData for an invalid code or a distance before
// outStart.
//
// Bit budget: a refill leaves at least kRefilledBits bits. Three literal entries from the first
// level take at most 3 * kLiteralBits; after two of them a length code with its extra bits
// (through a sub-table if need be) and the first-level bits of the distance code still fit.
// The rest of the distance code and its extra bits follow a refill of their own.
//
// The bit count is kept in the low 6 bits of `count` only: an entry's low 6 bits are the bits it
// drops, so the whole entry is subtracted (and used as shift count) without masking first; the
// borrow into the higher bits of `count` is never read.
//
// The index of the lookup after an entry is taken from the bits before the entry's are dropped
// (TBits::Index): the same bits as after, but the shift and the index no longer follow one
// another. The widths it uses come from the entries, which the tables must have been built for
// (nextBits, checked by the caller).
template <typename TBits = detail::TPlainBits>
[[gnu::always_inline]] inline int FastLoopBody(TFastState& s) {
    using detail::T;
    const uint64_t* const lit = s.lit;
    const uint64_t* const dist = s.dist;
    constexpr uint64_t litMask = (uint64_t{1} << kLiteralBits) - 1;
    static_assert(T::kDropMask == 63 && T::kCodeBitsShift == 16);
    const uint8_t* in = s.in;
    const uint8_t* const inLimit = s.inEnd - kInputMargin;
    uint8_t* out = s.out;
    uint8_t* const outLimit = s.outEnd - kOutputMargin;
    uint8_t* const outStart = s.outStart;
    uint64_t bits = s.bits;
    unsigned count = s.count;
    int result = kContinue;

    // Tops the bit buffer up to 56..63 bits. Bits above `count` are the low bits of the next
    // byte or zero, so or-ing the reloaded bytes over them is harmless.
    auto refill = [&] {
        bits |= detail::Load64(in) << (count & 63);
        in += 7 - ((count >> 3) & 7);
        count |= 56;
    };
    auto drop = [&](uint64_t e) {
        bits >>= (e & 63);
        count -= static_cast<unsigned>(e);
    };
    // Stores a literal and looks up the entry of the code after it.
    auto literal = [&](uint64_t e) {
        *out++ = static_cast<uint8_t>(T::Value(e));
        const uint64_t next = lit[TBits::template Index<kLiteralBits>(bits, e)];
        drop(e);
        return next;
    };
    // Follows a sub-table link of `table`.
    auto link = [&](const uint64_t* table, uint64_t e) {
        const uint64_t next = table[T::Value(e) + TBits::template Index<0>(bits, e)];
        drop(e);
        return next;
    };
    // Value of a base entry: base plus the extra bits that follow the code.
    auto baseValue = [&](uint64_t e) { return TBits::BaseValue(bits, e); };

    // The entry of the next literal/length code is looked up as soon as its bits are known;
    // refilling does not change the bits already present.
    if (in > inLimit || out > outLimit) return kContinue;
    refill();
    uint64_t e = lit[bits & litMask];
    while (in <= inLimit && out <= outLimit) {
        // The code after a first literal is looked up in the bits before the refill (enough
        // are left, see kLeftAtTop), so that the lookup need not wait for the refill.
        const uint64_t before = bits;
        refill();
        if (e & T::kLiteral) {
            *out++ = static_cast<uint8_t>(T::Value(e));
            const uint64_t next = lit[TBits::template Index<kLiteralBits>(before, e)];
            drop(e);
            e = next;
            if (e & T::kLiteral) {
                e = literal(e);
                if (e & T::kLiteral) {
                    e = literal(e);
                    continue;
                }
            }
        }
        if (e & T::kSpecial) {
            if (e & T::kLink) {
                e = link(lit, e);
                if (e & T::kLiteral) {
                    e = literal(e);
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
        const size_t length = baseValue(e);

        // The distance code's first-level bits are already there: its entry is loaded while
        // the refill brings the bits of a longer code and the extra bits.
        const uint64_t lengthEntry = e;
        e = dist[TBits::template Index<kDistanceBits>(bits, e)];
        drop(lengthEntry);
        refill();
        if (e & T::kSpecial) {
            if (e & T::kLink) e = link(dist, e);
            if (e & T::kSpecial) {
                result = kInflateBadData;
                break;
            }
        }
        const size_t distance = baseValue(e);
        const uint64_t distanceEntry = e;
        e = lit[TBits::template Index<kLiteralBits>(bits, e)];
        drop(distanceEntry);
        if (distance > static_cast<size_t>(out - outStart)) {
            result = kInflateBadData;
            break;
        }
        detail::CopyMatch(out, distance, length);
        out += length;
    }

    s.in = in;
    s.out = out;
    s.bits = bits;
    s.count = count & 63;
    return result;
}

// The fast loop compiled for any processor of the target architecture.
int FastLoopGeneric(TFastState& s);

}  // namespace tessary::inflate

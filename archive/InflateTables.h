#pragma once

#include <cstdint>
#include <vector>

namespace tessary {

// Result codes of BuildInflateTable and of the inflate block decoder.
enum : int {
    kInflateOk = 0,
    kInflateBadData = 1,      // invalid data or an incomplete code set
    kInflateBadBlock = 2,     // block type 3 or an over-subscribed code set
    kInflateOutOfMemory = 3,  // a table or window could not be allocated
    kInflateOutputFull = 4,   // the caller's output buffer is too small (TInflater::RunBuffer)
};

// A prefix-code lookup table built from code lengths (canonical codes, bits taken least
// significant first). The first level has 2^lookupBits entries and is indexed by the next
// lookupBits bits of the input; codes longer than that go through one sub-table, stored in the
// same vector behind the first level.
//
// Every entry is 64 bits:
//   bits 0-7   bits to drop for this entry: the code bits it resolves plus its extra bits
//              (for a sub-table link: lookupBits); below 64
//   bits 8-15  the width of the lookup that follows this entry: for a literal, lookupBits; for
//              a base entry, nextBits (see BuildInflateTable); for a link, the number of bits
//              indexing the sub-table. With bits 0-7 this is a bit-field extraction control
//              (start, length): the bits that index the next lookup.
//   bits 16-20 code bits this entry resolves (extra bits follow them in the input);
//              for a sub-table link: the number of bits indexing the sub-table
//   bits 21-23 kind flags of a special entry (kInvalid, kEnd, kLink), see below
//   bits 24-28 extra bits of a base entry
//   bits 30-31 kind flags, see below
//   bits 32-63 value: literal symbol, base value, or index of the sub-table in `entries`
// The value of a base entry is base + the extra bits read as an integer (least significant
// first): base + ((bits & ((1 << Drop) - 1)) >> CodeBits). In a base entry bits 21-23 and
// 29-31 are zero, so that the entry shifted right by 16 has the code bits as its low 6 bits and
// is, as it stands, a bit-field extraction control (start, length) for its extra bits.
struct TInflateTable {
    static constexpr uint64_t kDropMask = 0x3F;
    static constexpr unsigned kNextShift = 8;
    static constexpr unsigned kCodeBitsShift = 16;
    static constexpr unsigned kExtraShift = 24;
    static constexpr uint64_t kInvalid = 1u << 21;  // unused code or a symbol without meaning
    static constexpr uint64_t kEnd = 1u << 22;      // end of block (symbol 256 as a simple code)
    static constexpr uint64_t kLink = 1u << 23;     // sub-table link
    static constexpr uint64_t kSpecial = 1u << 30;  // set with kInvalid, kEnd and kLink
    static constexpr uint64_t kLiteral = 1u << 31;  // value is a simple symbol
    static constexpr unsigned kValueShift = 32;

    std::vector<uint64_t> entries;
    unsigned lookupBits = 0;
    unsigned nextBits = 0;  // the width of the lookup after a base entry, as built

    static unsigned Drop(uint64_t e) { return static_cast<unsigned>(e & kDropMask); }
    static unsigned NextBits(uint64_t e) { return static_cast<unsigned>(e >> kNextShift) & 0xFF; }
    static unsigned CodeBits(uint64_t e) { return static_cast<unsigned>(e >> kCodeBitsShift) & 31; }
    static unsigned ExtraBits(uint64_t e) { return Drop(e) - CodeBits(e); }
    static unsigned Value(uint64_t e) { return static_cast<unsigned>(e >> kValueShift); }

    // Decodes the code at the low end of `bits`, which must hold at least the longest code
    // length plus the extra bits of its symbol. Follows a sub-table link.
    struct TSymbol {
        uint64_t entry;  // the final entry (never a link): test kLiteral, kEnd, kInvalid
        unsigned bits;   // bits to drop in total, code and extra bits (0 for invalid)
        unsigned value;  // literal symbol, or base + extra bits
    };
    TSymbol Decode(uint64_t bits) const;
};

// The value an extra-bits table holds for a symbol that is invalid (its entries are kInvalid).
constexpr uint8_t kInflateInvalidExtra = 99;

// How wide BuildInflateTable makes the first level of a table.
enum class TInflateWidth {
    kFitted,  // lookupBits clamped between the shortest and the longest code length present
    kExact,   // exactly lookupBits, so that a decoder may index it with a constant mask
};

// Builds `table` from `count` code lengths (0 = unused, at most 16). Symbols below
// `simpleCount` become literal entries (symbol 256 an end-of-block entry); symbol s at or above
// it takes base[s - simpleCount] and extra[s - simpleCount] (at most 16 extra bits; above that,
// e.g. kInflateInvalidExtra, the symbol is invalid).
// `lookupBits` is clamped between the shortest and the longest code length present, or used as
// it is with TInflateWidth::kExact; the number used is left in table.lookupBits. All lengths 0
// gives a table whose entries are all invalid (one entry, lookupBits 0, when fitted), result 0.
// Code space left unused reads as invalid entries.
// `nextBits` goes into every base entry as the width of the lookup that follows it (the first
// level of the distance table after a length, of the literal/length table after a distance).
// Returns kInflateOk; kInflateBadData for an incomplete code set whose longest code is longer
// than 1 bit (the table is built all the same, its unused codes invalid) or for a length above
// 16; kInflateBadBlock for an over-subscribed set; kInflateOutOfMemory. Without kInflateOk or
// an incomplete set the table is left holding a single invalid entry (after
// kInflateOutOfMemory it is empty and must not be used).
int BuildInflateTable(const uint8_t* lengths, unsigned count, unsigned simpleCount,
                      const uint16_t* base, const uint8_t* extra, unsigned lookupBits,
                      TInflateTable& table, TInflateWidth width = TInflateWidth::kFitted,
                      unsigned nextBits = 0);

// The deflate format's tables: length codes 257..287 (286 and 287 invalid), distance codes
// 0..29 and the order in which the code-length code lengths are sent.
extern const uint16_t kInflateLengthBase[31];
extern const uint8_t kInflateLengthExtra[31];
extern const uint16_t kInflateDistBase[30];
extern const uint8_t kInflateDistExtra[30];
extern const uint8_t kInflateCodeLengthOrder[19];

}  // namespace tessary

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
// Every entry is 32 bits:
//   bits 0-5   bits to drop for this entry: the code bits it resolves plus its extra bits
//              (for a sub-table link: lookupBits)
//   bits 6-10  code bits this entry resolves (extra bits follow them in the input);
//              for a sub-table link: the number of bits indexing the sub-table
//   bit 11-15  kind flags, see below
//   bits 16-31 value: literal symbol, base value, or index of the sub-table in `entries`
// The value of a base entry is base + the extra bits read as an integer (least significant
// first): base + ((bits & ((1 << Drop) - 1)) >> CodeBits).
struct TInflateTable {
    static constexpr uint32_t kDropMask = 0x3F;
    static constexpr unsigned kCodeBitsShift = 6;
    static constexpr uint32_t kInvalid = 1u << 11;  // unused code or a symbol without meaning
    static constexpr uint32_t kEnd = 1u << 12;      // end of block (symbol 256 as a simple code)
    static constexpr uint32_t kLink = 1u << 13;     // sub-table link
    static constexpr uint32_t kSpecial = 1u << 14;  // set with kInvalid, kEnd and kLink
    static constexpr uint32_t kLiteral = 1u << 15;  // value is a simple symbol
    static constexpr unsigned kValueShift = 16;

    std::vector<uint32_t> entries;
    unsigned lookupBits = 0;

    static unsigned Drop(uint32_t e) { return e & kDropMask; }
    static unsigned CodeBits(uint32_t e) { return (e >> kCodeBitsShift) & 31; }
    static unsigned ExtraBits(uint32_t e) { return Drop(e) - CodeBits(e); }
    static unsigned Value(uint32_t e) { return e >> kValueShift; }

    // Decodes the code at the low end of `bits`, which must hold at least the longest code
    // length plus the extra bits of its symbol. Follows a sub-table link.
    struct TSymbol {
        uint32_t entry;  // the final entry (never a link): test kLiteral, kEnd, kInvalid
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
// Returns kInflateOk; kInflateBadData for an incomplete code set whose longest code is longer
// than 1 bit (the table is built all the same, its unused codes invalid) or for a length above
// 16; kInflateBadBlock for an over-subscribed set; kInflateOutOfMemory. Without kInflateOk or
// an incomplete set the table is left holding a single invalid entry (after
// kInflateOutOfMemory it is empty and must not be used).
int BuildInflateTable(const uint8_t* lengths, unsigned count, unsigned simpleCount,
                      const uint16_t* base, const uint8_t* extra, unsigned lookupBits,
                      TInflateTable& table, TInflateWidth width = TInflateWidth::kFitted);

// The deflate format's tables: length codes 257..287 (286 and 287 invalid), distance codes
// 0..29 and the order in which the code-length code lengths are sent.
extern const uint16_t kInflateLengthBase[31];
extern const uint8_t kInflateLengthExtra[31];
extern const uint16_t kInflateDistBase[30];
extern const uint8_t kInflateDistExtra[30];
extern const uint8_t kInflateCodeLengthOrder[19];

}  // namespace tessary

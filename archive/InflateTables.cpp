/*
 * Builds the two-level prefix-code lookup tables that the inflate decoder reads, and defines
 * deflate's length, distance and code-length-order constants. BuildInflateTable hands its
 * arguments to Build and turns an allocation failure into kInflateOutOfMemory. Build first checks
 * the code lengths. It then sorts the symbols into canonical order and sizes every sub-table in
 * one pass. A second pass fills the first level and the sub-tables. Decode reads a finished table
 * one code at a time, following at most one link.
 */
#include "archive/InflateTables.h"

#include <algorithm>
#include <new>

namespace tessary {

const uint16_t kInflateLengthBase[31] = {3,  4,   5,   6,   7,   8,   9,   10, 11, 13, 15,
                                         17, 19,  23,  27,  31,  35,  43,  51, 59, 67, 83,
                                         99, 115, 131, 163, 195, 227, 258, 0,  0};
// Index 28 (length 258) takes no extra bits. The last two entries hold kInflateInvalidExtra, which
// is above kMaxExtraBits, so MakeEntry turns those symbols into invalid entries and their zero
// bases are never used.
const uint8_t kInflateLengthExtra[31] = {0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         0,
                                         1,
                                         1,
                                         1,
                                         1,
                                         2,
                                         2,
                                         2,
                                         2,
                                         3,
                                         3,
                                         3,
                                         3,
                                         4,
                                         4,
                                         4,
                                         4,
                                         5,
                                         5,
                                         5,
                                         5,
                                         0,
                                         kInflateInvalidExtra,
                                         kInflateInvalidExtra};
// Index 29 has base 24577 and 13 extra bits, so it reaches 24577 + 8191 = 32768.
const uint16_t kInflateDistBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t kInflateDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const uint8_t kInflateCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                             11, 4,  12, 3, 13, 2, 14, 1, 15};

// A link entry's Drop is the first-level width, and its CodeBits is the sub-table's index width.
// The entry found after the link is read from the bits after those root bits, so `used` is added
// to its Drop.
TInflateTable::TSymbol TInflateTable::Decode(uint64_t bits) const {
    uint64_t e = entries[bits & ((uint64_t{1} << lookupBits) - 1)];
    unsigned used = 0;
    if (e & kLink) {
        used = Drop(e);
        bits >>= used;
        e = entries[Value(e) + (bits & ((uint64_t{1} << CodeBits(e)) - 1))];
    }
    // An invalid entry reports 0 bits and value 0, so a caller must test kInvalid before it
    // consumes anything.
    if (e & kInvalid) return {e, 0, 0};
    unsigned value = Value(e);
    // Base entries only: the extra bits sit above the code bits. Example: base 13, a 7-bit code
    // and 1 extra bit give Drop 8 and CodeBits 7, and bit 7 set yields 13 + 1 = 14.
    if (!(e & (kLiteral | kSpecial)))
        value += static_cast<unsigned>((bits & ((uint64_t{1} << Drop(e)) - 1)) >> CodeBits(e));
    return {e, used + Drop(e), value};
}

namespace {

constexpr unsigned kMaxCodeBits = 16;
constexpr unsigned kMaxExtraBits = 16;
// Drop is 0 and no value is set, so a lookup that lands here consumes nothing.
constexpr uint64_t kInvalidEntry = TInflateTable::kSpecial | TInflateTable::kInvalid;
// Sorting buffer kept on the stack for the usual symbol counts.
constexpr unsigned kStackSymbols = 320;

// The low `length` bits of code (length 1..16) in reverse order.
[[gnu::always_inline]] inline unsigned ReverseBits(unsigned code, unsigned length) {
    // Swaps adjacent bits, then pairs, nibbles and bytes, which reverses all 16 bits; the shift
    // keeps the top `length` bits. Example: code 0b011 with length 3 becomes 0xC000, and 0xC000 >>
    // 13 = 0b110.
    code = ((code & 0x5555u) << 1) | ((code >> 1) & 0x5555u);
    code = ((code & 0x3333u) << 2) | ((code >> 2) & 0x3333u);
    code = ((code & 0x0F0Fu) << 4) | ((code >> 4) & 0x0F0Fu);
    code = ((code & 0x00FFu) << 8) | ((code >> 8) & 0x00FFu);
    return code >> (16 - length);
}

// base and extra are indexed by symbol - simpleCount; nextBits is copied into every base entry.
struct TBuildInput {
    const uint8_t* lengths;
    unsigned simpleCount;
    const uint16_t* base;
    const uint8_t* extra;
    bool exact;
    unsigned nextBits;
};

// The entry of `symbol` with a code of `codeBits` bits, in a table whose first level is `root`
// bits wide.
uint64_t MakeEntry(const TBuildInput& in, unsigned symbol, unsigned codeBits, unsigned root) {
    using T = TInflateTable;
    const uint64_t bitsPart = uint64_t{codeBits} << T::kCodeBitsShift;
    if (symbol < in.simpleCount) {
        // A literal's NextBits is root, because the code after a literal is always looked up in
        // the first level.
        if (symbol == 256) return T::kSpecial | T::kEnd | bitsPart | codeBits;
        return T::kLiteral | (uint64_t{symbol} << T::kValueShift) |
               (uint64_t{root} << T::kNextShift) | bitsPart | codeBits;
    }
    const unsigned i = symbol - in.simpleCount;
    const unsigned extra = in.extra[i];
    // Any extra count above 16, such as kInflateInvalidExtra, makes the symbol invalid rather than
    // failing the build.
    if (extra > kMaxExtraBits) return kInvalidEntry;
    return (uint64_t{in.base[i]} << T::kValueShift) | (uint64_t{extra} << T::kExtraShift) |
           (uint64_t{in.nextBits} << T::kNextShift) | bitsPart | (codeBits + extra);
}

// Bits of the sub-table that starts with a code of `length` bits: grown until the codes still
// to be placed fill it, and at most up to the longest code.
unsigned SubTableBits(unsigned length, unsigned rootBits, unsigned maxLength,
                      const unsigned* remaining) {
    // `remaining` still counts the current code. Each round subtracts the codes of the next length
    // that are still to be placed, and grows while they leave slots free. Example: root 9, a first
    // long code of 10 bits, remaining[10] = 1, remaining[11] = 2 and maxLength 11 give bits = 2, a
    // 4-entry sub-table.
    unsigned bits = length - rootBits;
    int64_t free = int64_t{1} << bits;
    while (rootBits + bits < maxLength) {
        free -= remaining[rootBits + bits];
        if (free <= 0) break;
        ++bits;
        free <<= 1;
    }
    return bits;
}

// With lookupBits 0 the mask is 0, so Decode always reads this single invalid entry.
void SetEmpty(TInflateTable& table) {
    table.entries.assign(1, kInvalidEntry);
    table.lookupBits = 0;
    table.nextBits = 0;
}

int Build(const TBuildInput& in, unsigned count, unsigned lookupBits, TInflateTable& table) {
    unsigned counts[kMaxCodeBits + 1] = {};
    for (unsigned i = 0; i < count; ++i) {
        // Checked before counting, because counts has only kMaxCodeBits + 1 slots.
        if (in.lengths[i] > kMaxCodeBits) {
            SetEmpty(table);
            return kInflateBadData;
        }
        ++counts[in.lengths[i]];
    }
    unsigned minLength = 0, maxLength = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
        if (counts[len] == 0) continue;
        if (minLength == 0) minLength = len;
        maxLength = len;
    }
    // Symbols are stored as uint16_t in the sorted buffer.
    if (count > 0x10000) {
        SetEmpty(table);
        return kInflateBadData;
    }
    if (maxLength == 0) {
        SetEmpty(table);
        // An exact table keeps its full first level, so a decoder indexing it with a constant mask
        // stays in range.
        if (in.exact) {
            table.entries.assign(size_t{1} << lookupBits, kInvalidEntry);
            table.lookupBits = lookupBits;
            table.nextBits = in.nextBits;
        }
        return kInflateOk;
    }
    // Kraft check: 2^len code slots minus the codes of each length. Example: three 1-bit codes
    // give 2 - 3 = -1, which is over-subscribed. A single 1-bit code leaves 1 slot, which makes
    // the set incomplete.
    int64_t left = 1;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
        left = left * 2 - counts[len];
        if (left < 0) {
            SetEmpty(table);
            return kInflateBadBlock;
        }
    }
    const bool incomplete = left > 0;
    // Example: fitted with lookupBits 9 and codes of 2..7 bits gives root 7.
    const unsigned root = in.exact ? lookupBits : std::clamp(lookupBits, minLength, maxLength);

    // Symbols sorted by code length, then by symbol: the order of the canonical codes.
    unsigned offsets[kMaxCodeBits + 2] = {};
    // offsets[len] becomes the first slot for codes of length len, and the counting sort at 580
    // keeps symbols in ascending order within each length.
    for (unsigned len = 1; len <= kMaxCodeBits; ++len)
        offsets[len + 1] = offsets[len] + counts[len];
    const unsigned used = offsets[kMaxCodeBits + 1];
    uint16_t stackSorted[kStackSymbols];
    std::vector<uint16_t> heapSorted;
    uint16_t* sorted = stackSorted;
    if (used > kStackSymbols) {
        heapSorted.resize(used);
        sorted = heapSorted.data();
    }
    for (unsigned i = 0; i < count; ++i)
        if (in.lengths[i] != 0) sorted[offsets[in.lengths[i]]++] = static_cast<uint16_t>(i);

    // First pass: the size of every sub-table, in the order the codes reach them.
    std::vector<uint8_t> subBits;
    size_t total = size_t{1} << root;
    {
        unsigned remaining[kMaxCodeBits + 1];
        std::copy(counts, counts + kMaxCodeBits + 1, remaining);
        // `code` follows the canonical codes, most significant bit first. Codes that share their
        // first root bits are consecutive in this order, so a prefix change marks a new sub-table.
        unsigned code = 0, codeLength = 0, prefix = ~0u;
        for (unsigned n = 0; n < used; ++n) {
            const unsigned len = in.lengths[sorted[n]];
            code <<= len - codeLength;
            codeLength = len;
            if (len > root) {
                const unsigned p = ReverseBits(code, len) & ((1u << root) - 1);
                if (p != prefix) {
                    prefix = p;
                    if (total > 0xFFFF) {  // sub-table index no longer fits an entry
                        SetEmpty(table);
                        return kInflateBadData;
                    }
                    const unsigned bits = SubTableBits(len, root, maxLength, remaining);
                    subBits.push_back(static_cast<uint8_t>(bits));
                    total += size_t{1} << bits;
                }
            }
            // Decremented only after sizing, so SubTableBits counts the current code among those
            // to place.
            --remaining[len];
            ++code;
        }
    }

    // Second pass: fill the entries. A complete code writes every entry, so the entries of an
    // earlier table may stay in place until overwritten.
    if (incomplete)
        table.entries.assign(total, kInvalidEntry);
    else
        table.entries.resize(total);
    table.lookupBits = root;
    table.nextBits = in.nextBits;
    uint64_t* entries = table.entries.data();
    const unsigned rootSize = 1u << root;
    // A code of len <= root bits repeats every 2^len entries of the first level: each is stored
    // once, in a first level of len bits that is doubled (its entries copied behind it) as the
    // codes grow longer, until it is root bits wide.
    unsigned filled = 0;  // entries [0, 2^filled) hold the codes of up to `filled` bits
    // The first level starts 0 bits wide with one invalid entry; doubling copies it into every
    // slot no short code claims.
    entries[0] = kInvalidEntry;
    // Example: 2-bit codes stored at indices 0..3 are copied to 4..7 when growing to 3 bits, so
    // index 5 still resolves through its low bits 01.
    auto growTo = [&](unsigned bits) {
        for (; filled < bits; ++filled)
            std::copy_n(entries, size_t{1} << filled, entries + (size_t{1} << filled));
    };
    unsigned code = 0, codeLength = 0, prefix = ~0u;
    size_t nextSub = rootSize, subStart = 0, subIndex = 0;
    unsigned subSize = 0;
    for (unsigned n = 0; n < used; ++n) {
        const unsigned symbol = sorted[n];
        const unsigned len = in.lengths[symbol];
        code <<= len - codeLength;
        codeLength = len;
        // Input bits arrive least significant first, so tables are indexed by the reversed code.
        const unsigned reversed = ReverseBits(code, len);
        ++code;
        if (len <= root) {
            growTo(len);
            entries[reversed] = MakeEntry(in, symbol, len, root);
            continue;
        }
        // The first level must be complete before any link overwrites a slot in it.
        growTo(root);
        const unsigned p = reversed & (rootSize - 1);
        if (p != prefix) {
            prefix = p;
            const unsigned bits = subBits[subIndex++];
            subStart = nextSub;
            subSize = 1u << bits;
            nextSub += subSize;
            // Drop is root; the sub-table index width goes into both NextBits (read by the fast
            // loop) and CodeBits (read by Decode).
            entries[p] = TInflateTable::kSpecial | TInflateTable::kLink |
                         (uint64_t{subStart} << TInflateTable::kValueShift) |
                         (uint64_t{bits} << TInflateTable::kNextShift) |
                         (uint64_t{bits} << TInflateTable::kCodeBitsShift) | root;
        }
        const unsigned subLength = len - root;
        if ((1u << subLength) > subSize) {  // cannot happen for a set that is not over-subscribed
            SetEmpty(table);
            return kInflateBadData;
        }
        const uint64_t e = MakeEntry(in, symbol, subLength, root);
        // The sub-table bits above the code do not matter. Example: subSize 4, subLength 1 and
        // reversed >> root = 1 fill entries 1 and 3.
        for (unsigned i = reversed >> root; i < subSize; i += 1u << subLength)
            entries[subStart + i] = e;
    }
    // Needed when no code reaches root bits, e.g. an exact root of 10 with codes of at most 7
    // bits.
    growTo(root);
    // A lone 1-bit code is accepted as complete enough; its unused slot stays invalid.
    return incomplete && maxLength > 1 ? kInflateBadData : kInflateOk;
}

}  // namespace

int BuildInflateTable(const uint8_t* lengths, unsigned count, unsigned simpleCount,
                      const uint16_t* base, const uint8_t* extra, unsigned lookupBits,
                      TInflateTable& table, TInflateWidth width, unsigned nextBits) {
    try {
        const TBuildInput in{lengths, simpleCount, base, extra, width == TInflateWidth::kExact,
                             nextBits};
        return Build(in, count, lookupBits, table);
    } catch (const std::bad_alloc&) {
        // Frees the storage, so an out-of-memory result leaves no entries behind.
        table.entries.clear();
        table.entries.shrink_to_fit();
        table.lookupBits = 0;
        table.nextBits = 0;
        return kInflateOutOfMemory;
    }
}

}  // namespace tessary

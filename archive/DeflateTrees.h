#pragma once

#include <array>
#include <cstdint>

#include "archive/DeflateBitWriter.h"

namespace tessary {

namespace deflate {

inline constexpr int kMaxBits = 15;      // longest code of the literal and distance trees
inline constexpr int kMaxBLBits = 7;     // longest code of the code-length tree
inline constexpr int kLengthCodes = 29;  // length codes, not counting the block end
inline constexpr int kLiterals = 256;
inline constexpr int kEndBlock = 256;
inline constexpr int kLCodes = kLiterals + 1 + kLengthCodes;  // 286
inline constexpr int kDCodes = 30;
inline constexpr int kBLCodes = 19;
inline constexpr int kHeapSize = 2 * kLCodes + 1;
inline constexpr int kRep3To6 = 16;       // repeat the previous length 3-6 times
inline constexpr int kRepZero3To10 = 17;  // repeat a zero length 3-10 times
inline constexpr int kRepZero11To138 = 18;

inline constexpr std::array<uint8_t, kLengthCodes> kExtraLBits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr std::array<uint8_t, kDCodes> kExtraDBits = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                             4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                             9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr std::array<uint8_t, kBLCodes> kExtraBLBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 2, 3, 7};
// Order in which the code-length code lengths are sent.
inline constexpr std::array<uint8_t, kBLCodes> kBLOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// The fixed codes and the length and distance code lookup tables.
struct TFixedTables {
    std::array<uint8_t, 256> lengthCode{};  // match length - 3 -> length code
    std::array<uint8_t, 512> distCode{};    // see DistCode
    std::array<uint16_t, kLengthCodes> baseLength{};
    std::array<uint16_t, kDCodes> baseDist{};
    std::array<uint16_t, kLCodes + 2> staticLCode{};  // bit-reversed
    std::array<uint16_t, kLCodes + 2> staticLLen{};
    std::array<uint16_t, kDCodes> staticDCode{};
    std::array<uint16_t, kDCodes> staticDLen{};
};

constexpr uint16_t ReverseBits(unsigned code, int len) {
    unsigned res = 0;
    for (int i = 0; i < len; ++i) {
        res = (res << 1) | (code & 1);
        code >>= 1;
    }
    return static_cast<uint16_t>(res);
}

constexpr TFixedTables MakeFixedTables() {
    TFixedTables t;
    int length = 0;
    int code = 0;
    for (code = 0; code < kLengthCodes - 1; ++code) {
        t.baseLength[code] = static_cast<uint16_t>(length);
        for (int n = 0; n < (1 << kExtraLBits[code]); ++n)
            t.lengthCode[length++] = static_cast<uint8_t>(code);
    }
    // Length 258 could also be code 284 with 31 extra; code 285 is shorter.
    t.lengthCode[length - 1] = static_cast<uint8_t>(code);
    t.baseLength[code] = static_cast<uint16_t>(length - 1);
    int dist = 0;
    for (code = 0; code < 16; ++code) {
        t.baseDist[code] = static_cast<uint16_t>(dist);
        for (int n = 0; n < (1 << kExtraDBits[code]); ++n)
            t.distCode[dist++] = static_cast<uint8_t>(code);
    }
    dist >>= 7;  // distances from 256 on are looked up in steps of 128
    for (; code < kDCodes; ++code) {
        t.baseDist[code] = static_cast<uint16_t>(dist << 7);
        for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); ++n)
            t.distCode[256 + dist++] = static_cast<uint8_t>(code);
    }
    std::array<int, kMaxBits + 1> count{};
    int n = 0;
    for (; n <= 143; ++n)
        t.staticLLen[n] = 8;
    for (; n <= 255; ++n)
        t.staticLLen[n] = 9;
    for (; n <= 279; ++n)
        t.staticLLen[n] = 7;
    for (; n <= 287; ++n)
        t.staticLLen[n] = 8;
    for (n = 0; n <= 287; ++n)
        count[t.staticLLen[n]]++;
    std::array<int, kMaxBits + 1> next{};
    int c = 0;
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        c = (c + count[bits - 1]) << 1;
        next[bits] = c;
    }
    for (n = 0; n <= 287; ++n) {
        const int len = t.staticLLen[n];
        t.staticLCode[n] = ReverseBits(static_cast<unsigned>(next[len]++), len);
    }
    for (n = 0; n < kDCodes; ++n) {
        t.staticDLen[n] = 5;
        t.staticDCode[n] = ReverseBits(static_cast<unsigned>(n), 5);
    }
    return t;
}

inline constexpr TFixedTables kFixed = MakeFixedTables();

// Distance code of a match distance minus one.
inline unsigned DistCode(unsigned dist) {
    // One table read at a selected index (near and far distances come in no predictable order).
    const unsigned far = 256 + (dist >> 7);
    return kFixed.distCode[dist < 256 ? dist : far];
}

}  // namespace deflate

// The dynamic Huffman trees of one block: symbol counts, tree construction with code lengths
// limited to 15 (7 for the code-length tree), canonical codes, and the tree header of a block
// with dynamic codes.
class TDeflateTrees {
  public:
    // Sizes in bits of the block's symbols with the dynamic trees (tree header included) and
    // with the fixed ones (no header); neither counts the 3-bit block header.
    struct TBlockCost {
        int64_t optLen;
        int64_t staticLen;
    };

    // Clears the counts for a new block; the block end is counted once.
    void ResetCounts();
    // Builds the three trees from the counts and returns the block's costs.
    TBlockCost Build();
    // Sends the code counts, the code-length code lengths and both trees' code lengths.
    void SendTrees(TDeflateBitWriter& out);

    // Symbol counts, filled while the block's symbols are recorded.
    std::array<uint32_t, deflate::kHeapSize> lFreq{};
    std::array<uint32_t, 2 * deflate::kDCodes + 1> dFreq{};
    // Codes (bit-reversed) and lengths, valid after Build.
    std::array<uint16_t, deflate::kHeapSize> lCode{};
    std::array<uint16_t, deflate::kHeapSize> lLen{};
    std::array<uint16_t, 2 * deflate::kDCodes + 1> dCode{};
    std::array<uint16_t, 2 * deflate::kDCodes + 1> dLen{};

  private:
    struct TTreeDesc {
        uint32_t* freq;
        uint16_t* code;
        uint16_t* len;
        uint16_t* dad;
        const uint16_t* staticLen;  // null for the code-length tree
        const uint8_t* extraBits;
        int extraBase;
        int elems;
        int maxLength;
        int maxCode;
    };

    void BuildTree(TTreeDesc& desc);
    void GenBitLen(const TTreeDesc& desc);
    void GenCodes(uint16_t* code, const uint16_t* len, int maxCode);
    void PqDownHeap(const uint32_t* freq, int k);
    bool Smaller(const uint32_t* freq, int n, int m) const {
        return freq[n] < freq[m] || (freq[n] == freq[m] && depth_[n] <= depth_[m]);
    }
    void ScanTree(uint16_t* len, int maxCode);
    void SendTree(TDeflateBitWriter& out, const uint16_t* len, int maxCode);
    void SendBLCode(TDeflateBitWriter& out, int c) { out.SendBits(blCode_[c], blLen_[c]); }
    int BuildBLTree();

    std::array<uint16_t, deflate::kHeapSize> lDad_{};
    std::array<uint16_t, 2 * deflate::kDCodes + 1> dDad_{};
    std::array<uint32_t, 2 * deflate::kBLCodes + 1> blFreq_{};
    std::array<uint16_t, 2 * deflate::kBLCodes + 1> blCode_{};
    std::array<uint16_t, 2 * deflate::kBLCodes + 1> blLen_{};
    std::array<uint16_t, 2 * deflate::kBLCodes + 1> blDad_{};

    std::array<int, deflate::kHeapSize> heap_{};
    int heapLen_ = 0;
    int heapMax_ = 0;
    std::array<uint8_t, deflate::kHeapSize> depth_{};
    std::array<uint16_t, deflate::kMaxBits + 1> blCount_{};
    int64_t optLen_ = 0;
    int64_t staticLen_ = 0;
    int lMaxCode_ = 0;
    int dMaxCode_ = 0;
    int maxBLIndex_ = 0;
};

}  // namespace tessary

/*
 * Builds the Huffman trees of one block from its symbol counts and sends the tree header of a
 * dynamic block. Build runs BuildTree on the literal/length tree, then on the distance tree, then
 * calls BuildBLTree. BuildBLTree counts the code-length codes that both trees' lengths need and
 * builds a third tree from those counts, while optLen_ and staticLen_ grow along the way.
 * SendTrees must follow Build: it uses the max codes, maxBLIndex_ and the guard that ScanTree
 * leaves after each tree's lengths.
 */
#include "archive/DeflateTrees.h"

#include <algorithm>

namespace tessary {

using namespace deflate;

namespace {
constexpr int kSmallest = 1;  // heap[kSmallest] is the least frequent node
}

void TDeflateTrees::ResetCounts() {
    std::fill_n(lFreq.begin(), kLCodes, 0u);
    std::fill_n(dFreq.begin(), kDCodes, 0u);
    std::fill_n(blFreq_.begin(), kBLCodes, 0u);
    // Every block ends with one block end symbol, so its count starts at 1.
    lFreq[kEndBlock] = 1;
}

// Moves heap[k] down until both sons are not smaller.
void TDeflateTrees::PqDownHeap(const uint32_t* freq, int k) {
    // heap_ is 1-based: the sons of k are 2k and 2k+1, and v settles where no son is smaller, with
    // ties going to the lesser depth.
    const int v = heap_[k];
    int j = k << 1;
    while (j <= heapLen_) {
        if (j < heapLen_ && Smaller(freq, heap_[j + 1], heap_[j])) j++;
        if (Smaller(freq, v, heap_[j])) break;
        heap_[k] = heap_[j];
        k = j;
        j <<= 1;
    }
    heap_[k] = v;
}

// Computes the code lengths from the tree in heap_[heapMax_..], limits them to maxLength by
// moving overflowing leaves into free slots of shorter lengths, and adds the block costs.
void TDeflateTrees::GenBitLen(const TTreeDesc& desc) {
    uint32_t* freq = desc.freq;
    uint16_t* len = desc.len;
    const uint16_t* dad = desc.dad;
    const int maxCode = desc.maxCode;
    const int maxLength = desc.maxLength;
    int overflow = 0;

    blCount_.fill(0);
    len[heap_[heapMax_]] = 0;  // the root
    int h;
    // heap_[heapMax_..] starts with the root and lists every father before its sons, so a node's
    // length is its father's plus one, clipped to maxLength with each clip counted in overflow.
    for (h = heapMax_ + 1; h < kHeapSize; ++h) {
        const int n = heap_[h];
        int bits = len[dad[n]] + 1;
        if (bits > maxLength) {
            bits = maxLength;
            overflow++;
        }
        len[n] = static_cast<uint16_t>(bits);
        if (n > maxCode) continue;  // not a leaf
        blCount_[bits]++;
        const int xbits = n >= desc.extraBase ? desc.extraBits[n - desc.extraBase] : 0;
        const int64_t f = freq[n];
        optLen_ += f * (bits + xbits);
        if (desc.staticLen) staticLen_ += f * (desc.staticLen[n] + xbits);
    }
    if (overflow == 0) return;

    // Each pass frees room: the deepest leaf shorter than maxLength moves one level down and gets
    // an overflowing leaf as its brother, one leaf leaves maxLength, and overflow drops by two.
    do {
        int bits = maxLength - 1;
        while (blCount_[bits] == 0)
            bits--;
        blCount_[bits]--;         // a leaf moves one level down
        blCount_[bits + 1] += 2;  // and gets an overflowing leaf as its brother
        blCount_[maxLength]--;
        overflow -= 2;
    } while (overflow > 0);

    // Reassign the lengths in order of increasing frequency (h is kHeapSize here).
    for (int bits = maxLength; bits != 0; bits--) {
        // Walking heap_ back from its end visits leaves rarest first, so the rarest take the
        // longest lengths; optLen_ is corrected by each length change times the leaf's count.
        int n = blCount_[bits];
        while (n != 0) {
            const int m = heap_[--h];
            if (m > maxCode) continue;
            if (len[m] != bits) {
                optLen_ += (static_cast<int64_t>(bits) - len[m]) * static_cast<int64_t>(freq[m]);
                len[m] = static_cast<uint16_t>(bits);
            }
            n--;
        }
    }
}

void TDeflateTrees::GenCodes(uint16_t* code, const uint16_t* len, int maxCode) {
    std::array<uint16_t, kMaxBits + 1> nextCode{};
    unsigned c = 0;
    // nextCode[bits] is the first code of that length, built from the counts of all shorter
    // lengths. E.g. lengths 2,1,3,3 for symbols 0-3 give nextCode 0, 2, 6 for lengths 1-3 and
    // codes 10, 0, 110, 111, each bit-reversed for the least-significant-first writer.
    for (int bits = 1; bits <= kMaxBits; ++bits) {
        c = ((c + blCount_[bits - 1]) << 1) & 0xFFFFu;
        nextCode[bits] = static_cast<uint16_t>(c);
    }
    for (int n = 0; n <= maxCode; ++n) {
        const int l = len[n];
        if (l == 0) continue;
        code[n] = ReverseBits(nextCode[l]++, l);
    }
}

void TDeflateTrees::BuildTree(TTreeDesc& desc) {
    uint32_t* freq = desc.freq;
    const int elems = desc.elems;
    int maxCode = -1;
    int node = elems;

    heapLen_ = 0;
    heapMax_ = kHeapSize;
    for (int n = 0; n < elems; ++n) {
        if (freq[n] != 0) {
            heap_[++heapLen_] = maxCode = n;
            depth_[n] = 0;
        } else {
            desc.len[n] = 0;
        }
    }
    // A tree needs at least two codes: add dummy symbols of frequency 1.
    while (heapLen_ < 2) {
        // A dummy is the next symbol above maxCode while maxCode is below 2, else symbol 0, never
        // a used one. With two leaves every length is 1, so optLen_ drops by one to cancel the
        // dummy's bit, and staticLen_ drops by its fixed length.
        const int fresh = heap_[++heapLen_] = (maxCode < 2 ? ++maxCode : 0);
        freq[fresh] = 1;
        depth_[fresh] = 0;
        optLen_--;
        if (desc.staticLen) staticLen_ -= desc.staticLen[fresh];
    }
    desc.maxCode = maxCode;

    for (int n = heapLen_ / 2; n >= 1; n--)
        PqDownHeap(freq, n);

    // Combine the two least frequent nodes until one is left.
    do {
        const int n = heap_[kSmallest];
        heap_[kSmallest] = heap_[heapLen_--];
        PqDownHeap(freq, kSmallest);
        const int m = heap_[kSmallest];

        // Both sons are stored downward from the end of heap_, so afterwards heap_[heapMax_..]
        // runs from the root to the rarest node, the order GenBitLen walks.
        heap_[--heapMax_] = n;  // keep the nodes sorted by frequency
        heap_[--heapMax_] = m;

        freq[node] = freq[n] + freq[m];
        depth_[node] = static_cast<uint8_t>(std::max(depth_[n], depth_[m]) + 1);
        desc.dad[n] = desc.dad[m] = static_cast<uint16_t>(node);

        heap_[kSmallest] = node++;
        PqDownHeap(freq, kSmallest);
    } while (heapLen_ >= 2);
    heap_[--heapMax_] = heap_[kSmallest];

    GenBitLen(desc);
    // GenCodes reads the per-length counts GenBitLen left in blCount_, so these calls keep this
    // order.
    GenCodes(desc.code, desc.len, maxCode);
}

// Counts the code-length codes needed to send a tree's lengths.
void TDeflateTrees::ScanTree(uint16_t* len, int maxCode) {
    int prevLen = -1;
    int nextLen = len[0];
    int count = 0;
    int maxCount = 7;
    int minCount = 4;
    if (nextLen == 0) maxCount = 138, minCount = 3;
    // No length equals 0xFFFF, so the last run always closes at maxCode; SendTree reads the same
    // guard.
    len[maxCode + 1] = 0xFFFF;  // guard
    for (int n = 0; n <= maxCode; ++n) {
        const int curLen = nextLen;
        nextLen = len[n + 1];
        if (++count < maxCount && curLen == nextLen) {
            continue;
        } else if (count < minCount) {
            blFreq_[curLen] += static_cast<uint32_t>(count);
        } else if (curLen != 0) {
            if (curLen != prevLen) blFreq_[curLen]++;
            blFreq_[kRep3To6]++;
        } else if (count <= 10) {
            blFreq_[kRepZero3To10]++;
        } else {
            blFreq_[kRepZero11To138]++;
        }
        count = 0;
        prevLen = curLen;
        // Limits of the next run: zeros up to 138; more of the same length up to 6 repeats with no
        // copy first; a new length, one copy plus 3 to 6 repeats.
        if (nextLen == 0) {
            maxCount = 138, minCount = 3;
        } else if (curLen == nextLen) {
            maxCount = 6, minCount = 3;
        } else {
            maxCount = 7, minCount = 4;
        }
    }
}

// Sends a tree's lengths with the code-length codes; the guard from ScanTree is in place.
void TDeflateTrees::SendTree(TDeflateBitWriter& out, const uint16_t* len, int maxCode) {
    int prevLen = -1;
    int nextLen = len[0];
    int count = 0;
    int maxCount = 7;
    int minCount = 4;
    if (nextLen == 0) maxCount = 138, minCount = 3;
    for (int n = 0; n <= maxCode; ++n) {
        const int curLen = nextLen;
        nextLen = len[n + 1];
        if (++count < maxCount && curLen == nextLen) {
            continue;
        } else if (count < minCount) {
            do {
                SendBLCode(out, curLen);
            } while (--count != 0);
        } else if (curLen != 0) {
            if (curLen != prevLen) {
                SendBLCode(out, curLen);
                // E.g. five 7s after another length: one 7 goes out, count drops to 4, then code
                // 16 goes out with 2 extra bits holding 1.
                count--;
            }
            SendBLCode(out, kRep3To6);
            out.SendBits(static_cast<uint32_t>(count - 3), 2);
        } else if (count <= 10) {
            SendBLCode(out, kRepZero3To10);
            out.SendBits(static_cast<uint32_t>(count - 3), 3);
        } else {
            SendBLCode(out, kRepZero11To138);
            out.SendBits(static_cast<uint32_t>(count - 11), 7);
        }
        count = 0;
        prevLen = curLen;
        if (nextLen == 0) {
            maxCount = 138, minCount = 3;
        } else if (curLen == nextLen) {
            maxCount = 6, minCount = 3;
        } else {
            maxCount = 7, minCount = 4;
        }
    }
}

int TDeflateTrees::BuildBLTree() {
    ScanTree(lLen.data(), lMaxCode_);
    ScanTree(dLen.data(), dMaxCode_);
    TTreeDesc bl{blFreq_.data(),
                 blCode_.data(),
                 blLen_.data(),
                 blDad_.data(),
                 nullptr,
                 kExtraBLBits.data(),
                 0,
                 kBLCodes,
                 kMaxBLBits,
                 0};
    BuildTree(bl);
    // At least four code-length codes are sent.
    int maxBLIndex;
    for (maxBLIndex = kBLCodes - 1; maxBLIndex >= 3; maxBLIndex--) {
        if (blLen_[kBLOrder[maxBLIndex]] != 0) break;
    }
    // Tree header: 3 bits per code-length length sent, plus the 5-, 5- and 4-bit counts; e.g.
    // maxBLIndex 15 adds 48 + 14 = 62 bits.
    optLen_ += 3 * (maxBLIndex + 1) + 5 + 5 + 4;
    return maxBLIndex;
}

TDeflateTrees::TBlockCost TDeflateTrees::Build() {
    optLen_ = 0;
    staticLen_ = 0;
    TTreeDesc l{
        lFreq.data(),       lCode.data(),  lLen.data(), lDad_.data(), kFixed.staticLLen.data(),
        kExtraLBits.data(), kLiterals + 1, kLCodes,     kMaxBits,     0};
    BuildTree(l);
    lMaxCode_ = l.maxCode;
    TTreeDesc d{dFreq.data(),
                dCode.data(),
                dLen.data(),
                dDad_.data(),
                kFixed.staticDLen.data(),
                kExtraDBits.data(),
                0,
                kDCodes,
                kMaxBits,
                0};
    BuildTree(d);
    dMaxCode_ = d.maxCode;
    maxBLIndex_ = BuildBLTree();
    return {optLen_, staticLen_};
}

void TDeflateTrees::SendTrees(TDeflateBitWriter& out) {
    const int lcodes = lMaxCode_ + 1;
    const int dcodes = dMaxCode_ + 1;
    const int blcodes = maxBLIndex_ + 1;
    // Counts go out less their minimums. lcodes is at least 257 because ResetCounts counts the
    // block end. BuildTree keeps at least two distance codes, and BuildBLTree keeps at least four
    // code-length codes.
    out.SendBits(static_cast<uint32_t>(lcodes - 257), 5);
    out.SendBits(static_cast<uint32_t>(dcodes - 1), 5);
    out.SendBits(static_cast<uint32_t>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; ++rank)
        out.SendBits(blLen_[kBLOrder[rank]], 3);
    SendTree(out, lLen.data(), lcodes - 1);
    SendTree(out, dLen.data(), dcodes - 1);
}

}  // namespace tessary

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "archive/DeflateBitWriter.h"
#include "archive/DeflateIO.h"
#include "archive/DeflateTrees.h"
#include "archive/ZipObj.h"

namespace tessary {

// The deflate compressor of the entry writer. One object holds the working storage (64 KiB
// window, hash chains, symbol buffers) and is reused for every entry; nothing is allocated per
// entry or per block. The stream produced depends on the input and the level only (given a
// source that returns what is asked of it until its end).
class TDeflater {
  public:
    TDeflater();
    ~TDeflater();
    TDeflater(const TDeflater&) = delete;
    TDeflater& operator=(const TDeflater&) = delete;

    // Compresses the whole input of one entry at a level from 1 to 9 (values outside are taken
    // as the nearest level) and returns the number of bytes written. Sets header.Flags bit 2
    // (levels 1-2) or bit 1 (levels 8-9) and clears them otherwise; decides InternalAttributes
    // (1 text, 0 binary) when it is 2 on entry; sets CompressionMethod to 0 when the whole input
    // went out as plain bytes (no deflate framing), otherwise to 8. Exceptions from the output
    // routine pass through and leave the entry unfinished.
    int64_t Deflate(TDeflateIO& io, TZipHeaderInfo& header, int level);

  private:
    struct THot;

    void Start(int level);
    void FillWindow();
    void SlideWindow();
    template <bool kSteps>
    void DeflateFast();
    void DeflateLazy();
    bool EndBlockEarly(uint32_t lastLit, uint32_t lastDist, uint32_t strStart) const;
    void FlushBlock(bool eof);
    void CompressBlock(const uint16_t* lCode, const uint16_t* lLen, const uint16_t* dCode,
                       const uint16_t* dLen);
    void CopyBlock(const uint8_t* buf, uint32_t len, bool header);
    uint16_t TextOrBinary() const;

    // Working storage.
    std::unique_ptr<uint8_t[]> window_;  // two halves of 32 KiB plus a zeroed margin
    std::unique_ptr<uint16_t[]> head_;   // hash -> most recent position, 0 = none
    std::unique_ptr<uint16_t[]> prev_;   // position mod 32 KiB -> previous position, same hash
    // Level 3 only (allocated on first use): per hash, a cache line holding the steps back
    // between the positions of its chain, and the slot of that line written next.
    struct alignas(64) TStepLine {
        uint16_t step[32];
    };
    std::unique_ptr<TStepLine[]> steps_;
    std::unique_ptr<uint8_t[]> nextSlot_;
    std::unique_ptr<uint8_t[]> symLit_;    // literal byte or match length - 3
    std::unique_ptr<uint16_t[]> symDist_;  // match distance, 0 for a literal
    std::unique_ptr<uint8_t[]> scratch_;   // plain copy of a stored block for the output routine
    // Lazy levels only: the 4-byte and 8-byte hash chains and the numbers of the positions
    // within their 3-byte chains.
    std::unique_ptr<uint16_t[]> head4_;
    std::unique_ptr<uint16_t[]> prev4_;
    std::unique_ptr<uint16_t[]> seq_;
    std::unique_ptr<uint16_t[]> head8_;
    std::unique_ptr<uint16_t[]> prev8_;
    TDeflateTrees trees_;
    TDeflateBitWriter bits_;

    // Per-entry state.
    TDeflateIO* io_ = nullptr;
    TZipHeaderInfo* header_ = nullptr;
    int level_ = 6;
    uint32_t goodMatch_ = 0;
    uint32_t maxLazy_ = 0;
    uint32_t niceMatch_ = 0;
    uint32_t maxChain_ = 0;
    uint32_t strStart_ = 0;
    int64_t blockStart_ = 0;
    uint32_t lookahead_ = 0;
    uint32_t matchStart_ = 0;
    uint32_t insH_ = 0;
    bool eof_ = false;
    uint32_t lastLit_ = 0;
    uint32_t lastDist_ = 0;
    int64_t compressedLen_ = 0;  // bits
    bool stored_ = false;
    bool windowClean_ = true;  // the window holds zeros only
};

// Deflates a memory buffer into a vector (for tests and benchmarks). readChunk limits how many
// bytes each read hands over (0 = as many as asked).
std::vector<uint8_t> DeflateMemory(TDeflater& deflater, const uint8_t* data, size_t size, int level,
                                   TZipHeaderInfo& header, size_t readChunk = 0);

}  // namespace tessary

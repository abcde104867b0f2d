#include "archive/Deflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace tessary {

using namespace deflate;

namespace {

constexpr uint32_t kWSize = 32768;  // half window, largest distance
constexpr uint32_t kWMask = kWSize - 1;
constexpr uint32_t kWindowSize = 2 * kWSize;
constexpr uint32_t kWindowAlloc = kWindowSize + 512;  // margin for reads past the data
constexpr uint32_t kHashSize = 1u << 15;
constexpr uint32_t kHashMask = kHashSize - 1;
constexpr uint32_t kHashShift = 5;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kMinLookahead = kMaxMatch + kMinMatch + 1;  // 262
constexpr uint32_t kMaxDist = kWSize - kMinLookahead;          // 32506
constexpr uint32_t kTooFar = 4096;
constexpr uint32_t kLitBufSize = 32768;
constexpr uint32_t kDistBufSize = 32768;
constexpr uint32_t kFirstRead = kWSize;
constexpr uint32_t kHash4Bits = 15;
constexpr uint32_t kHash4Size = 1u << kHash4Bits;
constexpr uint32_t kStepMask = 31;     // the step lines of level 3 are rings of 32
constexpr uint16_t kStepEnd = 0x7FFF;  // longer than any distance: nothing further back

constexpr int kStoredBlock = 0;
constexpr int kStaticTrees = 1;
constexpr int kDynTrees = 2;

constexpr uint16_t kFlagFast = 4;  // general-purpose flag bits 1-2: compression option
constexpr uint16_t kFlagSlow = 2;
constexpr uint16_t kInternalUnknown = 2;

struct TConfig {
    uint16_t good;   // chain searched a quarter as long above this previous length
    uint16_t lazy;   // no lazy search above this length / longest match still inserted
    uint16_t nice;   // search stops at a match this long
    uint16_t chain;  // longest chain followed
};

constexpr TConfig kConfig[10] = {
    {0, 0, 0, 0},         {4, 4, 8, 4},         {4, 5, 16, 8},     {4, 6, 32, 32},
    {4, 4, 16, 16},       {8, 16, 32, 32},      {8, 16, 128, 128}, {8, 32, 128, 256},
    {32, 128, 258, 1024}, {32, 258, 258, 4096},
};

inline uint16_t Load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Number of equal leading bytes of a and b, at most limit (reads up to 7 bytes beyond).
inline uint32_t CommonPrefix(const uint8_t* a, const uint8_t* b, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit) {
        const uint64_t x = Load64(a + n) ^ Load64(b + n);
        if (x != 0) {
            n += static_cast<uint32_t>(__builtin_ctzll(x)) >> 3;
            return std::min(n, limit);
        }
        n += 8;
    }
    return limit;
}

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Walking a hash chain for the fast levels: the position before a given one with the same
// hash. Levels 1 and 2 follow the links in prev. Level 3 reads its chain from the hash's step
// line: the positions follow from the head by subtracting the steps, newest first, so no load
// waits for the one before. Its `slot` holds the head's own step back; the line holds the 31
// steps a walk of 32 candidates takes, and a step read beyond them (the current string's own)
// only feeds a candidate that the chain length refuses. Positions may come out below 0: a
// chain ends at the first one not above the limit.
class TLinkWalk {
  public:
    explicit TLinkWalk(const uint16_t* prev) : prev_(prev) {}
    int32_t Back(int32_t pos) const { return prev_[pos & kWMask]; }

  private:
    const uint16_t* prev_;
};

class TStepWalk {
  public:
    TStepWalk(const uint16_t* line, uint32_t slot) : line_(line), slot_(slot) {}
    int32_t Back(int32_t pos) { return pos - line_[slot_-- & kStepMask]; }

  private:
    const uint16_t* line_;
    uint32_t slot_;
};

// The longest match for the fast levels, which search from no match at all (best length 2).
// `head` is the chain head found when the string was entered; it counts only when it is a
// position (not 0) within reach. Telling that and the first candidate's bytes apart takes one
// branch instead of two: on data with few matches both are about as likely as not.
template <class TWalk>
inline uint32_t FindLongestMatchFast(const uint8_t* window, TWalk walk, uint32_t strStart,
                                     uint32_t head, uint32_t& matchStart, uint32_t chainLength,
                                     uint32_t nice) {
    const uint8_t* const scan = window + strStart;
    const int32_t limit = strStart > kMaxDist ? static_cast<int32_t>(strStart - kMaxDist) : 0;
    const uint32_t scan3 = Load32(scan) & 0xFFFFFF;
    // Within reach: not 0 and at most kMaxDist back, that is at least max(limit, 1).
    const bool reachable = static_cast<int32_t>(head) >= limit + (limit == 0);

    int32_t curMatch = static_cast<int32_t>(head);  // below the window's size: readable anyway
    if (!(reachable & ((Load32(window + curMatch) & 0xFFFFFF) == scan3))) {
        int32_t next = walk.Back(curMatch) & -static_cast<int32_t>(reachable);
        for (;;) {
            if (next <= limit || --chainLength == 0) return kMinMatch - 1;
            curMatch = next;
            if ((Load32(window + curMatch) & 0xFFFFFF) == scan3) break;
            next = walk.Back(curMatch);
        }
    }
    uint32_t bestLen = kMinMatch + CommonPrefix(scan + 3, window + curMatch + 3, kMaxMatch - 3);
    matchStart = static_cast<uint32_t>(curMatch);
    if (bestLen >= nice) return bestLen;
    if ((curMatch = walk.Back(curMatch)) <= limit || --chainLength == 0) return bestLen;

    // A longer match shares bytes 0-3 and bytes bestLen-3 to bestLen with the current string.
    const uint32_t scanStart = Load32(scan);
    uint32_t scanEnd = Load32(scan + bestLen - 3);
    for (;;) {
        const uint8_t* match = window + curMatch;
        if (Load32(match + bestLen - 3) == scanEnd && Load32(match) == scanStart) {
            const uint32_t len = 4 + CommonPrefix(scan + 4, match + 4, kMaxMatch - 4);
            if (len > bestLen) {
                matchStart = static_cast<uint32_t>(curMatch);
                bestLen = len;
                if (len >= nice) break;
                scanEnd = Load32(scan + bestLen - 3);
            }
        }
        if ((curMatch = walk.Back(curMatch)) <= limit || --chainLength == 0) break;
    }
    return bestLen;
}

// Hashes of the four and the eight bytes at p, for the longer chains.
inline uint32_t Hash4(const uint8_t* p) {
    return (Load32(p) * 0x9E3779B1u) >> (32 - kHash4Bits);
}
inline uint32_t Hash8(const uint8_t* p) {
    return static_cast<uint32_t>((Load64(p) * 0x9E3779B97F4A7C15ull) >> (64 - kHash4Bits));
}

// The chains of the lazy levels. Besides the chains of the 3-byte hash that fix which candidates
// the search may look at (the first `chain` of them, nearest first), every position is also
// linked to the previous position with the same 4-byte hash and to the previous one with the
// same 8-byte hash, and numbered within its 3-byte chain. Once a match of 3 or more is found,
// only candidates that share the first four bytes can be longer, and once it is 7 or more, only
// those sharing eight: the search then walks the longer chain and uses the numbers to stop where
// the 3-byte walk would have stopped, finding the same match while looking at fewer positions.
struct TChains4 {
    const uint16_t* prev4;
    const uint16_t* seq;  // number within the 3-byte chain, counted from its oldest entry
    const uint16_t* prev8;
};

// Where the longer chains' walks begin: the positions before the current string in its 4-byte
// and 8-byte chains (it was entered last), and whether the bytes of the strings the search may
// look at were the same when they were entered (false near the end of the input, where the bytes
// past the data are compared too).
struct TChainStarts {
    uint32_t prev4;
    uint32_t prev8;
    bool settled;
};

inline uint32_t FindLongestMatch4(const uint8_t* window, const uint16_t* prev, const TChains4& c4,
                                  const TChainStarts& starts, uint32_t strStart, uint32_t curMatch,
                                  uint32_t bestLen, uint32_t& matchStart, uint32_t chainLength,
                                  uint32_t good, uint32_t nice) {
    const uint8_t* const scan = window + strStart;
    const uint32_t limit = strStart > kMaxDist ? strStart - kMaxDist : 0;
    if (bestLen >= good) chainLength >>= 2;
    const uint32_t budget = chainLength;  // how many chain positions may be looked at
    const uint32_t first = curMatch;      // examined even when it lies at the limit
    const uint16_t firstSeq = c4.seq[first & kWMask];
    uint32_t bound = first;  // the 4-byte walk starts at the first position not above this
    bool found = false;      // whether this search has found a match (at bound + 1)

    if (bestLen < kMinMatch) {
        const uint16_t scanStart = Load16(scan);
        const uint16_t scanEnd = Load16(scan + bestLen - 1);
        for (;;) {
            const uint8_t* match = window + curMatch;
            if (Load16(match + bestLen - 1) == scanEnd && Load16(match) == scanStart) {
                const uint32_t len = kMinMatch + CommonPrefix(scan + 3, match + 3, kMaxMatch - 3);
                if (len > bestLen) {
                    matchStart = curMatch;
                    bestLen = len;
                    if (len >= nice) return bestLen;
                    found = true;
                    break;
                }
            }
            if ((curMatch = prev[curMatch & kWMask]) <= limit || --chainLength == 0) return bestLen;
        }
        bound = curMatch - 1;
    }

    if (bestLen < 7) {
        const uint32_t scanStart = Load32(scan);
        uint32_t scanEnd = Load32(scan + bestLen - 3);
        uint32_t q = starts.prev4;
        while (q > bound)
            q = c4.prev4[q & kWMask];
        bool atSeven = false;
        while (q > limit || (q == first && q != 0)) {
            const uint8_t* match = window + q;
            const uint32_t next = c4.prev4[q & kWMask];
            // Only a position that shares the first bytes is in this 3-byte chain and has a
            // meaningful number there (the others share only the 4-byte hash).
            if (Load32(match) == scanStart) {
                if (static_cast<uint16_t>(firstSeq - c4.seq[q & kWMask]) >= budget) break;
                if (Load32(match + bestLen - 3) == scanEnd) {
                    const uint32_t len = 4 + CommonPrefix(scan + 4, match + 4, kMaxMatch - 4);
                    if (len > bestLen) {
                        matchStart = q;
                        bestLen = len;
                        if (len >= nice) break;
                        if (bestLen >= 7) {
                            atSeven = true;
                            found = true;
                            bound = q - 1;
                            break;
                        }
                        scanEnd = Load32(scan + bestLen - 3);
                    }
                }
            }
            q = next;
        }
        if (!atSeven) return bestLen;
    }

    const uint64_t scanStart = Load64(scan);
    uint32_t scanEnd = Load32(scan + bestLen - 3);
    // A best match of 8 or more lies in this chain, and so does every string before it that an
    // earlier walk would have taken had it been there: the walk goes on below it.
    uint32_t q =
        found && bestLen >= 8 && starts.settled ? c4.prev8[matchStart & kWMask] : starts.prev8;
    while (q > bound)
        q = c4.prev8[q & kWMask];
    while (q > limit || (q == first && q != 0)) {
        const uint8_t* match = window + q;
        const uint32_t next = c4.prev8[q & kWMask];
        if (Load64(match) == scanStart) {
            if (static_cast<uint16_t>(firstSeq - c4.seq[q & kWMask]) >= budget) break;
            if (Load32(match + bestLen - 3) == scanEnd) {
                const uint32_t len = 8 + CommonPrefix(scan + 8, match + 8, kMaxMatch - 8);
                if (len > bestLen) {
                    matchStart = q;
                    bestLen = len;
                    if (len >= nice) break;
                    scanEnd = Load32(scan + bestLen - 3);
                }
            }
        }
        q = next;
    }
    return bestLen;
}

}  // namespace

TDeflater::TDeflater()
    : window_(new uint8_t[kWindowAlloc]()),
      head_(new uint16_t[kHashSize]()),
      prev_(new uint16_t[kWSize]()),
      symLit_(new uint8_t[kLitBufSize]()),
      symDist_(new uint16_t[kLitBufSize]()),
      scratch_(new uint8_t[kWindowSize]()),
      head4_(new uint16_t[kHash4Size]()),
      prev4_(new uint16_t[kWSize]()),
      seq_(new uint16_t[kWSize]()),
      head8_(new uint16_t[kHash4Size]()),
      prev8_(new uint16_t[kWSize]()) {}

TDeflater::~TDeflater() = default;

void TDeflater::Start(int level) {
    level_ = level;
    const TConfig& c = kConfig[level];
    goodMatch_ = c.good;
    maxLazy_ = c.lazy;
    niceMatch_ = c.nice;
    maxChain_ = c.chain;

    bits_.Reset(io_);
    trees_.ResetCounts();
    lastLit_ = 0;
    lastDist_ = 0;
    compressedLen_ = 0;
    stored_ = false;
    // Bytes past the data take part in match comparisons at the end of the input, so the window
    // starts out all zero for every entry (it is cleared at the end of each finished entry).
    if (!windowClean_) std::memset(window_.get(), 0, kWindowAlloc);
    windowClean_ = false;
    // Chain links need no clearing: a walk only reaches positions entered during this entry.
    std::fill_n(head_.get(), kHashSize, uint16_t{0});
    if (level == 3 && !steps_) {
        // Step lines need no clearing between entries: a walk starts at the head, and every
        // step it takes was written during the entry.
        steps_ = std::make_unique<TStepLine[]>(kHashSize);
        nextSlot_ = std::make_unique<uint8_t[]>(kHashSize);
    }
    if (level >= 4) {
        std::fill_n(head4_.get(), kHash4Size, uint16_t{0});
        std::fill_n(head8_.get(), kHash4Size, uint16_t{0});
    }
    strStart_ = 0;
    blockStart_ = 0;
    matchStart_ = 0;
    insH_ = 0;
    lookahead_ = 0;
    eof_ = false;

    const int32_t n = io_->ReadSourceBlock(window_.get(), static_cast<int32_t>(kFirstRead));
    if (n > static_cast<int32_t>(kFirstRead))
        throw std::length_error("ReadSourceBlock returned more bytes than asked for");
    if (n <= 0) {
        eof_ = true;
        return;
    }
    lookahead_ = static_cast<uint32_t>(n);
    while (lookahead_ < kMinLookahead && !eof_)
        FillWindow();
    for (uint32_t j = 0; j < kMinMatch - 1; ++j)
        insH_ = ((insH_ << kHashShift) ^ window_[j]) & kHashMask;
}

void TDeflater::SlideWindow() {
    std::memcpy(window_.get(), window_.get() + kWSize, kWSize);
    matchStart_ -= kWSize;
    strStart_ -= kWSize;
    blockStart_ -= kWSize;
    // Positions move down by half a window; those that leave it become 0 (no position).
    const auto slide = [](uint16_t* table, uint32_t size) {
        for (uint32_t n = 0; n < size; ++n) {
            const uint16_t m = table[n];
            table[n] = static_cast<uint16_t>(m >= kWSize ? m - kWSize : 0);
        }
    };
    slide(head_.get(), kHashSize);
    if (level_ != 3) slide(prev_.get(), kWSize);  // level 3 keeps its chains as steps
    if (level_ >= 4) {
        slide(head4_.get(), kHash4Size);
        slide(prev4_.get(), kWSize);
        slide(head8_.get(), kHash4Size);
        slide(prev8_.get(), kWSize);
    }
}

// Reads more input behind the lookahead, first sliding the window down by half once the
// position is far enough up.
void TDeflater::FillWindow() {
    uint32_t more = kWindowSize - lookahead_ - strStart_;
    if (more == 0xFFFF) {
        more--;  // the reads take a 16-bit count
    } else if (strStart_ >= kWSize + kMaxDist) {
        SlideWindow();
        more += kWSize;
    }
    if (eof_) return;
    const int32_t n =
        io_->ReadSourceBlock(window_.get() + strStart_ + lookahead_, static_cast<int32_t>(more));
    if (n > static_cast<int32_t>(more))
        throw std::length_error("ReadSourceBlock returned more bytes than asked for");
    if (n <= 0)
        eof_ = true;
    else
        lookahead_ += static_cast<uint32_t>(n);
}

// Every 4096 symbols at levels above 2: whether to end the block early because it has few
// matches and an upper bound of its compressed size is below half its input.
bool TDeflater::EndBlockEarly(uint32_t lastLit, uint32_t lastDist, uint32_t strStart) const {
    uint64_t outLength = static_cast<uint64_t>(lastLit) * 8;
    const int64_t inLength = static_cast<int64_t>(strStart) - blockStart_;
    for (int dcode = 0; dcode < kDCodes; ++dcode)
        outLength += static_cast<uint64_t>(trees_.dFreq[dcode]) * (5 + kExtraDBits[dcode]);
    outLength >>= 3;
    return lastDist < lastLit / 2 && static_cast<int64_t>(outLength) < inLength / 2;
}

// The state the strategy loops work on, held in a local object so that the compiler can keep it
// in registers (stores through byte pointers would force members of TDeflater to be reloaded);
// it is written back to the members around the rarer calls (block flush, window refill).
struct TDeflater::THot {
    explicit THot(TDeflater& d)
        : self(d),
          window(d.window_.get()),
          head(d.head_.get()),
          prev(d.prev_.get()),
          steps(d.steps_.get()),
          nextSlot(d.nextSlot_.get()),
          symLit(d.symLit_.get()),
          symDist(d.symDist_.get()),
          lFreq(d.trees_.lFreq.data()),
          dFreq(d.trees_.dFreq.data()),
          head4(d.head4_.get()),
          prev4(d.prev4_.get()),
          seq(d.seq_.get()),
          head8(d.head8_.get()),
          prev8(d.prev8_.get()),
          earlyEnd(d.level_ > 2),
          insH(d.insH_) {
        Load();
    }

    void Load() {
        strStart = self.strStart_;
        lookahead = self.lookahead_;
        matchStart = self.matchStart_;
        lastLit = self.lastLit_;
        lastDist = self.lastDist_;
    }
    void Save() const {
        self.strStart_ = strStart;
        self.lookahead_ = lookahead;
        self.matchStart_ = matchStart;
        self.lastLit_ = lastLit;
        self.lastDist_ = lastDist;
        self.insH_ = insH;
    }

    // Enters the string at pos in its hash chain; hashHead becomes the previous chain head.
    void Insert(uint32_t pos) {
        insH = ((insH << kHashShift) ^ window[pos + 2]) & kHashMask;
        // The next position's chain head, usually asked for next.
        __builtin_prefetch(&head[((insH << kHashShift) ^ window[pos + 3]) & kHashMask]);
        hashHead = head[insH];
        prev[pos & kWMask] = static_cast<uint16_t>(hashHead);
        head[insH] = static_cast<uint16_t>(pos);
    }
    // The same for level 3, which keeps its chains as step lines: the step from pos back to the
    // previous position with its hash goes into the next slot of the hash's line.
    void InsertStep(uint32_t pos) {
        insH = ((insH << kHashShift) ^ window[pos + 2]) & kHashMask;
        const uint32_t nextHash = ((insH << kHashShift) ^ window[pos + 3]) & kHashMask;
        __builtin_prefetch(&head[nextHash]);
        __builtin_prefetch(&steps[nextHash]);
        __builtin_prefetch(&nextSlot[nextHash]);
        hashHead = head[insH];
        head[insH] = static_cast<uint16_t>(pos);
        uint16_t* const line = steps[insH].step;
        const uint32_t slot = nextSlot[insH];
        line[slot] = static_cast<uint16_t>(std::min<uint32_t>(pos - hashHead, kStepEnd));
        nextSlot[insH] = static_cast<uint8_t>((slot + 1) & kStepMask);
        stepLine = line;
        stepSlot = slot - 1;
    }
    template <bool kSteps>
    void InsertFast(uint32_t pos) {
        if constexpr (kSteps)
            InsertStep(pos);
        else
            Insert(pos);
    }

    // The same for the lazy levels, which also keep the 4- and 8-byte chains.
    void InsertLazy(uint32_t pos) {
        Insert(pos);
        seq[pos & kWMask] = static_cast<uint16_t>(seq[hashHead & kWMask] + 1);
        const uint32_t h4 = Hash4(window + pos);
        hashHead4 = head4[h4];
        prev4[pos & kWMask] = static_cast<uint16_t>(hashHead4);
        head4[h4] = static_cast<uint16_t>(pos);
        const uint32_t h8 = Hash8(window + pos);
        hashHead8 = head8[h8];
        prev8[pos & kWMask] = static_cast<uint16_t>(hashHead8);
        head8[h8] = static_cast<uint16_t>(pos);
    }

    // Record a literal or a match (at the position `at` for the early-end estimate); true when
    // the block is to end here.
    bool TallyLiteral(uint8_t c, uint32_t at) {
        symLit[lastLit] = c;
        symDist[lastLit] = 0;
        lastLit++;
        lFreq[c]++;
        return BlockFull(at);
    }
    bool TallyMatch(uint32_t dist, uint32_t lenMinus3, uint32_t at) {
        symLit[lastLit] = static_cast<uint8_t>(lenMinus3);
        symDist[lastLit] = static_cast<uint16_t>(dist);
        lastLit++;
        lastDist++;
        lFreq[kFixed.lengthCode[lenMinus3] + kLiterals + 1]++;
        dFreq[DistCode(dist - 1)]++;
        return BlockFull(at);
    }
    bool BlockFull(uint32_t at) const {
        if ((lastLit & 0xFFF) == 0 && earlyEnd && self.EndBlockEarly(lastLit, lastDist, at))
            return true;
        return lastLit == kLitBufSize - 1 || lastDist == kDistBufSize;
    }

    void Flush() {
        Save();
        self.FlushBlock(false);
        self.blockStart_ = self.strStart_;
        Load();
    }
    void Refill() {
        if (lookahead >= kMinLookahead || self.eof_) return;
        Save();
        while (self.lookahead_ < kMinLookahead && !self.eof_)
            self.FillWindow();
        Load();
    }

    TDeflater& self;
    uint8_t* const window;
    uint16_t* const head;
    uint16_t* const prev;
    TStepLine* const steps;
    uint8_t* const nextSlot;
    const uint16_t* stepLine = steps ? steps[0].step : nullptr;  // the hash last entered's line
    uint32_t stepSlot = 0;  // the slot of that hash's previous position's step
    uint8_t* const symLit;
    uint16_t* const symDist;
    uint32_t* const lFreq;
    uint32_t* const dFreq;
    uint16_t* const head4;
    uint16_t* const prev4;
    uint16_t* const seq;
    uint16_t* const head8;
    uint16_t* const prev8;
    const bool earlyEnd;
    uint32_t insH;
    uint32_t hashHead = 0;
    uint32_t hashHead4 = 0;  // the same for the lazy levels' 4-byte and 8-byte chains
    uint32_t hashHead8 = 0;
    uint32_t strStart = 0;
    uint32_t lookahead = 0;
    uint32_t matchStart = 0;
    uint32_t lastLit = 0;
    uint32_t lastDist = 0;
};

// Levels 1-3: no lazy evaluation; strings inside short matches are inserted. Level 3, which
// follows chains of up to 32 positions, keeps them as step lines (kSteps); levels 1 and 2 look
// at 4 or 8 and do better with the plain links.
template <bool kSteps>
void TDeflater::DeflateFast() {
    THot h(*this);
    const uint32_t maxInsert = maxLazy_;
    uint32_t matchLength = 0;

    while (h.lookahead != 0) {
        if (h.lookahead >= kMinMatch) h.InsertFast<kSteps>(h.strStart);
        // The fast levels' best length (2) is below every level's `good`: the whole chain counts.
        if constexpr (kSteps)
            matchLength =
                FindLongestMatchFast(h.window, TStepWalk(h.stepLine, h.stepSlot), h.strStart,
                                     h.hashHead, h.matchStart, maxChain_, niceMatch_);
        else
            matchLength = FindLongestMatchFast(h.window, TLinkWalk(h.prev), h.strStart, h.hashHead,
                                               h.matchStart, maxChain_, niceMatch_);
        if (matchLength > h.lookahead) matchLength = h.lookahead;
        bool flush;
        if (matchLength >= kMinMatch) {
            flush = h.TallyMatch(h.strStart - h.matchStart, matchLength - kMinMatch, h.strStart);
            h.lookahead -= matchLength;
            if (matchLength <= maxInsert) {
                matchLength--;  // the string at strStart is already inserted
                do {
                    h.strStart++;
                    h.InsertFast<kSteps>(h.strStart);
                } while (--matchLength != 0);
                h.strStart++;
            } else {
                h.strStart += matchLength;
                matchLength = 0;
                h.insH = h.window[h.strStart];
                h.insH = ((h.insH << kHashShift) ^ h.window[h.strStart + 1]) & kHashMask;
            }
        } else {
            flush = h.TallyLiteral(h.window[h.strStart], h.strStart);
            h.lookahead--;
            h.strStart++;
        }
        if (flush) h.Flush();
        h.Refill();
    }
    h.Save();
    FlushBlock(true);
}

// Levels 4-9: a match is kept only when the next position does not start a longer one.
void TDeflater::DeflateLazy() {
    THot h(*this);
    const TChains4 chains4{h.prev4, h.seq, h.prev8};
    const uint32_t maxLazy = maxLazy_;
    uint32_t prevMatch = 0;
    uint32_t prevLength = kMinMatch - 1;
    bool matchAvailable = false;
    uint32_t matchLength = kMinMatch - 1;

    while (h.lookahead != 0) {
        if (h.lookahead >= kMinMatch) h.InsertLazy(h.strStart);
        prevLength = matchLength;
        prevMatch = h.matchStart;
        matchLength = kMinMatch - 1;

        if (h.hashHead != 0 && prevLength < maxLazy && h.strStart - h.hashHead <= kMaxDist) {
            matchLength = FindLongestMatch4(
                h.window, h.prev, chains4, TChainStarts{h.hashHead4, h.hashHead8, h.lookahead >= 8},
                h.strStart, h.hashHead, prevLength, h.matchStart, maxChain_, goodMatch_,
                niceMatch_);
            if (matchLength > h.lookahead) matchLength = h.lookahead;
            // A match of 3 far back costs more than its literals.
            if (matchLength == kMinMatch && h.strStart - h.matchStart > kTooFar)
                matchLength = kMinMatch - 1;
        }
        if (prevLength >= kMinMatch && matchLength <= prevLength) {
            const bool flush =
                h.TallyMatch(h.strStart - 1 - prevMatch, prevLength - kMinMatch, h.strStart);
            // Insert the strings up to the end of the match; strStart-1 and strStart are in.
            h.lookahead -= prevLength - 1;
            prevLength -= 2;
            do {
                h.strStart++;
                h.InsertLazy(h.strStart);
            } while (--prevLength != 0);
            matchAvailable = false;
            matchLength = kMinMatch - 1;
            h.strStart++;
            if (flush) h.Flush();
        } else if (matchAvailable) {
            // The previous position gets a literal: no match there, or this one is longer.
            if (h.TallyLiteral(h.window[h.strStart - 1], h.strStart)) h.Flush();
            h.strStart++;
            h.lookahead--;
        } else {
            matchAvailable = true;
            h.strStart++;
            h.lookahead--;
        }
        h.Refill();
    }
    if (matchAvailable) h.TallyLiteral(h.window[h.strStart - 1], h.strStart);
    h.Save();
    FlushBlock(true);
}

uint16_t TDeflater::TextOrBinary() const {
    uint64_t binFreq = 0;
    uint64_t asciiFreq = 0;
    int n = 0;
    while (n < 7)
        binFreq += trees_.lFreq[n++];
    while (n < 128)
        asciiFreq += trees_.lFreq[n++];
    while (n < kLiterals)
        binFreq += trees_.lFreq[n++];
    return binFreq > (asciiFreq >> 2) ? 0 : 1;
}

void TDeflater::CompressBlock(const uint16_t* lCode, const uint16_t* lLen, const uint16_t* dCode,
                              const uint16_t* dLen) {
    // Per block: each literal's code, each match length's code with its extra bits, and each
    // distance code with the length of its code and extra bits, packed as value | bits << 24.
    // Symbols without a code may hold the tree scan's guard length instead of 0; they never
    // occur in the block, and their entries are made harmless.
    const auto bitsOf = [](uint16_t n) { return n <= kMaxBits ? uint32_t{n} : 0u; };
    std::array<uint32_t, kLiterals> lit;
    std::array<uint32_t, kLiterals> len;
    std::array<uint32_t, kDCodes> distTable;
    for (uint32_t c = 0; c < kLiterals; ++c)
        lit[c] = lCode[c] | bitsOf(lLen[c]) << 24;
    for (uint32_t lc = 0; lc < kLiterals; ++lc) {
        const uint32_t code = kFixed.lengthCode[lc];
        const uint32_t sym = code + kLiterals + 1;
        const uint32_t bits = bitsOf(lLen[sym]);
        len[lc] = (lCode[sym] | (lc - kFixed.baseLength[code]) << bits) | (bits + kExtraLBits[code])
                                                                              << 24;
    }
    for (uint32_t code = 0; code < kDCodes; ++code)
        distTable[code] =
            dCode[code] | bitsOf(dLen[code]) << 16 | static_cast<uint32_t>(kExtraDBits[code]) << 24;

    const uint8_t* const lits = symLit_.get();
    const uint16_t* const dists = symDist_.get();
    TDeflateBitWriter::TCursor out(bits_);
    for (uint32_t i = 0; i < lastLit_; ++i) {
        // Both encodings are worked out and one is picked without a branch: literals and
        // matches alternate in no predictable order. A match sends its length code, the length's
        // extra bits, the distance code and the distance's extra bits in one go (at most
        // 20 + 28 bits).
        const uint32_t lc = lits[i];
        const uint32_t d = dists[i];
        const bool isMatch = d != 0;
        const uint32_t dist = d - isMatch;  // distance minus one; 0 for a literal
        const uint32_t l = len[lc];
        const int lBits = static_cast<int>(l >> 24);
        const uint32_t code = DistCode(dist);
        const uint32_t e = distTable[code];
        const int dCodeBits = static_cast<int>(e >> 16 & 0xFF);
        const uint64_t dValue = (e & 0xFFFF) | (dist - kFixed.baseDist[code]) << dCodeBits;
        const uint64_t matchValue = (l & 0xFFFFFF) | dValue << lBits;
        const int matchBits = lBits + dCodeBits + static_cast<int>(e >> 24);
        const uint32_t litEntry = lit[lc];
        const uint64_t pick = 0 - static_cast<uint64_t>(isMatch);  // all ones for a match
        const int litBits = static_cast<int>(litEntry >> 24);
        out.SendBits((matchValue & pick) | (litEntry & 0xFFFFFF & ~pick),
                     litBits + ((matchBits - litBits) & static_cast<int>(pick)));
    }
    out.SendBits(lCode[kEndBlock], lLen[kEndBlock]);
}

// Hands a block's input bytes to the output routine from a copy, so that the window keeps its
// plain bytes when the routine encrypts in place.
void TDeflater::CopyBlock(const uint8_t* buf, uint32_t len, bool header) {
    bits_.AlignToByte();
    if (header) {
        bits_.PutAlignedShort(static_cast<uint16_t>(len));
        bits_.PutAlignedShort(static_cast<uint16_t>(~len));
    }
    bits_.FlushOutput();
    if (len == 0) return;
    std::memcpy(scratch_.get(), buf, len);
    io_->WriteArchiveBlock(scratch_.get(), static_cast<int32_t>(len));
}

void TDeflater::FlushBlock(bool eof) {
    const uint8_t* buf = blockStart_ >= 0 ? window_.get() + blockStart_ : nullptr;
    const int64_t storedLen = static_cast<int64_t>(strStart_) - blockStart_;

    if (header_->InternalAttributes == kInternalUnknown)
        header_->InternalAttributes = TextOrBinary();

    const TDeflateTrees::TBlockCost cost = trees_.Build();
    int64_t optLenB = (cost.optLen + 3 + 7) >> 3;
    const int64_t staticLenB = (cost.staticLen + 3 + 7) >> 3;
    if (staticLenB <= optLenB) optLenB = staticLenB;

    if (storedLen <= optLenB && eof && compressedLen_ == 0 && buf != nullptr) {
        // The whole input in one block that does not compress: the plain bytes, no framing.
        CopyBlock(buf, static_cast<uint32_t>(storedLen), false);
        compressedLen_ = storedLen << 3;
        stored_ = true;
    } else if (storedLen + 4 <= optLenB && buf != nullptr && storedLen <= 0xFFFF) {
        bits_.SendBits((kStoredBlock << 1) + (eof ? 1 : 0), 3);
        compressedLen_ = (compressedLen_ + 3 + 7) & ~int64_t{7};
        compressedLen_ += (storedLen + 4) << 3;
        CopyBlock(buf, static_cast<uint32_t>(storedLen), true);
    } else if (staticLenB == optLenB) {
        bits_.SendBits((kStaticTrees << 1) + (eof ? 1 : 0), 3);
        CompressBlock(kFixed.staticLCode.data(), kFixed.staticLLen.data(),
                      kFixed.staticDCode.data(), kFixed.staticDLen.data());
        compressedLen_ += 3 + cost.staticLen;
    } else {
        bits_.SendBits((kDynTrees << 1) + (eof ? 1 : 0), 3);
        trees_.SendTrees(bits_);
        CompressBlock(trees_.lCode.data(), trees_.lLen.data(), trees_.dCode.data(),
                      trees_.dLen.data());
        compressedLen_ += 3 + cost.optLen;
    }
    trees_.ResetCounts();
    lastLit_ = 0;
    lastDist_ = 0;

    if (eof) {
        std::memset(window_.get(), 0, kWindowAlloc);  // no plain data left behind
        windowClean_ = true;
        bits_.AlignToByte();
        bits_.FlushOutput();
        compressedLen_ += 7;
    }
}

int64_t TDeflater::Deflate(TDeflateIO& io, TZipHeaderInfo& header, int level) {
    level = std::clamp(level, 1, 9);
    io_ = &io;
    header_ = &header;
    header.Flags = static_cast<uint16_t>(header.Flags & ~(kFlagFast | kFlagSlow));
    if (level <= 2)
        header.Flags |= kFlagFast;
    else if (level >= 8)
        header.Flags |= kFlagSlow;

    Start(level);
    if (level == 3)
        DeflateFast<true>();
    else if (level <= 2)
        DeflateFast<false>();
    else
        DeflateLazy();

    header.CompressionMethod = stored_ ? 0 : 8;
    io_ = nullptr;
    header_ = nullptr;
    return compressedLen_ >> 3;
}

namespace {

class TMemoryDeflateIO : public TDeflateIO {
  public:
    TMemoryDeflateIO(const uint8_t* data, size_t size, size_t chunk)
        : data_(data), size_(size), chunk_(chunk) {}

    int32_t ReadSourceBlock(uint8_t* buf, int32_t max) override {
        size_t n = std::min(size_ - pos_, static_cast<size_t>(max));
        if (chunk_ != 0) n = std::min(n, chunk_);
        if (n > 0) std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return static_cast<int32_t>(n);
    }
    void WriteArchiveBlock(uint8_t* buf, int32_t count) override {
        out.insert(out.end(), buf, buf + count);
    }

    std::vector<uint8_t> out;

  private:
    const uint8_t* data_;
    size_t size_;
    size_t chunk_;
    size_t pos_ = 0;
};

}  // namespace

std::vector<uint8_t> DeflateMemory(TDeflater& deflater, const uint8_t* data, size_t size, int level,
                                   TZipHeaderInfo& header, size_t readChunk) {
    TMemoryDeflateIO io(data, size, readChunk);
    deflater.Deflate(io, header, level);
    return std::move(io.out);
}

}  // namespace tessary

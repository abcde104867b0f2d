#include "archive/Unshrink.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "archive/LegacyBits.h"

namespace tessary {

namespace {

constexpr unsigned kFirstBits = 9;
constexpr unsigned kMaxBits = 13;
constexpr unsigned kCodes = 1u << kMaxBits;  // codes 0 .. 8191
constexpr unsigned kControl = 256;
constexpr unsigned kFirstFree = 257;
constexpr int16_t kFree = -1;
constexpr size_t kOutSize = 32768;

class TUnshrinker {
  public:
    TUnshrinker(TInflateInput& input, TInflateOutput& output) : bits_(input), output_(output) {}
    int Run();

  private:
    bool Expand(unsigned code);
    void PartialClear();
    void Emit();
    void WriteOut() {
        if (outCount_ > 0) output_.Write(out_, outCount_);
        outCount_ = 0;
    }

    TLegacyBits bits_;
    TInflateOutput& output_;
    unsigned codeBits_ = kFirstBits;
    unsigned nextFree_ = kFirstFree;
    unsigned prev_ = 0;
    uint8_t last_ = 0;  // first byte of the string decoded last
    int16_t parent_[kCodes + 1];
    uint8_t value_[kCodes + 1];
    bool hasChild_[kCodes];
    // The string being decoded, built from its end: stack_[top_ .. kCodes).
    uint8_t stack_[kCodes];
    size_t top_ = kCodes;
    uint8_t out_[kOutSize];
    size_t outCount_ = 0;
};

int TUnshrinker::Run() {
    for (unsigned c = 0; c <= kCodes; ++c) {
        parent_[c] = c < kControl ? 0 : kFree;
        value_[c] = static_cast<uint8_t>(c);
    }
    if (!bits_.Has(codeBits_)) {
        output_.Finish();
        return kInflateOk;
    }
    prev_ = bits_.Bits(codeBits_);
    if (prev_ >= kControl) return kInflateBadData;
    last_ = static_cast<uint8_t>(prev_);
    out_[outCount_++] = last_;

    for (;;) {
        if (!bits_.Has(codeBits_)) break;
        unsigned code = bits_.Bits(codeBits_);
        if (code == kControl) {
            if (!bits_.Has(codeBits_)) break;
            const unsigned control = bits_.Bits(codeBits_);
            if (control == 1) {
                if (++codeBits_ > kMaxBits) return kInflateBadData;
            } else if (control == 2) {
                PartialClear();
            }
            continue;
        }
        if (!Expand(code)) return kInflateBadData;
        Emit();
        if (nextFree_ < kCodes) {
            parent_[nextFree_] = static_cast<int16_t>(prev_);
            value_[nextFree_] = last_;
            while (++nextFree_ < kCodes && parent_[nextFree_] != kFree) {
            }
        }
        prev_ = code;
    }
    WriteOut();
    output_.Finish();
    return kInflateOk;
}

// Puts the string of `code` on the stack and makes its first byte the last character. A free
// code stands for the previous string followed by the last character. False when the string
// does not fit the stack: the chain is cyclic or otherwise damaged.
bool TUnshrinker::Expand(unsigned code) {
    top_ = kCodes;
    while (code >= kControl) {
        if (top_ == 0) return false;
        if (parent_[code] == kFree) {
            stack_[--top_] = last_;
            code = prev_;
        } else {
            stack_[--top_] = value_[code];
            code = static_cast<unsigned>(parent_[code]);
        }
    }
    if (top_ == 0) return false;
    last_ = static_cast<uint8_t>(code);
    stack_[--top_] = last_;
    return true;
}

void TUnshrinker::Emit() {
    size_t i = top_;
    while (i < kCodes) {
        const size_t n = std::min(kCodes - i, kOutSize - outCount_);
        std::memcpy(out_ + outCount_, stack_ + i, n);
        outCount_ += n;
        i += n;
        if (outCount_ == kOutSize) WriteOut();
    }
}

// Frees the codes below the next free code that are no other code's parent; new codes then fill
// the freed places from the lowest up.
void TUnshrinker::PartialClear() {
    const unsigned end = nextFree_;
    std::fill(hasChild_, hasChild_ + kCodes, false);
    for (unsigned c = kFirstFree; c < end; ++c)
        if (parent_[c] >= static_cast<int16_t>(kFirstFree)) hasChild_[parent_[c]] = true;
    for (unsigned c = kFirstFree; c < end; ++c)
        if (!hasChild_[c]) parent_[c] = kFree;
    nextFree_ = kFirstFree;
    while (nextFree_ < kCodes && parent_[nextFree_] != kFree)
        ++nextFree_;
}

}  // namespace

int Unshrink(TInflateInput& input, TInflateOutput& output) {
    std::unique_ptr<TUnshrinker> decoder(new (std::nothrow) TUnshrinker(input, output));
    if (!decoder) return kInflateOutOfMemory;
    return decoder->Run();
}

}  // namespace tessary

#include "archive/x86/InflateBmi2.h"

#ifdef TESSARY_X86

namespace tessary::x86 {

namespace {

// An entry's low 16 bits are a bextr control (start, length) for the next lookup's index, and
// a base entry's bits 16-31 one for its extra bits: one instruction each, with no mask of the
// entry first (and one shift for the extra bits). Written out, as the compiler's own forms would
// have to be called from functions compiled for these instructions as a whole, and the loop's
// helpers are not.
struct TBmiBits {
    template <unsigned kWidth>
    [[gnu::always_inline]] static uint64_t Index(uint64_t bits, uint64_t e) {
        uint64_t index;
        asm("bextr %2, %1, %0" : "=r"(index) : "r"(bits), "r"(e));
        return index;
    }
    [[gnu::always_inline]] static uint64_t ExtraBits(uint64_t bits, uint64_t e) {
        uint64_t extra;
        asm("bextr %2, %1, %0" : "=r"(extra) : "r"(bits), "r"(e >> TInflateTable::kCodeBitsShift));
        return extra;
    }
};

}  // namespace

__attribute__((target("bmi,bmi2"))) int FastLoopBmi2(inflate::TFastState& s) {
    return inflate::FastLoopBody<TBmiBits>(s);
}

}  // namespace tessary::x86

#endif

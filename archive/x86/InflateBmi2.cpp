#include "archive/x86/InflateBmi2.h"

#ifdef TESSARY_X86

namespace tessary::x86 {

namespace {

// An entry's low 16 bits are a bextr control (start, length) for the next lookup's index, and
// a base entry's bits 16-31 one for its extra bits: one instruction each, with no mask of the
// entry first (and a rotation, which leaves the entry as it was, for the extra bits). Written
// out, as the compiler's own forms would have to be called from functions compiled for these
// instructions as a whole, and the loop's helpers are not.
struct TBmiBits {
    template <unsigned kWidth>
    [[gnu::always_inline]] static uint64_t Index(uint64_t bits, uint64_t e) {
        uint64_t index;
        asm("bextr %2, %1, %0" : "=r"(index) : "r"(bits), "r"(e));
        return index;
    }
    // Rotated right by 16, a base entry has the control of its extra bits at the bottom; by 32,
    // its base (and a 32-bit add of the extra bits clears the rest).
    [[gnu::always_inline]] static size_t BaseValue(uint64_t bits, uint64_t e) {
        static_assert(TInflateTable::kCodeBitsShift == 16 && TInflateTable::kValueShift == 32);
        uint64_t extra, value;
        asm("rorx $16, %[e], %[x]\n\t"
            "bextr %[x], %[bits], %[x]\n\t"
            "rorx $32, %[e], %[v]\n\t"
            "add %k[x], %k[v]"
            : [x] "=&r"(extra), [v] "=r"(value)
            : [e] "r"(e), [bits] "r"(bits)
            : "cc");
        return value;
    }
};

}  // namespace

__attribute__((target("bmi,bmi2"))) int FastLoopBmi2(inflate::TFastState& s) {
    return inflate::FastLoopBody<TBmiBits>(s);
}

}  // namespace tessary::x86

#endif

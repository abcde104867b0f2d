#include "archive/x86/InflateBmi2.h"

#ifdef TESSARY_X86

#include <immintrin.h>

namespace tessary::x86 {

namespace {

// The low bits of a value in one instruction.
struct TBzhiBits {
    __attribute__((target("bmi2"))) static uint64_t Low(uint64_t v, unsigned n) {
        return _bzhi_u64(v, n);
    }
};

}  // namespace

__attribute__((target("bmi,bmi2"))) int FastLoopBmi2(inflate::TFastState& s) {
    return inflate::FastLoopBody<TBzhiBits>(s);
}

}  // namespace tessary::x86

#endif

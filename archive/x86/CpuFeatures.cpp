#include "archive/x86/CpuFeatures.h"

namespace tessary::x86 {

namespace {

TCpuFeatures Detect() {
    TCpuFeatures f;
#ifdef TESSARY_X86
    __builtin_cpu_init();
    f.pclmul = __builtin_cpu_supports("sse2") && __builtin_cpu_supports("pclmul");
    f.avx2 = __builtin_cpu_supports("avx2");
    f.vpclmulqdq = f.avx2 && f.pclmul && __builtin_cpu_supports("vpclmulqdq");
    f.bmi2 = __builtin_cpu_supports("bmi2");
#endif
    return f;
}

}  // namespace

const TCpuFeatures& CpuFeatures() {
    static const TCpuFeatures features = Detect();
    return features;
}

}  // namespace tessary::x86

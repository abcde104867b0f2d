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
    // The compiler's runtime reports the 512-bit features only when the operating system saves
    // the registers (XCR0), as it does for avx2.
    f.avx512vbmi = f.avx2 && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
#endif
    return f;
}

}  // namespace

const TCpuFeatures& CpuFeatures() {
    static const TCpuFeatures features = Detect();
    return features;
}

}  // namespace tessary::x86

#pragma once

// What the x86 processor this program runs on offers, detected once. Only the dispatch points
// (Crc32.cpp, Inflate.cpp, ZipCipher.cpp) ask; the routines that use the features live beside this
// file.

#if defined(__x86_64__) || defined(__i386__)
#define TESSARY_X86 1
#endif

namespace tessary::x86 {

struct TCpuFeatures {
    bool pclmul = false;      // 128-bit carry-less multiplication (with SSE2)
    bool avx2 = false;        // 256-bit integer vectors, usable by the operating system
    bool vpclmulqdq = false;  // carry-less multiplication on 256-bit vectors
    bool bmi2 = false;        // shifts and bit extraction without flags (shrx, bzhi)
    // 512-bit integer vectors with byte and word operations and byte permutation across the
    // whole vector (avx512f, avx512bw, avx512vbmi), usable by the operating system
    bool avx512vbmi = false;
};

// The features of this processor; all false on other processors.
const TCpuFeatures& CpuFeatures();

}  // namespace tessary::x86

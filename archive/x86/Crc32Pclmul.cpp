#include "archive/x86/Crc32Pclmul.h"

#ifdef TESSARY_X86

#include <immintrin.h>

#include "archive/Crc32.h"

namespace tessary::x86 {

namespace {

// x^n modulo the polynomial, bit-reflected (bit 31 is x^0), shifted left by one bit: the form in
// which a 64-bit lane of reflected data multiplied by it lines up with a 128-bit block further on.
constexpr uint64_t FoldConstant(unsigned n) {
    uint32_t v = 0x80000000u;
    for (unsigned i = 0; i < n; ++i)
        v = (v & 1u) ? (v >> 1) ^ detail::kCrcPolynomial : v >> 1;
    return static_cast<uint64_t>(v) << 1;
}

// The pair of constants that carries a 128-bit block forward by `bits` bits: the low qword (the
// higher powers) is multiplied by x^(bits+32), the high qword by x^(bits-32).
struct FoldPair {
    long long lo, hi;
};
constexpr FoldPair Fold(unsigned bits) {
    return {static_cast<long long>(FoldConstant(bits + 32)),
            static_cast<long long>(FoldConstant(bits - 32))};
}
constexpr FoldPair kFold128 = Fold(128);
constexpr FoldPair kFold256 = Fold(256);
constexpr FoldPair kFold512 = Fold(512);
constexpr FoldPair kFold1024 = Fold(1024);

__attribute__((target("sse2,pclmul"))) inline __m128i FoldInto(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("sse2"))) inline __m128i Load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds the remaining whole 16-byte blocks into x, which stands for all the message before p,
// and finishes with the last bytes.
__attribute__((target("sse2,pclmul"))) uint32_t FinishFolding(__m128i x, const uint8_t* p,
                                                              size_t len) {
    const __m128i k128 = _mm_set_epi64x(kFold128.hi, kFold128.lo);
    while (len >= 16) {
        x = FoldInto(x, k128, Load128(p));
        p += 16;
        len -= 16;
    }
    // The CRC of the folded block from a zero register is the register after the message.
    alignas(16) uint8_t block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), x);
    const uint32_t reg = detail::UpdateCRC32Slicing16(0, block, sizeof block);
    return detail::UpdateCRC32Slicing16(reg, p, len);
}

__attribute__((target("avx2,pclmul,vpclmulqdq"))) inline __m256i FoldInto256(__m256i x, __m256i k,
                                                                             __m256i next) {
    const __m256i lo = _mm256_clmulepi64_epi128(x, k, 0x00);
    const __m256i hi = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

__attribute__((target("avx2"))) inline __m256i Load256(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

}  // namespace

// Four 128-bit accumulators, each folded 64 bytes forward per step.
__attribute__((target("sse2,pclmul"))) uint32_t UpdateCRC32Pclmul(uint32_t reg, const void* data,
                                                                  size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len < 64) return detail::UpdateCRC32Slicing16(reg, p, len);

    // The incoming register is XORed into the first four message bytes.
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = Load128(p + 16);
    __m128i x2 = Load128(p + 32);
    __m128i x3 = Load128(p + 48);
    p += 64;
    len -= 64;

    const __m128i k512 = _mm_set_epi64x(kFold512.hi, kFold512.lo);
    while (len >= 64) {
        x0 = FoldInto(x0, k512, Load128(p));
        x1 = FoldInto(x1, k512, Load128(p + 16));
        x2 = FoldInto(x2, k512, Load128(p + 32));
        x3 = FoldInto(x3, k512, Load128(p + 48));
        p += 64;
        len -= 64;
    }

    const __m128i k128 = _mm_set_epi64x(kFold128.hi, kFold128.lo);
    x1 = FoldInto(x0, k128, x1);
    x2 = FoldInto(x1, k128, x2);
    x3 = FoldInto(x2, k128, x3);
    return FinishFolding(x3, p, len);
}

// Four 256-bit accumulators (two blocks each), each folded 128 bytes forward per step.
__attribute__((target("avx2,pclmul,vpclmulqdq"))) uint32_t UpdateCRC32VpclmulAvx2(uint32_t reg,
                                                                                  const void* data,
                                                                                  size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len < 256) return UpdateCRC32Pclmul(reg, p, len);

    __m256i y0 =
        _mm256_xor_si256(Load256(p), _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(reg)));
    __m256i y1 = Load256(p + 32);
    __m256i y2 = Load256(p + 64);
    __m256i y3 = Load256(p + 96);
    p += 128;
    len -= 128;

    const __m256i k1024 = _mm256_set_epi64x(kFold1024.hi, kFold1024.lo, kFold1024.hi, kFold1024.lo);
    while (len >= 128) {
        y0 = FoldInto256(y0, k1024, Load256(p));
        y1 = FoldInto256(y1, k1024, Load256(p + 32));
        y2 = FoldInto256(y2, k1024, Load256(p + 64));
        y3 = FoldInto256(y3, k1024, Load256(p + 96));
        p += 128;
        len -= 128;
    }

    const __m256i k256 = _mm256_set_epi64x(kFold256.hi, kFold256.lo, kFold256.hi, kFold256.lo);
    y1 = FoldInto256(y0, k256, y1);
    y2 = FoldInto256(y1, k256, y2);
    y3 = FoldInto256(y2, k256, y3);
    const __m128i k128 = _mm_set_epi64x(kFold128.hi, kFold128.lo);
    const __m128i x = FoldInto(_mm256_castsi256_si128(y3), k128, _mm256_extracti128_si256(y3, 1));
    return FinishFolding(x, p, len);
}

}  // namespace tessary::x86

#endif

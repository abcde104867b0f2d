#include "archive/Crc32.h"

#if defined(__x86_64__) || defined(__i386__)
#define TESSARY_CRC_X86 1
#include <immintrin.h>
#endif

namespace tessary {

namespace detail {

namespace {

inline uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t UpdateCRC32Bytewise(uint32_t reg, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i)
        reg = UpdateCRC(p[i], reg);
    return reg;
}

uint32_t UpdateCRC32Slicing8(uint32_t reg, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const auto& t = kCrcSliceTables;
    while (len >= 8) {
        const uint32_t lo = Load32(p) ^ reg;
        const uint32_t hi = Load32(p + 4);
        reg = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^
              t[4][lo >> 24] ^ t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^
              t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    return UpdateCRC32Bytewise(reg, p, len);
}

#ifdef TESSARY_CRC_X86

namespace {

// x^n modulo the polynomial, bit-reflected (bit 31 is x^0), shifted left by one bit: the form in
// which a 64-bit lane of reflected data multiplied by it lines up with the next 128-bit block.
constexpr uint64_t FoldConstant(unsigned n) {
    uint32_t v = 0x80000000u;
    for (unsigned i = 0; i < n; ++i)
        v = (v & 1u) ? (v >> 1) ^ kCrcPolynomial : v >> 1;
    return static_cast<uint64_t>(v) << 1;
}

// Constants that carry a 128-bit block forward by `bits` bits: the low lane (the higher powers)
// is multiplied by x^(bits+32), the high lane by x^(bits-32).
constexpr uint64_t kFold512Lo = FoldConstant(512 + 32);
constexpr uint64_t kFold512Hi = FoldConstant(512 - 32);
constexpr uint64_t kFold128Lo = FoldConstant(128 + 32);
constexpr uint64_t kFold128Hi = FoldConstant(128 - 32);

__attribute__((target("sse2,pclmul"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("sse2"))) inline __m128i Load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

bool HaveClmulCrc() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") && __builtin_cpu_supports("pclmul");
}

__attribute__((target("sse2,pclmul"))) uint32_t UpdateCRC32Clmul(uint32_t reg, const void* data,
                                                                 size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len < 64) return UpdateCRC32Slicing8(reg, p, len);

    // The incoming register is XORed into the first four message bytes.
    __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    __m128i x1 = Load128(p + 16);
    __m128i x2 = Load128(p + 32);
    __m128i x3 = Load128(p + 48);
    p += 64;
    len -= 64;

    const __m128i k512 =
        _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
    while (len >= 64) {
        x0 = Fold(x0, k512, Load128(p));
        x1 = Fold(x1, k512, Load128(p + 16));
        x2 = Fold(x2, k512, Load128(p + 32));
        x3 = Fold(x3, k512, Load128(p + 48));
        p += 64;
        len -= 64;
    }

    const __m128i k128 =
        _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
    x1 = Fold(x0, k128, x1);
    x2 = Fold(x1, k128, x2);
    x3 = Fold(x2, k128, x3);
    while (len >= 16) {
        x3 = Fold(x3, k128, Load128(p));
        p += 16;
        len -= 16;
    }

    // The folded block stands for the whole message so far; its CRC from a zero register is the
    // register after the message.
    alignas(16) uint8_t block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), x3);
    reg = UpdateCRC32Slicing8(0, block, sizeof block);
    return UpdateCRC32Slicing8(reg, p, len);
}

#else

bool HaveClmulCrc() {
    return false;
}

uint32_t UpdateCRC32Clmul(uint32_t reg, const void* data, size_t len) {
    return UpdateCRC32Slicing8(reg, data, len);
}

#endif

}  // namespace detail

namespace {

using CrcRoutine = uint32_t (*)(uint32_t, const void*, size_t);

CrcRoutine PickCrcRoutine() {
    return detail::HaveClmulCrc() ? detail::UpdateCRC32Clmul : detail::UpdateCRC32Slicing8;
}

}  // namespace

uint32_t UpdateCRC32(uint32_t reg, const void* data, size_t len) {
    static const CrcRoutine routine = PickCrcRoutine();
    return routine(reg, data, len);
}

}  // namespace tessary

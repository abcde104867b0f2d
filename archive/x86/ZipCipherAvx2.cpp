#include "archive/x86/ZipCipherAvx2.h"

#ifdef TESSARY_X86

#include <immintrin.h>

#include <cstdint>

#include "archive/Crc32.h"
#include "archive/x86/ZipCipherLanes.h"

// Algorithm: as in ZipCipherAvx512.cpp, each 32-bit lane holds one entry's keys and every step
// deciphers one byte in each lane, blocks of 16 bytes per lane loaded and stored with a
// transposition; the two CRC lookups of a step gather one table word per lane.

#define TESSARY_TARGET_AVX2 __attribute__((target("avx2")))

namespace tessary::x86 {

namespace {

using lanes::kBlock;
using TTask = lanes::TTask;

constexpr size_t kVectorLanes = 8;  // 32-bit lanes in a vector
// At most this many independent vectors are stepped together, each filling the other's waits on
// its gathers and multiplies; fewer when the entries under way fit into fewer.
constexpr size_t kVectors = 2;
constexpr size_t kLanes = kVectorLanes * kVectors;
using TLanes = lanes::TLanes<kLanes>;
// With fewer entries under way than this, the scalar loop is faster than the vectors.
constexpr size_t kFewestLanes = 4;

struct TConstants {
    __m256i lowByte, byte1, byte2, byte3;
    __m256i multiplier, one, two;
};

TESSARY_TARGET_AVX2 inline TConstants MakeConstants() {
    TConstants c;
    c.lowByte = _mm256_set1_epi32(0xFF);
    c.byte1 = _mm256_set1_epi32(0xFF00);
    c.byte2 = _mm256_set1_epi32(0xFF0000);
    c.byte3 = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    c.multiplier = _mm256_set1_epi32(134775813);
    c.one = _mm256_set1_epi32(1);
    c.two = _mm256_set1_epi32(2);
    return c;
}

// The CRC register reg advanced by the low byte of each lane of x (its other bits ignored).
[[gnu::always_inline]] TESSARY_TARGET_AVX2 inline __m256i CrcStep(__m256i x, __m256i reg,
                                                                  const TConstants& c) {
    const __m256i index = _mm256_and_si256(x, c.lowByte);
    const __m256i word =
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(CRCTable.data()), index, 4);
    return _mm256_xor_si256(word, _mm256_srli_epi32(reg, 8));
}

// One step in every lane: cipher holds each lane's byte in its low 8 bits (the others are
// ignored). Returns the keystream product, whose bits 8-15 are the keystream byte.
[[gnu::always_inline]] TESSARY_TARGET_AVX2 inline __m256i Step(__m256i& k0, __m256i& k1,
                                                               __m256i& k2, __m256i cipher,
                                                               const TConstants& c) {
    const __m256i t = _mm256_or_si256(k2, c.two);
    const __m256i product = _mm256_mullo_epi32(t, _mm256_xor_si256(t, c.one));
    // cipher ^ keystream = the plain byte, and CRC's index is it ^ k0.
    const __m256i index =
        _mm256_xor_si256(_mm256_xor_si256(cipher, _mm256_srli_epi32(product, 8)), k0);
    k0 = CrcStep(index, k0, c);
    k1 = _mm256_add_epi32(
        _mm256_mullo_epi32(_mm256_add_epi32(k1, _mm256_and_si256(k0, c.lowByte)), c.multiplier),
        c.one);
    k2 = CrcStep(_mm256_xor_si256(k2, _mm256_srli_epi32(k1, 24)), k2, c);
    return product;
}

// A 4 x 4 transposition of 32-bit words within each 128-bit part: word g of part p of out[q]
// is word q of part p of in[g]. Its own inverse.
[[gnu::always_inline]] TESSARY_TARGET_AVX2 inline void Transpose(const __m256i in[4],
                                                                 __m256i out[4]) {
    const __m256i t0 = _mm256_unpacklo_epi32(in[0], in[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(in[0], in[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(in[2], in[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(in[2], in[3]);
    out[0] = _mm256_unpacklo_epi64(t0, t2);
    out[1] = _mm256_unpackhi_epi64(t0, t2);
    out[2] = _mm256_unpacklo_epi64(t1, t3);
    out[3] = _mm256_unpackhi_epi64(t1, t3);
}

// The next block of the 8 lanes at at: word g of lane l in word l of words[g]. Rows holds lane
// 4 p + q in part p of rows[q], so that word l = 4 p + q of words[g] is word g of part p of
// rows[q], a transposition within the parts.
[[gnu::always_inline]] TESSARY_TARGET_AVX2 inline void LoadBlock(uint8_t* const* at,
                                                                 __m256i words[4]) {
    __m256i rows[4];
    for (size_t q = 0; q < 4; ++q)
        rows[q] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(at[q + 4]),
                                      reinterpret_cast<const __m128i*>(at[q]));
    Transpose(rows, words);
}

[[gnu::always_inline]] TESSARY_TARGET_AVX2 inline void StoreBlock(const __m256i words[4],
                                                                  uint8_t* const* at) {
    __m256i rows[4];
    Transpose(words, rows);
    for (size_t q = 0; q < 4; ++q)
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(at[q + 4]),
                             reinterpret_cast<__m128i*>(at[q]), rows[q]);
}

// Runs the first V vectors' lanes through blocks blocks; each lane with an entry has at least
// that many left.
template <size_t V>
TESSARY_TARGET_AVX2 void RunBlocks(TLanes& lanes, size_t blocks) {
    const TConstants c = MakeConstants();
    __m256i k0[V], k1[V], k2[V];
    for (size_t v = 0; v < V; ++v) {
        k0[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.k0 + kVectorLanes * v));
        k1[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.k1 + kVectorLanes * v));
        k2[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.k2 + kVectorLanes * v));
    }
    for (size_t b = 0; b < blocks; ++b) {
        __m256i words[V][4];
        __m256i plain[V][4];
#pragma GCC unroll 4
        for (size_t v = 0; v < V; ++v) {
            LoadBlock(lanes.at + kVectorLanes * v, words[v]);
            for (size_t g = 0; g < 4; ++g)
                plain[v][g] = words[v][g];
        }
        // Each product's keystream byte (bits 8-15) xored into its byte of the word.
#pragma GCC unroll 4
        for (size_t g = 0; g < 4; ++g) {
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) {
                const __m256i p = Step(k0[v], k1[v], k2[v], words[v][g], c);
                plain[v][g] = _mm256_xor_si256(
                    plain[v][g], _mm256_and_si256(_mm256_srli_epi32(p, 8), c.lowByte));
            }
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) {
                const __m256i p = Step(k0[v], k1[v], k2[v], _mm256_srli_epi32(words[v][g], 8), c);
                plain[v][g] = _mm256_xor_si256(plain[v][g], _mm256_and_si256(p, c.byte1));
            }
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) {
                const __m256i p = Step(k0[v], k1[v], k2[v], _mm256_srli_epi32(words[v][g], 16), c);
                plain[v][g] = _mm256_xor_si256(plain[v][g],
                                               _mm256_and_si256(_mm256_slli_epi32(p, 8), c.byte2));
            }
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) {
                const __m256i p = Step(k0[v], k1[v], k2[v], _mm256_srli_epi32(words[v][g], 24), c);
                plain[v][g] = _mm256_xor_si256(plain[v][g],
                                               _mm256_and_si256(_mm256_slli_epi32(p, 16), c.byte3));
            }
        }
#pragma GCC unroll 4
        for (size_t v = 0; v < V; ++v)
            StoreBlock(plain[v], lanes.at + kVectorLanes * v);
        for (size_t l = 0; l < kVectorLanes * V; ++l)
            lanes.at[l] += lanes.step[l];
    }
    for (size_t v = 0; v < V; ++v) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.k0 + kVectorLanes * v), k0[v]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.k1 + kVectorLanes * v), k1[v]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.k2 + kVectorLanes * v), k2[v]);
    }
}

}  // namespace

void DecryptSideBySideAvx2(std::span<const TTask> tasks) {
    lanes::DecryptInLanes<kVectorLanes, kVectors, kFewestLanes>(tasks, RunBlocks<1>,
                                                                RunBlocks<kVectors>);
}

}  // namespace tessary::x86

#endif

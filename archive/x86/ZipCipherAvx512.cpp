#include "archive/x86/ZipCipherAvx512.h"

#ifdef TESSARY_X86

// GCC 12 takes the placeholder values of the 512-bit intrinsics (the unused parts of a
// result) for uninitialised variables.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstdint>

#include "archive/Crc32.h"
#include "archive/x86/ZipCipherLanes.h"

// Algorithm: each 32-bit lane of a vector holds the three keys of one entry, and every step
// deciphers one byte in each lane. The lanes' bytes come from separate buffers: every 16 steps
// the next 16 bytes of each lane are loaded, transposed so that a vector holds four bytes of
// every lane, and after the steps the plain bytes are transposed back and stored. The two CRC
// lookups of a step use the table's linearity: CRCTable[x] = low[x & 15] ^ high[x >> 4], each a
// 16-entry table of four bytes, looked up with one byte permutation over 64 bytes (byte j of
// entry n at 16 j + n) for all four bytes of every lane at once. Which entry each lane works on
// is kept in ZipCipherLanes.h.

#define TESSARY_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace tessary::x86 {

namespace {

using lanes::kBlock;
using TTask = lanes::TTask;

constexpr size_t kVectorLanes = 16;  // 32-bit lanes in a vector
// At most this many independent vectors are stepped together, each filling the other's waits on
// its multiplies and lookups; fewer when the entries under way fit into fewer.
constexpr size_t kVectors = 2;
constexpr size_t kLanes = kVectorLanes * kVectors;
using TLanes = lanes::TLanes<kLanes>;
// With fewer entries under way than this, the scalar loop is faster than the vectors.
constexpr size_t kFewestLanes = 4;

// The CRC table split by nibble, in the layout of the byte permutation: byte j of CRCTable[n] at
// 16 j + n in low, byte j of CRCTable[16 n] at 16 j + n in high.
struct TNibbleTables {
    alignas(64) uint8_t low[64];
    alignas(64) uint8_t high[64];
};

constexpr TNibbleTables MakeNibbleTables() {
    TNibbleTables t{};
    for (size_t j = 0; j < 4; ++j) {
        for (size_t n = 0; n < 16; ++n) {
            t.low[16 * j + n] = static_cast<uint8_t>(CRCTable[n] >> (8 * j));
            t.high[16 * j + n] = static_cast<uint8_t>(CRCTable[16 * n] >> (8 * j));
        }
    }
    return t;
}

constexpr TNibbleTables kNibbles = MakeNibbleTables();

struct TConstants {
    __m512i low, high;  // the nibble tables
    __m512i spread;     // shuffle copying byte 0 of each lane into its four bytes
    __m512i nibble;     // 0x0F in every byte
    __m512i offset;     // 16 j in byte j of every lane: the table row of that byte
    __m512i lowByte, byte1, byte2, byte3;
    __m512i multiplier, one, two;
};

TESSARY_TARGET_AVX512 inline TConstants MakeConstants() {
    TConstants c;
    c.low = _mm512_load_si512(kNibbles.low);
    c.high = _mm512_load_si512(kNibbles.high);
    c.spread =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 0, 0, 0, 4, 4, 4, 4, 8, 8, 8, 8, 12, 12, 12, 12));
    c.nibble = _mm512_set1_epi32(0x0F0F0F0F);
    c.offset = _mm512_set1_epi32(0x30201000);
    c.lowByte = _mm512_set1_epi32(0xFF);
    c.byte1 = _mm512_set1_epi32(0xFF00);
    c.byte2 = _mm512_set1_epi32(0xFF0000);
    c.byte3 = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
    c.multiplier = _mm512_set1_epi32(134775813);
    c.one = _mm512_set1_epi32(1);
    c.two = _mm512_set1_epi32(2);
    return c;
}

// The CRC register reg advanced by the low byte of each lane of x (its other bits ignored).
[[gnu::always_inline]] TESSARY_TARGET_AVX512 inline __m512i CrcStep(__m512i x, __m512i reg,
                                                                    const TConstants& c) {
    const __m512i spread = _mm512_shuffle_epi8(x, c.spread);
    // (a & nibble) | offset
    const __m512i low = _mm512_ternarylogic_epi32(spread, c.nibble, c.offset, 0xEA);
    const __m512i high =
        _mm512_ternarylogic_epi32(_mm512_srli_epi32(spread, 4), c.nibble, c.offset, 0xEA);
    return _mm512_ternarylogic_epi32(_mm512_permutexvar_epi8(low, c.low),
                                     _mm512_permutexvar_epi8(high, c.high),
                                     _mm512_srli_epi32(reg, 8), 0x96);
}

// One step in every lane: cipher holds each lane's byte in its low 8 bits (the others are
// ignored). Returns the keystream product, whose bits 8-15 are the keystream byte.
[[gnu::always_inline]] TESSARY_TARGET_AVX512 inline __m512i Step(__m512i& k0, __m512i& k1,
                                                                 __m512i& k2, __m512i cipher,
                                                                 const TConstants& c) {
    const __m512i t = _mm512_or_si512(k2, c.two);
    const __m512i product = _mm512_mullo_epi32(t, _mm512_xor_si512(t, c.one));
    // cipher ^ keystream = the plain byte, and CRC's index is it ^ k0.
    const __m512i index =
        _mm512_ternarylogic_epi32(cipher, _mm512_srli_epi32(product, 8), k0, 0x96);
    k0 = CrcStep(index, k0, c);
    k1 = _mm512_add_epi32(
        _mm512_mullo_epi32(_mm512_add_epi32(k1, _mm512_and_si512(k0, c.lowByte)), c.multiplier),
        c.one);
    k2 = CrcStep(_mm512_xor_si512(k2, _mm512_srli_epi32(k1, 24)), k2, c);
    return product;
}

// A 4 x 4 transposition of 32-bit words within each 128-bit part: word g of part p of out[q]
// is word q of part p of in[g]. Its own inverse.
[[gnu::always_inline]] TESSARY_TARGET_AVX512 inline void Transpose(const __m512i in[4],
                                                                   __m512i out[4]) {
    const __m512i t0 = _mm512_unpacklo_epi32(in[0], in[1]);
    const __m512i t1 = _mm512_unpackhi_epi32(in[0], in[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(in[2], in[3]);
    const __m512i t3 = _mm512_unpackhi_epi32(in[2], in[3]);
    out[0] = _mm512_unpacklo_epi64(t0, t2);
    out[1] = _mm512_unpackhi_epi64(t0, t2);
    out[2] = _mm512_unpacklo_epi64(t1, t3);
    out[3] = _mm512_unpackhi_epi64(t1, t3);
}

[[gnu::always_inline]] TESSARY_TARGET_AVX512 inline __m512i LoadFour(uint8_t* const* at) {
    __m512i v = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at[0])));
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[4])), 1);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[8])), 2);
    v = _mm512_inserti32x4(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at[12])), 3);
    return v;
}

[[gnu::always_inline]] TESSARY_TARGET_AVX512 inline void StoreFour(__m512i v, uint8_t* const* at) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at[0]), _mm512_castsi512_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at[4]), _mm512_extracti32x4_epi32(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at[8]), _mm512_extracti32x4_epi32(v, 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at[12]), _mm512_extracti32x4_epi32(v, 3));
}

// The next block of the 16 lanes at at: word g of lane l in word l of words[g]. Rows holds lane
// 4 p + q in part p of rows[q], so that word l = 4 p + q of words[g] is word g of part p of
// rows[q], a transposition within the parts.
[[gnu::always_inline]] TESSARY_TARGET_AVX512 inline void LoadBlock(uint8_t* const* at,
                                                                   __m512i words[4]) {
    const __m512i rows[4] = {LoadFour(at), LoadFour(at + 1), LoadFour(at + 2), LoadFour(at + 3)};
    Transpose(rows, words);
}

[[gnu::always_inline]] TESSARY_TARGET_AVX512 inline void StoreBlock(const __m512i words[4],
                                                                    uint8_t* const* at) {
    __m512i rows[4];
    Transpose(words, rows);
    for (size_t q = 0; q < 4; ++q)
        StoreFour(rows[q], at + q);
}

// Runs the first V vectors' lanes through blocks blocks; each lane with an entry has at least
// that many left.
template <size_t V>
TESSARY_TARGET_AVX512 void RunBlocks(TLanes& lanes, size_t blocks) {
    const TConstants c = MakeConstants();
    __m512i k0[V], k1[V], k2[V];
    for (size_t v = 0; v < V; ++v) {
        k0[v] = _mm512_load_si512(lanes.k0 + kVectorLanes * v);
        k1[v] = _mm512_load_si512(lanes.k1 + kVectorLanes * v);
        k2[v] = _mm512_load_si512(lanes.k2 + kVectorLanes * v);
    }
    for (size_t b = 0; b < blocks; ++b) {
        __m512i words[V][4];
        __m512i plain[V][4];
#pragma GCC unroll 4
        for (size_t v = 0; v < V; ++v) {
            LoadBlock(lanes.at + kVectorLanes * v, words[v]);
            for (size_t g = 0; g < 4; ++g)
                plain[v][g] = words[v][g];
        }
        // Each product's keystream byte (bits 8-15) xored into its byte of the word:
        // a ^ (b & c).
#pragma GCC unroll 4
        for (size_t g = 0; g < 4; ++g) {
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) {
                const __m512i p = Step(k0[v], k1[v], k2[v], words[v][g], c);
                plain[v][g] = _mm512_ternarylogic_epi32(plain[v][g], _mm512_srli_epi32(p, 8),
                                                        c.lowByte, 0x78);
            }
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) {
                const __m512i p = Step(k0[v], k1[v], k2[v], _mm512_srli_epi32(words[v][g], 8), c);
                plain[v][g] = _mm512_ternarylogic_epi32(plain[v][g], p, c.byte1, 0x78);
            }
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) {
                const __m512i p = Step(k0[v], k1[v], k2[v], _mm512_srli_epi32(words[v][g], 16), c);
                plain[v][g] =
                    _mm512_ternarylogic_epi32(plain[v][g], _mm512_slli_epi32(p, 8), c.byte2, 0x78);
            }
#pragma GCC unroll 4
            for (size_t v = 0; v < V; ++v) {
                const __m512i p = Step(k0[v], k1[v], k2[v], _mm512_srli_epi32(words[v][g], 24), c);
                plain[v][g] =
                    _mm512_ternarylogic_epi32(plain[v][g], _mm512_slli_epi32(p, 16), c.byte3, 0x78);
            }
        }
#pragma GCC unroll 4
        for (size_t v = 0; v < V; ++v)
            StoreBlock(plain[v], lanes.at + kVectorLanes * v);
        for (size_t l = 0; l < kVectorLanes * V; ++l)
            lanes.at[l] += lanes.step[l];
    }
    for (size_t v = 0; v < V; ++v) {
        _mm512_store_si512(lanes.k0 + kVectorLanes * v, k0[v]);
        _mm512_store_si512(lanes.k1 + kVectorLanes * v, k1[v]);
        _mm512_store_si512(lanes.k2 + kVectorLanes * v, k2[v]);
    }
}

}  // namespace

void DecryptSideBySideAvx512(std::span<const TTask> tasks) {
    lanes::DecryptInLanes<kVectorLanes, kVectors, kFewestLanes>(tasks, RunBlocks<1>,
                                                                RunBlocks<kVectors>);
}

}  // namespace tessary::x86

#endif

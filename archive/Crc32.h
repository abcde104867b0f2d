#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessary {

// CRC-32 of ZIP: reflected polynomial 0xEDB88320. The running register starts at 0xFFFFFFFF and
// the finished CRC is its bitwise complement.

namespace detail {

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;

constexpr std::array<std::array<uint32_t, 256>, 16> MakeCrcSliceTables() {
    std::array<std::array<uint32_t, 256>, 16> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (c >> 1) ^ kCrcPolynomial : c >> 1;
        t[0][n] = c;
    }
    // Table s gives the effect of a byte followed by s zero bytes.
    for (size_t s = 1; s < t.size(); ++s)
        for (uint32_t n = 0; n < 256; ++n)
            t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFFu];
    return t;
}

inline constexpr auto kCrcSliceTables = MakeCrcSliceTables();

}  // namespace detail

// The byte table of the CRC, shared by the CRC and the cipher's key schedule.
inline constexpr const std::array<uint32_t, 256>& CRCTable = detail::kCrcSliceTables[0];

// One table step: the register after the byte b.
constexpr uint32_t UpdateCRC(uint8_t b, uint32_t crc) {
    return CRCTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
}

// Advances the running register over len bytes, with the same result as UpdateCRC applied to
// each byte in order. Picks the fastest routine the processor offers.
uint32_t UpdateCRC32(uint32_t reg, const void* data, size_t len);

// The finished CRC-32 of a buffer (0 for no bytes).
inline uint32_t Crc32Of(const void* data, size_t len) {
    return ~UpdateCRC32(0xFFFFFFFFu, data, len);
}

namespace detail {

// The portable routines; every routine behind UpdateCRC32 gives the same register as these.
// The processor-specific ones are in archive/x86/.
uint32_t UpdateCRC32Bytewise(uint32_t reg, const void* data, size_t len);
uint32_t UpdateCRC32Slicing16(uint32_t reg, const void* data, size_t len);
// The routine UpdateCRC32 uses on this processor, for benchmarks and tests.
const char* CrcRoutineName();

}  // namespace detail

}  // namespace tessary

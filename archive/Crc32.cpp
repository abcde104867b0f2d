/*
 * Advances the ZIP CRC-32 register with one of several equivalent routines: a bytewise table walk,
 * a slicing-by-16 loop that takes 16 bytes per step and hands the tail to the bytewise walk, and
 * the x86 folding routines. The routine is picked once, on first use, and UpdateCRC32 and
 * CrcRoutineName both read that one cached choice.
 */
#include "archive/Crc32.h"

#include "archive/x86/CpuFeatures.h"
#include "archive/x86/Crc32Pclmul.h"

namespace tessary {

namespace detail {

namespace {

// Assembles the value in little-endian byte order, whatever the host's order or the pointer's
// alignment.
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

uint32_t UpdateCRC32Slicing16(uint32_t reg, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    const auto& t = kCrcSliceTables;
    while (len >= 16) {
        // Only the first four bytes absorb the register. Table s covers a byte followed by s more
        // bytes, so the first byte uses table 15 and the last byte uses table 0.
        const uint32_t a = Load32(p) ^ reg;
        const uint32_t b = Load32(p + 4);
        const uint32_t c = Load32(p + 8);
        const uint32_t d = Load32(p + 12);
        reg = t[15][a & 0xFFu] ^ t[14][(a >> 8) & 0xFFu] ^ t[13][(a >> 16) & 0xFFu] ^
              t[12][a >> 24] ^ t[11][b & 0xFFu] ^ t[10][(b >> 8) & 0xFFu] ^
              t[9][(b >> 16) & 0xFFu] ^ t[8][b >> 24] ^ t[7][c & 0xFFu] ^ t[6][(c >> 8) & 0xFFu] ^
              t[5][(c >> 16) & 0xFFu] ^ t[4][c >> 24] ^ t[3][d & 0xFFu] ^ t[2][(d >> 8) & 0xFFu] ^
              t[1][(d >> 16) & 0xFFu] ^ t[0][d >> 24];
        p += 16;
        len -= 16;
    }
    // The 0 to 15 remaining bytes go through the bytewise walk.
    return UpdateCRC32Bytewise(reg, p, len);
}

}  // namespace detail

namespace {

struct TCrcRoutine {
    const char* name;
    uint32_t (*update)(uint32_t, const void*, size_t);
};

// The one place that picks the routine for this processor.
TCrcRoutine PickCrcRoutine() {
#ifdef TESSARY_X86
    const x86::TCpuFeatures& cpu = x86::CpuFeatures();
    if (cpu.vpclmulqdq) return {"256-bit carry-less folding", x86::UpdateCRC32VpclmulAvx2};
    if (cpu.pclmul) return {"128-bit carry-less folding", x86::UpdateCRC32Pclmul};
#endif
    return {"slicing-by-16", detail::UpdateCRC32Slicing16};
}

const TCrcRoutine& Chosen() {
    // A function-local static is initialized once, even under concurrent first calls, so the
    // processor is probed only once.
    static const TCrcRoutine routine = PickCrcRoutine();
    return routine;
}

}  // namespace

uint32_t UpdateCRC32(uint32_t reg, const void* data, size_t len) {
    return Chosen().update(reg, data, len);
}

namespace detail {

const char* CrcRoutineName() {
    return Chosen().name;
}

}  // namespace detail

}  // namespace tessary

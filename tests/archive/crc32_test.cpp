/*
 * Checks every CRC-32 routine (the dispatching one, bytewise, slicing-by-16, and on x86 the
 * carry-less-multiply ones) against zlib's crc32 and known check values. The checks cover every
 * length and alignment near the block sizes, random buffers, splitting one buffer across calls,
 * and arbitrary starting registers. Each routine takes and returns the raw register. Finished
 * applies the usual 0xFFFFFFFF preset and the final inversion. SetUp skips any routine whose
 * instructions the processor lacks, and the parameterised suite runs once for each entry of
 * kPaths.
 */
#include "archive/Crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/x86/CpuFeatures.h"
#include "archive/x86/Crc32Pclmul.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// crc32(0, Z_NULL, 0) gives zlib's starting value. Pieces of at most 1 << 30 bytes always fit
// zlib's 32-bit length type.
uint32_t ZlibCrc(const uint8_t* data, size_t len) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes a 32-bit length; feed it in pieces so any size works.
    while (len > 0) {
        const uInt n = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
        crc = crc32(crc, data, n);
        data += n;
        len -= n;
    }
    return static_cast<uint32_t>(crc);
}

// Each entry pairs a routine, which uses the raw-register contract, with a check for whether this
// processor can run it.
struct CrcPath {
    const char* name;
    uint32_t (*fn)(uint32_t, const void*, size_t);
    bool (*available)();
};

bool Always() {
    return true;
}

#ifdef TESSARY_X86
bool HavePclmul() {
    return x86::CpuFeatures().pclmul;
}
bool HaveVpclmul() {
    return x86::CpuFeatures().vpclmulqdq;
}
#endif

const CrcPath kPaths[] = {
    {"Dispatch", UpdateCRC32, Always},
    {"Bytewise", detail::UpdateCRC32Bytewise, Always},
    {"Slicing16", detail::UpdateCRC32Slicing16, Always},
#ifdef TESSARY_X86
    {"Pclmul", x86::UpdateCRC32Pclmul, HavePclmul},
    {"VpclmulAvx2", x86::UpdateCRC32VpclmulAvx2, HaveVpclmul},
#endif
};

class Crc32Path : public ::testing::TestWithParam<CrcPath> {
  protected:
    void SetUp() override {
        if (!GetParam().available())
            GTEST_SKIP() << "the processor lacks this routine's instructions";
    }
    uint32_t Finished(const void* data, size_t len) const {
        // The register is preset to 0xFFFFFFFF and the result inverted. For example, "123456789"
        // finishes as 0xCBF43926.
        return ~GetParam().fn(0xFFFFFFFFu, data, len);
    }
};

TEST(Crc32, TableAndKnownValues) {
    EXPECT_EQ(CRCTable[0], 0u);
    EXPECT_EQ(CRCTable[1], 0x77073096u);
    EXPECT_EQ(CRCTable[255], 0x2D02EF8Du);
    // This is checked at compile time. One zero byte from register 0xFFFFFFFF selects table index
    // 0xFF, and the register shifted right by 8 is 0x00FFFFFF.
    static_assert(UpdateCRC(0, 0xFFFFFFFFu) == (CRCTable[0xFF] ^ 0x00FFFFFFu));

    EXPECT_EQ(Crc32Of("abc", 3), 0x352441C2u);
    EXPECT_EQ(Crc32Of("123456789", 9), 0xCBF43926u);
    // A null pointer with zero length is accepted: Crc32Of gives 0, and UpdateCRC32 returns the
    // register unchanged.
    EXPECT_EQ(Crc32Of(nullptr, 0), 0u);
    EXPECT_EQ(UpdateCRC32(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST_P(Crc32Path, KnownValues) {
    EXPECT_EQ(Finished("", 0), 0u);
    EXPECT_EQ(Finished("abc", 3), 0x352441C2u);
    EXPECT_EQ(Finished("123456789", 9), 0xCBF43926u);
    const std::vector<uint8_t> zeros(4096, 0), ones(4096, 0xFF);
    EXPECT_EQ(Finished(zeros.data(), zeros.size()), ZlibCrc(zeros.data(), zeros.size()));
    EXPECT_EQ(Finished(ones.data(), ones.size()), ZlibCrc(ones.data(), ones.size()));
}

// Every length around the block sizes of the fast routines, at every alignment.
TEST_P(Crc32Path, MatchesZlibAtBoundaryLengthsAndAlignments) {
    const auto buf = test::RandomBytes(700, 7);
    // The test covers 32 start offsets, and for each one every length up to the end of the
    // 700-byte buffer.
    for (size_t offset = 0; offset < 32; ++offset) {
        for (size_t len = 0; len + offset <= 700; ++len) {
            ASSERT_EQ(Finished(buf.data() + offset, len), ZlibCrc(buf.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
}

TEST_P(Crc32Path, MatchesZlibOnRandomBuffers) {
    std::mt19937 gen(12345);
    const auto buf = test::RandomBytes(100'000 + 64, 99);
    for (int i = 0; i < 200; ++i) {
        const size_t offset = gen() % 64;
        const size_t len = gen() % 100'001;
        ASSERT_EQ(Finished(buf.data() + offset, len), ZlibCrc(buf.data() + offset, len))
            << "offset " << offset << " length " << len;
    }
}

// A register carried across calls gives the same result as one call over the whole buffer,
// wherever the buffer is split, and any register value (not only the usual start) is honoured.
TEST_P(Crc32Path, IncrementalUpdatesMatchOneCall) {
    std::mt19937 gen(777);
    const auto buf = test::RandomBytes(70'000, 3);
    const uint32_t whole = Finished(buf.data(), buf.size());
    for (int i = 0; i < 50; ++i) {
        uint32_t reg = 0xFFFFFFFFu;
        size_t pos = 0;
        while (pos < buf.size()) {
            // The first 25 rounds use pieces under 40 bytes, including empty ones. Later rounds
            // use pieces up to 9000 bytes, so splits fall inside the fast routines' blocks.
            const size_t piece = std::min<size_t>(buf.size() - pos, gen() % (i < 25 ? 40 : 9000));
            reg = GetParam().fn(reg, buf.data() + pos, piece);
            pos += piece;
        }
        ASSERT_EQ(~reg, whole) << "round " << i;
    }
    // Unusual start registers are compared raw, with no preset or inversion, against the bytewise
    // routine.
    for (uint32_t start : {0u, 1u, 0x80000000u, 0xDEADBEEFu}) {
        EXPECT_EQ(GetParam().fn(start, buf.data() + 5, 1000),
                  detail::UpdateCRC32Bytewise(start, buf.data() + 5, 1000))
            << "start register " << start;
    }
}

// The routine chosen for this processor against the portable one: random buffers of many
// lengths, at every alignment, from random registers.
TEST(Crc32, ChosenRoutineAgreesWithThePortableOne) {
    std::mt19937 gen(2026);
    const auto buf = test::RandomBytes(300'000, 17);
    for (int i = 0; i < 3000; ++i) {
        const size_t offset = gen() % 64;
        // The maximum length cycles through 4096, 600 and the buffer size minus 64, so offset plus
        // length always fits in the 300000 bytes.
        const size_t maxLen = i % 3 == 0 ? 4096 : i % 3 == 1 ? 600 : buf.size() - 64;
        const size_t len = gen() % (maxLen + 1);
        // Odd rounds start from the standard preset and even rounds from a random register.
        const uint32_t start = i % 2 ? 0xFFFFFFFFu : static_cast<uint32_t>(gen());
        ASSERT_EQ(UpdateCRC32(start, buf.data() + offset, len),
                  detail::UpdateCRC32Slicing16(start, buf.data() + offset, len))
            << detail::CrcRoutineName() << ", offset " << offset << ", length " << len;
    }
}

// The name lambda makes each instance report the routine's name.
INSTANTIATE_TEST_SUITE_P(AllRoutines, Crc32Path, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessary

#include "fsutil/Percent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tessary {
namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();

TEST(Percent, MinMax64) {
    EXPECT_EQ(Min64(3, -4), -4);
    EXPECT_EQ(Max64(3, -4), 3);
    EXPECT_EQ(Min64(kMin64, kMax64), kMin64);
    EXPECT_EQ(Max64(kMin64, kMax64), kMax64);
    EXPECT_EQ(Min64(7, 7), 7);
}

struct PercentCase {
    int64_t total;
    int64_t part;
    int64_t expected;
};

// Cases whose values fit both the 32-bit and the 64-bit routine.
const PercentCase kCommon[] = {
    {0, 5, 0},         // no total
    {-10, 5, 0},       // negative total
    {200, 1, 0},       // 0.5 rounds to even 0
    {200, 3, 2},       // 1.5 rounds to 2
    {200, 5, 2},       // 2.5 rounds to 2
    {200, 7, 4},       // 3.5 rounds to 4
    {1000, 995, 100},  // 99.5 rounds to even 100
    {1000, 985, 98},   // 98.5 rounds to even 98
    {3, 1, 33},
    {3, 2, 67},
    {10, 20, 100},  // capped
    {10, 10, 100},
    {10, 0, 0},
    {200, -1, 0},   // -0.5 rounds to even 0
    {200, -3, -2},  // -1.5 rounds to -2
    {3, -2, -67},
    {kMax32, kMax32, 100},
    {kMax32, kMax32 / 2, 50},
    {kMax32, 1, 0},
};

TEST(Percent, ThirtyTwoBit) {
    for (const PercentCase& c : kCommon) {
        SCOPED_TRACE(testing::Message() << c.total << " " << c.part);
        EXPECT_EQ(Percent(static_cast<int32_t>(c.total), static_cast<int32_t>(c.part)), c.expected);
    }
    // A negative part far beyond -100 % is held at the smallest 32-bit value.
    EXPECT_EQ(Percent(1, kMin32), kMin32);
    EXPECT_EQ(Percent(kMax32, kMin32), -100);
}

TEST(Percent, SixtyFourBit) {
    for (const PercentCase& c : kCommon) {
        SCOPED_TRACE(testing::Message() << c.total << " " << c.part);
        EXPECT_EQ(Percent64(c.total, c.part), c.expected);
    }
    // Products beyond 64 bits and halves that a double would lose.
    EXPECT_EQ(Percent64(kMax64, kMax64), 100);
    EXPECT_EQ(Percent64(kMax64, kMax64 / 2), 50);
    EXPECT_EQ(Percent64(1, kMax64), 100);
    EXPECT_EQ(Percent64(1, kMin64), kMin64);
    const int64_t big = 200'000'000'000'000'000;
    EXPECT_EQ(Percent64(big, big / 200 * 101), 50);  // exactly 50.5 % rounds to even 50
    EXPECT_EQ(Percent64(big, big / 200 * 103), 52);  // exactly 51.5 % rounds to even 52
    // 12.5 % of 2^62 is an exact half and rounds to even 12.
    const int64_t total = int64_t{1} << 62;
    EXPECT_EQ(Percent64(total, total / 8), 12);
    // One byte above the half-way point of 12.5 % rounds up; a double could not tell.
    EXPECT_EQ(Percent64(total, total / 8 + 1), 13);
}

}  // namespace
}  // namespace tessary

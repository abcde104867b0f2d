#include "platform/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tessary {
namespace {

std::vector<uint8_t> Take(TRandomSource& source, size_t count) {
    std::vector<uint8_t> bytes(count);
    source.Fill(bytes);
    return bytes;
}

TEST(Random, SystemSourceFillsLargeBuffersAndDiffersBetweenCalls) {
    // Larger than one getrandom call hands out, so the loop over short reads is taken.
    std::vector<uint8_t> big(40u << 20, 0);
    SystemRandom().Fill(big);
    // 40 MiB of zero bytes in the last mebibyte would mean the tail was never written.
    EXPECT_FALSE(std::all_of(big.end() - (1 << 20), big.end(), [](uint8_t b) { return b == 0; }));

    const auto a = Take(SystemRandom(), 32);
    const auto b = Take(SystemRandom(), 32);
    EXPECT_NE(a, b);
    SystemRandom().Fill({});  // nothing asked, nothing done
}

TEST(Random, SeededSourceRepeatsItsStreamWhateverThePieces) {
    TSeededRandom whole(42);
    const auto expected = Take(whole, 1000);

    // The same stream asked for in uneven pieces, across word boundaries.
    TSeededRandom pieces(42);
    std::vector<uint8_t> got;
    for (size_t size : {1, 7, 8, 9, 0, 3, 500, 472}) {
        const auto part = Take(pieces, size);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected);

    TSeededRandom other(43);
    EXPECT_NE(Take(other, 1000), expected);
}

TEST(Random, SeededSourceIsNotDegenerate) {
    // Seed 0 must not give a stream of zero bytes; all byte values turn up in a modest sample.
    TSeededRandom source(0);
    const auto bytes = Take(source, 1 << 16);
    std::array<size_t, 256> counts{};
    for (uint8_t b : bytes)
        ++counts[b];
    for (size_t value = 0; value < counts.size(); ++value)
        EXPECT_GT(counts[value], 128u) << "byte value " << value;
}

}  // namespace
}  // namespace tessary

// Extra-field blocks: finding them, their checks, the times they give, and their bounds on any
// input; the names of compression methods.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/CompressionMethods.h"
#include "archive/Crc32.h"
#include "archive/ExtraFields.h"
#include "platform/Endian.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// Builds one extra block as the parsers read it: a 2-byte tag, a 2-byte data length, then the
// data. For example, Block(0x2222, {3}) is 5 bytes.
std::vector<uint8_t> Block(uint16_t tag, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b(4 + data.size());
    PutU16(b.data(), tag);
    PutU16(b.data() + 2, static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

// Joins the parts in the order given, so tests can place blocks behind one another or add a
// damaged tail.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Unicode-text block data: a version byte, then the CRC-32 of the stored bytes at offsets 1 to 4,
// then the text. The data is 5 + text.size() bytes. The CRC ties the text to the exact stored
// bytes, so a block built for other bytes must be ignored.
std::vector<uint8_t> UnicodeData(const std::string& stored, const std::string& text,
                                 uint8_t version = 1) {
    std::vector<uint8_t> d(5);
    d[0] = version;
    PutU32(d.data() + 1, Crc32Of(stored.data(), stored.size()));
    d.insert(d.end(), text.begin(), text.end());
    return d;
}

// NTFS block data: 4 bytes left zero, then one attribute header (tag at offset 4, size at offset
// 6), then attributeSize bytes. The time goes into the first 8 attribute bytes, low half first.
// Below 8 bytes there is no room, so no time is written. The default 24 leaves the other bytes
// zero.
std::vector<uint8_t> NtfsData(uint64_t mtimeTicks, uint16_t attributeTag = 1,
                              uint16_t attributeSize = 24) {
    std::vector<uint8_t> d(4 + 4 + attributeSize);
    PutU16(d.data() + 4, attributeTag);
    PutU16(d.data() + 6, attributeSize);
    if (attributeSize >= 8) {
        PutU32(d.data() + 8, static_cast<uint32_t>(mtimeTicks));
        PutU32(d.data() + 12, static_cast<uint32_t>(mtimeTicks >> 32));
    }
    return d;
}

// Extended-timestamp data: a flags byte, then each time as 4 bytes. Flags and times are set apart,
// so a case can claim a time it does not carry.
std::vector<uint8_t> ExtendedTimeData(uint8_t flags, std::vector<uint32_t> times) {
    std::vector<uint8_t> d{flags};
    for (const uint32_t t : times) {
        const size_t at = d.size();
        d.resize(at + 4);
        PutU32(d.data() + at, t);
    }
    return d;
}

TEST(ExtraFields, FindsBlocksOnlyWhollyInsideTheField) {
    const std::vector<uint8_t> a = Block(0x1111, {1, 2});
    const std::vector<uint8_t> b = Block(0x2222, {3});
    const std::vector<uint8_t> field = Concat({a, b});
    const auto found = FindExtraBlock(field, 0x2222);
    ASSERT_TRUE(found);
    EXPECT_EQ(std::vector<uint8_t>(found->begin(), found->end()), std::vector<uint8_t>{3});
    EXPECT_TRUE(FindExtraBlock(Block(0x3333, {}), 0x3333));  // an empty block is a block
    EXPECT_FALSE(FindExtraBlock(field, 0x3333));
    // A block running past the end ends the search, here and for every block after it.
    std::vector<uint8_t> cut = Concat({a, b});
    // Dropping the last byte takes away b's only data byte. b then runs past the end while a stays
    // whole.
    cut.pop_back();
    EXPECT_FALSE(FindExtraBlock(cut, 0x2222));
    EXPECT_TRUE(FindExtraBlock(cut, 0x1111));
    // Three bytes cannot hold the 4-byte header, so nothing is found, even though the tag bytes
    // match.
    EXPECT_FALSE(FindExtraBlock(std::vector<uint8_t>{0x22, 0x22, 0x05}, 0x2222));
    // An empty field has no blocks, so even tag 0 is not found.
    EXPECT_FALSE(FindExtraBlock({}, 0));
}

TEST(ExtraFields, RemovesEveryBlockOfATagAndKeepsTheRest) {
    const std::vector<uint8_t> a = Block(kExtraZip64, {1, 2, 3, 4, 5, 6, 7, 8});
    const std::vector<uint8_t> b = Block(kExtraExtendedTime, {1, 9, 9, 9, 9});
    const std::vector<uint8_t> c = Block(kExtraZip64, {});
    // Both Zip64 blocks go, the empty one included; the block between them keeps its place.
    EXPECT_EQ(RemoveExtraBlocks(Concat({a, b, c}), kExtraZip64), b);
    // When no block has the tag, the field comes back unchanged.
    EXPECT_EQ(RemoveExtraBlocks(Concat({b, a}), kExtraNtfs), Concat({b, a}));
    // A damaged tail stays as it stands; nothing is read past the field.
    const std::vector<uint8_t> tail = {0x01, 0x00, 0x40};
    // The tail is 3 bytes, too short for a header, so it is copied as it stands after b.
    EXPECT_EQ(RemoveExtraBlocks(Concat({a, b, tail}), kExtraZip64), Concat({b, tail}));
    // With a's last byte gone, a runs past the end. Its bytes stay in the result rather than being
    // removed as a Zip64 block.
    std::vector<uint8_t> cut = Concat({b, a});
    cut.pop_back();
    const std::vector<uint8_t> cutZip64(cut.begin() + static_cast<std::ptrdiff_t>(b.size()),
                                        cut.end());
    EXPECT_EQ(RemoveExtraBlocks(cut, kExtraZip64), Concat({b, cutZip64}));
    EXPECT_TRUE(RemoveExtraBlocks({}, kExtraZip64).empty());
}

TEST(ExtraFields, Zip64BlockHoldsTheValuesInOrder) {
    const std::vector<uint64_t> values = {5000000000ULL, 0x0102030405060708ULL};
    const std::vector<uint8_t> block = EncodeZip64Extra(values);
    // One header plus 8 bytes for each value: 4 + 16 here.
    ASSERT_EQ(block.size(), kExtraBlockHeaderSize + 16);
    const auto data = FindExtraBlock(block, kExtraZip64);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 16u);
    EXPECT_EQ(GetU64(data->data()), values[0]);
    EXPECT_EQ(GetU64(data->data() + 8), values[1]);
    // The second value starts at header + 8. Its lowest byte, 0x08, comes first, as little-endian
    // order requires.
    EXPECT_EQ(block[kExtraBlockHeaderSize + 8], 0x08);  // little-endian
    // With no values, the block is a bare header with length 0.
    EXPECT_EQ(EncodeZip64Extra({}), Block(kExtraZip64, {}));
}

TEST(ExtraFields, UnicodeBlockCountsOnlyForTheBytesItWasMadeFor) {
    const std::string stored = "\x8e\x84.txt";
    const std::string text = "Ää.txt";
    struct Case {
        const char* what;
        std::vector<uint8_t> field;
        bool used;
    };
    const std::vector<Case> cases = {
        {"matching CRC", Block(kExtraUnicodePath, UnicodeData(stored, text)), true},
        {"behind another block",
         Concat({Block(0x000A, {0, 0}), Block(kExtraUnicodePath, UnicodeData(stored, text))}),
         true},
        {"stale CRC (renamed since)", Block(kExtraUnicodePath, UnicodeData("old.txt", text)),
         false},
        {"unknown version", Block(kExtraUnicodePath, UnicodeData(stored, text, 2)), false},
        {"too short for the CRC", Block(kExtraUnicodePath, {1, 0, 0}), false},
        {"comment block only", Block(kExtraUnicodeComment, UnicodeData(stored, text)), false},
    };
    for (const Case& c : cases) {
        // The tag is passed, so a comment block never answers a lookup for the path; the last case
        // checks this.
        const auto got = MatchingUnicodeText(c.field, kExtraUnicodePath, stored);
        EXPECT_EQ(got.has_value(), c.used) << c.what;
        // The text is checked only when both agree, so a failed expectation does not dereference
        // an empty optional.
        if (got && c.used) {
            EXPECT_EQ(*got, text) << c.what;
        }
    }
}

TEST(ExtraFields, ModificationTimeFromNtfsOrExtendedTimestamp) {
    // 2022-08-01 18:23:04.5 UTC.
    constexpr int64_t kSeconds = 1659378184;
    // 100-nanosecond ticks: the seconds are shifted by the 1601-to-1970 offset, times 10,000,000
    // ticks a second. The 5,000,000 added is the half second, which the cases expect as
    // 500,000,000 nanoseconds.
    constexpr uint64_t kTicks = (kSeconds + 11644473600ull) * 10000000ull + 5000000ull;
    const std::vector<uint8_t> ntfs = Block(kExtraNtfs, NtfsData(kTicks));
    const std::vector<uint8_t> ut = Block(kExtraExtendedTime, ExtendedTimeData(1, {1000}));
    struct Case {
        const char* what;
        std::vector<uint8_t> field;
        std::optional<TUtcTime> expected;
    };
    const std::vector<Case> cases = {
        {"NTFS", ntfs, TUtcTime{kSeconds, 500000000}},
        {"extended timestamp, central form", ut, TUtcTime{1000, 0}},
        {"extended timestamp, local form with three times",
         Block(kExtraExtendedTime, ExtendedTimeData(7, {2000, 3000, 4000})), TUtcTime{2000, 0}},
        {"past 2038: unsigned seconds",
         Block(kExtraExtendedTime, ExtendedTimeData(1, {0x90000000u})), TUtcTime{0x90000000LL, 0}},
        {"NTFS is the finer of the two", Concat({ut, ntfs}), TUtcTime{kSeconds, 500000000}},
        {"zero NTFS time falls back", Concat({Block(kExtraNtfs, NtfsData(0)), ut}),
         TUtcTime{1000, 0}},
        {"NTFS before 1970", Block(kExtraNtfs, NtfsData(10000000ull)), TUtcTime{-11644473599LL, 0}},
        {"NTFS beyond year 9999", Block(kExtraNtfs, NtfsData(~0ull)), std::nullopt},
        {"NTFS attribute other than times", Block(kExtraNtfs, NtfsData(kTicks, 2)), std::nullopt},
        {"NTFS times attribute too short", Block(kExtraNtfs, NtfsData(kTicks, 1, 8)), std::nullopt},
        {"no modification-time flag", Block(kExtraExtendedTime, ExtendedTimeData(2, {5000})),
         std::nullopt},
        {"flag without the time", Block(kExtraExtendedTime, ExtendedTimeData(1, {})), std::nullopt},
        {"none", Block(0x7875, {1, 4, 0, 0, 0, 0}), std::nullopt},
    };
    // Each case reads the whole field. Where both blocks are present, the NTFS time wins whatever
    // their order, unless it is zero.
    for (const Case& c : cases)
        EXPECT_EQ(ModTimeFromExtra(c.field), c.expected) << c.what;
}

TEST(ExtraFields, ExtendedTimestampRoundTrips) {
    // Encode gives flag 1 (modification time only): 4 header bytes + 1 flag byte + 4 time bytes =
    // 9. The expected bytes show the tag, length 5, the flag, then the time low byte first.
    const std::vector<uint8_t> block = TExtendedTimeExtra::Encode(0x12345678u);
    EXPECT_EQ(block, (std::vector<uint8_t>{0x55, 0x54, 5, 0, 1, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(block.size(), TExtendedTimeExtra::kEncodedSize);
    // Encoding and parsing agree: the seconds come back with zero nanoseconds.
    EXPECT_EQ(ModTimeFromExtra(block), (TUtcTime{0x12345678, 0}));
}

// Every parser stays inside the bytes it is given: random fields, and every cut of a sound one
// (run under the sanitizers by the test script).
TEST(ExtraFields, ArbitraryBytesStayInBounds) {
    // A well-formed field holding one block of each kind the parsers read, so every parser has
    // real data to walk.
    const std::vector<uint8_t> sound = Concat(
        {Block(kExtraNtfs, NtfsData(1)), Block(kExtraExtendedTime, ExtendedTimeData(7, {1, 2, 3})),
         Block(kExtraUnicodePath, UnicodeData("a", "b")),
         Block(kExtraUnicodeComment, UnicodeData("c", "d"))});
    std::vector<std::vector<uint8_t>> fields;
    // Every prefix from empty to whole. The cuts fall inside each header, each length and each
    // data part.
    for (size_t n = 0; n <= sound.size(); ++n)
        fields.emplace_back(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(n));
    // 200 random fields of 0 to 63 bytes (seed % 64), so short and header-sized inputs come up
    // often.
    for (uint32_t seed = 1; seed <= 200; ++seed)
        fields.push_back(test::RandomBytes(seed % 64, seed));
    for (const auto& field : fields) {
        // Exact-size copies, so that a read past the end is caught.
        const std::vector<uint8_t> exact(field);
        (void)ModTimeFromExtra(exact);
        (void)MatchingUnicodeText(exact, kExtraUnicodePath, "a");
        (void)MatchingUnicodeText(exact, kExtraUnicodeComment, "c");
        // Any block found must end at or before the end of the field it came from.
        for (const uint16_t tag : {kExtraNtfs, kExtraExtendedTime}) {
            if (const auto data = FindExtraBlock(exact, tag)) {
                EXPECT_LE(data->data() + data->size(), exact.data() + exact.size());
            }
        }
    }
}

TEST(CompressionMethods, EveryListedMethodHasItsName) {
    const std::vector<std::pair<uint16_t, std::string>> names = {
        {0, "store"},
        {1, "shrink"},
        {2, "reduce, factor 1"},
        {5, "reduce, factor 4"},
        {6, "implode"},
        {7, "tokenize"},
        {8, "deflate"},
        {9, "deflate64"},
        {10, "DCL implode"},
        {12, "bzip2"},
        {14, "LZMA"},
        {16, "IBM z/OS CMPSC"},
        {18, "IBM TERSE"},
        {19, "IBM LZ77 z"},
        {20, "zstd, deprecated number"},
        {93, "zstd"},
        {94, "MP3"},
        {95, "xz"},
        {96, "JPEG"},
        {97, "WavPack"},
        {98, "PPMd"},
        {99, "AE-x encryption"},
        {11, ""},
        {13, ""},
        {15, ""},
        {17, ""},
        {100, ""},
        {0xFFFF, ""},
    };
    // Unlisted numbers, including 11, 13, 15, 17 and values above 99, give an empty name.
    for (const auto& [method, name] : names)
        EXPECT_EQ(CompressionMethodName(method), name) << method;
    // The text adds the name in parentheses only when the method has one: 42 has none.
    EXPECT_EQ(UnsupportedMethodText(7), "compression method 7 (tokenize) is not supported");
    EXPECT_EQ(UnsupportedMethodText(42), "compression method 42 is not supported");
    // Only methods 0 to 6 and 8 are supported; 7 has a name but is still refused.
    for (uint16_t m = 0; m < 120; ++m)
        EXPECT_EQ(IsSupportedMethod(m), m <= 6 || m == 8) << m;
}

}  // namespace
}  // namespace tessary

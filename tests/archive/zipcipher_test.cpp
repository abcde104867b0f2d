/*
 * Exercises TZipCipher, whose three 32-bit keys start from fixed values, are advanced by each
 * password byte and then by each data byte. Most tests run the cipher two ways and compare the
 * results: byte calls against buffer calls, split buffers against one buffer, and paired or
 * side-by-side routines against DecryptBuffer on each entry alone. The side-by-side routines are
 * the scalar one and any vector routines the processor supports. The 12-byte encryption header is
 * checked for its check byte and for leaving the keys ready for the data. The last tests exchange
 * archives with installed zip, unzip and 7zz programs, and skip when none is present.
 */
#include "archive/ZipCipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "archive/Crc32.h"
#include "archive/ZipObj.h"
#include "archive/x86/CpuFeatures.h"
#include "archive/x86/ZipCipherAvx2.h"
#include "archive/x86/ZipCipherAvx512.h"
#include "platform/MemoryStream.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// Plain copy of the three keys, so that whole key states can be compared with == in expectations.
struct KeyState {
    uint32_t k0, k1, k2;
    bool operator==(const KeyState&) const = default;
};

KeyState KeysOf(const TZipCipher& c) {
    return {c.Key0, c.Key1, c.Key2};
}

// Reference ciphertext: a fresh cipher keyed by the password encrypts the copy taken by value, so
// the caller's vector is left as it was.
std::vector<uint8_t> Encrypted(std::string_view password, std::vector<uint8_t> data) {
    TZipCipher c;
    c.InitKeys(password);
    c.EncryptBuffer(data.data(), data.size());
    return data;
}

TEST(ZipCipher, EmptyPasswordLeavesTheInitialKeys) {
    // The fixed starting keys; both a default-constructed cipher and InitKeys("") must land on
    // them.
    const KeyState initial{0x12345678u, 0x23456789u, 0x34567890u};
    TZipCipher c;
    EXPECT_EQ(KeysOf(c), initial);
    c.InitKeys("secret");
    EXPECT_NE(KeysOf(c), initial);
    // InitKeys starts again from the fixed keys rather than advancing the current ones, so an
    // empty password after "secret" returns exactly to the start.
    c.InitKeys("");
    EXPECT_EQ(KeysOf(c), initial);
}

TEST(ZipCipher, KeysDependOnEveryPasswordByteAndItsOrder) {
    TZipCipher a, b;
    a.InitKeys("ab");
    b.InitKeys("ba");
    // Same bytes in another order must give other keys.
    EXPECT_NE(KeysOf(a), KeysOf(b));
    // InitKeys is the initial keys advanced by each password byte, including bytes above 127.
    const std::string password = "p\xE4ss\x01";
    a.InitKeys(password);
    b.InitKeys("");
    // The cast makes a byte such as 0xE4 go in as 228 rather than as a negative char.
    for (char ch : password)
        b.UpdateKeys(static_cast<uint8_t>(ch));
    EXPECT_EQ(KeysOf(a), KeysOf(b));
}

// The routines that decipher entries side by side: the one the processor chooses, the scalar
// loop, and each vector routine this processor can run.
struct SideBySideVariant {
    const char* name;
    // Takes a span of tasks, each naming a cipher, a buffer and a length.
    void (*run)(std::span<const TZipCipher::TDecryptTask>);
};

std::vector<SideBySideVariant> SideBySideVariants() {
    // "chosen" is the routine picked at run time; listing it beside the scalar one tests that
    // choice even where no vector routine applies.
    std::vector<SideBySideVariant> variants = {{"chosen", TZipCipher::DecryptSideBySide},
                                               {"scalar", TZipCipher::DecryptSideBySideScalar}};
#ifdef TESSARY_X86
    // Vector routines are added only when CpuFeatures reports their instruction set, so the test
    // runs on any x86 processor; other builds test just the two above.
    if (x86::CpuFeatures().avx2) variants.push_back({"avx2", x86::DecryptSideBySideAvx2});
    if (x86::CpuFeatures().avx512vbmi) variants.push_back({"avx512", x86::DecryptSideBySideAvx512});
#endif
    return variants;
}

// Deciphers entries of the given sizes and starting keys side by side with variant and checks
// every byte and every entry's final keys against DecryptBuffer on each alone; a guard after
// each buffer must stay untouched.
void ExpectSideBySideEqualsAlone(const SideBySideVariant& variant, const std::vector<size_t>& sizes,
                                 const std::vector<TZipCipher>& start, uint32_t seed) {
    // Each buffer carries 64 random bytes beyond the part handed to the cipher; expected is a copy
    // that DecryptBuffer changes only up to sizes[i], so comparing whole vectors also shows that
    // no variant writes past its entry.
    constexpr size_t kGuard = 64;
    std::vector<std::vector<uint8_t>> data, expected;
    // Two copies of the starting ciphers, one for the side-by-side run and one for the reference,
    // since deciphering advances the keys.
    std::vector<TZipCipher> ciphers = start, alone = start;
    std::vector<TZipCipher::TDecryptTask> tasks;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // The seed is offset by the index so entries differ in content.
        data.push_back(test::RandomBytes(sizes[i] + kGuard, seed + static_cast<uint32_t>(i)));
        expected.push_back(data[i]);
        alone[i].DecryptBuffer(expected[i].data(), sizes[i]);
    }
    for (size_t i = 0; i < sizes.size(); ++i)
        tasks.push_back({&ciphers[i], data[i].data(), sizes[i]});
    // All entries go in one call, so the variant must share them out and take up later entries as
    // earlier ones finish.
    variant.run(tasks);
    for (size_t i = 0; i < sizes.size(); ++i) {
        // ASSERT stops at the first mismatched entry, keeping the failure output short.
        ASSERT_EQ(data[i], expected[i])
            << variant.name << " entry " << i << " of size " << sizes[i];
        // Final keys are compared as well, because the key state carries on into any later data of
        // the entry.
        ASSERT_EQ(KeysOf(ciphers[i]), KeysOf(alone[i])) << variant.name << " entry " << i;
    }
}

// Entries deciphered side by side come out as each alone would, whatever their sizes and order
// (empty ones, one left running alone at the end, one taking another's place in a lane).
TEST(ZipCipher, SideBySideDecryptionEqualsOneEntryAfterTheOther) {
    // Each inner vector lists the entry sizes of one run; {} checks a call with no tasks at all.
    std::vector<std::vector<size_t>> cases = {
        {},
        {0},
        {5},
        {3, 3},
        {1, 1000},
        {1000, 1},
        {0, 7, 0, 9},
        {100, 3, 50, 2, 2, 400, 1, 0},
        // Vector lanes: more entries than lanes, all of a block's size or around it, one long
        // entry going on alone after the others.
        std::vector<size_t>(40, 16),
        std::vector<size_t>(33, 4096),
        {15, 16, 17, 31, 32, 33, 1, 0, 15, 16, 17, 31, 32, 33, 1, 0, 48, 64, 100, 7, 300},
        {100'000, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20}};
    // The later lanes still busy when the first ones are done.
    cases.push_back(std::vector<size_t>(20, 32));
    // Grows the last case to 32 entries, 20 of 32 bytes followed by 12 of 3000, so the first lanes
    // finish early while the last twelve run on.
    cases.back().resize(32, 3000);
    for (const SideBySideVariant& variant : SideBySideVariants()) {
        for (const std::vector<size_t>& sizes : cases) {
            SCOPED_TRACE(::testing::PrintToString(sizes));
            // Ciphers are keyed "pw0", "pw1" and so on, giving each entry its own key state.
            std::vector<TZipCipher> start(sizes.size());
            for (size_t i = 0; i < sizes.size(); ++i)
                start[i].InitKeys("pw" + std::to_string(i));
            ExpectSideBySideEqualsAlone(variant, sizes, start, 1);
        }
    }
}

// Many entries of random sizes (empty and one-byte ones often) under random passwords and
// random keys.
TEST(ZipCipher, SideBySideDecryptionEqualsAloneOnRandomEntries) {
    // The fixed seed makes the random cases the same on every run, so a failure can be reproduced.
    std::mt19937 random(20261214);
    for (const SideBySideVariant& variant : SideBySideVariants()) {
        for (int round = 0; round < 40; ++round) {
            const size_t count = std::uniform_int_distribution<size_t>(0, 80)(random);
            std::vector<size_t> sizes(count);
            std::vector<TZipCipher> start(count);
            for (size_t i = 0; i < count; ++i) {
                // One of six buckets: 0 gives a size of 0 or 1, 1 gives 2 to 40, and 2 to 5 give 0
                // to 5000, so about one entry in six is tiny.
                switch (std::uniform_int_distribution<int>(0, 5)(random)) {
                    case 0:
                        sizes[i] = std::uniform_int_distribution<size_t>(0, 1)(random);
                        break;
                    case 1:
                        sizes[i] = std::uniform_int_distribution<size_t>(2, 40)(random);
                        break;
                    default:
                        sizes[i] = std::uniform_int_distribution<size_t>(0, 5000)(random);
                }
                // Half the entries are keyed from a random password of 0 to 23 arbitrary bytes;
                // the others get raw random keys that need not come from any password.
                if (random() % 2 == 0) {
                    std::string password(random() % 24, '\0');
                    for (char& ch : password)
                        ch = static_cast<char>(random());
                    start[i].InitKeys(password);
                } else {
                    start[i].Key0 = static_cast<uint32_t>(random());
                    start[i].Key1 = static_cast<uint32_t>(random());
                    start[i].Key2 = static_cast<uint32_t>(random());
                }
            }
            SCOPED_TRACE(::testing::PrintToString(sizes));
            // The round number seeds the data, so each round gets different bytes.
            ExpectSideBySideEqualsAlone(variant, sizes, start, static_cast<uint32_t>(round));
            // After a fatal failure in the helper, the whole test stops instead of piling up
            // further reports.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(ZipCipher, SingleByteOperationsMatchTheBufferOperations) {
    const auto plain = test::RandomBytes(1000, 1);
    TZipCipher bytewise;
    bytewise.InitKeys("KeepFoldersQuietlyHidden");
    std::vector<uint8_t> cipher;
    for (uint8_t p : plain) {
        const KeyState before = KeysOf(bytewise);
        // DecryptByte gives the next keystream byte without advancing; EncryptByte then XORs the
        // plain byte with it and advances.
        const uint8_t k = bytewise.DecryptByte();
        EXPECT_EQ(KeysOf(bytewise), before);  // DecryptByte leaves the keys alone
        cipher.push_back(bytewise.EncryptByte(p));
        // For example a plain byte 0x41 under a keystream byte 0x0F must come out as 0x4E.
        EXPECT_EQ(cipher.back(), p ^ k);
    }
    // The byte-at-a-time output must equal one EncryptBuffer call over the whole input.
    EXPECT_EQ(cipher, Encrypted("KeepFoldersQuietlyHidden", plain));
}

TEST(ZipCipher, RoundTripsAndChangesTheBytes) {
    for (const char* password : {"", "a", "secret", "KeepFoldersQuietlyHidden"}) {
        // Sizes cover nothing, one byte, the header's 12, a 4096 block and an odd large count.
        for (size_t size : {0u, 1u, 12u, 4096u, 100'003u}) {
            const auto plain = test::RandomBytes(size, static_cast<uint32_t>(size));
            auto data = Encrypted(password, plain);
            // A short ciphertext can equal its plaintext by chance (one byte matches once in 256),
            // so the inequality is checked only from 12 bytes on.
            if (size >= 12) {
                EXPECT_NE(data, plain);
            }
            // Decryption starts from a fresh key setup with the same password, the empty one
            // included.
            TZipCipher c;
            c.InitKeys(password);
            c.DecryptBuffer(data.data(), data.size());
            EXPECT_EQ(data, plain) << "password '" << password << "' size " << size;
        }
    }
}

// The key state runs on across buffers: any split gives the bytes of one call, both ways.
TEST(ZipCipher, SplitBuffersGiveTheSameBytesAsOneBuffer) {
    const auto plain = test::RandomBytes(9000, 5);
    const auto whole = Encrypted("secret", plain);
    // Pieces of one byte, of 7 and 12, of 4096, and of 8999, which leaves a one-byte tail.
    for (size_t piece : {1u, 7u, 12u, 4096u, 8999u}) {
        TZipCipher enc, dec;
        enc.InitKeys("secret");
        dec.InitKeys("secret");
        auto data = plain;
        for (size_t pos = 0; pos < data.size(); pos += piece)
            enc.EncryptBuffer(data.data() + pos, std::min(piece, data.size() - pos));
        EXPECT_EQ(data, whole) << "pieces of " << piece;
        for (size_t pos = 0; pos < data.size(); pos += piece)
            dec.DecryptBuffer(data.data() + pos, std::min(piece, data.size() - pos));
        EXPECT_EQ(data, plain) << "pieces of " << piece;
        // Writer and reader end with the same keys after any split, so they stay in step.
        EXPECT_EQ(KeysOf(enc), KeysOf(dec));
    }
}

// Two buffers of two entries at once give each the bytes and keys of a call of its own, and a
// pair decrypted at once comes back: lengths equal, unequal, odd, and one of them empty.
TEST(ZipCipher, PairsGiveTheBytesOfSeparateCalls) {
    // Pairs that are empty, equal, unequal either way, one side empty, and 12 against 4097.
    const std::pair<size_t, size_t> lengths[] = {{0, 0},     {1, 1},     {0, 300},    {301, 300},
                                                 {300, 301}, {12, 4097}, {4096, 4096}};
    for (const auto& [lengthA, lengthB] : lengths) {
        SCOPED_TRACE(std::to_string(lengthA) + " and " + std::to_string(lengthB));
        const auto plainA = test::RandomBytes(lengthA, 11);
        const auto plainB = test::RandomBytes(lengthB, 12);
        TZipCipher a, b, aloneA, aloneB;
        a.InitKeys("first");
        b.InitKeys("second");
        aloneA.InitKeys("first");
        aloneB.InitKeys("second");
        auto dataA = plainA;
        auto dataB = plainB;
        // EncryptPair enciphers both buffers in one call, each under its own cipher.
        TZipCipher::EncryptPair(a, dataA.data(), dataA.size(), b, dataB.data(), dataB.size());
        auto expectA = plainA;
        auto expectB = plainB;
        aloneA.EncryptBuffer(expectA.data(), expectA.size());
        aloneB.EncryptBuffer(expectB.data(), expectB.size());
        EXPECT_EQ(dataA, expectA);
        EXPECT_EQ(dataB, expectB);
        EXPECT_EQ(KeysOf(a), KeysOf(aloneA));
        EXPECT_EQ(KeysOf(b), KeysOf(aloneB));

        // Re-key both ciphers, since EncryptPair advanced them.
        a.InitKeys("first");
        b.InitKeys("second");
        const TZipCipher::TDecryptTask tasks[] = {{&a, dataA.data(), dataA.size()},
                                                  {&b, dataB.data(), dataB.size()}};
        // The dispatching side-by-side routine with two tasks must restore both plaintexts.
        TZipCipher::DecryptSideBySide(tasks);
        EXPECT_EQ(dataA, plainA);
        EXPECT_EQ(dataB, plainB);
    }
}

TEST(ZipCipher, CheckByteComesFromTheTimeOnlyWithADataDescriptor) {
    struct Case {
        uint16_t flags;
        uint8_t expected;
    };
    // With these values the CRC gives 0xA1, its top byte, and timeDate gives 0x7C, its bits 8 to
    // 15.
    const uint32_t crc = 0xA1B2C3D4u, timeDate = 0x5A6B7C8Du;
    // Only flag bit 0x0008 switches to the time byte: 0x0008 and 0x0009 use it, while 0xFFF7 has
    // every other bit set and still uses the CRC.
    for (const Case& c : {Case{0x0000, 0xA1}, Case{0x0001, 0xA1}, Case{0x0008, 0x7C},
                          Case{0x0009, 0x7C}, Case{0x0800, 0xA1}, Case{0xFFF7, 0xA1}}) {
        EXPECT_EQ(TZipCipher::CheckByte(c.flags, crc, timeDate), c.expected) << "flags " << c.flags;
    }
}

TEST(ZipCipher, EncryptHeaderChecksWithTheRightPasswordAndLeavesKeysForTheData) {
    const uint32_t crc = 0xCAFEF00Du;
    const auto plain = test::RandomBytes(3000, 11);

    TZipCipher writer;
    uint8_t header[TZipCipher::kHeaderSize];
    // MakeEncryptHeader keys the writer from the password, fills the header and leaves the keys
    // past it, so the data is enciphered straight after.
    writer.MakeEncryptHeader("secret", crc, header);
    auto data = plain;
    writer.EncryptBuffer(data.data(), data.size());

    TZipCipher reader;
    // DecryptHeader returns the check byte; with flags 0 that is the top CRC byte, 0xCA of
    // 0xCAFEF00D.
    ASSERT_EQ(reader.DecryptHeader("secret", header), TZipCipher::CheckByte(0, crc, 0));
    // A second call gives the same answer and the data below still deciphers, so each call starts
    // again from the password.
    ASSERT_EQ(reader.DecryptHeader("secret", header), 0xCA);
    reader.DecryptBuffer(data.data(), data.size());
    EXPECT_EQ(data, plain);

    // The header itself ends with the CRC's third and fourth bytes under the cipher.
    uint8_t copy[TZipCipher::kHeaderSize];
    std::memcpy(copy, header, sizeof copy);
    // Re-keying and deciphering a copy of the header alone shows its plain bytes.
    reader.InitKeys("secret");
    reader.DecryptBuffer(copy, sizeof copy);
    // 0xFE and 0xCA are the third and fourth bytes of 0xCAFEF00D in little-endian order.
    EXPECT_EQ(copy[10], 0xFE);
    EXPECT_EQ(copy[11], 0xCA);
}

TEST(ZipCipher, EncryptHeaderFillerIsFreshEachTime) {
    TZipCipher c;
    uint8_t a[TZipCipher::kHeaderSize], b[TZipCipher::kHeaderSize];
    c.MakeEncryptHeader("secret", 0x12345678u, a);
    c.MakeEncryptHeader("secret", 0x12345678u, b);
    // Only the first 10 bytes are filler; the last two carry the CRC and may match.
    EXPECT_NE(std::memcmp(a, b, 10), 0);
    // Both headers still check out: 0x12 is the top byte of 0x12345678.
    EXPECT_EQ(c.DecryptHeader("secret", a), 0x12);
    EXPECT_EQ(c.DecryptHeader("secret", b), 0x12);
}

TEST(ZipCipher, EncryptHeaderFromASeededSourceIsTheSameOnEveryRun) {
    uint8_t a[TZipCipher::kHeaderSize], b[TZipCipher::kHeaderSize];
    // Two sources seeded alike give the same filler, so the headers are identical byte for byte.
    TSeededRandom first(7), second(7);
    TZipCipher c;
    c.MakeEncryptHeader("secret", 0x12345678u, a, first);
    c.MakeEncryptHeader("secret", 0x12345678u, b, second);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(c.DecryptHeader("secret", a), 0x12);
}

TEST(ZipCipher, WrongPasswordFailsTheHeaderCheck) {
    // A header with fixed filler, so that the outcome does not depend on chance.
    std::vector<uint8_t> header = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x56, 0x34};
    // Enciphering under "secret" makes byte 11, 0x34, the check byte.
    header = Encrypted("secret", header);
    TZipCipher c;
    EXPECT_EQ(c.DecryptHeader("secret", header.data()), 0x34);
    // With fixed filler each wrong password, empty, another case, a trailing space or a missing
    // letter, gives some other byte every time.
    for (const char* wrong : {"", "Secret", "secret ", "secre"})
        EXPECT_NE(c.DecryptHeader(wrong, header.data()), 0x34) << wrong;
}

// --- Interoperation with an independent archiver ---

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
    // Little-endian read; at() throws rather than reading past the end.
    return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    // Two 16-bit halves, low half first.
    return Get16(b, at) | static_cast<uint32_t>(Get16(b, at + 2)) << 16;
}

// An entry stored and encrypted by the peer zip program deciphers to the original bytes.
TEST(ZipCipherInterop, DecryptsAnEntryStoredAndEncryptedByZip) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "zip is not installed";
    for (size_t size : {0u, 1u, 5000u, 200'000u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        test::TempDir dir;
        const auto original = test::RandomBytes(size, static_cast<uint32_t>(size) + 17);
        test::WriteFileBytes(dir / "f.bin", original);
        const auto r = test::RunCommand("cd " + test::ShellQuote(dir.Path().string()) +
                                        " && zip -q -0 -P secret a.zip f.bin");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const auto zip = test::ReadFileBytes(dir / "a.zip");

        // The first local header holds its fields at fixed offsets: signature 0, flags 6, method
        // 8, time and date 10, CRC 14, sizes 18 and 22, name and extra lengths 26 and 28; data
        // begins at 30 plus those two lengths.
        ASSERT_GE(zip.size(), 30u);
        ASSERT_EQ(Get32(zip, 0), 0x04034B50u);
        const uint16_t flags = Get16(zip, 6);
        // Flag bit 0 marks encryption and method 0 means stored.
        ASSERT_EQ(flags & 1, 1) << "entry not encrypted";
        ASSERT_EQ(Get16(zip, 8), 0) << "entry not stored";
        const uint32_t timeDate = Get32(zip, 10), crc = Get32(zip, 14);
        const uint32_t compressed = Get32(zip, 18), uncompressed = Get32(zip, 22);
        const size_t dataStart = 30u + Get16(zip, 26) + Get16(zip, 28);
        ASSERT_EQ(uncompressed, size);
        // The stored size counts the encryption header as well.
        ASSERT_EQ(compressed, size + TZipCipher::kHeaderSize);
        ASSERT_LE(dataStart + compressed, zip.size());

        TZipCipher c;
        EXPECT_EQ(c.DecryptHeader("secret", zip.data() + dataStart),
                  TZipCipher::CheckByte(flags, crc, timeDate));
        std::vector<uint8_t> data(zip.begin() + dataStart + TZipCipher::kHeaderSize,
                                  zip.begin() + dataStart + compressed);
        c.DecryptBuffer(data.data(), data.size());
        EXPECT_EQ(data, original);
        // The deciphered data must match the CRC recorded in the header.
        EXPECT_EQ(Crc32Of(data.data(), data.size()), crc);

        // A wrong password either fails the check byte or gives data with the wrong CRC.
        if (size > 0 && c.DecryptHeader("Secret", zip.data() + dataStart) ==
                            TZipCipher::CheckByte(flags, crc, timeDate)) {
            std::vector<uint8_t> wrong(zip.begin() + dataStart + TZipCipher::kHeaderSize,
                                       zip.begin() + dataStart + compressed);
            c.DecryptBuffer(wrong.data(), wrong.size());
            EXPECT_NE(Crc32Of(wrong.data(), wrong.size()), crc);
        }
    }
}

struct PlainEntry {
    std::string directory, fileName;
    std::vector<uint8_t> data;
};

// Builds a whole archive in memory: per entry a local header, the encryption header and the
// encrypted stored data; then the central directory and the end record.
std::vector<uint8_t> BuildLockedArchive(const std::vector<PlainEntry>& entries,
                                        std::string_view password) {
    // Header records are kept so that, after all the data, central records can be written with the
    // offsets WriteLocal recorded.
    TMemoryStream out;
    std::vector<TZipHeaderInfo> headers(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const PlainEntry& e = entries[i];
        TZipHeaderInfo& h = headers[i];
        h.SetDirectory(e.directory);
        h.SetFileName(e.fileName);
        h.CompressionMethod = 0;
        // Only the encryption flag is set, with no data descriptor, so the check byte comes from
        // the CRC.
        h.Flags = kFlagEncrypted;
        // DOS packing: years since 1980 from bit 25, month from bit 21, day from bit 16, hour from
        // bit 11, minute from bit 5, seconds halved, so 56 s is stored as 28.
        h.LastModTimeDate = ((2024u - 1980u) << 25) | (5u << 21) | (17u << 16) |  // date
                            (12u << 11) | (34u << 5) | (56u / 2);                 // time
        h.CRC32 = Crc32Of(e.data.data(), e.data.size());
        h.UncompressedSize = static_cast<int32_t>(e.data.size());
        // The compressed size counts the encryption header in front of the stored data.
        h.CompressedSize = static_cast<int32_t>(e.data.size() + TZipCipher::kHeaderSize);
        h.WriteLocal(out);

        // A fresh cipher per entry; making the header keys it and leaves it ready for the data.
        TZipCipher cipher;
        uint8_t header[TZipCipher::kHeaderSize];
        cipher.MakeEncryptHeader(password, h.CRC32, header);
        out.WriteBuffer(header, sizeof header);
        auto data = e.data;
        cipher.EncryptBuffer(data.data(), data.size());
        out.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    }
    // The central directory starts right after the last entry's data; its offset and length go
    // into the end record.
    const int64_t centralStart = out.Position();
    for (const auto& h : headers)
        h.WriteCentral(out);
    TEndCentral end;
    // One disk, so the entries on this disk are all the entries.
    end.EntriesThisDisk = end.TotalEntries = static_cast<uint16_t>(headers.size());
    end.CentralOffset = static_cast<int32_t>(centralStart);
    end.CentralSize = static_cast<uint32_t>(out.Position() - centralStart);
    end.WriteEnd(out);
    return out.Data();
}

// Archives with locked entries built from our records and cipher pass the peers' tests and
// extract to the original bytes; a wrong password is refused.
TEST(ZipCipherInterop, LockedArchiveBuiltHerePassesUnzipAnd7zip) {
    // A 100,003-byte file in a folder, an empty file at the root and a one-byte file in a nested
    // folder.
    const std::vector<PlainEntry> entries = {
        {"docs", "note.bin", test::RandomBytes(100'003, 21)},
        {"", "empty.txt", {}},
        {"docs/sub", "one.dat", {0x5A}},
    };
    test::TempDir dir;
    const std::string zip = dir / "locked.zip";
    test::WriteFileBytes(zip, BuildLockedArchive(entries, "secret"));
    const std::string q = test::ShellQuote(zip);
    // Records whether any peer ran, so that the test reports skipped rather than passed when none
    // did.
    bool ranAPeer = false;

    if (test::HaveProgram("unzip")) {
        ranAPeer = true;
        // unzip -t tests every entry with the password and must report no errors.
        auto r = test::RunCommand("unzip -t -P secret " + q);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("No errors detected"), std::string::npos) << r.output;
        for (const auto& e : entries) {
            // The name inside the archive is directory and file name joined by "/", or the file
            // name alone.
            const std::string name =
                e.directory.empty() ? e.fileName : e.directory + "/" + e.fileName;
            const std::string extracted = dir / "extracted.bin";
            // -p writes the entry to standard output, which the shell sends to a file for
            // comparison.
            r = test::RunCommand("unzip -p -P secret " + q + " " + test::ShellQuote(name) + " > " +
                                 test::ShellQuote(extracted));
            EXPECT_EQ(r.exitCode, 0) << name << ": " << r.output;
            EXPECT_EQ(test::ReadFileBytes(extracted), e.data) << name;
        }
        // A wrong password must make unzip exit with an error.
        r = test::RunCommand("unzip -t -P wrong " + q);
        EXPECT_NE(r.exitCode, 0) << r.output;
    }
    if (test::HaveProgram("7zz")) {
        ranAPeer = true;
        // 7zz t tests every entry, with the password given right after -p.
        auto r = test::RunCommand("7zz t -psecret " + q);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("Everything is Ok"), std::string::npos) << r.output;
        // 7zz must also refuse the wrong password.
        r = test::RunCommand("7zz t -pwrong " + q);
        EXPECT_NE(r.exitCode, 0) << r.output;
    }
    if (!ranAPeer) GTEST_SKIP() << "neither unzip nor 7zz is installed";
}

}  // namespace
}  // namespace tessary

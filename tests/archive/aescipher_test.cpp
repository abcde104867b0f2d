// The AES entry cipher's pieces: the key derivation against published vectors and OpenSSL's own
// PBKDF2, the counter's byte order, block-size independence, the authentication code, and the
// AES block of the extra field.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <string>
#include <vector>

#include "archive/AesCipher.h"
#include "archive/ExtraFields.h"
#include "platform/Exceptions.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

std::string Hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (const uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(AesKeyDerivation, MatchesPublishedVectorsAndOpenSsl) {
    struct Case {
        std::string password;
        std::string salt;
        int iterations;
        size_t length;
        std::string expected;  // "" = compare with OpenSSL only
    };
    const std::vector<Case> cases = {
        {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
         "56fa6aa75548099dcc37d7f03425e0c3"},
        // The lengths of the format (34, 50, 66 bytes), an empty password, and passwords of a
        // whole HMAC block and longer (hashed first).
        {"", "12345678", 1000, 34, ""},
        {"KeepFoldersQuietlyHidden", "123456789012", 1000, 50, ""},
        {std::string(64, 'k'), "1234567890123456", 1000, 66, ""},
        {std::string(65, 'k'), "1234567890123456", 1000, 66, ""},
        {std::string(300, 'x'), "s", 3, 41, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> ours(c.length);
        Pbkdf2HmacSha1(c.password, Bytes(c.salt), c.iterations, ours);
        std::vector<uint8_t> theirs(c.length);
        ASSERT_EQ(
            PKCS5_PBKDF2_HMAC(c.password.data(), static_cast<int>(c.password.size()),
                              Bytes(c.salt).data(), static_cast<int>(c.salt.size()), c.iterations,
                              EVP_sha1(), static_cast<int>(c.length), theirs.data()),
            1);
        EXPECT_EQ(Hex(ours), Hex(theirs)) << c.password.size() << " " << c.iterations;
        if (!c.expected.empty()) {
            EXPECT_EQ(Hex(ours), c.expected);
        }
    }
}

TEST(AesKeyDerivation, SplitsTheKeyMaterial) {
    for (const TAesStrength s :
         {TAesStrength::Aes128, TAesStrength::Aes192, TAesStrength::Aes256}) {
        const std::vector<uint8_t> salt = test::RandomBytes(AesSaltSize(s), 3);
        const size_t key = AesKeySize(s);
        std::vector<uint8_t> material(2 * key + 2);
        Pbkdf2HmacSha1("secret", salt, 1000, material);
        const TAesKeys keys = DeriveAesKeys(s, "secret", salt);
        EXPECT_EQ(Hex({keys.EncryptionKey.data(), key}), Hex({material.data(), key}));
        EXPECT_EQ(Hex({keys.AuthenticationKey.data(), key}), Hex({material.data() + key, key}));
        EXPECT_EQ(Hex(keys.Verifier), Hex({material.data() + 2 * key, 2}));
    }
    const std::vector<uint8_t> wrongSalt(9);
    EXPECT_THROW(DeriveAesKeys(TAesStrength::Aes128, "x", wrongSalt), Exception);
}

// The keystream is AES of the counters 1, 2, 3 ... as 16-byte little-endian numbers, the code
// HMAC-SHA1 over the encrypted bytes; both are checked with OpenSSL directly.
// Keys made ahead on other threads are those of their salts, and every salt is fresh.
TEST(AesCipher, CounterModeAndCodeAsTheFormatDefines) {
    const std::vector<uint8_t> salt = test::RandomBytes(16, 5);
    const TAesKeys keys = DeriveAesKeys(TAesStrength::Aes256, "pw", salt);
    const std::vector<uint8_t> plain = test::RandomBytes(300 * 16 + 7, 6);  // over one batch

    std::vector<uint8_t> expected = plain;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(
        EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, keys.EncryptionKey.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (size_t block = 0; block * 16 < plain.size(); ++block) {
        uint8_t counter[16] = {};
        const uint64_t n = block + 1;
        for (int b = 0; b < 8; ++b)
            counter[b] = static_cast<uint8_t>(n >> (8 * b));
        uint8_t stream[16];
        int len = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx, stream, &len, counter, 16), 1);
        for (size_t i = 0; i < 16 && block * 16 + i < plain.size(); ++i)
            expected[block * 16 + i] ^= stream[i];
    }
    EVP_CIPHER_CTX_free(ctx);
    uint8_t mac[20];
    unsigned macLength = 0;
    HMAC(EVP_sha1(), keys.AuthenticationKey.data(), 32, expected.data(), expected.size(), mac,
         &macLength);

    // In one piece and in awkward pieces, the same bytes and the same code.
    for (const size_t piece : {plain.size(), size_t{1}, size_t{15}, size_t{17}, size_t{4097}}) {
        TAesCipher cipher;
        cipher.Start(keys);
        std::vector<uint8_t> data = plain;
        for (size_t at = 0; at < data.size(); at += piece)
            cipher.Encrypt(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(data, expected) << piece;
        EXPECT_EQ(Hex(cipher.AuthCode()), Hex({mac, kAesAuthCodeSize})) << piece;

        // Decrypting authenticates the stored bytes and gives the plain ones back; a code of
        // other bytes is refused.
        cipher.Start(keys);
        for (size_t at = 0; at < data.size(); at += piece)
            cipher.Decrypt(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(data, plain);
        EXPECT_TRUE(cipher.CheckAuthCode(mac));
    }
    TAesCipher cipher;
    cipher.Start(keys);
    std::vector<uint8_t> data = expected;
    data[100] ^= 1;
    cipher.Decrypt(data.data(), data.size());
    EXPECT_FALSE(cipher.CheckAuthCode(mac));
}

TEST(AesExtraField, ParsesAndEncodesTheBlock) {
    TAesExtra block;
    block.Version = 1;
    block.Strength = 2;
    block.Method = 8;
    const std::vector<uint8_t> bytes = block.Encode();
    ASSERT_EQ(bytes.size(), TAesExtra::kEncodedSize);
    EXPECT_EQ(Hex(bytes),
              "019907000100414502"
              "0800");
    const auto data = FindExtraBlock(bytes, kExtraAes);
    ASSERT_TRUE(data);
    const auto parsed = TAesExtra::Parse(*data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, block);
    EXPECT_TRUE(parsed->Valid());

    // Another vendor, a short block, or values this reader does not know.
    std::vector<uint8_t> other = bytes;
    other[6] = 'X';
    EXPECT_FALSE(TAesExtra::Parse(std::span(other).subspan(4)));
    EXPECT_FALSE(TAesExtra::Parse(std::span(bytes).subspan(4, 6)));
    for (const auto& [version, strength] : {std::pair{3, 1}, std::pair{0, 1}, std::pair{2, 4}}) {
        TAesExtra odd;
        odd.Version = static_cast<uint16_t>(version);
        odd.Strength = static_cast<uint8_t>(strength);
        EXPECT_FALSE(odd.Valid());
    }
}

}  // namespace
}  // namespace tessary

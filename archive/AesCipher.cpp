/*
 * Supplies AES archive encryption on top of OpenSSL. PBKDF2 with HMAC-SHA1 derives an encryption
 * key, an authentication key and a verifier from a password and a salt. TAesCipher runs AES in
 * counter mode with a little-endian counter and keeps an HMAC-SHA1 over the encrypted bytes. A
 * cipher is started with derived keys, Encrypt or Decrypt is fed the data in order, and AuthCode
 * or CheckAuthCode closes the HMAC at the end. Key material, pads and the keystream buffer are
 * wiped after use.
 */
#include "archive/AesCipher.h"

// SHA1_Transform and the SHA_CTX fields are marked deprecated in OpenSSL 3 (in favour of the
// EVP interface, which can not run one block on a saved state). They remain part of libcrypto;
// a build of OpenSSL without them takes PKCS5_PBKDF2_HMAC instead.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "archive/ZipCipher.h"
#include "platform/Exceptions.h"

namespace tessary {

namespace {

// Every library failure becomes an Exception whose text names the step that failed.
[[noreturn]] void CryptoFailure(const char* what) {
    throw Exception(std::string("The encryption library failed: ") + what);
}

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1Block = 64;

#if !defined(OPENSSL_NO_DEPRECATED_3_0)
// The digest held in a SHA-1 state after whole blocks, as bytes.
inline void DigestOf(const SHA_CTX& c, uint8_t* out) {
    // SHA-1 keeps its five chaining words as native integers. Written out big-endian, they are the
    // digest once whole, already padded blocks have been hashed.
    const SHA_LONG h[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
    for (size_t i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<uint8_t>(h[i] >> 24);
        out[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
        out[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
        out[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
}
#endif

}  // namespace

void Pbkdf2HmacSha1(std::string_view password, std::span<const uint8_t> salt, int iterations,
                    std::span<uint8_t> out) {
#if defined(OPENSSL_NO_DEPRECATED_3_0)
    // In builds without the deprecated SHA-1 calls, the library's own PBKDF2 is used, and anything
    // but 1 counts as failure.
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha1(),
                          static_cast<int>(out.size()), out.data()) != 1)
        CryptoFailure("PBKDF2");
#else
    // HMAC's key: the password, or its SHA-1 when it is longer than a block, padded with zeros.
    uint8_t key[kSha1Block] = {};
    // Example: a 100-byte password is replaced by its 20-byte SHA-1 followed by 44 zeros, while a
    // 10-byte password is copied and followed by 54 zeros.
    if (password.size() > kSha1Block) {
        SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key);
    } else if (!password.empty()) {
        std::memcpy(key, password.data(), password.size());
    }
    uint8_t pad[kSha1Block];
    SHA_CTX inner;
    SHA_CTX outer;
    // The inner and outer states absorb key ^ 0x36 and key ^ 0x5c once. Every HMAC below starts
    // from copies of them, so the key's block is never hashed again.
    for (size_t i = 0; i < kSha1Block; ++i)
        pad[i] = key[i] ^ 0x36;
    SHA1_Init(&inner);
    SHA1_Update(&inner, pad, kSha1Block);
    for (size_t i = 0; i < kSha1Block; ++i)
        pad[i] = key[i] ^ 0x5c;
    SHA1_Init(&outer);
    SHA1_Update(&outer, pad, kSha1Block);

    // Every later HMAC input is one 20-byte digest: with its padding it is exactly one block
    // after the 64-byte pad, so each HMAC is two block functions on copies of the pad states.
    uint8_t block[kSha1Block] = {};
    // This is SHA-1 padding for 20 bytes after one 64-byte block: 0x80 at byte 20, then zeros,
    // then the total length of 84 bytes = 672 bits (0x02, 0xA0) in the last two bytes.
    const auto padDigestBlock = [&block] {
        std::memset(block + kSha1Size, 0, kSha1Block - kSha1Size);
        block[kSha1Size] = 0x80;
        constexpr uint32_t bits = (kSha1Block + kSha1Size) * 8;
        block[kSha1Block - 2] = static_cast<uint8_t>(bits >> 8);
        block[kSha1Block - 1] = static_cast<uint8_t>(bits);
    };
    size_t done = 0;
    // Each output block T(index) covers 20 bytes, with index counting from 1 and appended
    // big-endian after the salt. For example, 40 wanted bytes take two blocks, and 50 take three,
    // the last giving 10 bytes.
    for (uint32_t index = 1; done < out.size(); ++index) {
        const uint8_t be[4] = {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
                               static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
        SHA_CTX c = inner;
        SHA1_Update(&c, salt.data(), salt.size());
        SHA1_Update(&c, be, sizeof be);
        // U1 is HMAC(salt || index): the inner hash over salt and index is finished normally, then
        // the outer hash runs over that 20-byte digest.
        SHA1_Final(block, &c);
        c = outer;
        SHA1_Update(&c, block, kSha1Size);
        SHA1_Final(block, &c);
        uint8_t t[kSha1Size];
        std::memcpy(t, block, kSha1Size);
        // From here block holds U1 followed by its padding, ready for the one-block shortcut, and
        // t starts as U1.
        padDigestBlock();
        // Each further U is the HMAC of the previous one: one compression on a copy of each pad
        // state, with the digest read from the state words into block's first 20 bytes. Bytes 20
        // to 63 keep their padding, and each U is XORed into t.
        for (int j = 1; j < iterations; ++j) {
            c = inner;
            SHA1_Transform(&c, block);
            DigestOf(c, block);
            c = outer;
            SHA1_Transform(&c, block);
            DigestOf(c, block);
            for (size_t k = 0; k < kSha1Size; ++k)
                t[k] ^= block[k];
        }
        // The last block may be cut short: n is the number of bytes still wanted, at most 20.
        const size_t n = std::min(kSha1Size, out.size() - done);
        std::memcpy(out.data() + done, t, n);
        done += n;
        OPENSSL_cleanse(t, sizeof t);
    }
    // Key, pads, block and pad states are wiped from the stack before return.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
#endif
}

// Both keys are zeroed in place when the holder is destroyed.
TAesKeys::~TAesKeys() {
    OPENSSL_cleanse(EncryptionKey.data(), EncryptionKey.size());
    OPENSSL_cleanse(AuthenticationKey.data(), AuthenticationKey.size());
}

TAesKeys DeriveAesKeys(TAesStrength strength, std::string_view password,
                       std::span<const uint8_t> salt) {
    // One PBKDF2 run yields the encryption key, authentication key and verifier back to back. For
    // a 16-byte key, bytes 0 to 15 encrypt, bytes 16 to 31 authenticate, and the verifier starts
    // at byte 32.
    const size_t keySize = AesKeySize(strength);
    // The salt length is tied to the strength, and any other size is refused before derivation.
    if (salt.size() != AesSaltSize(strength)) throw Exception("AES salt of the wrong size");
    // The buffer is sized for the largest key, 32 bytes; only the prefix this strength needs is
    // derived.
    uint8_t material[2 * 32 + kAesVerifierSize];
    const std::span<uint8_t> wanted(material, 2 * keySize + kAesVerifierSize);
    Pbkdf2HmacSha1(password, salt, kAesIterations, wanted);
    TAesKeys keys;
    keys.Strength = strength;
    std::memcpy(keys.EncryptionKey.data(), material, keySize);
    std::memcpy(keys.AuthenticationKey.data(), material + keySize, keySize);
    std::memcpy(keys.Verifier.data(), material + 2 * keySize, kAesVerifierSize);
    OPENSSL_cleanse(material, sizeof material);
    return keys;
}

void MakeAesSalt(TAesStrength strength, uint8_t* out, TRandomSource& source) {
    // Writes AesSaltSize(strength) bytes from the given source to out, which must have room for
    // them.
    source.Fill(std::span<uint8_t>(out, AesSaltSize(strength)));
}

// Fetches the HMAC and the three ECB ciphers once per object. If any fetch fails, what was got is
// released and an exception is thrown, so a constructed object holds all of them.
TAesCipher::TAesCipher() {
    aes_ = EVP_CIPHER_CTX_new();
    mac_ = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    hmac_ = mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr;
    // ECB with padding off serves as a raw block function, on which Refill builds counter mode.
    const char* const names[] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
    for (size_t i = 0; i < ciphers_.size(); ++i)
        ciphers_[i] = EVP_CIPHER_fetch(nullptr, names[i], nullptr);
    if (aes_ == nullptr || hmac_ == nullptr ||
        std::any_of(ciphers_.begin(), ciphers_.end(), [](auto* c) { return c == nullptr; })) {
        Release();
        CryptoFailure("AES or HMAC-SHA1 is not available");
    }
}

TAesCipher::~TAesCipher() {
    Release();
}

// Each handle is freed and nulled. The OpenSSL free functions accept null, so Release serves both
// the failed constructor and the destructor.
void TAesCipher::Release() {
    EVP_CIPHER_CTX_free(aes_);
    aes_ = nullptr;
    for (auto*& c : ciphers_) {
        EVP_CIPHER_free(c);
        c = nullptr;
    }
    EVP_MAC_CTX_free(hmac_);
    hmac_ = nullptr;
    EVP_MAC_free(mac_);
    mac_ = nullptr;
    OPENSSL_cleanse(stream_.data(), stream_.size());
}

void TAesCipher::Start(const TAesKeys& keys) {
    // Strength 1, 2 and 3 select the 128-, 192- and 256-bit ciphers in the order fetched. Any
    // other value falls out of range and is thrown before a key is loaded.
    const auto index = static_cast<size_t>(keys.Strength) - 1;
    if (index >= ciphers_.size()) throw Exception("unknown AES key length");
    // With padding off, each update passes whole 16-byte counter blocks, so nothing is held back
    // or added.
    if (EVP_EncryptInit_ex2(aes_, ciphers_[index], keys.EncryptionKey.data(), nullptr, nullptr) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(aes_, 0) != 1)
        CryptoFailure("AES key");
    // HMAC's digest is named by a parameter, and its key has the same length as the encryption
    // key.
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(hmac_, keys.AuthenticationKey.data(), AesKeySize(keys.Strength), params) != 1)
        CryptoFailure("HMAC key");
    // Each Start resets the counter to 1 and empties the keystream buffer, so no leftover stream
    // from the previous use is applied.
    counter_ = 1;
    streamUsed_ = streamSize_ = 0;
}

void TAesCipher::Refill(size_t wanted) {
    // At most kBlocksPerBatch counters are encrypted at once, and no more blocks than the pending
    // bytes need. Example: 40 wanted bytes give three blocks (48 bytes), and the last 8 wait for
    // the next call.
    const size_t blocks = std::min(kBlocksPerBatch, (wanted + kBlock - 1) / kBlock);
    // The counter is a 16-byte little-endian number; its high 8 bytes stay 0 (they are never
    // written), as 2^64 blocks are far beyond any entry.
    for (size_t i = 0; i < blocks; ++i) {
        uint64_t value = counter_++;
        // The counter is little-endian on every host: a big-endian host swaps the bytes before
        // copying.
        if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
        std::memcpy(counters_.data() + i * kBlock, &value, sizeof value);
    }
    int produced = 0;
    const int length = static_cast<int>(blocks * kBlock);
    if (EVP_EncryptUpdate(aes_, stream_.data(), &produced, counters_.data(), length) != 1 ||
        produced != length)
        CryptoFailure("AES");
    streamUsed_ = 0;
    streamSize_ = static_cast<size_t>(produced);
}

void TAesCipher::Xor(uint8_t* data, size_t count) {
    while (count > 0) {
        // The stream is refilled only when used up, and leftover bytes are used first. Data split
        // across calls therefore gets the same stream as one call.
        if (streamUsed_ == streamSize_) Refill(count);
        const size_t n = std::min(count, streamSize_ - streamUsed_);
        const uint8_t* key = stream_.data() + streamUsed_;
        size_t i = 0;
        // The XOR runs 16 bytes at a time through two 64-bit words, with memcpy keeping the loads
        // free of alignment demands. The tail goes byte by byte.
        for (; i + 16 <= n; i += 16) {
            uint64_t a[2];
            uint64_t b[2];
            std::memcpy(a, data + i, 16);
            std::memcpy(b, key + i, 16);
            a[0] ^= b[0];
            a[1] ^= b[1];
            std::memcpy(data + i, a, 16);
        }
        for (; i < n; ++i)
            data[i] ^= key[i];
        streamUsed_ += n;
        data += n;
        count -= n;
    }
}

// The HMAC covers the ciphertext, so Encrypt authenticates after the XOR.
void TAesCipher::Encrypt(uint8_t* data, size_t count) {
    Xor(data, count);
    Authenticate(data, count);
}

void TAesCipher::Decrypt(uint8_t* data, size_t count) {
    // Decrypt authenticates the still-encrypted bytes, before the XOR turns them into plain text.
    Authenticate(data, count);
    Xor(data, count);
}

void TAesCipher::Authenticate(const uint8_t* data, size_t count) {
    // Empty input is skipped without a library call.
    if (count > 0 && EVP_MAC_update(hmac_, data, count) != 1) CryptoFailure("HMAC");
}

std::array<uint8_t, kAesAuthCodeSize> TAesCipher::AuthCode() {
    uint8_t full[EVP_MAX_MD_SIZE];
    size_t length = 0;
    // HMAC-SHA1 yields 20 bytes, of which only the first kAesAuthCodeSize are kept; a shorter
    // result counts as failure.
    if (EVP_MAC_final(hmac_, full, &length, sizeof full) != 1 || length < kAesAuthCodeSize)
        CryptoFailure("HMAC");
    std::array<uint8_t, kAesAuthCodeSize> code{};
    std::memcpy(code.data(), full, code.size());
    return code;
}

bool TAesCipher::CheckAuthCode(const uint8_t* stored) {
    const std::array<uint8_t, kAesAuthCodeSize> code = AuthCode();
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the comparison does not
    // reveal where the first mismatch lies.
    return CRYPTO_memcmp(code.data(), stored, code.size()) == 0;
}

}  // namespace tessary

#pragma once

// Strong encryption of ZIP entries in the AE-1/AE-2 format, which other archivers read and
// write as well: an entry's stored data is a salt, a 2-byte password verifier, the data encrypted
// with AES in counter mode, and a 10-byte authentication code (HMAC-SHA1 over the encrypted
// data). The keys come from the password and the salt by PBKDF2-HMAC-SHA1 with 1,000 iterations;
// the key material is the encryption key, then the authentication key of the same length, then
// the verifier. The counter is a 16-byte little-endian number starting at 1.
//
// AES, SHA-1 and HMAC are OpenSSL's (libcrypto); nothing of them is written here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/Random.h"

// OpenSSL's types, declared here so that users of this header need not include OpenSSL.
struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_mac_st;
struct evp_mac_ctx_st;

namespace tessary {

// The key length, as the 0x9901 extra field numbers it.
enum class TAesStrength : uint8_t { Aes128 = 1, Aes192 = 2, Aes256 = 3 };

inline constexpr bool IsAesStrength(uint8_t value) {
    return value >= 1 && value <= 3;
}
// 16, 24 or 32 bytes.
inline constexpr size_t AesKeySize(TAesStrength s) {
    return 8 + 8 * static_cast<size_t>(s);
}
// 8, 12 or 16 bytes.
inline constexpr size_t AesSaltSize(TAesStrength s) {
    return 4 + 4 * static_cast<size_t>(s);
}
// 128, 192 or 256.
inline constexpr int AesBits(TAesStrength s) {
    return 64 + 64 * static_cast<int>(s);
}
inline constexpr size_t kAesVerifierSize = 2;
inline constexpr size_t kAesAuthCodeSize = 10;
inline constexpr int kAesIterations = 1000;
inline constexpr size_t kAesMaxSaltSize = 16;
// What an entry's stored data holds besides its (compressed) data.
inline constexpr size_t AesOverhead(TAesStrength s) {
    return AesSaltSize(s) + kAesVerifierSize + kAesAuthCodeSize;
}

// PBKDF2 with HMAC-SHA1 (RFC 8018), the key derivation of the format. Gives the same bytes as
// OpenSSL's PKCS5_PBKDF2_HMAC with SHA-1; it runs on OpenSSL's SHA-1 block function with the
// two HMAC pad states computed once, which makes it about 2.5 times as fast (each iteration is
// two blocks of SHA-1 and nothing else): the derivation is the largest cost of a small entry.
void Pbkdf2HmacSha1(std::string_view password, std::span<const uint8_t> salt, int iterations,
                    std::span<uint8_t> out);

// The keys of one entry. The bytes are wiped when the object ends.
struct TAesKeys {
    TAesStrength Strength = TAesStrength::Aes256;
    std::array<uint8_t, 32> EncryptionKey{};
    std::array<uint8_t, 32> AuthenticationKey{};
    std::array<uint8_t, kAesVerifierSize> Verifier{};

    TAesKeys() = default;
    TAesKeys(const TAesKeys&) = default;
    TAesKeys& operator=(const TAesKeys&) = default;
    ~TAesKeys();
};

// The keys for a password and an entry's salt (AesSaltSize bytes). Safe to call from any thread.
TAesKeys DeriveAesKeys(TAesStrength strength, std::string_view password,
                       std::span<const uint8_t> salt);

// A fresh salt from source (the system's random source by default); raises Exception when it
// fails.
void MakeAesSalt(TAesStrength strength, uint8_t* out, TRandomSource& source = SystemRandom());

// The cipher of one entry at a time: AES-CTR with the format's counter and the running
// authentication code. Encrypting authenticates the bytes it produces, decrypting the bytes it
// is given, so both sides compute the code over the stored bytes. Counter blocks are encrypted
// many at a time (AES-ECB over a run of counters) and the data is XORed with the result.
class TAesCipher {
  public:
    TAesCipher();
    ~TAesCipher();
    TAesCipher(const TAesCipher&) = delete;
    TAesCipher& operator=(const TAesCipher&) = delete;

    // Starts an entry: counter 1, a fresh authentication code.
    void Start(const TAesKeys& keys);
    // Encrypts count bytes where they stand.
    void Encrypt(uint8_t* data, size_t count);
    // Decrypts count bytes where they stand.
    void Decrypt(uint8_t* data, size_t count);
    // Counts stored bytes in the authentication code without deciphering them (the bytes of an
    // entry that its decoder did not take).
    void Authenticate(const uint8_t* data, size_t count);
    // The entry's authentication code; the entry is finished.
    std::array<uint8_t, kAesAuthCodeSize> AuthCode();
    // True when the code stored after the data is the one computed (compared in constant time).
    bool CheckAuthCode(const uint8_t* stored);

  private:
    static constexpr size_t kBlocksPerBatch = 256;  // 4 KiB of keystream per call
    static constexpr size_t kBlock = 16;

    // Makes keystream for at least `wanted` bytes (at most one batch).
    void Refill(size_t wanted);
    void Xor(uint8_t* data, size_t count);
    // Frees the OpenSSL objects.
    void Release();

    evp_cipher_ctx_st* aes_ = nullptr;
    std::array<evp_cipher_st*, 3> ciphers_{};  // AES-128/192/256 in ECB mode, fetched once
    evp_mac_st* mac_ = nullptr;
    evp_mac_ctx_st* hmac_ = nullptr;
    uint64_t counter_ = 1;  // the next counter block's number
    size_t streamUsed_ = 0;
    size_t streamSize_ = 0;
    std::array<uint8_t, kBlocksPerBatch * kBlock> counters_{};
    std::array<uint8_t, kBlocksPerBatch * kBlock> stream_{};
};

}  // namespace tessary

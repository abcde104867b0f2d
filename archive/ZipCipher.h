#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/Random.h"

namespace tessary {

// The traditional ZIP stream cipher: three 32-bit keys, keyed from a password and advanced by
// every plain byte. Buffers are processed in order, so the key state runs on from one buffer to
// the next across a whole entry.
class TZipCipher {
  public:
    static constexpr size_t kHeaderSize = 12;  // the encryption header before an entry's data

    uint32_t Key0 = 0x12345678u;
    uint32_t Key1 = 0x23456789u;
    uint32_t Key2 = 0x34567890u;

    // Sets the keys from the password's bytes.
    void InitKeys(std::string_view password);
    // Advances the keys by one plain byte.
    void UpdateKeys(uint8_t plain);
    // The next keystream byte; the keys do not change.
    uint8_t DecryptByte() const;
    // Returns the cipher byte of a plain byte and advances the keys.
    uint8_t EncryptByte(uint8_t plain);

    // Encrypt or decrypt count bytes where they stand.
    void EncryptBuffer(uint8_t* buffer, size_t count);
    void DecryptBuffer(uint8_t* buffer, size_t count);
    // One entry's bytes to decrypt, for DecryptSideBySide.
    struct TDecryptTask {
        TZipCipher* Cipher;
        uint8_t* Buffer;
        size_t Count;
    };
    // Decrypts the buffers of several entries, each with its own cipher running on through it
    // as with DecryptBuffer, side by side: whenever one is done, the next takes its place. With
    // vector instructions 8 to 32 at a time (archive/x86/), otherwise two. The buffers must not
    // overlap.
    static void DecryptSideBySide(std::span<const TDecryptTask> tasks);
    // The same two at a time in scalar registers, on any processor: about twice the speed of one
    // after the other on one thread. The vector routines leave their last few entries to it.
    static void DecryptSideBySideScalar(std::span<const TDecryptTask> tasks);
    // Encrypts two buffers of two entries at once (each cipher runs on through its own buffer,
    // as with EncryptBuffer).
    static void EncryptPair(TZipCipher& a, uint8_t* bufferA, size_t countA, TZipCipher& b,
                            uint8_t* bufferB, size_t countB);

    // Keys the cipher from the password, decrypts a copy of the 12 header bytes and returns the
    // last of them, to be compared with CheckByte. The keys are left ready for the entry's data.
    uint8_t DecryptHeader(std::string_view password, const uint8_t* header12);

    // Keys the cipher from the password and writes the encrypted 12-byte header of an entry whose
    // data has the given CRC-32: ten bytes of source, then bits 16-23 and 24-31 of the CRC. The
    // keys are left ready to encrypt the entry's data. Raises Exception when the source fails.
    void MakeEncryptHeader(std::string_view password, uint32_t crc32, uint8_t* out12,
                           TRandomSource& source = SystemRandom());
    // The same with the ten random bytes given (drawn elsewhere, in a chosen order).
    void MakeEncryptHeader(std::string_view password, uint32_t crc32, const uint8_t* random10,
                           uint8_t* out12);

    // The byte the decrypted header must end with: with bit 3 of the flags (data descriptor)
    // bits 8-15 of the DOS time, otherwise the CRC's high byte.
    static uint8_t CheckByte(uint16_t flags, uint32_t crc32, uint32_t lastModTimeDate);
};

}  // namespace tessary

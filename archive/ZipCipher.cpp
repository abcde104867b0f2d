#include "archive/ZipCipher.h"

#include <cerrno>

#include "archive/Crc32.h"
#include "platform/Exceptions.h"

#if defined(__linux__)
#include <sys/random.h>
#else
#include <random>
#endif

namespace tessary {

namespace {

// The cipher steps on keys held in locals, so that the buffer loops keep them in registers.
struct Keys {
    uint32_t k0, k1, k2;

    void Update(uint8_t plain) {
        k0 = UpdateCRC(plain, k0);
        k1 = (k1 + (k0 & 0xFFu)) * 134775813u + 1u;
        k2 = UpdateCRC(static_cast<uint8_t>(k1 >> 24), k2);
    }

    uint8_t Stream() const {
        const uint32_t t = (k2 & 0xFFFFu) | 2u;
        return static_cast<uint8_t>((t * (t ^ 1u)) >> 8);
    }
};

void FillRandom(uint8_t* out, size_t count) {
#if defined(__linux__)
    while (count > 0) {
        const ssize_t n = ::getrandom(out, count, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Exception("The system's random source is not available");
        }
        out += n;
        count -= static_cast<size_t>(n);
    }
#else
    std::random_device rd;
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(rd());
#endif
}

}  // namespace

void TZipCipher::InitKeys(std::string_view password) {
    Keys k{0x12345678u, 0x23456789u, 0x34567890u};
    for (char c : password)
        k.Update(static_cast<uint8_t>(c));
    Key0 = k.k0;
    Key1 = k.k1;
    Key2 = k.k2;
}

void TZipCipher::UpdateKeys(uint8_t plain) {
    Keys k{Key0, Key1, Key2};
    k.Update(plain);
    Key0 = k.k0;
    Key1 = k.k1;
    Key2 = k.k2;
}

uint8_t TZipCipher::DecryptByte() const {
    return Keys{Key0, Key1, Key2}.Stream();
}

uint8_t TZipCipher::EncryptByte(uint8_t plain) {
    const uint8_t k = DecryptByte();
    UpdateKeys(plain);
    return plain ^ k;
}

void TZipCipher::EncryptBuffer(uint8_t* buffer, size_t count) {
    Keys k{Key0, Key1, Key2};
    for (size_t i = 0; i < count; ++i) {
        const uint8_t plain = buffer[i];
        buffer[i] = plain ^ k.Stream();
        k.Update(plain);
    }
    Key0 = k.k0;
    Key1 = k.k1;
    Key2 = k.k2;
}

void TZipCipher::DecryptBuffer(uint8_t* buffer, size_t count) {
    Keys k{Key0, Key1, Key2};
    for (size_t i = 0; i < count; ++i) {
        const uint8_t plain = buffer[i] ^ k.Stream();
        buffer[i] = plain;
        k.Update(plain);
    }
    Key0 = k.k0;
    Key1 = k.k1;
    Key2 = k.k2;
}

uint8_t TZipCipher::DecryptHeader(std::string_view password, const uint8_t* header12) {
    uint8_t copy[kHeaderSize];
    for (size_t i = 0; i < kHeaderSize; ++i)
        copy[i] = header12[i];
    InitKeys(password);
    DecryptBuffer(copy, kHeaderSize);
    return copy[kHeaderSize - 1];
}

void TZipCipher::MakeEncryptHeader(std::string_view password, uint32_t crc32, uint8_t* out12) {
    uint8_t header[kHeaderSize];
    FillRandom(header, kHeaderSize - 2);
    header[kHeaderSize - 2] = static_cast<uint8_t>(crc32 >> 16);
    header[kHeaderSize - 1] = static_cast<uint8_t>(crc32 >> 24);
    InitKeys(password);
    EncryptBuffer(header, kHeaderSize);
    for (size_t i = 0; i < kHeaderSize; ++i)
        out12[i] = header[i];
}

uint8_t TZipCipher::CheckByte(uint16_t flags, uint32_t crc32, uint32_t lastModTimeDate) {
    if (flags & 0x0008u) return static_cast<uint8_t>(lastModTimeDate >> 8);
    return static_cast<uint8_t>(crc32 >> 24);
}

}  // namespace tessary

#include "archive/ZipCipher.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "archive/Crc32.h"
#include "archive/x86/CpuFeatures.h"
#include "archive/x86/ZipCipherAvx2.h"
#include "archive/x86/ZipCipherAvx512.h"
#include "platform/Exceptions.h"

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

// Hides a value's origin from the optimiser, so that a sum formed off the critical chain is not
// folded back into it.
inline void KeepApart(uint32_t& value) {
#if defined(__GNUC__)
    asm("" : "+r"(value));
#else
    (void)value;
#endif
}

// The CRC table with bit 1 set in every value, for the keystream's multiplier.
constexpr std::array<uint32_t, 256> MakeTableOr2() {
    std::array<uint32_t, 256> t{};
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = CRCTable[i] | 2u;
    return t;
}
constexpr std::array<uint32_t, 256> kTableOr2 = MakeTableOr2();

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

// In encryption the plain bytes are known in advance, so the keys can be advanced two bytes at a
// time: k0 and k2 are CRC registers, which take two bytes with one step of the two-table
// (slicing) method, and k1 over two bytes is k1 * C^2 plus terms that do not depend on k1. The
// keys after the first byte of a pair, needed for its neighbour, are formed beside these chains.
namespace {

// The encryption keys in locals.
struct TEncryptChain {
    uint32_t k0, k1, k2;

    explicit TEncryptChain(const TZipCipher& c) : k0(c.Key0), k1(c.Key1), k2(c.Key2) {}

    void StoreInto(TZipCipher& c) const {
        c.Key0 = k0;
        c.Key1 = k1;
        c.Key2 = k2;
    }

    // Enciphers the two bytes at p.
    [[gnu::always_inline]] inline void Step2(uint8_t* p) {
        constexpr uint32_t kMul = 134775813u;
        constexpr uint32_t kMul2 = kMul * kMul;
        const uint32_t* table = detail::kCrcSliceTables[0].data();
        const uint32_t* table1 = detail::kCrcSliceTables[1].data();  // a byte, then a zero byte
        const uint32_t plain0 = p[0];
        const uint32_t plain1 = p[1];
        const uint32_t a0 = (k0 ^ plain0) & 0xFFu;
        const uint32_t k0Mid = table[a0] ^ (k0 >> 8);
        k0 = table1[a0] ^ table[((k0 >> 8) ^ plain1) & 0xFFu] ^ (k0 >> 16);
        uint32_t k1Part = k1 * kMul2;
        KeepApart(k1Part);
        const uint32_t k1Mid = (k1 + (k0Mid & 0xFFu)) * kMul + 1u;
        k1 = k1Part + ((k0Mid & 0xFFu) * kMul + 1u) * kMul + (k0 & 0xFFu) * kMul + 1u;
        const uint32_t b0 = (k2 ^ (k1Mid >> 24)) & 0xFFu;
        const uint32_t k2Mid = table[b0] ^ (k2 >> 8);
        const uint32_t t0 = k2 | 2u;
        const uint32_t t1 = k2Mid | 2u;
        k2 = table1[b0] ^ table[((k2 >> 8) ^ (k1 >> 24)) & 0xFFu] ^ (k2 >> 16);
        p[0] = static_cast<uint8_t>(plain0 ^ ((t0 * (t0 ^ 1u)) >> 8));
        p[1] = static_cast<uint8_t>(plain1 ^ ((t1 * (t1 ^ 1u)) >> 8));
    }
};

}  // namespace

void TZipCipher::EncryptBuffer(uint8_t* buffer, size_t count) {
    TEncryptChain chain(*this);
    size_t i = 0;
    for (; i + 2 <= count; i += 2)
        chain.Step2(buffer + i);
    Keys k{chain.k0, chain.k1, chain.k2};
    for (; i < count; ++i) {
        const uint8_t plain = buffer[i];
        buffer[i] = plain ^ k.Stream();
        k.Update(plain);
    }
    Key0 = k.k0;
    Key1 = k.k1;
    Key2 = k.k2;
}

// As in decryption, two independent chains in one loop fill each other's gaps.
void TZipCipher::EncryptPair(TZipCipher& a, uint8_t* bufferA, size_t countA, TZipCipher& b,
                             uint8_t* bufferB, size_t countB) {
    const size_t both = std::min(countA, countB) & ~size_t{1};
    TEncryptChain chainA(a);
    TEncryptChain chainB(b);
    for (size_t i = 0; i < both; i += 2) {
        chainA.Step2(bufferA + i);
        chainB.Step2(bufferB + i);
    }
    chainA.StoreInto(a);
    chainB.StoreInto(b);
    a.EncryptBuffer(bufferA + both, countA - both);
    b.EncryptBuffer(bufferB + both, countB - both);
}

// Decryption feeds each plain byte back into the keys, so the loop runs at the speed of one
// long chain of dependent steps per byte. The steps are arranged to keep that chain short:
// k1 * C + 1, the cipher byte combined with k0 and the low byte of k2 are formed beside it, and
// the keystream multiplier t = k2 | 2 and t ^ 1 come straight from a table value, using
// (x ^ h) | 2 == (x | 2) ^ (h & ~2). The keystream byte is bits 8-15 of t * (t ^ 1), which only
// depend on the low 16 bits of t.
namespace {

// The decryption keys in locals, with the keystream multipliers of the next byte.
struct TDecryptChain {
    uint32_t k0, k1, k2, t, u;

    explicit TDecryptChain(const TZipCipher& c)
        : k0(c.Key0), k1(c.Key1), k2(c.Key2), t(c.Key2 | 2u), u((c.Key2 | 2u) ^ 1u) {}

    void StoreInto(TZipCipher& c) const {
        c.Key0 = k0;
        c.Key1 = k1;
        c.Key2 = k2;
    }

    [[gnu::always_inline]] inline void Step(uint8_t& byte) {
        constexpr uint32_t kMul = 134775813u;
        const uint32_t* table = CRCTable.data();
        const uint32_t stream = (t * u) >> 8;
        const uint32_t cipher = byte;
        uint32_t cipherK0 = (cipher ^ k0) & 0xFFu;
        KeepApart(cipherK0);
        byte = static_cast<uint8_t>(cipher ^ stream);
        k0 = table[(cipherK0 ^ stream) & 0xFFu] ^ (k0 >> 8);
        uint32_t k1Base = k1 * kMul + 1u;
        KeepApart(k1Base);
        k1 = k1Base + (k0 & 0xFFu) * kMul;
        uint32_t k2Low = k2 & 0xFFu;
        KeepApart(k2Low);
        const uint32_t index = k2Low ^ (k1 >> 24);
        const uint32_t high = k2 >> 8;
        uint32_t highT = high & ~2u;
        KeepApart(highT);
        uint32_t highU = highT ^ 1u;
        KeepApart(highU);
        k2 = table[index] ^ high;
        const uint32_t x2 = kTableOr2[index];
        t = x2 ^ highT;
        u = x2 ^ highU;
    }
};

}  // namespace

void TZipCipher::DecryptBuffer(uint8_t* buffer, size_t count) {
    TDecryptChain chain(*this);
    for (size_t i = 0; i < count; ++i)
        chain.Step(buffer[i]);
    chain.StoreInto(*this);
}

// Each chain waits on its own loads and multiplies; two independent chains in one loop keep the
// processor busy in each other's gaps, so a pair costs little more than one. (A third chain no
// longer fits the registers and gains little.)
void TZipCipher::DecryptSideBySideScalar(std::span<const TDecryptTask> tasks) {
    // A lane: the task it works on, how far it got, and the task's keys in locals.
    struct TLane {
        const TDecryptTask* Task = nullptr;
        size_t Done = 0;
        TDecryptChain Chain{TZipCipher()};
    };
    size_t next = 0;
    // Puts the next task with bytes to decrypt into lane; false when none is left.
    const auto load = [&](TLane& lane) {
        for (; next < tasks.size(); ++next) {
            if (tasks[next].Count == 0) continue;
            lane.Task = &tasks[next++];
            lane.Done = 0;
            lane.Chain = TDecryptChain(*lane.Task->Cipher);
            return true;
        }
        lane.Task = nullptr;
        return false;
    };
    TLane a, b;
    bool haveA = load(a);
    bool haveB = haveA && load(b);
    while (haveA && haveB) {
        const size_t both = std::min(a.Task->Count - a.Done, b.Task->Count - b.Done);
        TDecryptChain chainA = a.Chain;
        TDecryptChain chainB = b.Chain;
        uint8_t* bufferA = a.Task->Buffer + a.Done;
        uint8_t* bufferB = b.Task->Buffer + b.Done;
        for (size_t i = 0; i < both; ++i) {
            chainA.Step(bufferA[i]);
            chainB.Step(bufferB[i]);
        }
        a.Chain = chainA;
        b.Chain = chainB;
        a.Done += both;
        b.Done += both;
        if (a.Done == a.Task->Count) {
            a.Chain.StoreInto(*a.Task->Cipher);
            haveA = load(a);
        }
        if (b.Done == b.Task->Count) {
            b.Chain.StoreInto(*b.Task->Cipher);
            haveB = load(b);
        }
    }
    // One lane is left at most, then nothing: its task runs on alone.
    for (TLane* lane : {&a, &b}) {
        if (lane->Task == nullptr) continue;
        lane->Chain.StoreInto(*lane->Task->Cipher);
        lane->Task->Cipher->DecryptBuffer(lane->Task->Buffer + lane->Done,
                                          lane->Task->Count - lane->Done);
    }
}

void TZipCipher::DecryptSideBySide(std::span<const TDecryptTask> tasks) {
#ifdef TESSARY_X86
    const x86::TCpuFeatures& cpu = x86::CpuFeatures();
    if (cpu.avx512vbmi) {
        x86::DecryptSideBySideAvx512(tasks);
        return;
    }
    if (cpu.avx2) {
        x86::DecryptSideBySideAvx2(tasks);
        return;
    }
#endif
    DecryptSideBySideScalar(tasks);
}

uint8_t TZipCipher::DecryptHeader(std::string_view password, const uint8_t* header12) {
    uint8_t copy[kHeaderSize];
    for (size_t i = 0; i < kHeaderSize; ++i)
        copy[i] = header12[i];
    InitKeys(password);
    DecryptBuffer(copy, kHeaderSize);
    return copy[kHeaderSize - 1];
}

void TZipCipher::MakeEncryptHeader(std::string_view password, uint32_t crc32, uint8_t* out12,
                                   TRandomSource& source) {
    uint8_t random[kHeaderSize - 2];
    source.Fill(std::span<uint8_t>(random, sizeof random));
    MakeEncryptHeader(password, crc32, random, out12);
}

void TZipCipher::MakeEncryptHeader(std::string_view password, uint32_t crc32,
                                   const uint8_t* random10, uint8_t* out12) {
    uint8_t header[kHeaderSize];
    for (size_t i = 0; i < kHeaderSize - 2; ++i)
        header[i] = random10[i];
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

// Traditional ZIP cipher throughput: TZipCipher's buffer routines against a bare hand-written
// loop of the same cipher on 64 MiB. Prints, after the table, our time over the bare loop's
// (best CPU time of each benchmark; 1.00 = as fast as the bare loop), then the speed of entries
// deciphered side by side: two large ones, and many small ones two at a time and with vectors.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "archive/Crc32.h"
#include "archive/ZipCipher.h"
#include "archive/x86/CpuFeatures.h"
#include "archive/x86/ZipCipherAvx2.h"

namespace {

using tessary::CRCTable;
using tessary::TZipCipher;

// 64 MiB, enciphered or deciphered in place on each iteration; it counts as 67.1 MB in the MB/s
// lines.
constexpr size_t kSize = 64u << 20;
constexpr const char* kPassword = "KeepFoldersQuietlyHidden";

// Generated once, before the first timed iteration, from a fixed seed, keeping the generator's top
// byte. Every benchmark transforms this same buffer in place, so its contents differ between
// benchmarks and between iterations.
std::vector<uint8_t>& Buffer() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kSize);
        uint32_t x = 12345u;
        for (auto& b : d) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return d;
    }();
    return data;
}

// The bare cipher: keys in locals, everything written out in the loop.
struct BareKeys {
    // Starting keys, the same for every password; BareInit then mixes each password byte into
    // them.
    uint32_t k0 = 0x12345678u, k1 = 0x23456789u, k2 = 0x34567890u;
};

// One key update per plaintext byte. k0 steps through the CRC table, k1 takes k0's low byte
// through a multiply-add, and k2 is driven by k1's top byte, so each key depends on the one before
// it.
inline void BareUpdate(uint32_t& k0, uint32_t& k1, uint32_t& k2, uint8_t c) {
    k0 = CRCTable[(k0 ^ c) & 0xFFu] ^ (k0 >> 8);
    k1 = (k1 + (k0 & 0xFFu)) * 134775813u + 1u;
    k2 = CRCTable[(k2 ^ (k1 >> 24)) & 0xFFu] ^ (k2 >> 8);
}

// Feeds the password one byte at a time, up to its terminating zero; an empty password leaves the
// starting keys unchanged.
BareKeys BareInit(const char* password) {
    BareKeys k;
    for (const char* p = password; *p; ++p)
        BareUpdate(k.k0, k.k1, k.k2, static_cast<uint8_t>(*p));
    return k;
}

// Keys are copied into locals for the loop and written back once at the end, so a second call
// continues the same key stream. The keystream byte comes from the low 16 bits of k2 with bit 1
// forced on. The keys are updated with the plaintext byte, which is read before it is overwritten.
__attribute__((noinline)) void BareEncrypt(BareKeys& keys, uint8_t* buf, size_t n) {
    uint32_t k0 = keys.k0, k1 = keys.k1, k2 = keys.k2;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t t = (k2 & 0xFFFFu) | 2u;
        const uint8_t p = buf[i];
        buf[i] = p ^ static_cast<uint8_t>((t * (t ^ 1u)) >> 8);
        BareUpdate(k0, k1, k2, p);
    }
    keys = {k0, k1, k2};
}

// Mirrors BareEncrypt, but the keys are updated with the byte after it is deciphered, since both
// directions feed the plaintext into BareUpdate.
__attribute__((noinline)) void BareDecrypt(BareKeys& keys, uint8_t* buf, size_t n) {
    uint32_t k0 = keys.k0, k1 = keys.k1, k2 = keys.k2;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t t = (k2 & 0xFFFFu) | 2u;
        const uint8_t p = buf[i] ^ static_cast<uint8_t>((t * (t ^ 1u)) >> 8);
        buf[i] = p;
        BareUpdate(k0, k1, k2, p);
    }
    keys = {k0, k1, k2};
}

// The buffer as many small entries of kSmallEntry bytes, deciphered kSmallBatch side by side at
// a time by decrypt (each entry with its own keys), as extraction hands batches of small entries.
constexpr size_t kSmallEntry = 4096;
constexpr size_t kSmallBatch = 64;

// Each batch covers kSmallEntry * kSmallBatch = 256 KiB, so 64 MiB makes 256 full batches of 64
// entries. A shorter tail would give a smaller count and a last entry cut short by the min.
void DecryptSmallEntries(uint8_t* p, size_t n,
                         void (*decrypt)(std::span<const TZipCipher::TDecryptTask>)) {
    TZipCipher start;
    start.InitKeys(kPassword);
    std::vector<TZipCipher> ciphers(kSmallBatch, start);
    std::vector<TZipCipher::TDecryptTask> tasks(kSmallBatch);
    for (size_t at = 0; at < n; at += kSmallEntry * kSmallBatch) {
        size_t count = 0;
        for (; count < kSmallBatch && at + count * kSmallEntry < n; ++count) {
            const size_t offset = at + count * kSmallEntry;
            // Every entry restarts from the password keys, copied from start rather than derived
            // again, so the batch loop measures deciphering, not key setup.
            ciphers[count] = start;
            tasks[count] = {&ciphers[count], p + offset, std::min(kSmallEntry, n - offset)};
        }
        decrypt(std::span(tasks.data(), count));
    }
}

template <typename Fn>
void Run(benchmark::State& state, Fn fn) {
    auto& data = Buffer();
    for (auto _ : state) {
        fn(data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("cipher/encrypt/ours", [](auto& s) {
        Run(s, [](uint8_t* p, size_t n) {
            TZipCipher c;
            c.InitKeys(kPassword);
            c.EncryptBuffer(p, n);
        });
    })->Unit(benchmark::kMillisecond);
    // Two entries at once: the two halves of the buffer, each with its own keys.
    benchmark::RegisterBenchmark("cipher/encrypt/pair", [](auto& s) {
        Run(s, [](uint8_t* p, size_t n) {
            TZipCipher a, b;
            a.InitKeys(kPassword);
            b.InitKeys(kPassword);
            // The halves are n / 2 and n - n / 2 bytes, so an odd size puts the extra byte in the
            // second half.
            TZipCipher::EncryptPair(a, p, n / 2, b, p + n / 2, n - n / 2);
        });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cipher/encrypt/bare", [](auto& s) {
        Run(s, [](uint8_t* p, size_t n) {
            BareKeys k = BareInit(kPassword);
            BareEncrypt(k, p, n);
        });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cipher/decrypt/ours", [](auto& s) {
        Run(s, [](uint8_t* p, size_t n) {
            TZipCipher c;
            c.InitKeys(kPassword);
            c.DecryptBuffer(p, n);
        });
    })->Unit(benchmark::kMillisecond);
    // Two entries at once: the two halves of the buffer, each with its own keys.
    benchmark::RegisterBenchmark("cipher/decrypt/pair", [](auto& s) {
        Run(s, [](uint8_t* p, size_t n) {
            TZipCipher a, b;
            a.InitKeys(kPassword);
            b.InitKeys(kPassword);
            const TZipCipher::TDecryptTask tasks[] = {{&a, p, n / 2}, {&b, p + n / 2, n - n / 2}};
            TZipCipher::DecryptSideBySide(tasks);
        });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cipher/decrypt/small-scalar", [](auto& s) {
        Run(s, [](uint8_t* p, size_t n) {
            // The same batches as small-chosen, but through the scalar two-at-a-time routine,
            // which the printed lines use as the baseline for the vector one.
            DecryptSmallEntries(p, n, TZipCipher::DecryptSideBySideScalar);
        });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cipher/decrypt/small-chosen", [](auto& s) {
        Run(s,
            [](uint8_t* p, size_t n) { DecryptSmallEntries(p, n, TZipCipher::DecryptSideBySide); });
    })->Unit(benchmark::kMillisecond);
#ifdef TESSARY_X86
    // The 256-bit routine, chosen on processors without the 512-bit one.
    if (tessary::x86::CpuFeatures().avx2)
        benchmark::RegisterBenchmark("cipher/decrypt/small-avx2", [](auto& s) {
            Run(s, [](uint8_t* p, size_t n) {
                DecryptSmallEntries(p, n, tessary::x86::DecryptSideBySideAvx2);
            });
        })->Unit(benchmark::kMillisecond);
#endif
    benchmark::RegisterBenchmark("cipher/decrypt/bare", [](auto& s) {
        Run(s, [](uint8_t* p, size_t n) {
            BareKeys k = BareInit(kPassword);
            BareDecrypt(k, p, n);
        });
    })->Unit(benchmark::kMillisecond);

    tessary::bench::BestTimeReporter reporter;
    if (!tessary::bench::RunBenchmarks(argc, argv, reporter)) return 1;

    std::printf("\nTZipCipher time / bare loop time (64 MiB; 1.00 = equal, below 1.15 wanted):\n");
    for (const char* op : {"encrypt", "decrypt"}) {
        const double ours = reporter.Best(std::string("cipher/") + op + "/ours");
        const double bare = reporter.Best(std::string("cipher/") + op + "/bare");
        // Skips an operation when either of its benchmarks has no positive best time.
        if (ours <= 0 || bare <= 0) continue;
        std::printf("  %s: %.3fx  (ours %.1f MB/s, bare %.1f MB/s)\n", op, ours / bare,
                    kSize / 1e6 / (ours / 1e3), kSize / 1e6 / (bare / 1e3));
    }
    const double one = reporter.Best("cipher/decrypt/ours");
    const double pair = reporter.Best("cipher/decrypt/pair");
    // Compares the two-entry decryption of the whole buffer with the single cipher; below 1.00
    // means the pair finished the same 64 MiB faster.
    if (one > 0 && pair > 0)
        std::printf(
            "  decrypt two entries at once on one thread: %.3fx the time of one after "
            "the other (%.1f MB/s)\n",
            pair / one, kSize / 1e6 / (pair / 1e3));
    const double scalar = reporter.Best("cipher/decrypt/small-scalar");
    const double chosen = reporter.Best("cipher/decrypt/small-chosen");
    // scalar / chosen is how many times faster the chosen vector routine is than two at a time;
    // one / chosen compares it with the single long entry.
    if (one > 0 && scalar > 0 && chosen > 0)
        std::printf(
            "  decrypt %zu entries of %zu bytes side by side on one thread: two at a time "
            "%.1f MB/s, with the processor's vectors %.1f MB/s (%.2fx two at a time, %.2fx one "
            "after the other)\n",
            kSmallBatch, kSmallEntry, kSize / 1e6 / (scalar / 1e3), kSize / 1e6 / (chosen / 1e3),
            scalar / chosen, one / chosen);
    const double avx2 = reporter.Best("cipher/decrypt/small-avx2");
    // Prints only when the 256-bit benchmark was registered, that is on x86 builds running on
    // processors that report AVX2.
    if (scalar > 0 && avx2 > 0)
        std::printf("  the same with 256-bit vectors: %.1f MB/s (%.2fx two at a time)\n",
                    kSize / 1e6 / (avx2 / 1e3), scalar / avx2);
    return 0;
}

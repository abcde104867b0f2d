// The cost of AES entries: the key derivation of one entry (PBKDF2-HMAC-SHA1, 1,000 iterations,
// 66 bytes for AES-256) against OpenSSL's PKCS5_PBKDF2_HMAC, and the data path (AES-CTR with the
// authentication code) on 64 MiB against OpenSSL's own AES-256-CTR plus HMAC-SHA1 in one call
// each and against the traditional cipher. Prints the ratios after the table.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "archive/AesCipher.h"
#include "archive/ZipCipher.h"

namespace {

using namespace tessary;

// 64 MiB, the size used by each data path benchmark; the MB/s lines in main divide it by 1e6, so
// it counts as 67.1 MB.
constexpr size_t kSize = 64u << 20;
constexpr const char* kPassword =
    "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRST";

// Built once, on the first call, before the first timed iteration of each data benchmark. A
// fixed-seed generator fills it, keeping each value's top byte because the low bits of a
// power-of-two linear congruential generator repeat quickly. Every decrypt benchmark works in
// place on this one buffer, so its contents change from run to run.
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

const uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void DeriveOurs(benchmark::State& state) {
    for (auto _ : state) {
        TAesKeys keys = DeriveAesKeys(TAesStrength::Aes256, kPassword, kSalt);
        benchmark::DoNotOptimize(keys.Verifier);
    }
}

void DeriveOpenSsl(benchmark::State& state) {
    // 66 bytes is what DeriveAesKeys produces for AES-256: two 32-byte keys and a 2-byte verifier.
    // The equal output size keeps the two derivations comparable.
    uint8_t out[66];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(std::char_traits<char>::length(kPassword)),
                          kSalt, sizeof kSalt, kAesIterations, EVP_sha1(), sizeof out, out);
        benchmark::DoNotOptimize(out);
    }
}

template <typename Fn>
void OverBuffer(benchmark::State& state, Fn fn) {
    auto& data = Buffer();
    for (auto _ : state) {
        fn(data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

// Derived once and reused, so the data path iterations after the first measure decryption and
// authentication, not key derivation.
const TAesKeys& Keys() {
    static const TAesKeys keys = DeriveAesKeys(TAesStrength::Aes256, kPassword, kSalt);
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("aes/derive/ours", DeriveOurs)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("aes/derive/openssl", DeriveOpenSsl)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("aes/decrypt/ours", [](auto& s) {
        OverBuffer(s, [](uint8_t* p, size_t n) {
            TAesCipher c;
            // Each iteration starts a fresh cipher from the same keys. The 64 MiB go through in
            // 2048 calls of 32768 bytes, and the min only shortens a final partial block.
            c.Start(Keys());
            // In the blocks the extraction reads.
            for (size_t at = 0; at < n; at += 32768)
                c.Decrypt(p + at, std::min<size_t>(32768, n - at));
            benchmark::DoNotOptimize(c.AuthCode());
        });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("aes/decrypt/openssl", [](auto& s) {
        OverBuffer(s, [](uint8_t* p, size_t n) {
            // Big-endian counter, one call each: the bare cost of the same work.
            uint8_t mac[20];
            unsigned macLength = 0;
            // The authentication code is taken over the whole buffer before it is deciphered in
            // place, with the 32-byte authentication key and a 20-byte SHA-1 result.
            HMAC(EVP_sha1(), Keys().AuthenticationKey.data(), 32, p, n, mac, &macLength);
            EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
            uint8_t iv[16] = {1};
            int length = 0;
            EVP_DecryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, Keys().EncryptionKey.data(), iv);
            EVP_DecryptUpdate(ctx, p, &length, p, static_cast<int>(n));
            EVP_CIPHER_CTX_free(ctx);
            benchmark::DoNotOptimize(mac);
        });
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("aes/decrypt/traditional", [](auto& s) {
        OverBuffer(s, [](uint8_t* p, size_t n) {
            TZipCipher c;
            c.InitKeys(kPassword);
            c.DecryptBuffer(p, n);
        });
    })->Unit(benchmark::kMillisecond);

    tessary::bench::BestTimeReporter reporter;
    if (!tessary::bench::RunBenchmarks(argc, argv, reporter)) return 1;

    std::printf("\nAES entries:\n");
    const double ours = reporter.Best("aes/derive/ours");
    const double openssl = reporter.Best("aes/derive/openssl");
    // Only positive best times enter a ratio; a ratio below 1 means our derivation is faster.
    if (ours > 0 && openssl > 0)
        std::printf(
            "  key derivation of one AES-256 entry: ours / PKCS5_PBKDF2_HMAC %.3fx "
            "(%.0f us, %.0f us)\n",
            ours / openssl, ours, openssl);
    // The MB/s figures treat the best times as milliseconds: 67.1 MB in 50 ms prints about 1342
    // MB/s.
    const double data = reporter.Best("aes/decrypt/ours");
    for (const char* other : {"openssl", "traditional"}) {
        const double t = reporter.Best(std::string("aes/decrypt/") + other);
        if (data > 0 && t > 0)
            std::printf(
                "  decrypt and authenticate 64 MiB: ours / %s %.3fx (%.0f MB/s, %.0f MB/s)\n",
                other, data / t, kSize / 1e6 / (data / 1e3), kSize / 1e6 / (t / 1e3));
    }
    std::printf("  goals: derivation below 0.6x; data path within 1.15x of OpenSSL's bare calls\n");
    return 0;
}

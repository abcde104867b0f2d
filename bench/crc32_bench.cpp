// CRC-32 throughput: our routine (and its portable path) against zlib and libdeflate.
// Prints, after the table, how many times faster ours is than each peer (best CPU time of each
// benchmark, so --benchmark_repetitions makes the ratios steadier on a busy machine).

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "archive/Crc32.h"
#include "archive/x86/CpuFeatures.h"
#include "archive/x86/Crc32Pclmul.h"

namespace {

using tessary::UpdateCRC32;
namespace detail = tessary::detail;

// 1 MiB from a fixed-seed generator, built once on the first call. Each size uses the first len
// bytes, so the 64 KiB run reads a prefix of the 1 MiB one.
const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(1u << 20);
        uint32_t x = 0x9E3779B9u;
        for (auto& b : d) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return d;
    }();
    return data;
}

template <typename Fn>
void Run(benchmark::State& state, Fn fn) {
    const auto& data = Data();
    // The length comes from the Arg given at registration, which the library appends to the name,
    // for example crc32/ours/65536.
    const size_t len = static_cast<size_t>(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(data.data(), len));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

// Starts from all ones and inverts the result, the usual CRC-32 convention that zlib's crc32(0,
// ...) and libdeflate_crc32(0, ...) apply internally, so all routines return the same value for
// the same bytes.
uint32_t Ours(const uint8_t* p, size_t n) {
    return ~UpdateCRC32(0xFFFFFFFFu, p, n);
}
uint32_t OursPortable(const uint8_t* p, size_t n) {
    return ~detail::UpdateCRC32Slicing16(0xFFFFFFFFu, p, n);
}
#ifdef TESSARY_X86
uint32_t OursClmul128(const uint8_t* p, size_t n) {
    return ~tessary::x86::UpdateCRC32Pclmul(0xFFFFFFFFu, p, n);
}
#endif
// zlib takes an unsigned int length; the sizes here fit in it.
uint32_t Zlib(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(0L, p, static_cast<uInt>(n)));
}
uint32_t Libdeflate(const uint8_t* p, size_t n) {
    return libdeflate_crc32(0, p, n);
}

}  // namespace

int main(int argc, char** argv) {
    // 64 KiB and 1 MiB; both must stay within the 1 MiB that Data() provides.
    const int sizes[] = {64 << 10, 1 << 20};
    for (int size : sizes) {
        benchmark::RegisterBenchmark("crc32/ours", [](auto& s) { Run(s, Ours); })->Arg(size);
        benchmark::RegisterBenchmark("crc32/ours_portable", [](auto& s) {
            Run(s, OursPortable);
        })->Arg(size);
#ifdef TESSARY_X86
        // Registered only when the processor reports carry-less multiply; otherwise its ratio is
        // not positive and main prints no line for it.
        if (tessary::x86::CpuFeatures().pclmul) {
            benchmark::RegisterBenchmark("crc32/ours_clmul128", [](auto& s) {
                Run(s, OursClmul128);
            })->Arg(size);
        }
#endif
        benchmark::RegisterBenchmark("crc32/zlib", [](auto& s) { Run(s, Zlib); })->Arg(size);
        benchmark::RegisterBenchmark("crc32/libdeflate", [](auto& s) {
            Run(s, Libdeflate);
        })->Arg(size);
    }
    tessary::bench::BestTimeReporter reporter;
    if (!tessary::bench::RunBenchmarks(argc, argv, reporter)) return 1;

    std::printf("\nSpeed-up of ours (peer time / our time; above 1 = ours faster):\n");
    std::printf("routine in use: %s\n", detail::CrcRoutineName());
    for (int size : sizes) {
        const std::string arg = "/" + std::to_string(size);
        for (const char* peer : {"zlib", "libdeflate", "ours_clmul128", "ours_portable"}) {
            // Peer time over our time: 2.00 means ours took half as long as that peer at this
            // size.
            const double ratio =
                reporter.Ratio(std::string("crc32/") + peer + arg, "crc32/ours" + arg);
            if (ratio > 0) std::printf("  %7d bytes: vs %-13s %.2fx\n", size, peer, ratio);
        }
    }
    return 0;
}

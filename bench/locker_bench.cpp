// What the locker's proof costs next to the packing itself: a folder of 64 files of 1 MiB and
// 256 small ones is locked (packed, proven, deleted) and unlocked again per iteration; the
// counters give the packing and the proof time of the lock and their ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "locker/LockerCommands.h"
#include "platform/UiServices.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary;

void WriteFile(const fs::path& p, size_t size, uint32_t seed) {
    std::vector<char> data(size);
    std::mt19937 rng(seed);
    for (char& c : data)
        c = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

void BM_LockProofCost(benchmark::State& state) {
    const fs::path base = fs::temp_directory_path() / "tessary-locker-bench";
    fs::remove_all(base);
    const fs::path top = base / "Data";
    for (int i = 0; i < 64; ++i) {
        fs::create_directories(top / ("d" + std::to_string(i % 8)));
        WriteFile(top / ("d" + std::to_string(i % 8)) / ("big" + std::to_string(i)), 1 << 20, i);
    }
    for (int i = 0; i < 256; ++i)
        WriteFile(top / ("small" + std::to_string(i)), 3000, 1000 + i);
    // The user's settings must not ask questions or change the password: a configuration folder
    // of the benchmark's own, without settings.
    const fs::path cwd = fs::current_path();
    fs::current_path(base);
    ::setenv("TESSARY_CONFIG_DIR", (base / "config").c_str(), 1);

    // Messages go nowhere; questions get their safe answer.
    std::ostream nowhere(nullptr);
    THeadlessUiServices ui(nowhere);
    TUiServicesScope scope(ui);
    TLockerCommands commands;
    double pack = 0, proof = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        if (commands.Lock(top.string(), "Data", base.string()) != TLockResult::lrLocked) {
            state.SkipWithError("lock failed");
            break;
        }
        pack += commands.LastPackSeconds;
        proof += commands.LastProofSeconds;
        bytes += commands.LastProofBytes;
        state.PauseTiming();
        if (commands.Unlock((base / "Data.DirectoryOrFileEncrypeName").string(), base.string()) !=
            TUnlockResult::urUnlocked) {
            state.SkipWithError("unlock failed");
            break;
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pack_ms"] = pack / n * 1000;
    state.counters["proof_ms"] = proof / n * 1000;
    state.counters["proof_share_%"] = pack > 0 ? proof / pack * 100 : 0;
    state.counters["proof_MB/s"] = proof > 0 ? bytes / proof / 1e6 : 0;
    state.SetBytesProcessed(bytes);
    fs::current_path(cwd);
    fs::remove_all(base);
}
BENCHMARK(BM_LockProofCost)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

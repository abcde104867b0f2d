// Lock and unlock with AES-256 against the traditional cipher and against 7zz with AES-256 (and
// the traditional cipher against 7zz with it):
// TLockerCommands::Lock and Unlock (pack, prove, commit, delete) of a tree of about 3,000 mixed
// files (300 MB), with encryption=traditional and with encryption=aes256, and the same work done
// with `7zz a -tzip -mx=0 -mem=AES256 -p` + `sync` + `rm -rf` for a lock and `7zz x -p` + `sync`
// + `rm` for an unlock. Each iteration locks the tree and unlocks it again; both steps are timed
// on their own, and the ratios are printed after the table.
//
// The tree goes to TESSARY_BENCH_TMPFS, else the first tmpfs mount the locker does not refuse,
// else TESSARY_BENCH_DIR or the folder of this program. TESSARY_LOCKAES_MB sets its size (default
// 300), TESSARY_LOCKAES_ITERS the iterations per contender (default 2).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LockerBench.h"
#include "locker/ArchiveKey.h"
#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "locker/PasswordStore.h"
#include "platform/KeyStore.h"
#include "platform/UiServices.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary;

constexpr const char* kTreeName = "Data";
constexpr const char* kMaster = "bench master password";

// A writable tmpfs folder the locker works in, else a folder on the disk.
fs::path Root() {
    const fs::path tmpfs = bench::TmpfsFolder(TLockerCommands::IsProtectedLocation);
    return tmpfs.empty() ? bench::DiskFolder() : tmpfs;
}

// About 3,000 files per 300 MB in 30 folders: sizes spread from 1 KB to 200 KB, and one file in
// a hundred of 1 to 2 MB; half text, half random bytes.
int64_t MakeTree(const fs::path& top, int64_t targetBytes) {
    bench::TreeRecipe recipe;
    recipe.Folders = 30;
    recipe.MaxBytes = targetBytes;
    recipe.LargestFile = 2 << 20;
    recipe.Size = [](int i, std::mt19937_64& rng) -> size_t {
        return i % 100 == 0 ? (1 << 20) + rng() % (1 << 20) : 1024 + rng() % 200000;
    };
    return bench::MakeTree(top, recipe);
}

int CountFiles(const fs::path& top) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(top))
        n += e.is_regular_file() ? 1 : 0;
    return n;
}

// The folder one contender works in: settings and key store in base, the tree in base/work.
struct Place {
    fs::path base;
    fs::path work;
    fs::path top;
    int64_t bytes = -1;

    Place(const std::string& who, int64_t targetBytes) {
        base = Root() / ("tessary-lockaes-" + std::to_string(::getpid()) + "-" + who);
        std::error_code ec;
        fs::remove_all(base, ec);
        work = base / "work";
        top = work / kTreeName;
        fs::create_directories(base / "config", ec);
        fs::create_directories(work, ec);
        bytes = MakeTree(top, targetBytes);
        ::sync();
    }
    ~Place() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
};

// Runs the locker in base, with base's settings and key store and the master password's key
// open for the run (as after the password gate).
class InPlace {
  public:
    InPlace(const fs::path& base, const char* encryption) : cwd_(fs::current_path()), scope_(ui_) {
        ::setenv("TESSARY_CONFIG_DIR", (base / "config").c_str(), 1);
        fs::current_path(base);
        // The settings live in the configuration folder, whatever the current folder.
        std::error_code ec;
        fs::create_directories(base / "config", ec);
        std::ofstream(base / "config" / "setting.ini")
            << "[" << kSettingSection << "]\nmessage=3\nencryption=" << encryption << "\n";
        TKeyStore store;
        store.OpenKey(kPasswordKey, true);
        store.WriteString(kHashCostValue, "minimum");
        AddPassWord(kMaster);
        OpenSessionArchiveKey(kMaster);
    }
    ~InPlace() {
        ForgetSessionArchiveKey();
        fs::current_path(cwd_);
    }
    InPlace(const InPlace&) = delete;
    InPlace& operator=(const InPlace&) = delete;

  private:
    fs::path cwd_;
    // Messages go nowhere; questions get their safe answer.
    std::ostream nowhere_{nullptr};
    THeadlessUiServices ui_{nowhere_};
    TUiServicesScope scope_;
};

void Ours(benchmark::State& state, const char* encryption, int64_t targetBytes) {
    Place place(std::string("ours-") + encryption, targetBytes);
    if (place.bytes < 0) {
        state.SkipWithError("the tree could not be written");
        return;
    }
    state.counters["files"] = CountFiles(place.top);
    {
        InPlace in(place.base, encryption);
        bench::TimeLockerLockAndUnlock(state, encryption, place.bytes, place.top, kTreeName,
                                       place.work);
    }
}

// 7zz with one cipher: options " -mem=AES256" (key "7zz-aes256") or " -mem=ZipCrypto"
// (key "7zz-zipcrypto").
void Peer(benchmark::State& state, int64_t targetBytes, const std::string& options,
          const std::string& key) {
    Place place("7zz", targetBytes);
    if (place.bytes < 0) {
        state.SkipWithError("the tree could not be written");
        return;
    }
    // A password as long as the recovery code the locker uses.
    const bench::PeerCommands peer =
        bench::SevenZipLockCommands(place.work, options, std::string(64, 'K'));
    bench::TimeLockAndUnlock(
        state, key, place.bytes, RUSAGE_CHILDREN,
        [&] { return std::system(peer.Lock.c_str()) == 0; },
        [&] { return std::system(peer.Unlock.c_str()) == 0; },
        [](bool lockFailed) { return lockFailed ? "7zz lock failed" : "7zz unlock failed"; });
}

void PrintRatio(const char* label, const std::string& a, const std::string& b) {
    const auto x = bench::BestSteps().find(a);
    const auto y = bench::BestSteps().find(b);
    if (x == bench::BestSteps().end() || y == bench::BestSteps().end() || y->second.Wall <= 0)
        return;
    std::printf("  %-34s %.3fx  (%.2f s, %.2f s)", label, x->second.Wall / y->second.Wall,
                x->second.Wall, y->second.Wall);
    if (y->second.Cpu > 0)
        std::printf("   processor time %.3fx (%.2f s, %.2f s)", x->second.Cpu / y->second.Cpu,
                    x->second.Cpu, y->second.Cpu);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int iters = bench::EnvInt("TESSARY_LOCKAES_ITERS", 2);
    const int64_t bytes = int64_t{bench::EnvInt("TESSARY_LOCKAES_MB", 300)} * 1000 * 1000;
    const bool peer = bench::HaveProgram("7zz");
    for (const char* encryption : {"traditional", "aes256"}) {
        benchmark::RegisterBenchmark(
            (std::string("lockaes/ours/") + encryption).c_str(),
            [encryption, bytes](benchmark::State& s) { Ours(s, encryption, bytes); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(iters);
    }
    if (peer) {
        for (const char* cipher : {"AES256", "ZipCrypto"}) {
            const std::string name = cipher;
            const std::string key = name == "AES256" ? "7zz-aes256" : "7zz-zipcrypto";
            benchmark::RegisterBenchmark(
                ("lockaes/7zz/" + name).c_str(),
                [bytes, name, key](benchmark::State& s) { Peer(s, bytes, " -mem=" + name, key); })
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(iters);
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nLock and unlock of %lld MB in %s (wall-clock time, best run):\n",
                static_cast<long long>(bytes / 1000000), Root().c_str());
    if (!peer) std::printf("  7zz not found: the peer was skipped\n");
    for (const char* step : {"lock", "unlock"}) {
        const std::string s = step;
        PrintRatio((s + ": AES-256 / traditional").c_str(), s + "/aes256", s + "/traditional");
        PrintRatio((s + ": AES-256 / 7zz AES-256").c_str(), s + "/aes256", s + "/7zz-aes256");
        PrintRatio((s + ": traditional / 7zz ZipCrypto").c_str(), s + "/traditional",
                   s + "/7zz-zipcrypto");
    }
    std::printf(
        "  goals: unlock AES-256 / traditional at most 0.5x; AES-256 / 7zz below 1.0x for both;\n"
        "  traditional / 7zz ZipCrypto at most 0.75x for a lock and 0.55x for an unlock\n");
    return 0;
}

// Lock and unlock with AES-256 against the traditional cipher and against 7zz with AES-256:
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

#include "locker/ArchiveKey.h"
#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "locker/PasswordStore.h"
#include "platform/KeyStore.h"
#include "platform/UiServices.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr const char* kTreeName = "Data";
constexpr const char* kMaster = "bench master password";

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool HavePeer() {
    return std::system("command -v 7zz >/dev/null 2>&1") == 0;
}

// A writable tmpfs folder the locker works in, else a folder on the disk.
fs::path Root() {
    if (const char* dir = std::getenv("TESSARY_BENCH_TMPFS"); dir != nullptr && *dir != 0)
        return dir;
    std::ifstream mounts("/proc/self/mounts");
    std::string device, target, type, options;
    while (mounts >> device >> target >> type >> options) {
        mounts.ignore(1 << 20, '\n');
        if (type != "tmpfs" || options.rfind("rw", 0) != 0) continue;
        if (TLockerCommands::IsProtectedLocation(target) || ::access(target.c_str(), W_OK) != 0)
            continue;
        return target;
    }
    if (const char* dir = std::getenv("TESSARY_BENCH_DIR"); dir != nullptr && *dir != 0) return dir;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

// About 3,000 files per 300 MB in 30 folders: sizes spread from 1 KB to 200 KB, and one file in
// a hundred of 1 to 2 MB; half text, half random bytes.
int64_t MakeTree(const fs::path& top, int64_t targetBytes) {
    std::mt19937_64 rng(20261213);
    constexpr size_t kMax = 2 << 20;
    std::vector<char> random(kMax + 4096);
    for (char& c : random)
        c = static_cast<char>(rng());
    const std::string words =
        "lock the folder quietly and keep every byte of it safe until it comes back again\n";
    std::vector<char> text(kMax + 4096);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = words[(i * 7 + i / 97) % words.size()];
    int64_t total = 0;
    for (int d = 0; d < 30; ++d)
        fs::create_directories(top / ("folder" + std::to_string(d)));
    for (int i = 0; total < targetBytes; ++i) {
        const size_t size = i % 100 == 0 ? (1 << 20) + rng() % (1 << 20) : 1024 + rng() % 200000;
        const bool isText = i % 2 == 0;
        const fs::path p = top / ("folder" + std::to_string(i % 30)) /
                           ("file" + std::to_string(i) + (isText ? ".txt" : ".bin"));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        const char* src = (isText ? text.data() : random.data()) + rng() % 4096;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, src + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        if (done != size) return -1;
        total += static_cast<int64_t>(size);
    }
    return total;
}

int CountFiles(const fs::path& top) {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(top))
        n += e.is_regular_file() ? 1 : 0;
    return n;
}

double CpuSeconds(int who) {
    struct rusage u {};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct StepTime {
    double wall = 0;
    double cpu = 0;
};

// Best wall-clock and processor time of each step ("lock/aes256" ...).
std::map<std::string, StepTime>& Best() {
    static std::map<std::string, StepTime> best;
    return best;
}

void Note(const std::string& name, StepTime t) {
    auto [it, fresh] = Best().emplace(name, t);
    if (fresh) return;
    it->second.wall = std::min(it->second.wall, t.wall);
    it->second.cpu = std::min(it->second.cpu, t.cpu);
}

StepTime Timed(const std::function<bool()>& step, int who, bool& ok) {
    const double cpu = CpuSeconds(who);
    const auto start = Clock::now();
    ok = step();
    return {std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds(who) - cpu};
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

void Report(benchmark::State& state, const std::string& who, StepTime lock, StepTime unlock,
            int64_t bytes) {
    Note("lock/" + who, lock);
    Note("unlock/" + who, unlock);
    state.SetIterationTime(lock.wall + unlock.wall);
    state.counters["lock_s"] += lock.wall;
    state.counters["unlock_s"] += unlock.wall;
    state.SetBytesProcessed(state.bytes_processed() + 2 * bytes);
}

void Averaged(benchmark::State& state) {
    const double n = static_cast<double>(state.iterations());
    if (n <= 0) return;
    state.counters["lock_s"] = state.counters["lock_s"] / n;
    state.counters["unlock_s"] = state.counters["unlock_s"] / n;
}

void Ours(benchmark::State& state, const char* encryption, int64_t targetBytes) {
    Place place(std::string("ours-") + encryption, targetBytes);
    if (place.bytes < 0) {
        state.SkipWithError("the tree could not be written");
        return;
    }
    state.counters["files"] = CountFiles(place.top);
    {
        InPlace in(place.base, encryption);
        TLockerCommands commands;
        const std::string archive =
            (place.work / (std::string(kTreeName) + TLockerCommands::kExtFolder)).string();
        for (auto _ : state) {
            bool locked = false, unlocked = false;
            const StepTime lock = Timed(
                [&] {
                    return commands.Lock(place.top.string(), kTreeName, place.work.string()) ==
                           TLockResult::lrLocked;
                },
                RUSAGE_SELF, locked);
            ::sync();
            const StepTime unlock = Timed(
                [&] {
                    return commands.Unlock(archive, place.work.string()) ==
                           TUnlockResult::urUnlocked;
                },
                RUSAGE_SELF, unlocked);
            ::sync();
            if (!locked || !unlocked) {
                state.SkipWithError(!locked ? ("lock failed: " + commands.LastReason).c_str()
                                            : ("unlock failed: " + commands.LastReason).c_str());
                break;
            }
            Report(state, encryption, lock, unlock, place.bytes);
        }
    }
    Averaged(state);
}

void Peer(benchmark::State& state, int64_t targetBytes) {
    Place place("7zz", targetBytes);
    if (place.bytes < 0) {
        state.SkipWithError("the tree could not be written");
        return;
    }
    // A password as long as the recovery code the locker uses.
    const std::string pw = " -p" + std::string(64, 'K');
    const std::string cd = "cd " + Quote(place.work.string()) + " && ";
    const std::string quiet = " -bd -bso0 -bsp0 -bse0";
    const std::string lockCommand =
        cd + "7zz a -tzip -mx=0 -mem=AES256" + pw + quiet + " Data.zip Data && sync && rm -rf Data";
    const std::string unlockCommand =
        cd + "7zz x -y" + pw + quiet + " Data.zip && sync && rm Data.zip";
    for (auto _ : state) {
        bool locked = false, unlocked = false;
        const StepTime lock =
            Timed([&] { return std::system(lockCommand.c_str()) == 0; }, RUSAGE_CHILDREN, locked);
        ::sync();
        const StepTime unlock = Timed([&] { return std::system(unlockCommand.c_str()) == 0; },
                                      RUSAGE_CHILDREN, unlocked);
        ::sync();
        if (!locked || !unlocked) {
            state.SkipWithError(!locked ? "7zz lock failed" : "7zz unlock failed");
            break;
        }
        Report(state, "7zz-aes256", lock, unlock, place.bytes);
    }
    Averaged(state);
}

void PrintRatio(const char* label, const std::string& a, const std::string& b) {
    const auto x = Best().find(a);
    const auto y = Best().find(b);
    if (x == Best().end() || y == Best().end() || y->second.wall <= 0) return;
    std::printf("  %-34s %.3fx  (%.2f s, %.2f s)", label, x->second.wall / y->second.wall,
                x->second.wall, y->second.wall);
    if (y->second.cpu > 0)
        std::printf("   processor time %.3fx (%.2f s, %.2f s)", x->second.cpu / y->second.cpu,
                    x->second.cpu, y->second.cpu);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int iters = EnvInt("TESSARY_LOCKAES_ITERS", 2);
    const int64_t bytes = int64_t{EnvInt("TESSARY_LOCKAES_MB", 300)} * 1000 * 1000;
    const bool peer = HavePeer();
    for (const char* encryption : {"traditional", "aes256"}) {
        benchmark::RegisterBenchmark(
            (std::string("lockaes/ours/") + encryption).c_str(),
            [encryption, bytes](benchmark::State& s) { Ours(s, encryption, bytes); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(iters);
    }
    if (peer) {
        benchmark::RegisterBenchmark("lockaes/7zz/aes256",
                                     [bytes](benchmark::State& s) { Peer(s, bytes); })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(iters);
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
    }
    std::printf(
        "  goals: unlock AES-256 / traditional at most 0.5x; AES-256 / 7zz below 1.0x for both\n");
    return 0;
}

// Lock and unlock as a user sees them, on a real disk and on tmpfs: TLockerCommands::Lock and
// Unlock (pack, prove, commit to the disk, delete) against the same work done with 7zz and the
// shell: `7zz a -tzip -mx=0 -p -mem=ZipCrypto` + `sync` + `rm -rf` of the tree for a lock,
// `7zz x -p` + `sync` + `rm` of the archive for an unlock.
//
// Trees: 20,000 small files (1-7 KB, text and random bytes, about 80 MB in 40 folders) and six
// large files (300 MB). Each iteration locks the tree and unlocks it again; both steps are timed
// on their own, with the tree generated and everything flushed (sync) before timing.
//
// Places: the disk folder is TESSARY_BENCH_DIR, else the folder of this program (keep it on a
// real disk: fsync and metadata costs only show there); tmpfs is TESSARY_BENCH_TMPFS, else the
// first tmpfs mount the locker does not refuse as a system location.
// TESSARY_LOCKDISK_ITERS (default 2) iterations per contender; TESSARY_LOCKDISK_TREES
// ("small,large" by default) and TESSARY_LOCKDISK_PLACES ("disk,tmpfs") choose what runs.
// `lockdisk_bench --make|--lock|--unlock BASE` runs one step of the small tree alone (to trace
// its system calls).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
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

#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "platform/UiServices.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr const char* kTreeName = "Data";

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

bool EnvListHas(const char* name, const std::string& word) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return true;
    const std::string list = std::string(",") + v + ",";
    return list.find("," + word + ",") != std::string::npos;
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

bool OnTmpfs(const fs::path& p) {
    struct statfs s {};
    return ::statfs(p.c_str(), &s) == 0 && s.f_type == TMPFS_MAGIC;
}

fs::path DiskPlace() {
    if (const char* dir = std::getenv("TESSARY_BENCH_DIR"); dir != nullptr && *dir != 0) return dir;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

// A tmpfs folder the locker works in: TESSARY_BENCH_TMPFS, else the first writable tmpfs mount
// that is not a system location (the locker refuses /dev/shm, as it is below /dev); empty when
// there is none (`mount -t tmpfs tmpfs DIR` makes one).
fs::path TmpfsPlace() {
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
    return {};
}

struct TreeShape {
    const char* name;
    int files;
    int folders;
    size_t minSize;
    size_t maxSize;
};

constexpr TreeShape kSmall{"small", 20000, 40, 1024, 7 * 1024};
constexpr TreeShape kLarge{"large", 6, 2, 50'000'000, 50'000'000};

// Writes the tree below top with plain writes: half the files text, half random bytes.
int64_t MakeTree(const fs::path& top, const TreeShape& shape) {
    std::mt19937_64 rng(20261213);
    std::vector<char> random(shape.maxSize + 4096);
    for (char& c : random)
        c = static_cast<char>(rng());
    const std::string words =
        "lock the folder quietly and keep every byte of it safe until it comes back again\n";
    std::vector<char> text(shape.maxSize + 4096);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = words[(i * 7 + i / 97) % words.size()];
    int64_t total = 0;
    for (int d = 0; d < shape.folders; ++d)
        fs::create_directories(top / ("folder" + std::to_string(d)));
    for (int i = 0; i < shape.files; ++i) {
        const size_t size = shape.minSize + rng() % (shape.maxSize - shape.minSize + 1);
        const bool isText = i % 2 == 0;
        const fs::path p = top / ("folder" + std::to_string(i % shape.folders)) /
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

// Best seconds of each step ("lock/small/disk/ours" ...), for the ratios.
std::map<std::string, double>& Best() {
    static std::map<std::string, double> best;
    return best;
}

void Note(const std::string& name, double seconds) {
    auto [it, fresh] = Best().emplace(name, seconds);
    if (!fresh && seconds < it->second) it->second = seconds;
}

// Processor time (user + system) of this process or of its finished children, in seconds.
double CpuSeconds(int who) {
    struct rusage u {};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Best processor time of each step: on a shared machine the wall-clock time also holds the
// waits for the processor.
std::map<std::string, double>& BestCpu() {
    static std::map<std::string, double> best;
    return best;
}

struct StepTime {
    double wall = 0;
    double cpu = 0;
};

// Times one step: wall-clock, and the processor time of `who` (this process or its children).
StepTime Timed(const std::function<bool()>& step, int who, bool& ok) {
    const double cpu = CpuSeconds(who);
    const auto start = Clock::now();
    ok = step();
    return {std::chrono::duration<double>(Clock::now() - start).count(), CpuSeconds(who) - cpu};
}

// A configuration folder of base's own: the settings (no size question, the default archive
// password) and the key store.
void PrepareSettings(const fs::path& base) {
    std::error_code ec;
    fs::create_directories(base / "config", ec);
    std::ofstream(base / "config" / "setting.ini")
        << "[" << kSettingSection << "]\nmessage=3\narchivepassword=" << kDefaultArchivePassword
        << "\n";
}

// The folder one benchmark works in: base holds the settings and a work folder with the tree.
struct Place {
    fs::path base;
    fs::path work;
    fs::path top;
    int64_t bytes = -1;

    Place(const fs::path& root, const TreeShape& shape, const std::string& who) {
        base = root /
               ("tessary-lockdisk-" + std::to_string(::getpid()) + "-" + shape.name + "-" + who);
        std::error_code ec;
        fs::remove_all(base, ec);
        work = base / "work";
        top = work / kTreeName;
        PrepareSettings(base);
        fs::create_directories(work, ec);
        bytes = MakeTree(top, shape);
        ::sync();
    }
    ~Place() {
        std::error_code ec;
        fs::remove_all(base, ec);
        ::sync();
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
};

// Runs commands in base as the current folder, with base's settings and key store.
class InPlace {
  public:
    explicit InPlace(const fs::path& base) : cwd_(fs::current_path()), scope_(ui_) {
        ::setenv("TESSARY_CONFIG_DIR", (base / "config").c_str(), 1);
        fs::current_path(base);
    }
    ~InPlace() { fs::current_path(cwd_); }
    InPlace(const InPlace&) = delete;
    InPlace& operator=(const InPlace&) = delete;

  private:
    fs::path cwd_;
    // Messages go nowhere; questions get their safe answer.
    std::ostream nowhere_{nullptr};
    THeadlessUiServices ui_{nowhere_};
    TUiServicesScope scope_;
};

std::string ArchiveOf(const fs::path& work) {
    return (work / (std::string(kTreeName) + TLockerCommands::kExtFolder)).string();
}

void Report(benchmark::State& state, const std::string& key, StepTime lock, StepTime unlock,
            int64_t bytes) {
    Note("lock/" + key, lock.wall);
    Note("unlock/" + key, unlock.wall);
    for (const auto& [name, t] :
         {std::pair{"lock/" + key, lock.cpu}, {"unlock/" + key, unlock.cpu}}) {
        auto [it, fresh] = BestCpu().emplace(name, t);
        if (!fresh && t < it->second) it->second = t;
    }
    state.SetIterationTime(lock.wall + unlock.wall);
    state.counters["lock_s"] += lock.wall;
    state.counters["unlock_s"] += unlock.wall;
    state.SetBytesProcessed(state.bytes_processed() + 2 * bytes);
}

void Averaged(benchmark::State& state) {
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["lock_s"] = state.counters["lock_s"] / n;
        state.counters["unlock_s"] = state.counters["unlock_s"] / n;
    }
}

void Ours(benchmark::State& state, const TreeShape& shape, const fs::path& root,
          const std::string& key) {
    Place place(root, shape, "ours");
    if (place.bytes < 0) {
        state.SkipWithError("the tree could not be written");
        return;
    }
    {
        InPlace in(place.base);
        TLockerCommands commands;
        const std::string archive = ArchiveOf(place.work);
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
            Report(state, key, lock, unlock, place.bytes);
        }
    }
    Averaged(state);
    // Peak memory of the whole process so far (the tree is written with small buffers).
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void Peer(benchmark::State& state, const TreeShape& shape, const fs::path& root,
          const std::string& key) {
    Place place(root, shape, "peer");
    if (place.bytes < 0) {
        state.SkipWithError("the tree could not be written");
        return;
    }
    const std::string cd = "cd " + Quote(place.work.string()) + " && ";
    const std::string pw = std::string(" -p") + kDefaultArchivePassword;
    const std::string quiet = " -bd -bso0 -bsp0 -bse0";
    const std::string lockCommand = cd + "7zz a -tzip -mx=0 -mem=ZipCrypto" + pw + quiet +
                                    " Data.zip Data && sync && rm -rf Data";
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
        Report(state, key, lock, unlock, place.bytes);
    }
    Averaged(state);
}

// One step alone, for tracing: `--make BASE` writes the small tree to BASE/work/Data and
// flushes it, `--lock BASE` locks it, `--unlock BASE` unlocks its archive. Returns the exit code.
int OneStep(const std::string& step, const fs::path& base) {
    const fs::path work = base / "work";
    if (step == "--make") {
        std::error_code ec;
        PrepareSettings(base);
        fs::create_directories(work, ec);
        const bool made = MakeTree(work / kTreeName, kSmall) >= 0;
        ::sync();
        return made ? 0 : 2;
    }
    InPlace in(base);
    TLockerCommands commands;
    // Where the time goes, phase by phase.
    const auto start = Clock::now();
    auto last = start;
    const auto lap = [&](const char* what) {
        const auto now = Clock::now();
        std::fprintf(stderr, "  %-22s %8.3f s\n", what,
                     std::chrono::duration<double>(now - last).count());
        last = now;
    };
    commands.OnPhase = [&](TLockPhase phase) {
        static const char* const kNames[] = {
            "(start, inventory)", "packing",    "proving", "checking",        "publishing",
            "deleting",           "extracting", "syncing", "removing archive"};
        static int previous = 0;
        lap(kNames[previous]);
        previous = static_cast<int>(phase) + 1;
    };
    bool ok = false;
    if (step == "--lock")
        ok = commands.Lock((work / kTreeName).string(), kTreeName, work.string()) ==
             TLockResult::lrLocked;
    else
        ok = commands.Unlock(ArchiveOf(work), work.string()) == TUnlockResult::urUnlocked;
    lap("(last phase)");
    std::fprintf(stderr, "  %-22s %8.3f s\n", step.c_str() + 2,
                 std::chrono::duration<double>(last - start).count());
    if (!ok) std::fprintf(stderr, "%s failed: %s\n", step.c_str(), commands.LastReason.c_str());
    return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3) {
        const std::string step = argv[1];
        if (step == "--make" || step == "--lock" || step == "--unlock")
            return OneStep(step, argv[2]);
    }
    const int iters = EnvInt("TESSARY_LOCKDISK_ITERS", 2);
    const bool peer = HavePeer();
    std::vector<std::pair<std::string, fs::path>> places;
    if (EnvListHas("TESSARY_LOCKDISK_PLACES", "disk")) {
        const fs::path disk = DiskPlace();
        if (OnTmpfs(disk))
            std::fprintf(stderr, "warning: %s is on tmpfs, not on a disk\n", disk.c_str());
        places.emplace_back("disk", disk);
    }
    if (EnvListHas("TESSARY_LOCKDISK_PLACES", "tmpfs")) {
        const fs::path tmpfs = TmpfsPlace();
        if (tmpfs.empty())
            std::fprintf(stderr,
                         "no tmpfs outside the system folders: the tmpfs runs are skipped "
                         "(mount one and give it as TESSARY_BENCH_TMPFS)\n");
        else
            places.emplace_back("tmpfs", tmpfs);
    }
    std::vector<const TreeShape*> trees;
    for (const TreeShape* shape : {&kSmall, &kLarge})
        if (EnvListHas("TESSARY_LOCKDISK_TREES", shape->name)) trees.push_back(shape);

    std::vector<std::string> keys;
    for (const TreeShape* shape : trees) {
        for (const auto& [placeName, root] : places) {
            const std::string key = std::string(shape->name) + "/" + placeName;
            keys.push_back(key);
            const fs::path where = root;
            benchmark::RegisterBenchmark(
                ("lockdisk/" + key + "/ours").c_str(),
                [shape, where, key](benchmark::State& s) { Ours(s, *shape, where, key + "/ours"); })
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(iters);
            if (!peer) continue;
            benchmark::RegisterBenchmark(
                ("lockdisk/" + key + "/7zz").c_str(),
                [shape, where, key](benchmark::State& s) { Peer(s, *shape, where, key + "/7zz"); })
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(iters);
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf(
        "\nLock and unlock against 7zz + sync + rm (wall-clock time, best run;\n"
        " small: %d files in %d folders, large: %d files of %zu MB):\n",
        kSmall.files, kSmall.folders, kLarge.files, kLarge.maxSize / 1000000);
    if (!peer) std::printf("  7zz not found: the peer was skipped\n");
    for (const std::string& key : keys) {
        for (const char* step : {"lock", "unlock"}) {
            const std::string name = std::string(step) + "/" + key;
            const auto ours = Best().find(name + "/ours");
            const auto other = Best().find(name + "/7zz");
            if (ours == Best().end()) continue;
            if (other == Best().end() || other->second <= 0) {
                std::printf("  %-20s ours %.2f s\n", name.c_str(), ours->second);
                continue;
            }
            std::printf("  ours / 7zz %-20s %.3fx  (ours %.2f s, 7zz %.2f s)", name.c_str(),
                        ours->second / other->second, ours->second, other->second);
            const double ourCpu = BestCpu()[name + "/ours"];
            const double peerCpu = BestCpu()[name + "/7zz"];
            if (peerCpu > 0)
                std::printf("   processor time %.3fx (%.2f s, %.2f s)", ourCpu / peerCpu, ourCpu,
                            peerCpu);
            std::printf("\n");
        }
    }
    std::printf("  goal: at most 1.0x for lock and unlock of the small tree on the disk\n");
    return 0;
}

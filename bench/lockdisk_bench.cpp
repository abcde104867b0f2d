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

#include "BenchSupport.h"
#include "LockerBench.h"
#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "platform/UiServices.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr const char* kTreeName = "Data";

bool EnvListHas(const char* name, const std::string& word) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == 0) return true;
    const std::string list = std::string(",") + v + ",";
    return list.find("," + word + ",") != std::string::npos;
}

bool OnTmpfs(const fs::path& p) {
    struct statfs s {};
    return ::statfs(p.c_str(), &s) == 0 && s.f_type == TMPFS_MAGIC;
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
    bench::TreeRecipe recipe;
    recipe.Folders = shape.folders;
    recipe.MaxFiles = shape.files;
    recipe.LargestFile = shape.maxSize;
    recipe.Size = [&shape](int, std::mt19937_64& rng) -> size_t {
        return shape.minSize + rng() % (shape.maxSize - shape.minSize + 1);
    };
    return bench::MakeTree(top, recipe);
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

void Ours(benchmark::State& state, const TreeShape& shape, const fs::path& root,
          const std::string& key) {
    Place place(root, shape, "ours");
    if (place.bytes < 0) {
        state.SkipWithError("the tree could not be written");
        return;
    }
    {
        InPlace in(place.base);
        bench::TimeLockerLockAndUnlock(state, key, place.bytes, place.top, kTreeName, place.work);
    }
}

void Peer(benchmark::State& state, const TreeShape& shape, const fs::path& root,
          const std::string& key) {
    Place place(root, shape, "peer");
    if (place.bytes < 0) {
        state.SkipWithError("the tree could not be written");
        return;
    }
    const bench::PeerCommands peer =
        bench::SevenZipLockCommands(place.work, " -mem=ZipCrypto", kDefaultArchivePassword);
    bench::TimeLockAndUnlock(
        state, key, place.bytes, RUSAGE_CHILDREN,
        [&] { return std::system(peer.Lock.c_str()) == 0; },
        [&] { return std::system(peer.Unlock.c_str()) == 0; },
        [](bool lockFailed) { return lockFailed ? "7zz lock failed" : "7zz unlock failed"; });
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
    bench::TPhaseLaps laps(commands);
    bool ok = false;
    if (step == "--lock")
        ok = commands.Lock((work / kTreeName).string(), kTreeName, work.string()) ==
             TLockResult::lrLocked;
    else
        ok = commands.Unlock(ArchiveOf(work), work.string()) == TUnlockResult::urUnlocked;
    laps.Finish(step.c_str() + 2);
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
    const int iters = bench::EnvInt("TESSARY_LOCKDISK_ITERS", 2);
    const bool peer = bench::HaveProgram("7zz");
    std::vector<std::pair<std::string, fs::path>> places;
    if (EnvListHas("TESSARY_LOCKDISK_PLACES", "disk")) {
        const fs::path disk = bench::DiskFolder();
        if (OnTmpfs(disk))
            std::fprintf(stderr, "warning: %s is on tmpfs, not on a disk\n", disk.c_str());
        places.emplace_back("disk", disk);
    }
    if (EnvListHas("TESSARY_LOCKDISK_PLACES", "tmpfs")) {
        const fs::path tmpfs = bench::TmpfsFolder(TLockerCommands::IsProtectedLocation);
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
            const auto ours = bench::BestSteps().find(name + "/ours");
            const auto other = bench::BestSteps().find(name + "/7zz");
            if (ours == bench::BestSteps().end()) continue;
            if (other == bench::BestSteps().end() || other->second.Wall <= 0) {
                std::printf("  %-20s ours %.2f s\n", name.c_str(), ours->second.Wall);
                continue;
            }
            std::printf("  ours / 7zz %-20s %.3fx  (ours %.2f s, 7zz %.2f s)", name.c_str(),
                        ours->second.Wall / other->second.Wall, ours->second.Wall,
                        other->second.Wall);
            const double ourCpu = ours->second.Cpu;
            const double peerCpu = other->second.Cpu;
            if (peerCpu > 0)
                std::printf("   processor time %.3fx (%.2f s, %.2f s)", ourCpu / peerCpu, ourCpu,
                            peerCpu);
            std::printf("\n");
        }
    }
    std::printf("  goal: at most 1.0x for lock and unlock of the small tree on the disk\n");
    return 0;
}

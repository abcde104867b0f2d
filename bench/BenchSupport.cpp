/*
 * Gathers benchmark inputs from files on this machine, compresses with zlib, writes generated file
 * trees and times lock/unlock pairs. Each corpus is built once, on first call, through a
 * function-local static. BestTimeReporter records the best CPU time per benchmark name as runs are
 * reported, so Best and Ratio are read after RunBenchmarks returns. TimeLockAndUnlock times each
 * step with Timed and passes it to NoteStep, which keeps the minimum wall and CPU time separately
 * in the shared BestSteps map.
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

namespace tessary::bench {

namespace fs = std::filesystem;

void AppendFile(Bytes& out, const fs::path& path, size_t limit) {
    // Once out is full the file is not even opened.
    if (out.size() >= limit) return;
    std::ifstream f(path, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Cannot underflow thanks to the check above: with limit 100, out at 90 and a 30-byte file, 10
    // bytes are appended.
    data.resize(std::min(data.size(), limit - out.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void AppendTree(Bytes& out, const fs::path& root, size_t limit, bool recursive,
                const std::function<bool(const fs::path&)>& keep) {
    std::vector<fs::path> files;
    // One error code serves every call, so a failure while iterating ends the walk quietly with
    // the files found so far.
    std::error_code ec;
    auto consider = [&](const fs::directory_entry& e) {
        if (e.is_regular_file(ec) && !e.is_symlink(ec) && (!keep || keep(e.path())))
            files.push_back(e.path());
    };
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            consider(*it);
    } else {
        for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            consider(*it);
    }
    // Sorting gives the same order on every run, since directory iteration order is unspecified.
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        if (out.size() >= limit) break;
        AppendFile(out, p, limit);
    }
}

namespace {

bool IsExecutable(const fs::path& p) {
    std::error_code ec;
    // Only the owner's execute bit is checked.
    return (fs::status(p, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

}  // namespace

const Bytes& TextCorpus() {
    static const Bytes data = [] {
        Bytes d;
        AppendTree(d, "/usr/include/c++/12", kCorpusSize);
        return d;
    }();
    return data;
}

const Bytes& BinaryCorpus() {
    static const Bytes data = [] {
        Bytes d;
        AppendTree(d, "/usr/bin", kCorpusSize, false, IsExecutable);
        return d;
    }();
    return data;
}

const Bytes& MixedCorpus() {
    static const Bytes data = [] {
        Bytes d;
        // The limits are cumulative: with 8 MiB, headers fill up to 3 MiB, executables then add up
        // to 7 MiB in all, and random bytes fill what is left.
        AppendTree(d, "/usr/include/c++/12", kCorpusSize * 3 / 8);
        AppendTree(d, "/usr/bin", kCorpusSize * 7 / 8);
        // A fixed seed makes the random tail the same bytes on every run.
        std::mt19937 gen(42);
        while (d.size() < kCorpusSize)
            d.push_back(static_cast<uint8_t>(gen()));
        return d;
    }();
    return data;
}

Bytes ZlibDeflateRaw(const Bytes& data, int level, int memLevel) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window; return codes are not checked.
    deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the output so that the single Z_FINISH call below can finish.
    Bytes out(deflateBound(&z, data.size()));
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void BestTimeReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& r : runs) {
        if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
        const double t = r.GetAdjustedCPUTime();
        // The first run of a name inserts its time; later runs replace it only when faster.
        auto [it, fresh] = best_.emplace(r.benchmark_name(), t);
        if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
}

double BestTimeReporter::Best(const std::string& name) const {
    const auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
}

double BestTimeReporter::Ratio(const std::string& peer, const std::string& ours) const {
    const double p = Best(peer);
    const double o = Best(ours);
    // Zero when either is missing, which also avoids dividing by zero.
    return p > 0 && o > 0 ? p / o : 0;
}

bool RunBenchmarks(int& argc, char** argv, BestTimeReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

int EnvInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    // Non-numeric, zero and negative values all give the fallback; "007" gives 7.
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    // Each single quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + ShellQuote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

fs::path DiskFolder() {
    // An empty variable counts as unset.
    if (const char* dir = std::getenv("TESSARY_BENCH_DIR"); dir != nullptr && *dir != 0) return dir;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // When /proc/self/exe cannot be read, the current folder is used.
    return ec ? fs::current_path() : self.parent_path();
}

fs::path TmpfsFolder(const std::function<bool(const std::string&)>& refused) {
    if (const char* dir = std::getenv("TESSARY_BENCH_TMPFS"); dir != nullptr && *dir != 0)
        return dir;
    std::ifstream mounts("/proc/self/mounts");
    std::string device, target, type, options;
    while (mounts >> device >> target >> type >> options) {
        // Skips the rest of the mount line so that the next read starts at the next mount.
        mounts.ignore(1 << 20, '\n');
        // The options must start with "rw", the read-write flag.
        if (type != "tmpfs" || options.rfind("rw", 0) != 0) continue;
        if ((refused && refused(target)) || ::access(target.c_str(), W_OK) != 0) continue;
        return target;
    }
    return {};
}

int64_t MakeTree(const fs::path& top, const TreeRecipe& recipe) {
    // Fixed seed: the same tree on every run. Both buffers have 4096 spare bytes because each file
    // starts at an offset below 4096 and is at most LargestFile bytes.
    std::mt19937_64 rng(20261213);
    std::vector<char> random(recipe.LargestFile + 4096);
    for (char& c : random)
        c = static_cast<char>(rng());
    const std::string words =
        "lock the folder quietly and keep every byte of it safe until it comes back again\n";
    std::vector<char> text(recipe.LargestFile + 4096);
    // Cycles through the sentence with a stride of 7 plus a slow drift, so the text repeats at no
    // short period.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = words[(i * 7 + i / 97) % words.size()];
    int64_t total = 0;
    for (int d = 0; d < recipe.Folders; ++d)
        fs::create_directories(top / ("folder" + std::to_string(d)));
    // The budget is checked before each file, so the total may overshoot MaxBytes by one file.
    for (int i = 0; i < recipe.MaxFiles && total < recipe.MaxBytes; ++i) {
        const size_t size = recipe.Size(i, rng);
        const bool isText = i % 2 == 0;
        const fs::path p = top / ("folder" + std::to_string(i % recipe.Folders)) /
                           ("file" + std::to_string(i) + (isText ? ".txt" : ".bin"));
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        const char* src = (isText ? text.data() : random.data()) + rng() % 4096;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, src + done, size - done);
            // A write error or zero-byte write stops the file; the size check below then returns
            // -1, leaving earlier files in place.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        if (done != size) return -1;
        total += static_cast<int64_t>(size);
    }
    return total;
}

double CpuSeconds(int who) {
    struct rusage u {};
    ::getrusage(who, &u);
    // User and system time are summed, seconds and microseconds separately.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

StepTime Timed(const std::function<bool()>& step, int who, bool& ok) {
    const double cpu = CpuSeconds(who);
    const auto start = std::chrono::steady_clock::now();
    ok = step();
    // The wall time covers only step; the second CPU reading follows the wall-clock reading.
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            CpuSeconds(who) - cpu};
}

std::map<std::string, StepTime>& BestSteps() {
    static std::map<std::string, StepTime> best;
    return best;
}

void NoteStep(const std::string& name, StepTime t) {
    auto [it, fresh] = BestSteps().emplace(name, t);
    if (fresh) return;
    it->second.Wall = std::min(it->second.Wall, t.Wall);
    it->second.Cpu = std::min(it->second.Cpu, t.Cpu);
}

void TimeLockAndUnlock(benchmark::State& state, const std::string& key, int64_t bytes, int who,
                       const std::function<bool()>& lock, const std::function<bool()>& unlock,
                       const std::function<std::string(bool lockFailed)>& failure) {
    for (auto _ : state) {
        bool locked = false, unlocked = false;
        const StepTime lockTime = Timed(lock, who, locked);
        ::sync();
        const StepTime unlockTime = Timed(unlock, who, unlocked);
        ::sync();
        if (!locked || !unlocked) {
            // Reports the failing step and leaves the loop; both steps have already run in this
            // iteration.
            state.SkipWithError(failure(!locked).c_str());
            break;
        }
        NoteStep("lock/" + key, lockTime);
        NoteStep("unlock/" + key, unlockTime);
        state.SetIterationTime(lockTime.Wall + unlockTime.Wall);
        state.counters["lock_s"] += lockTime.Wall;
        state.counters["unlock_s"] += unlockTime.Wall;
        // Each iteration counts the tree twice: once locked, once unlocked.
        state.SetBytesProcessed(state.bytes_processed() + 2 * bytes);
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        // The counters summed per iteration become per-iteration averages.
        state.counters["lock_s"] = state.counters["lock_s"] / n;
        state.counters["unlock_s"] = state.counters["unlock_s"] / n;
    }
}

PeerCommands SevenZipLockCommands(const fs::path& work, const std::string& options,
                                  const std::string& password) {
    const std::string cd = "cd " + ShellQuote(work.string()) + " && ";
    const std::string pw = " -p" + password;
    const std::string quiet = " -bd -bso0 -bsp0 -bse0";
    // Each command runs its steps with &&, so a failure skips the sync and removal; -mx=0 stores
    // without compression.
    return {
        cd + "7zz a -tzip -mx=0" + options + pw + quiet + " Data.zip Data && sync && rm -rf Data",
        cd + "7zz x -y" + pw + quiet + " Data.zip && sync && rm Data.zip"};
}

}  // namespace tessary::bench

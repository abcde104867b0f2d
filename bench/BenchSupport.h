#pragma once

#include <benchmark/benchmark.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tessary::bench {

using Bytes = std::vector<uint8_t>;

// Size of the standard corpora.
inline constexpr size_t kCorpusSize = 8u << 20;

// Appends the file's bytes to out, stopping when out holds limit bytes.
void AppendFile(Bytes& out, const std::filesystem::path& path, size_t limit);
// Regular files (not links) below root that keep accepts, in sorted order, appended up to limit.
void AppendTree(Bytes& out, const std::filesystem::path& root, size_t limit, bool recursive = true,
                const std::function<bool(const std::filesystem::path&)>& keep = {});

// Text: the C++ standard library headers of this machine.
const Bytes& TextCorpus();
// Binary: the executables of /usr/bin.
const Bytes& BinaryCorpus();
// Mixed: headers, executables and random bytes.
const Bytes& MixedCorpus();

// Raw deflate (no header) by zlib.
Bytes ZlibDeflateRaw(const Bytes& data, int level, int memLevel = 8);

// The console reporter that also keeps the best CPU time per benchmark name, so that a program
// can print ratios after the table (--benchmark_repetitions makes them steadier on a busy
// machine).
class BestTimeReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override;
    // The best time of the named benchmark, 0 when it did not run.
    double Best(const std::string& name) const;
    // Peer time / our time (above 1: ours is faster), 0 when either did not run.
    double Ratio(const std::string& peer, const std::string& ours) const;

  private:
    std::map<std::string, double> best_;
};

// Runs the registered benchmarks with the reporter; false when the arguments were not understood.
bool RunBenchmarks(int& argc, char** argv, BestTimeReporter& reporter);

// A positive whole number from the environment, fallback when it is unset or not one.
int EnvInt(const char* name, int fallback);
// Single-quotes a string for the shell.
std::string ShellQuote(const std::string& s);
// True when a program of that name is on the PATH.
bool HaveProgram(const std::string& name);

// A folder on the disk: TESSARY_BENCH_DIR, else the folder of the running program.
std::filesystem::path DiskFolder();
// A writable tmpfs folder: TESSARY_BENCH_TMPFS, else the first writable tmpfs mount that refused
// does not turn down (the locker refuses system locations such as /dev/shm); empty when there is
// none (`mount -t tmpfs tmpfs DIR` makes one).
std::filesystem::path TmpfsFolder(const std::function<bool(const std::string&)>& refused);

// The files of a generated tree: spread over `folders` folders, file i of Size(i, rng) bytes,
// half of them text and half random bytes, until MaxFiles files or MaxBytes bytes are written.
struct TreeRecipe {
    int Folders = 1;
    int MaxFiles = INT_MAX;
    int64_t MaxBytes = INT64_MAX;
    size_t LargestFile = 0;  // the most Size ever returns
    std::function<size_t(int index, std::mt19937_64& rng)> Size;
};
// Writes the tree below top with plain writes (the same bytes on every run); its size in bytes,
// -1 when a file could not be written.
int64_t MakeTree(const std::filesystem::path& top, const TreeRecipe& recipe);

// Wall-clock and processor time of one timed step, in seconds.
struct StepTime {
    double Wall = 0;
    double Cpu = 0;
};
// Processor time (user + system) of this process (RUSAGE_SELF) or of its finished children
// (RUSAGE_CHILDREN), in seconds.
double CpuSeconds(int who);
// Times one step: wall-clock, and the processor time of `who`; ok takes what step returned.
StepTime Timed(const std::function<bool()>& step, int who, bool& ok);
// The best wall-clock and the best processor time of each named step, each on its own: on a
// shared machine the wall-clock time also holds the waits for the processor.
std::map<std::string, StepTime>& BestSteps();
void NoteStep(const std::string& name, StepTime t);

// The benchmark loop of a lock and an unlock: each iteration times lock, then unlock (both
// followed by sync), notes them as "lock/<key>" and "unlock/<key>" and counts 2 * bytes; the
// counters lock_s and unlock_s end as averages. On a failure the benchmark ends with the text
// failure(true) for the lock, failure(false) for the unlock.
void TimeLockAndUnlock(benchmark::State& state, const std::string& key, int64_t bytes, int who,
                       const std::function<bool()>& lock, const std::function<bool()>& unlock,
                       const std::function<std::string(bool lockFailed)>& failure);

// The peer's lock and unlock in work as shell commands: 7zz packs the tree Data into Data.zip
// with the method options given (such as " -mem=AES256") and the password, syncs and removes
// the tree; the unlock extracts, syncs and removes the archive.
struct PeerCommands {
    std::string Lock;
    std::string Unlock;
};
PeerCommands SevenZipLockCommands(const std::filesystem::path& work, const std::string& options,
                                  const std::string& password);

}  // namespace tessary::bench

#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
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

}  // namespace tessary::bench

// Listing archives of many small entries (10,000 and 60,000): the reader loading the directory
// in this process, the `tessary list` command and `7zz l`, with the growth from the small to the
// large archive (6.0 when the cost is linear in the number of entries).
//
// TESSARY_LIST_BENCH_ITERS (default 5) timed runs per contender and size.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "archive/ZipWriter.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Six times as many entries in the second archive, so linear cost gives a growth of 6.0.
constexpr int kSizes[] = {10000, 60000};

using bench::EnvInt;
using bench::ShellQuote;

// Empty until main sets it to the temporary folder. Every path helper depends on that happening
// first.
fs::path& Root() {
    static fs::path root;
    return root;
}

// 10000 gives Root/list10000.zip.
std::string ArchiveOf(int entries) {
    return (Root() / ("list" + std::to_string(entries) + ".zip")).string();
}

// An archive of `entries` small files in one folder, written by our writer.
bool MakeArchive(int entries) {
    const fs::path src = Root() / ("src" + std::to_string(entries));
    fs::create_directories(src / "files");
    for (int i = 0; i < entries; ++i) {
        char name[32];
        // Five digits cover indexes up to 99999, enough for 60000 entries.
        std::snprintf(name, sizeof name, "f%05d.txt", i);
        std::ofstream(src / "files" / name, std::ios::binary) << "entry " << i << '\n';
    }
    TZipWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(ArchiveOf(entries));
    w.SetRootDir(src.string());
    w.SetRelativePaths(true);
    w.FilesList().Add((src / "files" / "*.*").string());
    w.PackLevel = 1;
    // Success requires Zip() to return exactly the entry count. The source files are removed
    // either way.
    const bool ok = w.Zip() == entries;
    fs::remove_all(src);
    return ok;
}

void Ours(benchmark::State& state, int entries) {
    const std::string archive = ArchiveOf(entries);
    for (auto _ : state) {
        TZipReader reader;
        reader.DoProcessMessages = false;
        reader.SetZipName(archive);
        reader.ReadZip();
        int64_t total = 0;
        for (int i = 0; i < reader.Count(); ++i)
            total += reader.Entry(i).UncompressedSize + reader.Filename(i).size();
        benchmark::DoNotOptimize(total);
        if (reader.Count() != entries) state.SkipWithError("entries missing");
    }
}

void Command(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        // std::system is nonzero when the shell cannot run or the command exits nonzero.
        if (std::system(command.c_str()) != 0) state.SkipWithError("command failed");
    }
}

// The console table, and the best real time of each benchmark (in seconds, by its name without
// the run settings).
class RealTimeReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            // With Unit(kMillisecond) the adjusted time is in milliseconds, so 250 ms becomes 0.25
            // s.
            const double t = r.GetAdjustedRealTime() / 1e3;  // reported in milliseconds
            std::string name = r.benchmark_name();
            // Drops the "/iterations:N" suffix so keys match "list/reader/10000". Without that
            // suffix, npos keeps the whole name.
            name = name.substr(0, name.find("/iterations"));
            auto [it, fresh] = best_.emplace(name, t);
            if (!fresh && t < it->second) it->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Best(const std::string& name) const {
        const auto it = best_.find(name);
        // Returns 0 for a benchmark that never reported. Callers treat 0 as absent.
        return it == best_.end() ? 0 : it->second;
    }

  private:
    std::map<std::string, double> best_;
};

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
    using namespace tessary;
    char tmpl[] = "/tmp/tessary-list-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the created folder.
    if (::mkdtemp(tmpl) == nullptr) return 1;
    Root() = tmpl;
    for (const int n : kSizes) {
        if (!MakeArchive(n)) {
            std::fprintf(stderr, "could not write the benchmark archive of %d entries\n", n);
            return 1;
        }
    }
    const int iters = EnvInt("TESSARY_LIST_BENCH_ITERS", 5);
    // 7zz run with no arguments is taken to exist when it exits with status 0.
    const bool peer = std::system("7zz >/dev/null 2>&1") == 0;
    std::vector<std::string> contenders = {"reader", "tessary-list"};
    if (peer) contenders.push_back("7zz-l");
    // Real time is used because the command benchmarks spend their time in child processes. The
    // iteration count is fixed from the environment.
    const auto add = [&](const std::string& name, auto fn) {
        benchmark::RegisterBenchmark(name.c_str(), fn)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(iters);
    };
    for (const int n : kSizes) {
        // Quoted once for the shell and captured by value in both command lambdas.
        const std::string archive = ShellQuote(ArchiveOf(n));
        const std::string size = "/" + std::to_string(n);
        add("list/reader" + size, [n](benchmark::State& s) { Ours(s, n); });
        add("list/tessary-list" + size, [=](benchmark::State& s) {
            Command(s, std::string(TESSARY_CLI) + " list " + archive + " >/dev/null");
        });
        if (peer) {
            add("list/7zz-l" + size,
                [=](benchmark::State& s) { Command(s, "7zz l " + archive + " >/dev/null"); });
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RealTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nListing archives of small entries (real time, best run):\n");
    for (const int n : kSizes) {
        const std::string size = "/" + std::to_string(n);
        for (const std::string& c : contenders)
            std::printf("  %-13s %6d entries %8.1f ms\n", c.c_str(), n,
                        reporter.Best("list/" + c + size) * 1e3);
        const double ours = reporter.Best("list/tessary-list" + size);
        const double other = reporter.Best("list/7zz-l" + size);
        if (ours > 0 && other > 0)
            std::printf("  tessary list / 7zz l at %d entries: %.2fx\n", n, ours / other);
    }
    for (const std::string& c : contenders) {
        const double small = reporter.Best("list/" + c + "/10000");
        const double large = reporter.Best("list/" + c + "/60000");
        // Uses each contender's best runs; 0.5 s at 10,000 and 3.0 s at 60,000 prints 6.0x.
        if (small > 0 && large > 0)
            std::printf("  growth from 10,000 to 60,000 entries, %-12s %.1fx\n", c.c_str(),
                        large / small);
    }
    std::printf("  goals: growth near 6x (linear), tessary list at or below 7zz l\n");
    std::error_code ec;
    // The error_code keeps a failed cleanup from throwing at exit.
    fs::remove_all(Root(), ec);
    return 0;
}

// Extraction of a large tree of stored, encrypted files: TZipReader against the unzip command,
// 7zz and a bare in-memory decrypt loop over the same entries.
//
// Size: TESSARY_UNZIP_BENCH_MB (default 100) megabytes in files of about 100 KB each;
// TESSARY_UNZIP_BENCH_ITERS (default 2) timed runs per contender.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "archive/Crc32.h"
#include "archive/ZipReader.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// The one password the fixture is zipped with and that every contender extracts with; the bare
// loop keys each entry from it.
constexpr const char* kPassword = "KeepFoldersQuietlyHidden";

using bench::EnvInt;
using bench::ShellQuote;

// Runs the command through the shell and returns std::system's status unchanged; callers treat any
// nonzero value as failure, so a missing tool fails its benchmark or the fixture.
int Shell(const std::string& command) {
    return std::system(command.c_str());
}

using bench::CpuSeconds;

// The best processor time of one run per contender, peers included.
std::map<std::string, double>& BestCpu() {
    // A function-local static shared by the in-process runs and the peer runs; main reads it after
    // all benchmarks have ended to print the processor-time ratios.
    static std::map<std::string, double> best;
    return best;
}

// Keeps the smallest value per name: emplace inserts on the first call, and later calls can only
// lower it, so 0.8, then 0.9, then 0.7 leaves 0.7.
void NoteCpu(const std::string& name, double seconds) {
    auto [it, fresh] = BestCpu().emplace(name, seconds);
    if (!fresh && seconds < it->second) it->second = seconds;
}

// Built once by MakeFixture and read by every benchmark: root is the temporary folder, archive the
// zip inside it, totalBytes and files the sum and count of the generated files, and archiveBytes
// the whole archive in memory for the bare loop.
struct Fixture {
    fs::path root;
    std::string archive;
    int64_t totalBytes = 0;
    int files = 0;
    std::vector<uint8_t> archiveBytes;
    // Where each entry's encrypted bytes (header included) lie in archiveBytes.
    std::vector<std::pair<size_t, size_t>> entries;
};

Fixture& TheFixture() {
    static Fixture f;
    return f;
}

// Builds the tree, zips it with the zip tool and loads the result; returns false when the
// temporary folder or the zip command fails, and main then exits before registering anything.
bool MakeFixture() {
    Fixture& f = TheFixture();
    char tmpl[] = "/tmp/tessary-unzip-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    f.root = tmpl;
    // Megabytes are binary here: the default 100 gives 104857600 bytes, and the loop stops once
    // the last file pushes the total past that.
    const int64_t target = static_cast<int64_t>(EnvInt("TESSARY_UNZIP_BENCH_MB", 100)) << 20;
    std::mt19937_64 rng(42);
    // Every file is a slice of one 256 KiB random block, so the content costs one fill instead of
    // one per file.
    std::vector<uint8_t> chunk(256 * 1024);
    for (auto& b : chunk)
        b = static_cast<uint8_t>(rng());
    const fs::path src = f.root / "src";
    while (f.totalBytes < target) {
        // Sizes run from 20000 to 179999 bytes.
        const size_t size = 20000 + rng() % 160000;  // about 100 KB on average
        // A new folder every 100 files: files 0 to 99 go to d0, 100 to 199 to d1.
        const fs::path p = src / ("d" + std::to_string(f.files / 100)) /
                           ("file" + std::to_string(f.files) + ".bin");
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        // The start leaves room for the whole slice: with size 179999 the offset stays below
        // 262144 - 179999 = 82145.
        const size_t offset = rng() % (chunk.size() - size);
        out.write(reinterpret_cast<const char*>(chunk.data() + offset),
                  static_cast<std::streamsize>(size));
        f.totalBytes += static_cast<int64_t>(size);
        ++f.files;
    }
    f.archive = (f.root / "tree.zip").string();
    // -0 stores the entries and -P encrypts them with the traditional cipher, the case measured
    // here; the source tree is removed afterwards so that only the archive stays.
    if (Shell("cd " + ShellQuote(src.string()) + " && zip -q -r -0 -P " + kPassword + " " +
              ShellQuote(f.archive) + " .") != 0) {
        return false;
    }
    fs::remove_all(src);

    std::ifstream in(f.archive, std::ios::binary);
    f.archiveBytes.assign(std::istreambuf_iterator<char>(in), {});
    TZipReader reader;
    reader.SetZipName(f.archive);
    reader.ReadZip();
    for (int i = 0; i < reader.Count(); ++i) {
        const TZipHeaderInfo& e = reader.Entry(i);
        if (e.FileName().empty()) continue;
        const size_t local = static_cast<uint32_t>(e.RelativeOffset);
        const uint8_t* h = f.archiveBytes.data() + local;
        // The local header is 30 fixed bytes followed by the name and the extra field, whose
        // little-endian lengths sit at bytes 26 and 28; with a 16-byte name and no extra field,
        // the encrypted data starts at local + 46.
        const size_t data = local + 30 + (h[26] | h[27] << 8) + (h[28] | h[29] << 8);
        // The compressed size of a traditionally encrypted stored entry covers the encryption
        // header and the file bytes, so the loop decrypts both.
        f.entries.emplace_back(data, static_cast<uint32_t>(e.CompressedSize));
    }
    return true;
}

// The traditional cipher written out as plainly as possible, keyed per entry.
struct BareKeys {
    // Fresh keys for each entry; the loop primes them with the password bytes before any data
    // byte.
    uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    // Advances the three keys by one byte; decryption feeds it the plain byte, not the cipher
    // byte.
    void Update(uint8_t c) {
        k0 = CRCTable[(k0 ^ c) & 0xFF] ^ (k0 >> 8);
        k1 = (k1 + (k0 & 0xFF)) * 134775813 + 1;
        k2 = CRCTable[(k2 ^ (k1 >> 24)) & 0xFF] ^ (k2 >> 8);
    }
    // The key-stream byte depends on k2 alone, through its low 16 bits.
    uint8_t Stream() const {
        const uint16_t t = static_cast<uint16_t>(k2 | 2);
        return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
    }
};

// Decrypts each listed entry from the in-memory archive into a buffer of the same size, at the
// same offsets, with no file access, as the floor the reader is compared with.
void BareDecrypt(benchmark::State& state) {
    Fixture& f = TheFixture();
    std::vector<uint8_t> out(f.archiveBytes.size());
    for (auto _ : state) {
        const double cpu = CpuSeconds(RUSAGE_SELF);
        for (const auto& [start, length] : f.entries) {
            BareKeys k;
            for (const char* p = kPassword; *p != 0; ++p)
                k.Update(static_cast<uint8_t>(*p));
            const uint8_t* in = f.archiveBytes.data() + start;
            uint8_t* o = out.data() + start;
            for (size_t i = 0; i < length; ++i) {
                const uint8_t plain = in[i] ^ k.Stream();
                o[i] = plain;
                k.Update(plain);
            }
        }
        // These keep the written bytes observable, so the compiler cannot drop the loop.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        NoteCpu("unzip/bare-decrypt", CpuSeconds(RUSAGE_SELF) - cpu);
    }
    // Throughput counts the files' bytes, as for the other contenders, although the loop also
    // decrypts each entry's header.
    state.SetBytesProcessed(state.iterations() * f.totalBytes);
}

// Extracts the whole archive with TZipReader into root/ours; DoAll and RecreateDirs with the
// pattern *.* ask for the entries together with their folders.
void Ours(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::string out = (f.root / "ours").string();
    for (auto _ : state) {
        const double cpu = CpuSeconds(RUSAGE_SELF);
        TZipReader reader;
        reader.SetZipName(f.archive);
        reader.SetDestDir(out);
        reader.DoAll = true;
        reader.RecreateDirs = true;
        reader.FilesList().Add("*.*");
        reader.Password = kPassword;
        const int n = reader.UnZip();
        // A run that leaves entries out is marked failed, with the count UnZip returned in the
        // message.
        if (!reader.AllExtracted()) state.SkipWithError(("only " + std::to_string(n)).c_str());
        NoteCpu("unzip/ours", CpuSeconds(RUSAGE_SELF) - cpu);
        // The output is removed outside the timed part, so each run extracts into an empty folder.
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * f.totalBytes);
}

// commandFormat must hold @OUT@ and @ZIP@; each is replaced once by the quoted output folder or
// archive.
void Peer(benchmark::State& state, const std::string& name, const std::string& commandFormat) {
    Fixture& f = TheFixture();
    const std::string out = (f.root / "peer").string();
    std::string command = commandFormat;
    for (auto [key, value] : {std::pair<std::string, std::string>{"@OUT@", ShellQuote(out)},
                              {"@ZIP@", ShellQuote(f.archive)}}) {
        command.replace(command.find(key), key.size(), value);
    }
    for (auto _ : state) {
        // Child processor time covers only children already waited for; std::system waits, so the
        // difference is the shell and tool of this run.
        const double cpu = CpuSeconds(RUSAGE_CHILDREN);
        if (Shell(command) != 0) state.SkipWithError("peer failed");
        NoteCpu(name, CpuSeconds(RUSAGE_CHILDREN) - cpu);
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * f.totalBytes);
}

// Passes every run to the console and keeps the best real time per benchmark; the name is cut
// before /iterations, so unzip/ours/iterations:2/real_time is stored as unzip/ours, the key main
// looks up.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            // In the benchmark's unit, milliseconds here, which is why main scales wall-clock
            // values by 1 and processor seconds by 1000.
            const double t = r.GetAdjustedRealTime();
            std::string name = r.benchmark_name();
            name = name.substr(0, name.find("/iterations"));
            auto [it, fresh] = best.emplace(name, t);
            if (!fresh && t < it->second) it->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> best;
};

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
    using namespace tessary;
    // The fixture is built before registration and outside any timing; every benchmark reads it.
    if (!MakeFixture()) {
        std::fprintf(stderr, "could not build the benchmark archive (zip needed)\n");
        return 1;
    }
    const Fixture& f = TheFixture();
    const int iters = EnvInt("TESSARY_UNZIP_BENCH_ITERS", 2);
    // Each contender runs a fixed number of iterations, 2 by default, timed in real time.
    auto add = [&](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(iters);
    };
    add("unzip/bare-decrypt", BareDecrypt);
    add("unzip/ours", Ours);
    add("unzip/unzip-P", [](benchmark::State& s) {
        Peer(s, "unzip/unzip-P", std::string("unzip -q -o -P ") + kPassword + " @ZIP@ -d @OUT@");
    });
    add("unzip/7zz-x-p", [](benchmark::State& s) {
        Peer(s, "unzip/7zz-x-p",
             std::string("7zz x -y -bd -bso0 -bsp0 -p") + kPassword + " -o@OUT@ @ZIP@");
    });

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nExtraction of %d stored, encrypted files, %.1f MB (real time, best run):\n",
                f.files, static_cast<double>(f.totalBytes) / 1e6);
    // Two passes, wall clock and then processor time; a pass without an entry for ours prints
    // nothing. Below 1 means ours was faster: 900 ms against 1200 ms prints 0.750x.
    for (const auto* times : {&reporter.best, &BestCpu()}) {
        const bool cpu = times == &BestCpu();
        const double scale = cpu ? 1000.0 : 1.0;  // to milliseconds
        const auto ours = times->find("unzip/ours");
        if (ours == times->end()) continue;
        std::printf(cpu ? " processor time (user + system, peers as child processes):\n"
                        : " wall-clock time:\n");
        for (const char* other : {"unzip/bare-decrypt", "unzip/unzip-P", "unzip/7zz-x-p"}) {
            const auto o = times->find(other);
            // Contenders that failed, were filtered out or measured no time are left out.
            if (o == times->end() || o->second <= 0) continue;
            std::printf("  ours / %-20s %.3fx  (ours %.0f ms, %s %.0f ms)\n", other,
                        ours->second / o->second, ours->second * scale, other, o->second * scale);
        }
    }
    { std::printf("  goals: below 1.0x against the peers, below 1.2x against the bare loop\n"); }
    // Removal with an error code, so a leftover does not throw at exit.
    std::error_code ec;
    fs::remove_all(f.root, ec);
    return 0;
}

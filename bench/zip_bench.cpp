// Zipping a tree of mixed files: the locker's way (stored, encrypted) against zip and 7zz doing
// the same, and against the bare encryption loop over the same bytes; deflate level 6 against
// zip -6. The tree's size is TESSARY_ZIP_BENCH_MB megabytes (default 100), about 10 files per
// megabyte. The writer also runs on one thread, for its speed-up over the processors. Ratios are
// printed at the end (above 1 means the peer took longer).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/ZipCipher.h"
#include "archive/ZipWriter.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

constexpr const char* kPassword = "KeepFoldersQuietlyHidden";

// The generated tree shared by every benchmark: base holds src and each run's out.zip, bytes and
// files are the size and count written, and samples holds the contents of the first 64 files.
struct Tree {
    fs::path base;  // holds "src" and the archives
    int64_t bytes = 0;
    int files = 0;
    std::vector<std::vector<uint8_t>> samples;  // kept for the bare loop
};

std::map<std::string, double> gSeconds;  // best time of each benchmark

// Falls back to 100 when the variable is unset, not a number (strtol then gives 0) or not
// positive; megabytes here are decimal.
int64_t TreeMegabytes() {
    const char* v = std::getenv("TESSARY_ZIP_BENCH_MB");
    const long mb = v ? std::strtol(v, nullptr, 10) : 100;
    return mb > 0 ? mb : 100;
}

// Mixed content: text, random bytes, runs of zeros, small and large files, nested folders.
Tree& TheTree() {
    // Built once, on the first call, in a static initializer; Timed calls it before its loop, so
    // building the tree never enters a measured time.
    static Tree tree = [] {
        Tree t;
        char tmpl[] = "/tmp/tessary-zipbench-XXXXXX";
        if (const char* dir = ::mkdtemp(tmpl)) t.base = dir;
        const fs::path src = t.base / "src";
        const int64_t target = TreeMegabytes() * 1000 * 1000;
        std::mt19937 rng(12345);
        std::string words = "the quick brown fox jumps over a lazy dog while 1234 zebras sleep\n";
        while (t.bytes < target) {
            // Four kinds of content: 0 repeats the words line at a stride, 1 is random bytes, 2 is
            // zero for the first 3000 of every 4096 bytes, and 3 is a pattern from i squared.
            const int kind = static_cast<int>(rng() % 4);
            // Sizes run from 1000 to 200999 bytes, and one file in ten is redrawn below 1000, so
            // the mean is near 91000 bytes, about 11 files per million bytes.
            size_t size = 1000 + rng() % 200000;
            if (rng() % 10 == 0) size = rng() % 1000;
            std::vector<uint8_t> data(size);
            for (size_t i = 0; i < size; ++i) {
                switch (kind) {
                    case 0:
                        data[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % words.size()]);
                        break;
                    case 1:
                        data[i] = static_cast<uint8_t>(rng());
                        break;
                    case 2:
                        data[i] = (i % 4096 < 3000) ? 0 : static_cast<uint8_t>(rng());
                        break;
                    default:
                        data[i] = static_cast<uint8_t>((i * i) >> 7);
                        break;
                }
            }
            // 17 top folders of 5 subfolders each; file 23 lands in d6/e3.
            const fs::path dir =
                src / ("d" + std::to_string(t.files % 17)) / ("e" + std::to_string(t.files % 5));
            fs::create_directories(dir);
            std::ofstream(dir / ("f" + std::to_string(t.files) + ".bin"), std::ios::binary)
                .write(reinterpret_cast<const char*>(data.data()),
                       static_cast<std::streamsize>(data.size()));
            t.bytes += static_cast<int64_t>(size);
            ++t.files;
            // The bare loop encrypts these buffers over and over, so its bytes come from memory,
            // not from disk.
            if (t.samples.size() < 64) t.samples.push_back(std::move(data));
        }
        // The new tree goes to the disk now, not in the background during the timed runs.
        ::sync();
        return t;
    }();
    return tree;
}

// Keeps the lowest time per name; the ratios at the end read it.
void Record(const std::string& name, double seconds) {
    auto it = gSeconds.find(name);
    if (it == gSeconds.end() || seconds < it->second) gSeconds[name] = seconds;
}

// Times only the body with steady_clock and hands that to the benchmark, which the registrations
// set to manual time, so deleting out.zip after each run is not counted and each run writes a
// fresh archive.
template <typename F>
void Timed(benchmark::State& state, const std::string& name, F&& body) {
    Tree& t = TheTree();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body(t);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        Record(name, s);
        fs::remove(t.base / "out.zip");
    }
    state.SetBytesProcessed(state.iterations() * t.bytes);
    state.counters["files"] = t.files;
}

// A failing command is only reported on standard error; its time is still recorded.
void RunShell(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// Packs base/src into base/out.zip; level 0 with a password is the locker's stored and encrypted
// case, level 6 without one the deflate case; threads stays 0 unless the one-thread variants pass
// 1.
void WriterZip(const Tree& t, int level, const std::string& password, int threads = 0) {
    TZipWriter w;
    w.SetThreads(threads);
    w.SetZipName((t.base / "out.zip").string());
    w.FilesList().Add((t.base / "src").string() + "/*.*");
    w.Recurse = true;
    w.SetStorePaths(true);
    w.SetRelativePaths(true);
    w.AddDirEntriesOnRecurse = true;
    w.PackLevel = level;
    w.Password = password;
    w.SetRootDir(t.base.string());
    w.Zip();
}

void BM_LockStyle_Writer(benchmark::State& state) {
    Timed(state, "writer-store-encrypt", [](Tree& t) { WriterZip(t, 0, kPassword); });
}

void BM_LockStyle_Writer1(benchmark::State& state) {
    Timed(state, "writer-store-encrypt-1", [](Tree& t) { WriterZip(t, 0, kPassword, 1); });
}

void BM_LockStyle_Zip(benchmark::State& state) {
    Timed(state, "zip-store-encrypt", [](Tree& t) {
        // zip runs from base and packs src: -0 stores and -P encrypts with the traditional cipher.
        RunShell("cd '" + t.base.string() + "' && zip -q -0 -r -P " + kPassword + " out.zip src");
    });
}

void BM_LockStyle_7zz(benchmark::State& state) {
    Timed(state, "7zz-store-encrypt", [](Tree& t) {
        // The same case for 7zz: zip format, stored (-mx=0), the ZipCrypto cipher and one thread
        // (-mmt=1).
        RunShell("cd '" + t.base.string() +
                 "' && 7zz a -bd -bso0 -tzip -mx=0 -mem=ZipCrypto -mmt=1 -p" + kPassword +
                 " out.zip src");
    });
}

// The encryption alone over the same number of bytes, from memory.
void BM_LockStyle_BareEncryption(benchmark::State& state) {
    // Keyed once for the whole run, then the samples are encrypted in 32 KiB pieces until as many
    // bytes as the tree holds have passed; a 180000-byte sample gives five full pieces and one of
    // 16160.
    Timed(state, "bare-encryption", [](Tree& t) {
        TZipCipher cipher;
        cipher.InitKeys(kPassword);
        std::vector<uint8_t> buffer(32768);
        int64_t left = t.bytes;
        size_t sample = 0;
        while (left > 0) {
            const auto& s = t.samples[sample++ % t.samples.size()];
            size_t off = 0;
            while (off < s.size() && left > 0) {
                // A piece ends at the buffer's size, the sample's end or the bytes still owed,
                // whichever comes first.
                const size_t n =
                    std::min<size_t>({buffer.size(), s.size() - off, static_cast<size_t>(left)});
                std::copy_n(s.data() + off, n, buffer.data());
                cipher.EncryptBuffer(buffer.data(), n);
                benchmark::DoNotOptimize(buffer.data());
                off += n;
                left -= static_cast<int64_t>(n);
            }
        }
    });
}

void BM_Deflate6_Writer(benchmark::State& state) {
    // No password: plain deflate, to match zip -6.
    Timed(state, "writer-deflate6", [](Tree& t) { WriterZip(t, 6, ""); });
}

void BM_Deflate6_Writer1(benchmark::State& state) {
    Timed(state, "writer-deflate6-1", [](Tree& t) { WriterZip(t, 6, "", 1); });
}

void BM_Deflate6_Zip(benchmark::State& state) {
    Timed(state, "zip-deflate6",
          [](Tree& t) { RunShell("cd '" + t.base.string() + "' && zip -q -6 -r out.zip src"); });
}

// Peer time over ours from the best runs; above 1 means the peer was slower, so 12 s against 8 s
// prints 1.50x. Nothing is printed when either was not run.
void Ratio(const char* label, const std::string& peer, const std::string& ours) {
    if (!gSeconds.count(peer) || !gSeconds.count(ours)) return;
    std::printf("%-44s %6.2fx\n", label, gSeconds[peer] / gSeconds[ours]);
}

}  // namespace

// Fixed iteration counts, three for the store runs and two for deflate; manual time takes the
// value Timed measured.
BENCHMARK(BM_LockStyle_BareEncryption)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_LockStyle_Writer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LockStyle_Writer1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LockStyle_Zip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LockStyle_7zz)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Deflate6_Writer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Deflate6_Writer1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Deflate6_Zip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Built here if no benchmark ran, only for the size line.
    const Tree& t = TheTree();
    std::printf("\ntree: %d files, %.1f MB (best of the iterations)\n", t.files,
                static_cast<double>(t.bytes) / 1e6);
    Ratio("store+encrypt: zip -0 -P time / writer time", "zip-store-encrypt",
          "writer-store-encrypt");
    Ratio("store+encrypt: 7zz ZipCrypto time / writer time", "7zz-store-encrypt",
          "writer-store-encrypt");
    Ratio("store+encrypt: writer time / bare encryption", "writer-store-encrypt",
          "bare-encryption");
    Ratio("deflate 6: zip -6 time / writer time", "zip-deflate6", "writer-deflate6");
    // The one-thread run stands in the peer's place, so 2.00x means the default thread count took
    // half the one-thread time.
    std::printf("speed-up from 1 thread to all %u processors:\n",
                std::thread::hardware_concurrency());
    Ratio("  store+encrypt", "writer-store-encrypt-1", "writer-store-encrypt");
    Ratio("  deflate 6", "writer-deflate6-1", "writer-deflate6");
    // Removal with an error code, so a leftover does not throw at exit.
    std::error_code ec;
    fs::remove_all(t.base, ec);
    return 0;
}

// Deflate compression speed and size: ours at levels 1, 3, 6 and 9 against zlib (raw deflate,
// memLevel 8 and 9) and libdeflate at the same levels, on a text corpus (this machine's C++
// headers) and on mixed data (text, executables, random bytes). After the table it prints, per
// corpus and level, MB/s and compressed sizes and our speed and size relative to each peer (best
// CPU time of each benchmark, so --benchmark_repetitions makes the ratios steadier).

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "archive/Deflate.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kCorpusSize = 8u << 20;

void AppendFile(Bytes& out, const fs::path& path, size_t limit) {
    std::ifstream f(path, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    b.resize(std::min(b.size(), limit - out.size()));
    out.insert(out.end(), b.begin(), b.end());
}

// Regular files below root, in sorted order, concatenated up to limit bytes.
void AppendTree(Bytes& out, const fs::path& root, size_t limit) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        if (out.size() >= limit) break;
        AppendFile(out, p, limit);
    }
}

const Bytes& TextCorpus() {
    static const Bytes data = [] {
        Bytes d;
        AppendFile(d, "/work/shared/spec.md", kCorpusSize);
        AppendTree(d, "/usr/include/c++/12", kCorpusSize);
        return d;
    }();
    return data;
}

const Bytes& MixedCorpus() {
    static const Bytes data = [] {
        Bytes d;
        AppendTree(d, "/usr/include/c++/12", kCorpusSize * 3 / 8);
        AppendTree(d, "/usr/bin", kCorpusSize * 7 / 8);
        std::mt19937 gen(42);
        while (d.size() < kCorpusSize)
            d.push_back(static_cast<uint8_t>(gen()));
        return d;
    }();
    return data;
}

const Bytes& Corpus(int which) {
    return which == 0 ? TextCorpus() : MixedCorpus();
}
const char* CorpusName(int which) {
    return which == 0 ? "text" : "mixed";
}

// Output into a buffer allocated once.
class TBufferIO : public tessary::TDeflateIO {
  public:
    explicit TBufferIO(const Bytes& in) : in_(in), out_(in.size() + in.size() / 8 + 1024) {}
    void Rewind() {
        pos_ = 0;
        outPos_ = 0;
    }
    int32_t ReadSourceBlock(uint8_t* buf, int32_t max) override {
        const size_t n = std::min(in_.size() - pos_, static_cast<size_t>(max));
        std::memcpy(buf, in_.data() + pos_, n);
        pos_ += n;
        return static_cast<int32_t>(n);
    }
    void WriteArchiveBlock(uint8_t* buf, int32_t count) override {
        std::memcpy(out_.data() + outPos_, buf, static_cast<size_t>(count));
        outPos_ += static_cast<size_t>(count);
    }
    size_t OutSize() const { return outPos_; }

  private:
    const Bytes& in_;
    size_t pos_ = 0;
    Bytes out_;
    size_t outPos_ = 0;
};

std::map<std::string, size_t> g_sizes;

void Finish(benchmark::State& state, const Bytes& in, size_t outSize, const std::string& key) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    state.counters["ratio%"] =
        100.0 * static_cast<double>(outSize) / static_cast<double>(in.size());
    g_sizes[key] = outSize;
}

void Ours(benchmark::State& state, int which, int level, const std::string& key) {
    const Bytes& in = Corpus(which);
    tessary::TDeflater deflater;
    TBufferIO io(in);
    for (auto _ : state) {
        io.Rewind();
        tessary::TZipHeaderInfo header;
        benchmark::DoNotOptimize(deflater.Deflate(io, header, level));
    }
    Finish(state, in, io.OutSize(), key);
}

void Zlib(benchmark::State& state, int which, int level, int memLevel, const std::string& key) {
    const Bytes& in = Corpus(which);
    z_stream s{};
    deflateInit2(&s, level, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&s, in.size()));
    size_t size = 0;
    for (auto _ : state) {
        deflateReset(&s);
        s.next_in = const_cast<uint8_t*>(in.data());
        s.avail_in = static_cast<uInt>(in.size());
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        if (deflate(&s, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib deflate failed");
        size = s.total_out;
    }
    deflateEnd(&s);
    Finish(state, in, size, key);
}

void Libdeflate(benchmark::State& state, int which, int level, const std::string& key) {
    const Bytes& in = Corpus(which);
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    Bytes out(libdeflate_deflate_compress_bound(c, in.size()));
    size_t size = 0;
    for (auto _ : state) {
        size = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
        benchmark::DoNotOptimize(size);
    }
    libdeflate_free_compressor(c);
    Finish(state, in, size, key);
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
            const double t = r.GetAdjustedCPUTime();
            auto [it, fresh] = best.emplace(r.benchmark_name(), t);
            if (!fresh && t < it->second) it->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> best;  // milliseconds per iteration
};

const char* const kPeers[] = {"zlib_mem8", "zlib_mem9", "libdeflate"};
const int kLevels[] = {1, 3, 6, 9};

std::string Key(int which, const char* who, int level) {
    return std::string("deflate/") + CorpusName(which) + "/" + who + "/" + std::to_string(level);
}

}  // namespace

int main(int argc, char** argv) {
    for (int which = 0; which < 2; ++which) {
        for (int level : kLevels) {
            const std::string ours = Key(which, "ours", level);
            benchmark::RegisterBenchmark(ours.c_str(), [=](benchmark::State& s) {
                Ours(s, which, level, ours);
            })->Unit(benchmark::kMillisecond);
            for (int memLevel : {8, 9}) {
                const std::string key =
                    Key(which, memLevel == 8 ? "zlib_mem8" : "zlib_mem9", level);
                benchmark::RegisterBenchmark(key.c_str(), [=](benchmark::State& s) {
                    Zlib(s, which, level, memLevel, key);
                })->Unit(benchmark::kMillisecond);
            }
            const std::string lib = Key(which, "libdeflate", level);
            benchmark::RegisterBenchmark(lib.c_str(), [=](benchmark::State& s) {
                Libdeflate(s, which, level, lib);
            })->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nPer corpus and level: MB/s and compressed bytes; ours relative to each peer\n");
    std::printf("(speed = peer time / our time, above 1 = ours faster; size = ours / peer).\n");
    for (int which = 0; which < 2; ++which) {
        const double mb = static_cast<double>(Corpus(which).size()) / 1e6;
        std::printf("\n%s corpus, %.2f MB\n", CorpusName(which), mb);
        for (int level : kLevels) {
            const auto ours = reporter.best.find(Key(which, "ours", level));
            if (ours == reporter.best.end() || ours->second <= 0) continue;
            const size_t ourSize = g_sizes[Key(which, "ours", level)];
            std::printf("  level %d: ours %7.1f MB/s %9zu bytes\n", level,
                        mb / (ours->second * 1e-3), ourSize);
            for (const char* peer : kPeers) {
                const auto it = reporter.best.find(Key(which, peer, level));
                if (it == reporter.best.end()) continue;
                const size_t peerSize = g_sizes[Key(which, peer, level)];
                std::printf("    %-11s %7.1f MB/s %9zu bytes   speed %.2fx  size %.4f\n", peer,
                            mb / (it->second * 1e-3), peerSize, it->second / ours->second,
                            static_cast<double>(ourSize) / static_cast<double>(peerSize));
            }
        }
    }
    return 0;
}

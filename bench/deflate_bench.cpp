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

#include "BenchSupport.h"
#include "archive/Deflate.h"

namespace {

namespace fs = std::filesystem;
using tessary::bench::Bytes;

// 0 selects the text corpus and any other value the mixed one, matching CorpusName.
const Bytes& Corpus(int which) {
    return which == 0 ? tessary::bench::TextCorpus() : tessary::bench::MixedCorpus();
}
const char* CorpusName(int which) {
    return which == 0 ? "text" : "mixed";
}

// Output into a buffer allocated once.
class TBufferIO : public tessary::TDeflateIO {
  public:
    // The output buffer is sized once, at the input size plus an eighth plus 1024 bytes, so no
    // iteration allocates.
    explicit TBufferIO(const Bytes& in) : in_(in), out_(in.size() + in.size() / 8 + 1024) {}
    // Must run before each Deflate call. It restarts reading at the first input byte and writing
    // at the start of the buffer, so OutSize gives the compressed size of one pass.
    void Rewind() {
        pos_ = 0;
        outPos_ = 0;
    }
    int32_t ReadSourceBlock(uint8_t* buf, int32_t max) override {
        // Returns fewer than max bytes near the end, and 0 once all input has been read.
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

// The compressed size from each benchmark's last iteration, keyed by its name; main reads it after
// the run.
std::map<std::string, size_t> g_sizes;

void Finish(benchmark::State& state, const Bytes& in, size_t outSize, const std::string& key) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    // Compressed size as a percentage of the input: 3 MB out of 10 MB shows 30.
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
    // Window bits of -15 select raw deflate with a 32 KiB window and no zlib header or checksum,
    // so the sizes compare with the raw streams of the other two. memLevel is the 8 or 9 in the
    // benchmark name.
    deflateInit2(&s, level, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the output so that a single Z_FINISH call can finish the stream.
    Bytes out(deflateBound(&s, in.size()));
    size_t size = 0;
    for (auto _ : state) {
        // deflateReset keeps the allocated state and restarts the stream, so only compression is
        // timed.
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
    // libdeflate_deflate_compress returns 0 when the output does not fit, and this bound rules
    // that out.
    Bytes out(libdeflate_deflate_compress_bound(c, in.size()));
    size_t size = 0;
    for (auto _ : state) {
        size = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
        benchmark::DoNotOptimize(size);
    }
    libdeflate_free_compressor(c);
    Finish(state, in, size, key);
}

// These must match the names used at registration in main, since results are looked up by Key.
const char* const kPeers[] = {"zlib_mem8", "zlib_mem9", "libdeflate"};
const int kLevels[] = {1, 3, 6, 9};

// For example, Key(0, "ours", 6) is deflate/text/ours/6, used both as the benchmark name and as
// the lookup key.
std::string Key(int which, const char* who, int level) {
    return std::string("deflate/") + CorpusName(which) + "/" + who + "/" + std::to_string(level);
}

}  // namespace

int main(int argc, char** argv) {
    for (int which = 0; which < 2; ++which) {
        for (int level : kLevels) {
            const std::string ours = Key(which, "ours", level);
            // The lambda copies which, level and the name, so each registered benchmark stores its
            // size under its own key.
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
    tessary::bench::BestTimeReporter reporter;
    if (!tessary::bench::RunBenchmarks(argc, argv, reporter)) return 1;

    std::printf("\nPer corpus and level: MB/s and compressed bytes; ours relative to each peer\n");
    std::printf("(speed = peer time / our time, above 1 = ours faster; size = ours / peer).\n");
    for (int which = 0; which < 2; ++which) {
        const double mb = static_cast<double>(Corpus(which).size()) / 1e6;
        std::printf("\n%s corpus, %.2f MB\n", CorpusName(which), mb);
        for (int level : kLevels) {
            const double ours = reporter.Best(Key(which, "ours", level));
            // A level whose own benchmark has no positive best time is skipped, along with all its
            // peers.
            if (ours <= 0) continue;
            const size_t ourSize = g_sizes[Key(which, "ours", level)];
            // MB over seconds: a 10 MB corpus in 50 ms prints 200 MB/s.
            std::printf("  level %d: ours %7.1f MB/s %9zu bytes\n", level, mb / (ours * 1e-3),
                        ourSize);
            for (const char* peer : kPeers) {
                const double theirs = reporter.Best(Key(which, peer, level));
                if (theirs <= 0) continue;
                const size_t peerSize = g_sizes[Key(which, peer, level)];
                // A speed above 1 means ours was faster; a size of 0.9800 means our output is 2%
                // smaller than that peer's.
                std::printf("    %-11s %7.1f MB/s %9zu bytes   speed %.2fx  size %.4f\n", peer,
                            mb / (theirs * 1e-3), peerSize, theirs / ours,
                            static_cast<double>(ourSize) / static_cast<double>(peerSize));
            }
        }
    }
    return 0;
}

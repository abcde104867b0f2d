// Inflate throughput (uncompressed MB/s): our decoder against zlib and libdeflate on a text and
// a binary corpus of about 8 MB each, compressed by zlib at level 6 (raw deflate). Prints,
// after the table, how many times faster ours is than each peer (best CPU time of each
// benchmark, so --benchmark_repetitions makes the ratios steadier on a busy machine).
//
// "ours" is measured as the peers are: one call on the whole compressed buffer, decoding
// straight into the caller's output buffer. "ours-stream" is the way the archive reader uses
// the decoder: input in 32 KiB chunks, output handed out in runs from the decoder's window and
// copied into the caller's buffer (the reader checksums and writes them instead).
// "ours-runs" is the same without that copy, the runs only counted: the decoder's own cost on
// that path. (The copy of 8 MB into a buffer larger than the caches costs about 0.5-1 ms here,
// against about 4 ms for decoding the text.)

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "archive/Inflate.h"

namespace {

namespace fs = std::filesystem;
using tessary::bench::Bytes;

struct TCase {
    Bytes plain;
    Bytes packed;
};

const TCase& Text() {
    static const TCase c = [] {
        TCase t;
        t.plain = tessary::bench::TextCorpus();
        t.packed = tessary::bench::ZlibDeflateRaw(t.plain, 6);
        return t;
    }();
    return c;
}

const TCase& Binary() {
    static const TCase c = [] {
        TCase t;
        t.plain = tessary::bench::BinaryCorpus();
        t.packed = tessary::bench::ZlibDeflateRaw(t.plain, 6);
        return t;
    }();
    return c;
}

// Input in 32 KiB chunks, as the archive reader hands them out; output copied into one buffer.
class TChunks : public tessary::TInflateInput {
  public:
    explicit TChunks(const Bytes& data) : data_(data) {}
    std::span<const uint8_t> ReadChunk() override {
        const size_t n = std::min<size_t>(32768, data_.size() - pos_);
        const std::span<const uint8_t> chunk(data_.data() + pos_, n);
        pos_ += n;
        return chunk;
    }

  private:
    const Bytes& data_;
    size_t pos_ = 0;
};

class TSink : public tessary::TInflateOutput {
  public:
    // copy false: the runs are only counted (after a first call that copies, for the check).
    TSink(Bytes& dest, bool copy) : dest_(dest), copy_(copy) {}
    void Write(const uint8_t* data, size_t count) override {
        if (count > dest_.size() - size) throw std::runtime_error("too long");
        if (copy_) std::memcpy(dest_.data() + size, data, count);
        size += count;
    }
    size_t size = 0;

  private:
    Bytes& dest_;
    bool copy_;
};

size_t Ours(tessary::TInflater& inflater, const Bytes& packed, Bytes& out) {
    size_t n = 0;
    return inflater.RunBuffer(packed, out, n) == tessary::kInflateOk ? n : 0;
}

size_t OursStream(tessary::TInflater& inflater, const Bytes& packed, Bytes& out, bool copy = true) {
    TChunks in(packed);
    TSink sink(out, copy);
    return inflater.Run(in, sink) == tessary::kInflateOk ? sink.size : 0;
}

size_t Zlib(z_stream& z, const Bytes& packed, Bytes& out) {
    inflateReset(&z);
    z.next_in = const_cast<uint8_t*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    return inflate(&z, Z_FINISH) == Z_STREAM_END ? z.total_out : 0;
}

size_t Libdeflate(libdeflate_decompressor* d, const Bytes& packed, Bytes& out) {
    size_t n = 0;
    return libdeflate_deflate_decompress(d, packed.data(), packed.size(), out.data(), out.size(),
                                         &n) == LIBDEFLATE_SUCCESS
               ? n
               : 0;
}

template <typename Decode>
void Run(benchmark::State& state, const TCase& c, Decode decode) {
    Bytes out(c.plain.size());
    if (decode(c.packed, out) != c.plain.size() || out != c.plain) {
        state.SkipWithError("wrong output");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode(c.packed, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(c.plain.size()));
}

void Register(const std::string& corpus, const TCase& (*get)()) {
    benchmark::RegisterBenchmark(("inflate/" + corpus + "/ours").c_str(), [get](auto& s) {
        tessary::TInflater inflater;
        Run(s, get(), [&](const Bytes& p, Bytes& o) { return Ours(inflater, p, o); });
    });
    benchmark::RegisterBenchmark(("inflate/" + corpus + "/ours-stream").c_str(), [get](auto& s) {
        tessary::TInflater inflater;
        Run(s, get(), [&](const Bytes& p, Bytes& o) { return OursStream(inflater, p, o); });
    });
    benchmark::RegisterBenchmark(("inflate/" + corpus + "/ours-runs").c_str(), [get](auto& s) {
        tessary::TInflater inflater;
        bool first = true;  // the first call (Run's check) copies
        Run(s, get(), [&](const Bytes& p, Bytes& o) {
            const size_t n = OursStream(inflater, p, o, first);
            first = false;
            return n;
        });
    });
    benchmark::RegisterBenchmark(("inflate/" + corpus + "/zlib").c_str(), [get](auto& s) {
        z_stream z{};
        inflateInit2(&z, -15);
        Run(s, get(), [&](const Bytes& p, Bytes& o) { return Zlib(z, p, o); });
        inflateEnd(&z);
    });
    benchmark::RegisterBenchmark(("inflate/" + corpus + "/libdeflate").c_str(), [get](auto& s) {
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        Run(s, get(), [&](const Bytes& p, Bytes& o) { return Libdeflate(d, p, o); });
        libdeflate_free_decompressor(d);
    });
}

}  // namespace

int main(int argc, char** argv) {
    Register("text", Text);
    Register("binary", Binary);
    tessary::bench::BestTimeReporter reporter;
    if (!tessary::bench::RunBenchmarks(argc, argv, reporter)) return 1;

    std::printf("\nSpeed-up of ours (peer time / our time; above 1 = ours faster):\n");
    using Getter = const TCase& (*)();
    const std::pair<const char*, Getter> corpora[] = {{"text", Text}, {"binary", Binary}};
    for (const auto& [corpus, get] : corpora) {
        const TCase& c = get();
        const std::string prefix = std::string("inflate/") + corpus + "/";
        if (reporter.Best(prefix + "ours") <= 0) continue;
        std::printf("  %-6s (%.1f MB -> %.1f MB):", corpus, c.plain.size() / 1e6,
                    c.packed.size() / 1e6);
        for (const char* ours : {"ours", "ours-stream", "ours-runs"}) {
            std::printf("\n    %-12s", ours);
            for (const char* peer : {"zlib", "libdeflate"}) {
                const double ratio = reporter.Ratio(prefix + peer, prefix + ours);
                if (ratio > 0) std::printf("  vs %s %.2fx", peer, ratio);
            }
        }
        std::printf("\n");
    }
    return 0;
}

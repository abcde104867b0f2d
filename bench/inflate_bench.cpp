// Inflate throughput (uncompressed MB/s): our decoder against zlib and libdeflate on a text and
// a binary corpus of about 8 MB each, compressed by zlib at level 6 (raw deflate). Prints,
// after the table, how many times faster ours is than each peer (best CPU time of each
// benchmark, so --benchmark_repetitions makes the ratios steadier on a busy machine).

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

#include "archive/Inflate.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kCorpusSize = 8u << 20;

void AppendFile(Bytes& out, const fs::path& path, size_t limit) {
    std::ifstream f(path, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    data.resize(std::min(data.size(), limit - out.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// Files below `dir` (recursively or not) accepted by `keep`, in sorted order, concatenated up
// to kCorpusSize bytes after the `first` file.
template <typename Keep>
Bytes Corpus(const fs::path& first, const fs::path& dir, bool recursive, Keep keep) {
    Bytes out;
    std::error_code ec;
    if (!first.empty() && fs::is_regular_file(first, ec)) AppendFile(out, first, kCorpusSize);
    std::vector<fs::path> files;
    auto add = [&](const fs::directory_entry& e) {
        if (e.is_regular_file(ec) && keep(e.path())) files.push_back(e.path());
    };
    if (recursive) {
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            add(e);
    } else {
        for (const auto& e : fs::directory_iterator(dir, ec))
            add(e);
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        if (out.size() >= kCorpusSize) break;
        AppendFile(out, p, kCorpusSize);
    }
    return out;
}

struct TCase {
    Bytes plain;
    Bytes packed;
};

Bytes ZlibDeflate(const Bytes& data, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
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

const TCase& Text() {
    static const TCase c = [] {
        TCase t;
        t.plain = Corpus("/work/shared/spec.md", "/usr/include/c++/12", true,
                         [](const fs::path&) { return true; });
        t.packed = ZlibDeflate(t.plain, 6);
        return t;
    }();
    return c;
}

const TCase& Binary() {
    static const TCase c = [] {
        TCase t;
        t.plain = Corpus({}, "/usr/bin", false, [](const fs::path& p) {
            std::error_code ec;
            return !fs::is_symlink(p, ec) &&
                   (fs::status(p, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
        });
        t.packed = ZlibDeflate(t.plain, 6);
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
    explicit TSink(Bytes& dest) : dest_(dest) {}
    void Write(const uint8_t* data, size_t count) override {
        if (count > dest_.size() - size) throw std::runtime_error("too long");
        std::memcpy(dest_.data() + size, data, count);
        size += count;
    }
    size_t size = 0;

  private:
    Bytes& dest_;
};

size_t Ours(tessary::TInflater& inflater, const Bytes& packed, Bytes& out) {
    TChunks in(packed);
    TSink sink(out);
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

// Keeps the best CPU time per benchmark name next to the normal console output.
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
    std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
    Register("text", Text);
    Register("binary", Binary);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nSpeed-up of ours (peer time / our time; above 1 = ours faster):\n");
    using Getter = const TCase& (*)();
    const std::pair<const char*, Getter> corpora[] = {{"text", Text}, {"binary", Binary}};
    for (const auto& [corpus, get] : corpora) {
        const TCase& c = get();
        const std::string prefix = std::string("inflate/") + corpus + "/";
        const auto ours = reporter.best.find(prefix + "ours");
        if (ours == reporter.best.end() || ours->second <= 0) continue;
        std::printf("  %-6s (%.1f MB -> %.1f MB):", corpus, c.plain.size() / 1e6,
                    c.packed.size() / 1e6);
        for (const char* peer : {"zlib", "libdeflate"}) {
            const auto it = reporter.best.find(prefix + peer);
            if (it != reporter.best.end())
                std::printf("  vs %s %.2fx", peer, it->second / ours->second);
        }
        std::printf("\n");
    }
    return 0;
}

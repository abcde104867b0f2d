// Throughput of the legacy decoders (uncompressed MB/s) on the largest entry of each kind in the
// real sample archives: shrink, reduce with each factor, implode 4K/2 trees and 8K/3 trees.
// No library peer decodes these methods, so the figures stand alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive/Explode.h"
#include "archive/Unreduce.h"
#include "archive/Unshrink.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Reads four bytes at p as a little-endian value with no bounds check, so p + 3 must lie inside b.
// The top byte is widened to 32 bits before the shift by 24, so a byte of 0x80 or more does not
// overflow a signed int.
uint32_t U32(const Bytes& b, size_t p) {
    return b[p] | b[p + 1] << 8 | b[p + 2] << 16 | static_cast<uint32_t>(b[p + 3]) << 24;
}
// Reads two bytes at p as a little-endian value; p + 1 must lie inside b.
uint16_t U16(const Bytes& b, size_t p) {
    return static_cast<uint16_t>(b[p] | b[p + 1] << 8);
}

// Holds one ZIP entry: method and general-purpose flags from the central directory header, the
// uncompressed size, and the compressed bytes copied out of the archive.
struct TEntry {
    uint16_t method = 0, flags = 0;
    int64_t size = 0;
    Bytes data;
};

// The largest entry of each method (and implode variant) found in the samples, read through
// the central directory.
std::map<std::string, TEntry> LoadEntries() {
    std::map<std::string, TEntry> best;
    // The sample folder is found from the source file's location. The error_code overload turns a
    // missing folder into an empty loop, so every benchmark then skips with "sample not found".
    const fs::path dir = fs::path(__FILE__).parent_path() / "../tests/data/legacy";
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        std::ifstream in(f.path(), std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file shorter than the 22-byte end-of-central-directory record cannot be an archive.
        if (b.size() < 22) continue;
        size_t end = b.size() - 22;
        // Scans backward for the end record's signature from the last offset where a whole record
        // fits. Reaching offset 0 ends the scan, so the check below rejects files with no record.
        while (end > 0 && U32(b, end) != 0x06054B50)
            --end;
        if (U32(b, end) != 0x06054B50) continue;
        size_t p = U32(b, end + 16);
        // Offset 10 of the end record holds the total entry count and offset 16 holds the
        // directory start. The loop also stops when a 46-byte fixed header would run past the
        // file.
        for (unsigned i = 0; i < U16(b, end + 10) && p + 46 <= b.size(); ++i) {
            TEntry e;
            e.flags = U16(b, p + 8);
            e.method = U16(b, p + 10);
            const uint32_t csize = U32(b, p + 20);
            e.size = U32(b, p + 24);
            const size_t local = U32(b, p + 42);
            // Compressed data follows the 30-byte local header plus its own name length (offset
            // 26) and extra length (offset 28), which may differ from the central header's.
            const size_t data = local + 30 + U16(b, local + 26) + U16(b, local + 28);
            // Steps to the next central header: 46 fixed bytes plus name, extra and comment
            // lengths.
            p += 46 + U16(b, p + 28) + U16(b, p + 30) + U16(b, p + 32);
            // Keeps methods 1 to 6 only: 1 is shrink, 2 to 5 are reduce with factors 1 to 4
            // (method 3 gives "reduce2"), and 6 is implode.
            if (e.method < 1 || e.method > 6 || data + csize > b.size()) continue;
            e.data.assign(b.begin() + static_cast<ptrdiff_t>(data),
                          b.begin() + static_cast<ptrdiff_t>(data + csize));
            std::string kind = e.method == 1  ? "shrink"
                               : e.method < 6 ? "reduce" + std::to_string(e.method - 1)
                                              : "implode";
            if (e.method == 6) kind += (e.flags & tessary::kImplode8KWindow) ? "-8K" : "-4K";
            if (e.method == 6)
                kind += (e.flags & tessary::kImplodeLiteralTree) ? "-3trees" : "-2trees";
            // best[kind] starts with size 0, so the first entry of a kind with a positive size
            // wins, and a later one replaces it only if strictly larger.
            if (best[kind].size < e.size) best[kind] = std::move(e);
        }
    }
    return best;
}

// Serves the compressed bytes in slices of at most 32768 bytes, then empty spans. It keeps a
// reference, so the vector must outlive it.
class TInput : public tessary::TInflateInput {
  public:
    explicit TInput(const Bytes& d) : d_(d) {}
    std::span<const uint8_t> ReadChunk() override {
        const size_t n = std::min<size_t>(32768, d_.size() - pos_);
        const std::span<const uint8_t> s(d_.data() + pos_, n);
        pos_ += n;
        return s;
    }

  private:
    const Bytes& d_;
    size_t pos_ = 0;
};

class TSink : public tessary::TInflateOutput {
  public:
    void Write(const uint8_t* data, size_t count) override {
        benchmark::DoNotOptimize(data);
        bytes += count;
    }
    size_t bytes = 0;
};

void BM_Legacy(benchmark::State& state, const std::string& kind) {
    // The static local means the archives are scanned once for all seven benchmarks.
    static const auto entries = LoadEntries();
    const auto it = entries.find(kind);
    if (it == entries.end()) {
        state.SkipWithError("sample not found");
        return;
    }
    const TEntry& e = it->second;
    for (auto _ : state) {
        // A fresh input and sink per iteration make each pass decode from the first byte.
        TInput in(e.data);
        TSink out;
        int r;
        if (e.method == 1) {
            r = tessary::Unshrink(in, out);
        } else if (e.method < 6) {
            r = tessary::Unreduce(in, out, e.method - 1, e.size);
        } else {
            // Explode gets the flags, which choose the window and tree count, and the compressed
            // length.
            r = tessary::Explode(in, out, e.flags, e.size, static_cast<int64_t>(e.data.size()));
        }
        // A nonzero result or a byte count other than the recorded size stops the run.
        if (r != 0 || static_cast<int64_t>(out.bytes) != e.size) {
            state.SkipWithError("decode failed");
            return;
        }
    }
    // Counts uncompressed bytes, so the reported rate is output throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * e.size);
    state.SetLabel(std::to_string(e.size) + " bytes");
}

}  // namespace

BENCHMARK_CAPTURE(BM_Legacy, shrink, std::string("shrink"));
BENCHMARK_CAPTURE(BM_Legacy, reduce1, std::string("reduce1"));
BENCHMARK_CAPTURE(BM_Legacy, reduce2, std::string("reduce2"));
BENCHMARK_CAPTURE(BM_Legacy, reduce3, std::string("reduce3"));
BENCHMARK_CAPTURE(BM_Legacy, reduce4, std::string("reduce4"));
BENCHMARK_CAPTURE(BM_Legacy, implode_4K_2trees, std::string("implode-4K-2trees"));
BENCHMARK_CAPTURE(BM_Legacy, implode_8K_3trees, std::string("implode-8K-3trees"));

BENCHMARK_MAIN();

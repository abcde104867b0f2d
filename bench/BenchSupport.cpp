#include "BenchSupport.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace tessary::bench {

namespace fs = std::filesystem;

void AppendFile(Bytes& out, const fs::path& path, size_t limit) {
    if (out.size() >= limit) return;
    std::ifstream f(path, std::ios::binary);
    Bytes data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    data.resize(std::min(data.size(), limit - out.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void AppendTree(Bytes& out, const fs::path& root, size_t limit, bool recursive,
                const std::function<bool(const fs::path&)>& keep) {
    std::vector<fs::path> files;
    std::error_code ec;
    auto consider = [&](const fs::directory_entry& e) {
        if (e.is_regular_file(ec) && !e.is_symlink(ec) && (!keep || keep(e.path())))
            files.push_back(e.path());
    };
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            consider(*it);
    } else {
        for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            consider(*it);
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        if (out.size() >= limit) break;
        AppendFile(out, p, limit);
    }
}

namespace {

bool IsExecutable(const fs::path& p) {
    std::error_code ec;
    return (fs::status(p, ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

}  // namespace

const Bytes& TextCorpus() {
    static const Bytes data = [] {
        Bytes d;
        AppendTree(d, "/usr/include/c++/12", kCorpusSize);
        return d;
    }();
    return data;
}

const Bytes& BinaryCorpus() {
    static const Bytes data = [] {
        Bytes d;
        AppendTree(d, "/usr/bin", kCorpusSize, false, IsExecutable);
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

Bytes ZlibDeflateRaw(const Bytes& data, int level, int memLevel) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY);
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

void BestTimeReporter::ReportRuns(const std::vector<Run>& runs) {
    for (const auto& r : runs) {
        if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
        const double t = r.GetAdjustedCPUTime();
        auto [it, fresh] = best_.emplace(r.benchmark_name(), t);
        if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
}

double BestTimeReporter::Best(const std::string& name) const {
    const auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
}

double BestTimeReporter::Ratio(const std::string& peer, const std::string& ours) const {
    const double p = Best(peer);
    const double o = Best(ours);
    return p > 0 && o > 0 ? p / o : 0;
}

bool RunBenchmarks(int& argc, char** argv, BestTimeReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace tessary::bench

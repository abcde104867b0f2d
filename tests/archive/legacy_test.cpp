// Decoders of the older ZIP methods: shrink (1), reduce (2-5) and implode (6), checked on real
// archives made by the old tools (their own CRCs are the oracle), on crafted streams for the
// corner cases, and on systematically damaged samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZipBuilder.h"
#include "archive/Crc32.h"
#include "archive/Explode.h"
#include "archive/InflateTables.h"
#include "archive/Unreduce.h"
#include "archive/Unshrink.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipObj.h"
#include "archive/ZipReader.h"
#include "platform/MemoryStream.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------------ test doubles

// Hands out a byte vector in chunks of a fixed size, each from a copy of its own so that a read
// past a chunk is caught by the address sanitizer.
class TChunkInput : public TInflateInput {
  public:
    TChunkInput(const Bytes& data, size_t chunk) : data_(data), chunk_(chunk) {}
    std::span<const uint8_t> ReadChunk() override {
        EXPECT_FALSE(ended) << "asked again after the end of the data";
        const size_t n = std::min(chunk_, data_.size() - pos_);
        if (n == 0) {
            ended = true;
            return {};
        }
        piece_ = std::make_unique<uint8_t[]>(n);
        std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, piece_.get());
        pos_ += n;
        return {piece_.get(), n};
    }
    bool ended = false;

  private:
    const Bytes& data_;
    size_t chunk_;
    size_t pos_ = 0;
    std::unique_ptr<uint8_t[]> piece_;
};

// Collects the decoded runs; like the extraction's output it refuses to grow past a limit.
class TCollectOutput : public TInflateOutput {
  public:
    explicit TCollectOutput(size_t limit = SIZE_MAX) : limit_(limit) {}
    void Write(const uint8_t* data, size_t count) override {
        EXPECT_GT(count, 0u);
        EXPECT_EQ(finished, 0);
        if (data_.size() + count > limit_)
            throw EBiggerThanUncompressed("File is larger than uncompressed size!");
        data_.insert(data_.end(), data, data + count);
    }
    void Finish() override { ++finished; }
    const Bytes& Data() const { return data_; }
    int finished = 0;

  private:
    size_t limit_;
    Bytes data_;
};

// Writes bits least significant first.
class TBitWriter {
  public:
    void Put(uint32_t value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) {
            if (count_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(1u << (count_ % 8));
            ++count_;
        }
    }
    const Bytes& Data() const { return bytes_; }

  private:
    Bytes bytes_;
    size_t count_ = 0;
};

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// ------------------------------------------------------------------ the samples

struct TSampleEntry {
    std::string archive;
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc = 0;
    int64_t size = 0;  // uncompressed
    Bytes data;        // compressed
};

fs::path LegacyDir() {
    return test::TestDataDir() / "legacy";
}

std::vector<fs::path> SampleArchives() {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(LegacyDir())) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (ext == ".zip") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Every entry of one archive, read through its central directory and local headers.
std::vector<TSampleEntry> ReadArchive(const fs::path& path) {
    TMemoryStream stream(test::ReadFileBytes(path));
    TEndCentral end;
    EXPECT_TRUE(end.FindEnd(stream)) << path;
    stream.Seek(end.CentralOffset, TSeekOrigin::soBeginning);
    std::vector<TZipHeaderInfo> headers(end.TotalEntries);
    TStream* s = &stream;
    for (auto& h : headers)
        EXPECT_TRUE(h.ReadCentral(s)) << path;
    std::vector<TSampleEntry> entries;
    for (const auto& h : headers) {
        TZipHeaderInfo local;
        stream.Seek(h.RelativeOffset, TSeekOrigin::soBeginning);
        EXPECT_TRUE(local.ReadLocal(stream)) << path << " " << h.FullName();
        TSampleEntry e;
        e.archive = path.filename().string();
        e.name = h.FullName();
        e.method = h.CompressionMethod;
        e.flags = h.Flags;
        e.crc = h.CRC32;
        e.size = h.UncompressedSize;
        e.data.resize(static_cast<size_t>(h.CompressedSize));
        stream.Seek(h.RelativeOffset + local.LocalHeaderSize(), TSeekOrigin::soBeginning);
        EXPECT_EQ(stream.Read(e.data.data(), h.CompressedSize), h.CompressedSize);
        entries.push_back(std::move(e));
    }
    return entries;
}

// The entries of all samples that use one of the legacy methods.
const std::vector<TSampleEntry>& LegacyEntries() {
    static const std::vector<TSampleEntry> entries = [] {
        std::vector<TSampleEntry> all;
        for (const auto& file : SampleArchives())
            for (auto& e : ReadArchive(file))
                if (e.method >= 1 && e.method <= 6) all.push_back(std::move(e));
        return all;
    }();
    return entries;
}

// Decodes a legacy entry the way the extraction does; exceptions from the output are caught
// and count as a failed decode.
struct TDecoded {
    int result = -1;
    bool threw = false;
    bool finished = false;
    Bytes data;
};

TDecoded Decode(uint16_t method, uint16_t flags, int64_t size, const Bytes& compressed,
                size_t chunk = 32768) {
    TChunkInput in(compressed, chunk);
    TCollectOutput out(static_cast<size_t>(std::max<int64_t>(size, 0)));
    TDecoded d;
    try {
        if (method == 1) {
            d.result = Unshrink(in, out);
        } else if (method >= 2 && method <= 5) {
            d.result = Unreduce(in, out, method - 1, size);
        } else {
            d.result = Explode(in, out, flags, size, static_cast<int64_t>(compressed.size()));
        }
    } catch (const EBiggerThanUncompressed&) {
        d.threw = true;
    }
    d.finished = out.finished == 1;
    d.data = out.Data();
    return d;
}

bool Intact(const TDecoded& d, const TSampleEntry& e) {
    return d.result == kInflateOk && !d.threw && d.finished &&
           static_cast<int64_t>(d.data.size()) == e.size &&
           Crc32Of(d.data.data(), d.data.size()) == e.crc;
}

std::string Describe(const TSampleEntry& e) {
    return e.archive + ":" + e.name + " method " + std::to_string(e.method) + " flags " +
           std::to_string(e.flags);
}

TEST(LegacySamples, CoverEveryMethodAndImplodeVariant) {
    std::map<int, int> methods;
    std::map<int, int> implodeKinds;
    for (const auto& e : LegacyEntries()) {
        ++methods[e.method];
        if (e.method == 6) ++implodeKinds[e.flags & (kImplode8KWindow | kImplodeLiteralTree)];
    }
    for (int m = 1; m <= 6; ++m)
        EXPECT_GT(methods[m], 0) << "no sample entry with method " << m;
    EXPECT_GT(implodeKinds[0], 0) << "4K window without literal tree";
    EXPECT_GT((implodeKinds[kImplode8KWindow | kImplodeLiteralTree]), 0)
        << "8K window with literal tree";
}

// Every legacy entry of every sample decodes to its size and CRC, however the input is cut
// into chunks.
TEST(LegacySamples, EveryEntryDecodesWithItsCrc) {
    ASSERT_FALSE(LegacyEntries().empty());
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{32768}}) {
        for (const auto& e : LegacyEntries()) {
            const TDecoded d = Decode(e.method, e.flags, e.size, e.data, chunk);
            EXPECT_TRUE(Intact(d, e))
                << Describe(e) << " chunk " << chunk << ": result " << d.result << ", "
                << d.data.size() << " of " << e.size << " bytes";
        }
    }
}

// The shrink and implode samples also match an independent decoder byte for byte.
TEST(LegacySamples, ShrinkAndImplodeMatchUnzip) {
    if (!test::HaveProgram("unzip")) GTEST_SKIP() << "unzip not installed";
    size_t compared = 0;
    for (const auto& file : SampleArchives()) {
        const auto entries = ReadArchive(file);
        const bool anyReduce = std::any_of(entries.begin(), entries.end(), [](const auto& e) {
            return e.method >= 2 && e.method <= 5;
        });
        if (anyReduce) continue;  // unzip here has no reduce decoder
        Bytes ours;
        for (const auto& e : entries) {
            if (e.method == 0) {
                ours.insert(ours.end(), e.data.begin(), e.data.end());
                continue;
            }
            const TDecoded d = Decode(e.method, e.flags, e.size, e.data);
            ours.insert(ours.end(), d.data.begin(), d.data.end());
            ++compared;
        }
        const auto r =
            test::RunCommand("unzip -p " + test::ShellQuote(file.string()) + " 2>/dev/null");
        ASSERT_EQ(r.exitCode, 0) << file;
        EXPECT_TRUE(Bytes(r.output.begin(), r.output.end()) == ours) << file;
    }
    EXPECT_GT(compared, 0u);
}

// Failures of the input (premature end of the archive) and of the output (write error, size
// limit) are not the decoders' to handle: they leave every decoder unchanged.
TEST(LegacySamples, InputAndOutputExceptionsPassThrough) {
    class TFailingInput : public TInflateInput {
      public:
        std::span<const uint8_t> ReadChunk() override {
            throw EFatalUnzipError("Premature end of file reached");
        }
    };
    class TFailingOutput : public TInflateOutput {
      public:
        void Write(const uint8_t*, size_t) override {
            throw ECantWriteUCF("Cant write uncompressed file");
        }
    };
    std::map<int, const TSampleEntry*> byMethod;
    for (const auto& e : LegacyEntries())
        byMethod.emplace(e.method, &e);
    for (const auto& [method, e] : byMethod) {
        auto run = [&](TInflateInput& in, TInflateOutput& out) {
            if (method == 1) return Unshrink(in, out);
            if (method < 6) return Unreduce(in, out, method - 1, e->size);
            return Explode(in, out, e->flags, e->size, static_cast<int64_t>(e->data.size()));
        };
        TFailingInput badIn;
        TCollectOutput out;
        EXPECT_THROW(run(badIn, out), EFatalUnzipError) << Describe(*e);
        TChunkInput in(e->data, 32768);
        TFailingOutput badOut;
        EXPECT_THROW(run(in, badOut), ECantWriteUCF) << Describe(*e);
    }
}

// ------------------------------------------------------------------ unshrink

struct TShrinkCode {
    unsigned code;
    unsigned bits;
};

Bytes ShrinkStream(const std::vector<TShrinkCode>& codes) {
    TBitWriter w;
    for (const auto& c : codes)
        w.Put(c.code, c.bits);
    return w.Data();
}

struct TShrinkCase {
    const char* what;
    std::vector<TShrinkCode> codes;
    int result;
    std::string output;  // for kInflateOk
};

TEST(Unshrink, CraftedStreams) {
    const unsigned a = 'a', b = 'b', c = 'c';
    const std::vector<TShrinkCase> cases = {
        {"empty input", {}, kInflateOk, ""},
        {"literals", {{a, 9}, {b, 9}, {c, 9}}, kInflateOk, "abc"},
        // The code read is the one about to be assigned: previous string plus its first byte.
        {"KwKwK after one literal", {{a, 9}, {257, 9}}, kInflateOk, "aaa"},
        {"KwKwK after two literals", {{a, 9}, {b, 9}, {258, 9}}, kInflateOk, "abbb"},
        {"defined codes", {{a, 9}, {b, 9}, {257, 9}, {258, 9}}, kInflateOk, "ababba"},
        // 256,1 widens the codes that follow by one bit.
        {"256,1 widens",
         {{a, 9}, {256, 9}, {1, 9}, {b, 10}, {257, 10}, {256, 10}, {1, 10}, {c, 11}},
         kInflateOk,
         "ababc"},
        // Codes so far: 257 "ab" (parent a), 258 "ba" (b), 259 "abc" (257), 260 "ca" (c).
        // 256,2 frees 258, 259 and 260, keeps 257 (parent of 259); 258 and 259 are then
        // assigned afresh, and 260 read right after is the string-plus-first-byte case.
        {"256,2 frees the leaves",
         {{a, 9},
          {b, 9},
          {257, 9},
          {c, 9},
          {257, 9},
          {256, 9},
          {2, 9},
          {257, 9},
          {258, 9},
          {260, 9}},
         kInflateOk,
         "ababcab"
         "ab"
         "aba"
         "abaa"},
        {"unknown control code is ignored", {{a, 9}, {256, 9}, {7, 9}, {b, 9}}, kInflateOk, "ab"},
        {"control code at the end of the data", {{a, 9}, {256, 9}}, kInflateOk, "a"},
        {"first code not a byte", {{257, 9}}, kInflateBadData, ""},
        {"first code is the control code", {{256, 9}, {1, 9}}, kInflateBadData, ""},
        {"code size above 13",
         {{a, 9},
          {256, 9},
          {1, 9},
          {256, 10},
          {1, 10},
          {256, 11},
          {1, 11},
          {256, 12},
          {1, 12},
          {256, 13},
          {1, 13},
          {b, 14}},
         kInflateBadData,
         ""},
        // After the partial clearing the previous code (257) is free and becomes the next
        // code itself, with itself as its parent: a cycle the decoder must not follow forever.
        {"cyclic parent chain",
         {{a, 9}, {b, 9}, {257, 9}, {256, 9}, {2, 9}, {c, 9}, {257, 9}},
         kInflateBadData,
         ""},
    };
    for (const auto& tc : cases) {
        const Bytes stream = ShrinkStream(tc.codes);
        TChunkInput in(stream, 3);
        TCollectOutput out;
        EXPECT_EQ(Unshrink(in, out), tc.result) << tc.what;
        if (tc.result == kInflateOk) {
            EXPECT_EQ(out.Data(), Text(tc.output)) << tc.what;
            EXPECT_EQ(out.finished, 1) << tc.what;
        } else {
            EXPECT_EQ(out.finished, 0) << tc.what;
        }
    }
}

// A string as long as the code table allows: every code extends the one before by one byte.
TEST(Unshrink, LongestChainFitsTheStack) {
    std::vector<TShrinkCode> codes = {{'x', 9}};
    unsigned bits = 9;
    // Reading code k (the next free one) gives x repeated k - 255 times and defines k.
    for (unsigned k = 257; k < 8192; ++k) {
        if (k == (1u << bits)) {
            codes.push_back({256, bits});
            codes.push_back({1, bits});
            ++bits;
        }
        codes.push_back({k, bits});
    }
    codes.push_back({8191, 13});  // table full: decodes, defines nothing
    const Bytes stream = ShrinkStream(codes);
    // Counts the bytes instead of keeping some 31 MB of them.
    class TCountX : public TInflateOutput {
      public:
        void Write(const uint8_t* data, size_t count) override {
            size += count;
            allX = allX && std::all_of(data, data + count, [](uint8_t v) { return v == 'x'; });
        }
        size_t size = 0;
        bool allX = true;
    } out;
    TChunkInput in(stream, 1000);
    ASSERT_EQ(Unshrink(in, out), kInflateOk);
    size_t expected = 1;
    for (unsigned k = 257; k < 8192; ++k)
        expected += k - 255;
    expected += 8191 - 255;
    EXPECT_EQ(out.size, expected);
    EXPECT_TRUE(out.allX);
}

// ------------------------------------------------------------------ unreduce

// A reduce stream with every follower set empty (or only byte 0's, when given), so that each
// byte is sent as 8 plain bits.
Bytes ReduceStream(const Bytes& bytes, const Bytes& followersOfZero = {}) {
    TBitWriter w;
    for (int v = 255; v >= 0; --v) {
        const Bytes& set = v == 0 ? followersOfZero : Bytes{};
        w.Put(static_cast<uint32_t>(set.size()), 6);
        for (uint8_t f : set)
            w.Put(f, 8);
    }
    for (uint8_t v : bytes)
        w.Put(v, 8);
    return w.Data();
}

TEST(Unreduce, EscapeAndCopies) {
    struct TCase {
        const char* what;
        int factor;
        Bytes stream;  // bytes before expansion
        Bytes output;
    };
    const std::vector<TCase> cases = {
        {"plain bytes", 1, {'a', 'b'}, {'a', 'b'}},
        {"144 then 0 is one 144", 2, {'x', 144, 0, 'y'}, {'x', 144, 'y'}},
        {"144 then 0 twice", 3, {144, 0, 144, 0}, {144, 144}},
        // Length 5 + 3 from 10 bytes back, before the start of the data.
        {"copy before the start gives zeros", 1, {144, 5, 9}, Bytes(8, 0)},
        {"copy partly before the start", 4, {'a', 'b', 144, 0x01, 2}, {'a', 'b', 0, 'a', 'b', 0}},
        // Length field equal to the mask: one more byte adds to the length (15 + 200 + 3).
        {"long copy of distance 1", 4, {'a', 144, 0x0F, 200, 0}, Bytes(219, 'a')},
    };
    for (const auto& tc : cases) {
        const Bytes stream = ReduceStream(tc.stream);
        TChunkInput in(stream, 5);
        TCollectOutput out;
        EXPECT_EQ(Unreduce(in, out, tc.factor, static_cast<int64_t>(tc.output.size())), kInflateOk)
            << tc.what;
        EXPECT_EQ(out.Data(), tc.output) << tc.what;
        EXPECT_EQ(out.finished, 1) << tc.what;
    }
}

// Every factor splits the byte after 144 into its own length and distance fields.
TEST(Unreduce, LengthAndDistanceFieldsOfEachFactor) {
    const unsigned lengthMask[] = {127, 63, 31, 15};
    const unsigned shift[] = {7, 6, 5, 4};
    const unsigned distanceMask[] = {1, 3, 7, 15};
    for (int factor = 1; factor <= 4; ++factor) {
        const unsigned f = static_cast<unsigned>(factor - 1);
        Bytes stream, expected;
        for (unsigned i = 0; i < 5000; ++i) {
            stream.push_back(static_cast<uint8_t>(i % 128));
            expected.push_back(static_cast<uint8_t>(i % 128));
        }
        // The longest distance with a short length, then a long length with a short distance.
        const unsigned distance = distanceMask[f] * 256 + 255 + 1;
        const unsigned v1 = (distanceMask[f] << shift[f]) | 2;  // length 2 + 3
        stream.insert(stream.end(), {144, static_cast<uint8_t>(v1), 255});
        for (unsigned i = 0; i < 5; ++i)
            expected.push_back(expected[expected.size() - distance]);
        const unsigned v2 = lengthMask[f];  // length mask + 20 + 3, distance 3
        stream.insert(stream.end(), {144, static_cast<uint8_t>(v2), 20, 2});
        for (unsigned i = 0; i < lengthMask[f] + 23; ++i)
            expected.push_back(expected[expected.size() - 3]);
        const Bytes s = ReduceStream(stream);
        TChunkInput in(s, 32768);
        TCollectOutput out;
        EXPECT_EQ(Unreduce(in, out, factor, static_cast<int64_t>(expected.size())), kInflateOk);
        EXPECT_EQ(out.Data(), expected) << "factor " << factor;
    }
}

TEST(Unreduce, FollowerSets) {
    // Byte 0 (the start) has the followers x y z: two index bits. 'z' has none.
    TBitWriter w;
    for (int v = 255; v >= 0; --v) {
        if (v == 0) {
            w.Put(3, 6);
            for (uint8_t f : {'x', 'y', 'z'})
                w.Put(f, 8);
        } else {
            w.Put(0, 6);
        }
    }
    w.Put(0, 1);  // follower of 0, index 2
    w.Put(2, 2);
    w.Put('q', 8);  // 'z' has no followers: 8 plain bits
    w.Put(0, 8);    // 'q' neither: byte 0
    w.Put(1, 1);    // after 0: flag 1, a plain byte
    w.Put('k', 8);
    TChunkInput in(w.Data(), 32768);
    TCollectOutput out;
    EXPECT_EQ(Unreduce(in, out, 1, 4), kInflateOk);
    EXPECT_EQ(out.Data(), (Bytes{'z', 'q', 0, 'k'}));
}

TEST(Unreduce, TruncatedOrInvalid) {
    const Bytes stream = ReduceStream(Text("hello"));
    for (size_t cut : {size_t{0}, size_t{10}, stream.size() - 1}) {
        const Bytes part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
        TChunkInput in(part, 32768);
        TCollectOutput out;
        EXPECT_EQ(Unreduce(in, out, 1, 5), kInflateBadData) << "cut at " << cut;
        EXPECT_EQ(out.finished, 0);
    }
    for (int factor : {0, 5, -1}) {
        TChunkInput in(stream, 32768);
        TCollectOutput out;
        EXPECT_EQ(Unreduce(in, out, factor, 5), kInflateBadData) << factor;
    }
    TChunkInput in(stream, 32768);
    TCollectOutput out;
    EXPECT_EQ(Unreduce(in, out, 2, 0), kInflateOk);  // nothing to decode
    EXPECT_TRUE(out.Data().empty());
}

// ------------------------------------------------------------------ explode

unsigned Reverse(unsigned v, unsigned bits) {
    unsigned r = 0;
    for (unsigned i = 0; i < bits; ++i)
        r |= ((v >> i) & 1) << (bits - 1 - i);
    return r;
}

// Writes imploded data with flat trees (every code of the same length), so that symbol s has
// the code s of that length; the stream holds codes inverted.
class TImplodeWriter {
  public:
    explicit TImplodeWriter(uint16_t flags)
        : literalTree_((flags & kImplodeLiteralTree) != 0),
          lowBits_((flags & kImplode8KWindow) != 0 ? 7 : 6) {
        if (literalTree_) FlatTree(8, 256);
        FlatTree(6, 64);  // lengths
        FlatTree(6, 64);  // distances
    }
    void Literal(uint8_t v) {
        w.Put(1, 1);
        if (literalTree_) {
            Code(v, 8);
        } else {
            w.Put(v, 8);
        }
    }
    void Match(unsigned distance, unsigned length) {
        w.Put(0, 1);
        w.Put((distance - 1) & ((1u << lowBits_) - 1), lowBits_);
        Code((distance - 1) >> lowBits_, 6);
        const unsigned l = length - (literalTree_ ? 3 : 2);
        if (l < 63) {
            Code(l, 6);
        } else {
            Code(63, 6);
            w.Put(l - 63, 8);
        }
    }
    void Code(unsigned symbol, unsigned bits) {
        w.Put(~Reverse(symbol, bits) & ((1u << bits) - 1), bits);
    }
    TBitWriter w;

  private:
    // Bytes of (repeat - 1) << 4 | (length - 1), at most 16 repeats each.
    void FlatTree(unsigned length, unsigned count) {
        w.Put(count / 16 - 1, 8);
        for (unsigned i = 0; i < count / 16; ++i)
            w.Put(0xF0 | (length - 1), 8);
    }
    bool literalTree_;
    unsigned lowBits_;
};

TEST(Explode, AllWindowAndTreeVariants) {
    for (uint16_t flags : {uint16_t{0}, kImplode8KWindow, kImplodeLiteralTree,
                           uint16_t{kImplode8KWindow | kImplodeLiteralTree}}) {
        const bool big = (flags & kImplode8KWindow) != 0;
        const unsigned minMatch = (flags & kImplodeLiteralTree) != 0 ? 3 : 2;
        TImplodeWriter iw(flags);
        Bytes expected;
        auto literal = [&](uint8_t v) {
            iw.Literal(v);
            expected.push_back(v);
        };
        auto match = [&](unsigned distance, unsigned length) {
            iw.Match(distance, length);
            for (unsigned i = 0; i < length; ++i)
                expected.push_back(distance <= expected.size()
                                       ? expected[expected.size() - distance]
                                       : uint8_t{0});
        };
        match(5, minMatch);  // before the start: zeros
        for (unsigned i = 0; i < 9000; ++i)
            literal(static_cast<uint8_t>(i * 7 + i / 256));
        match(1, minMatch);
        match(big ? 8192 : 4096, minMatch + 62);  // longest distance, longest plain length
        match(3, minMatch + 63);                  // the long length code with 0 extra
        match(100, minMatch + 63 + 255);          // and with all extra bits
        match(64, 10);
        const Bytes stream = iw.w.Data();
        for (size_t chunk : {size_t{1}, size_t{32768}}) {
            TChunkInput in(stream, chunk);
            TCollectOutput out;
            EXPECT_EQ(Explode(in, out, flags, static_cast<int64_t>(expected.size()),
                              static_cast<int64_t>(stream.size())),
                      kInflateOk)
                << "flags " << flags;
            EXPECT_EQ(out.Data(), expected) << "flags " << flags;
            EXPECT_EQ(out.finished, 1);
        }
    }
}

// Short trees: a length-1 code pair, and a tree whose counts run past its end or stop short.
TEST(Explode, MalformedTrees) {
    struct TCase {
        const char* what;
        Bytes lengthTree;  // the length tree as stored; the distance tree is flat
        int result;
    };
    const std::vector<TCase> cases = {
        {"flat tree", {3, 0xF5, 0xF5, 0xF5, 0xF5}, kInflateOk},
        {"too few lengths", {2, 0xF5, 0xF5, 0xF5}, kInflateBadData},
        {"too many lengths", {4, 0xF5, 0xF5, 0xF5, 0xF5, 0x05}, kInflateBadData},
        // 63 codes of 6 bits: one code missing.
        {"incomplete code set", {3, 0xF5, 0xF5, 0xF5, 0xE5, 0x00}, kInflateBadData},
        // 32 codes of 6 bits plus 32 of 1 bit.
        {"over-subscribed code set", {3, 0xF5, 0xF5, 0xF0, 0xF0}, kInflateBadData},
    };
    for (const auto& tc : cases) {
        TBitWriter w;
        for (uint8_t b : tc.lengthTree)
            w.Put(b, 8);
        for (uint8_t b : {3, 0xF5, 0xF5, 0xF5, 0xF5})
            w.Put(b, 8);
        w.Put(1, 1);  // literal 'A'
        w.Put('A', 8);
        TChunkInput in(w.Data(), 32768);
        TCollectOutput out;
        const int r = Explode(in, out, 0, 1, 100);
        EXPECT_EQ(r, tc.result) << tc.what;
        if (r == kInflateOk) {
            EXPECT_EQ(out.Data(), Text("A")) << tc.what;
        }
    }
}

TEST(Explode, TruncatedStream) {
    TImplodeWriter iw(kImplodeLiteralTree);
    for (char ch : std::string("truncated"))
        iw.Literal(static_cast<uint8_t>(ch));
    const Bytes& full = iw.w.Data();
    for (size_t cut : {size_t{0}, size_t{1}, size_t{20}, full.size() - 1}) {
        const Bytes part(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut));
        TChunkInput in(part, 32768);
        TCollectOutput out;
        EXPECT_EQ(Explode(in, out, kImplodeLiteralTree, 9, 9), kInflateBadData) << cut;
        EXPECT_EQ(out.finished, 0);
    }
}

// ------------------------------------------------------------------ damaged samples

bool Sanitized() {
    return std::getenv("TESSARY_SANITIZED") != nullptr;
}

// Every mutant must end (with a CRC failure or, where the damage hit unused bits, intact);
// the address sanitizer build checks that no table, stack or window is left.
TEST(LegacyMutants, TruncationsFail) {
    const size_t perEntry = Sanitized() ? 6 : 60;
    size_t mutants = 0;
    for (const auto& e : LegacyEntries()) {
        const size_t n = e.data.size();
        for (size_t k = 0; k < perEntry; ++k) {
            const size_t keep = n * k / perEntry;  // from nothing to nearly everything
            for (size_t cut : {keep, n - 1 - std::min(k, n - 1)}) {
                const Bytes part(e.data.begin(), e.data.begin() + static_cast<ptrdiff_t>(cut));
                const TDecoded d = Decode(e.method, e.flags, e.size, part, 4096);
                EXPECT_FALSE(Intact(d, e)) << Describe(e) << " cut to " << cut;
                ++mutants;
            }
        }
    }
    EXPECT_GT(mutants, 0u);
}

TEST(LegacyMutants, BitFlipsEnd) {
    const size_t perEntry = Sanitized() ? 12 : 150;
    std::mt19937 rng(20261213);
    size_t mutants = 0, intact = 0;
    for (const auto& e : LegacyEntries()) {
        if (e.data.empty()) continue;
        std::uniform_int_distribution<size_t> pos(0, e.data.size() * 8 - 1);
        // Early bits hold the trees and follower sets: flip there more often.
        std::uniform_int_distribution<size_t> early(0, std::min<size_t>(e.data.size(), 64) * 8 - 1);
        for (size_t k = 0; k < perEntry; ++k) {
            Bytes m = e.data;
            const size_t flips = 1 + k % 3;
            for (size_t f = 0; f < flips; ++f) {
                const size_t bit = k % 2 == 0 ? pos(rng) : early(rng);
                m[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            }
            const TDecoded d = Decode(e.method, e.flags, e.size, m, 4096);
            if (Intact(d, e)) ++intact;
            EXPECT_LE(static_cast<int64_t>(d.data.size()), e.size);
            ++mutants;
        }
    }
    EXPECT_GT(mutants, 0u);
    EXPECT_LT(intact, mutants / 10) << "most flips should be detected";
}

// Entries decoded with the wrong method parameters (another reduce factor, another implode
// variant) and random bytes as input.
TEST(LegacyMutants, WrongParametersAndNoise) {
    size_t mutants = 0;
    for (const auto& e : LegacyEntries()) {
        if (e.method == 1) continue;
        for (uint16_t m = 2; m <= 6; ++m) {
            for (uint16_t flags : {uint16_t{0}, uint16_t{2}, uint16_t{4}, uint16_t{6}}) {
                if (m != 6 && flags != 0) continue;
                if (m == e.method && (m != 6 || flags == (e.flags & 6))) continue;
                const TDecoded d = Decode(m, flags, e.size, e.data, 32768);
                EXPECT_FALSE(Intact(d, e)) << Describe(e) << " as " << m << "/" << flags;
                ++mutants;
            }
        }
    }
    const size_t noise = Sanitized() ? 20 : 300;
    for (uint32_t seed = 1; seed <= noise; ++seed) {
        const Bytes data = test::RandomBytes(1 + seed * 37 % 3000, seed);
        for (uint16_t method = 1; method <= 6; ++method) {
            const TDecoded d = Decode(method, static_cast<uint16_t>(seed & 6), 20000, data, 512);
            EXPECT_LE(d.data.size(), 20000u);
            ++mutants;
        }
    }
    EXPECT_GT(mutants, 0u);
}

// ------------------------------------------------------------------ through the reader

struct TUnZipRun {
    int result = 0;
    int entries = 0;
    int badCrc = 0;
    int badPassword = 0;
};

TUnZipRun ExtractAll(const std::string& zip, const std::string& dest,
                     const std::string& password = "") {
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(zip);
    reader.SetDestDir(dest);
    reader.DoAll = true;
    reader.FilesList().Add("*.*");
    reader.RecreateDirs = true;
    reader.OverwriteMode = TUZOverwriteMode::Always;
    reader.Password = password;
    TUnZipRun run;
    reader.OnBadCRC = [&](TZipReader&, uint32_t, uint32_t, int) { ++run.badCrc; };
    reader.OnSkippingFile = [&](TZipReader&, TSkipReason reason, const std::string&, int, bool&) {
        run.badPassword += reason == srBadPassword;
    };
    run.result = reader.UnZip();
    run.entries = reader.Count();
    return run;
}

TEST(LegacyUnZip, EverySampleExtractsCompletely) {
    for (const auto& file : SampleArchives()) {
        test::TempDir dir;
        const TUnZipRun run = ExtractAll(file.string(), dir / "out");
        EXPECT_EQ(run.badCrc, 0) << file;
        EXPECT_GT(run.entries, 0) << file;
        EXPECT_EQ(run.result, run.entries) << file;
    }
}

// Bits flipped in the middle of one legacy entry's data: that entry fails its CRC check and is
// not left on disk; the archive's other entries still come back.
TEST(LegacyUnZip, DamagedEntryFailsAlone) {
    for (const auto& file : SampleArchives()) {
        Bytes bytes = test::ReadFileBytes(file);
        TMemoryStream stream(bytes);
        TEndCentral end;
        ASSERT_TRUE(end.FindEnd(stream));
        stream.Seek(end.CentralOffset, TSeekOrigin::soBeginning);
        TStream* s = &stream;
        bool found = false;
        TZipHeaderInfo h;
        for (uint64_t i = 0; i < end.TotalEntries && !found; ++i) {
            ASSERT_TRUE(h.ReadCentral(s));
            found = h.CompressionMethod >= 1 && h.CompressionMethod <= 6 && h.CompressedSize > 64;
        }
        if (!found) continue;
        TZipHeaderInfo local;
        stream.Seek(h.RelativeOffset, TSeekOrigin::soBeginning);
        ASSERT_TRUE(local.ReadLocal(stream));
        const auto mid =
            static_cast<size_t>(h.RelativeOffset + local.LocalHeaderSize() + h.CompressedSize / 2);
        bytes[mid] ^= 0x5A;
        bytes[mid + 1] ^= 0x81;

        test::TempDir dir;
        const std::string zip = dir / "damaged.zip";
        test::WriteFileBytes(zip, bytes);
        const TUnZipRun run = ExtractAll(zip, dir / "out");
        EXPECT_EQ(run.badCrc, 1) << file;
        EXPECT_EQ(run.result, run.entries - 1) << file;
        EXPECT_FALSE(fs::exists(dir.Path() / "out" / h.FullName())) << file;
    }
}

// The sample entries' compressed data, encrypted: deciphered on input, then decoded.
TEST(LegacyUnZip, EncryptedLegacyEntries) {
    const std::string password = "KeepFoldersQuietlyHidden";
    std::vector<test::ZipEntryDesc> descs;
    std::vector<Bytes> plain;
    for (const auto& e : LegacyEntries()) {
        const TDecoded d = Decode(e.method, e.flags, e.size, e.data);
        ASSERT_TRUE(Intact(d, e)) << Describe(e);
        test::ZipEntryDesc desc =
            test::Desc("e" + std::to_string(descs.size()) + ".bin", d.data, e.method, password);
        desc.flags = e.flags & (kImplode8KWindow | kImplodeLiteralTree);
        const Bytes compressed = e.data;
        desc.tweakData = [compressed](Bytes& payload) { payload = compressed; };
        descs.push_back(desc);
        plain.push_back(d.data);
    }
    test::TempDir dir;
    const std::string zip = dir / "encrypted.zip";
    test::WriteFileBytes(zip, test::BuildZip(descs).bytes);

    const TUnZipRun run = ExtractAll(zip, dir / "out", password);
    EXPECT_EQ(run.result, static_cast<int>(descs.size()));
    for (size_t i = 0; i < descs.size(); ++i)
        EXPECT_EQ(test::ReadFileBytes(dir.Path() / "out" / descs[i].name), plain[i]) << i;

    const TUnZipRun wrong = ExtractAll(zip, dir / "wrong", "not the password");
    EXPECT_EQ(wrong.result, 0);
    EXPECT_EQ(wrong.badCrc, 0);  // encrypted entries report a bad password instead
    EXPECT_EQ(wrong.badPassword, static_cast<int>(descs.size()));
}

}  // namespace
}  // namespace tessary

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Inflate.h"
#include "archive/InflateFastLoop.h"
#include "archive/InflateTables.h"
#include "archive/ZipExceptions.h"
#include "archive/x86/InflateBmi2.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------------ test doubles

// Hands out a byte vector in chunks of a fixed size; can throw at a chosen call.
class TChunkInput : public TInflateInput {
  public:
    TChunkInput(const Bytes& data, size_t chunk) : data_(data), chunk_(chunk) {}
    std::span<const uint8_t> ReadChunk() override {
        ++calls;
        EXPECT_FALSE(ended) << "asked again after the end of the data";
        if (throwAtCall == calls) throw EFatalUnzipError("Premature end of file reached");
        const size_t n = std::min(chunk_, data_.size() - pos_);
        if (n == 0) {
            ended = true;
            return {};
        }
        // Each chunk is handed out from a copy of its own so that reads past it are caught.
        piece_ = std::make_unique<uint8_t[]>(n);
        std::copy_n(data_.begin() + pos_, n, piece_.get());
        pos_ += n;
        return {piece_.get(), n};
    }
    int calls = 0;
    int throwAtCall = 0;
    bool ended = false;

  private:
    const Bytes& data_;
    size_t chunk_;
    size_t pos_ = 0;
    std::unique_ptr<uint8_t[]> piece_;
};

// Collects the decoded runs; optionally throws once more than `limit` bytes arrive.
class TCollectOutput : public TInflateOutput {
  public:
    void Write(const uint8_t* data, size_t count) override {
        EXPECT_GT(count, 0u);
        EXPECT_EQ(finished, 0);
        ++runs;
        if (data_.size() + count > limit) {
            if (cancel) throw EUserCanceled("User canceled loading new disk.");
            throw EBiggerThanUncompressed("File is larger than uncompressed size!");
        }
        data_.insert(data_.end(), data, data + count);
    }
    void Finish() override {
        ++finished;
        if (throwOnFinish) throw ECantWriteUCF("Cant write uncompressed file");
    }
    const Bytes& Data() const { return data_; }
    size_t limit = SIZE_MAX;
    bool cancel = false;
    bool throwOnFinish = false;
    int runs = 0;
    int finished = 0;

  private:
    Bytes data_;
};

struct TDecoded {
    int result;
    Bytes data;
    int finished;
};

// A copy of `bytes` in a heap block of exactly their size, so that any read or write past
// its end is caught by the address sanitizer.
std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* bytes, size_t n) {
    auto p = std::make_unique<uint8_t[]>(n);
    std::copy_n(bytes, n, p.get());
    return p;
}

struct TBufferDecoded {
    int result;
    Bytes data;  // the bytes of the output buffer used
};

// Decodes `stream` in one call into an output buffer of exactly `room` bytes.
TBufferDecoded DecodeBuffer(TInflater& inflater, const Bytes& stream, size_t room) {
    const std::unique_ptr<uint8_t[]> in = ExactCopy(stream.data(), stream.size());
    const auto out = std::make_unique<uint8_t[]>(room);
    size_t written = SIZE_MAX;
    const int r = inflater.RunBuffer({in.get(), stream.size()}, {out.get(), room}, written);
    EXPECT_LE(written, room);
    if (written > room) return {r, {}};
    return {r, Bytes(out.get(), out.get() + written)};
}

// Decodes `stream` from chunks of `chunk` bytes; the one-call decoding into a buffer must
// agree: the same bytes in a buffer of exactly their size, kInflateOutputFull in a buffer one
// byte short, and the same failure for a damaged stream (given room for what it may expand
// to, or failing for want of room).
TDecoded Decode(const Bytes& stream, size_t chunk = 65536) {
    TChunkInput in(stream, chunk);
    TCollectOutput out;
    const int r = Inflate(in, out);

    TInflater inflater;
    if (r == kInflateOk) {
        const TBufferDecoded exact = DecodeBuffer(inflater, stream, out.Data().size());
        EXPECT_EQ(exact.result, kInflateOk);
        EXPECT_TRUE(exact.data == out.Data());
        if (!out.Data().empty()) {
            EXPECT_EQ(DecodeBuffer(inflater, stream, out.Data().size() - 1).result,
                      kInflateOutputFull);
        }
    } else {
        const size_t room = std::min(stream.size() * 1032 + 300, out.Data().size() + (1u << 20));
        const TBufferDecoded failed = DecodeBuffer(inflater, stream, room);
        if (failed.result != kInflateOutputFull) {
            EXPECT_EQ(failed.result, r);
        }
        EXPECT_TRUE(failed.data.size() >= out.Data().size() &&
                    std::equal(out.Data().begin(), out.Data().end(), failed.data.begin()));
    }
    return {r, out.Data(), out.finished};
}

// ------------------------------------------------------------------ test data

Bytes ZlibDeflate(const Bytes& data, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 16);
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text made of words, spaces, punctuation and line breaks.
Bytes MakeText(size_t size, uint32_t seed) {
    static const char* const kWords[] = {
        "the",    "archive", "entry",   "window", "block",  "of",      "and",   "a",
        "stream", "decoder", "bytes",   "folder", "locked", "reading", "code",  "length",
        "tables", "in",      "to",      "is",     "with",   "header",  "data",  "distance",
        "final",  "offset",  "program", "user",   "file",   "buffer",  "match", "literal"};
    std::mt19937 gen(seed);
    Bytes out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const char* w = kWords[gen() % std::size(kWords)];
        out.insert(out.end(), w, w + std::strlen(w));
        const unsigned r = gen() % 20;
        out.push_back(r == 0 ? '\n' : r == 1 ? ',' : r == 2 ? '.' : ' ');
        if (r == 3) out.push_back('0' + gen() % 10);
    }
    out.resize(size);
    return out;
}

// Binary records: counters, small deltas and some noise, so that matches of all distances and
// short lengths occur.
Bytes MakeBinary(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out;
    out.reserve(size + 16);
    uint32_t counter = 0;
    while (out.size() < size) {
        counter += gen() % 4;
        const uint32_t noise = static_cast<uint32_t>(gen() % 3 ? 0 : gen());
        const uint32_t rec[4] = {counter, counter * 3, 0x10000u + static_cast<uint32_t>(gen() % 8),
                                 noise};
        for (uint32_t v : rec)
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    out.resize(size);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool Sanitized() {
    return std::getenv("TESSARY_SANITIZED") != nullptr;
}

struct TDataSet {
    const char* name;
    Bytes data;
};

const std::vector<TDataSet>& DataSets() {
    static const std::vector<TDataSet> sets = {
        {"text", MakeText(200000, 1)},
        {"binary", MakeBinary(150000, 2)},
        {"random", test::RandomBytes(70000, 3)},
        {"empty", {}},
        {"one byte", {'x'}},
        {"100 KiB of one byte", Bytes(100 * 1024, 0xAB)},
        {"3.5 MiB mixed", Concat({MakeText(1500000, 4), test::RandomBytes(300000, 5),
                                  MakeBinary(1300000, 6), Bytes(70000, 0), MakeText(500000, 7)})},
    };
    return sets;
}

struct TStrategy {
    const char* name;
    int value;
};
constexpr TStrategy kStrategies[] = {{"default", Z_DEFAULT_STRATEGY},
                                     {"filtered", Z_FILTERED},
                                     {"huffman-only", Z_HUFFMAN_ONLY},
                                     {"rle", Z_RLE},
                                     {"fixed", Z_FIXED}};

// ------------------------------------------------------------------ zlib streams

TEST(Inflate, DecodesZlibStreamsOfEveryLevelAndStrategy) {
    for (const TDataSet& set : DataSets()) {
        const bool big = set.data.size() > 1000000;
        for (int level = 0; level <= 9; ++level) {
            for (const TStrategy& strategy : kStrategies) {
                // The long data (slow to compress) at a few levels and strategies.
                if (big && !(strategy.value == Z_DEFAULT_STRATEGY ? level % 3 == 0 || level == 1
                                                                  : level == 6 && !Sanitized()))
                    continue;
                SCOPED_TRACE(std::string(set.name) + ", level " + std::to_string(level) + ", " +
                             strategy.name);
                const Bytes stream = ZlibDeflate(set.data, level, strategy.value);
                TChunkInput in(stream, 65536);
                TCollectOutput out;
                ASSERT_EQ(Inflate(in, out), kInflateOk);
                ASSERT_EQ(out.finished, 1);
                ASSERT_TRUE(out.Data() == set.data);
            }
        }
    }
}

TEST(Inflate, InputChunkSizeDoesNotMatter) {
    for (const TDataSet& set : DataSets()) {
        for (const int level : {0, 1, 6, 9}) {
            if (Sanitized() && (level == 1 || level == 9)) continue;
            for (const TStrategy& strategy : kStrategies) {
                if (set.data.size() > 1000000 && (level != 6 || strategy.value != 0)) continue;
                const Bytes stream = ZlibDeflate(set.data, level, strategy.value);
                for (const size_t chunk : {size_t{1}, size_t{7}, size_t{33}}) {
                    SCOPED_TRACE(std::string(set.name) + ", level " + std::to_string(level) + ", " +
                                 strategy.name + ", chunk " + std::to_string(chunk));
                    const TDecoded d = Decode(stream, chunk);
                    ASSERT_EQ(d.result, kInflateOk);
                    ASSERT_TRUE(d.data == set.data);
                }
            }
        }
    }
}

TEST(Inflate, HandsOutLongDataInOrderedRunsAndIgnoresTrailingBytes) {
    const Bytes& data = DataSets().back().data;
    Bytes stream = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
    stream.insert(stream.end(), {0xFF, 0x00, 0x13});  // whatever follows the last block
    TChunkInput in(stream, 65536);
    TCollectOutput out;
    TInflater inflater;
    ASSERT_EQ(inflater.Run(in, out), kInflateOk);
    EXPECT_TRUE(out.Data() == data);
    EXPECT_GT(out.runs, 10);  // the window was written out and reused many times
    EXPECT_FALSE(in.ended);   // the data after the last block was never needed

    // The same decoder again, on another stream.
    const Bytes& text = DataSets().front().data;
    const Bytes stream2 = ZlibDeflate(text, 9, Z_DEFAULT_STRATEGY);
    TChunkInput in2(stream2, 7);
    TCollectOutput out2;
    ASSERT_EQ(inflater.Run(in2, out2), kInflateOk);
    EXPECT_TRUE(out2.Data() == text);
}

// ------------------------------------------------------------------ hand-made streams

class TBitWriter {
  public:
    // Bits of a value, least significant first (header fields, extra bits).
    TBitWriter& Put(uint32_t value, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            PutBit((value >> i) & 1);
        return *this;
    }
    // A prefix code, most significant bit first.
    TBitWriter& Code(uint32_t code, unsigned n) {
        for (unsigned i = n; i-- > 0;)
            PutBit((code >> i) & 1);
        return *this;
    }
    TBitWriter& Align() {
        while (used_ != 0)
            PutBit(0);
        return *this;
    }
    TBitWriter& Byte(uint8_t b) { return Put(b, 8); }
    Bytes Done() {
        Align();
        return bytes_;
    }

  private:
    void PutBit(unsigned bit) {
        if (used_ == 0) bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>(bit << used_);
        used_ = (used_ + 1) & 7;
    }
    Bytes bytes_;
    unsigned used_ = 0;
};

std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
    unsigned count[17] = {}, next[17] = {};
    for (uint8_t l : lengths)
        ++count[l];
    count[0] = 0;
    for (unsigned len = 1, code = 0; len <= 16; ++len) {
        code = (code + count[len - 1]) << 1;
        next[len] = code;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s]) codes[s] = next[lengths[s]]++;
    return codes;
}

// A complete code over `n` symbols with lengths up to `maxLength`: split random leaves.
std::vector<uint8_t> RandomCompleteLengths(unsigned n, unsigned maxLength, std::mt19937& gen) {
    std::vector<uint8_t> leaves = {0};
    while (leaves.size() < n) {
        const size_t i = gen() % leaves.size();
        if (leaves[i] >= maxLength) continue;
        ++leaves[i];
        leaves.push_back(leaves[i]);
    }
    std::shuffle(leaves.begin(), leaves.end(), gen);
    return leaves;
}

// Fixed-code symbols.
void FixedLiteral(TBitWriter& w, unsigned sym) {
    if (sym < 144)
        w.Code(0x30 + sym, 8);
    else if (sym < 256)
        w.Code(0x190 + sym - 144, 9);
    else if (sym < 280)
        w.Code(sym - 256, 7);
    else
        w.Code(0xC0 + sym - 280, 8);
}

// A dynamic block's code, sending the code lengths either one by one or as the given
// code-length symbols ({symbol, extra value}).
struct TDynamicCode {
    std::vector<uint8_t> lit, dist;
    std::vector<uint32_t> litCodes, distCodes;
};

// Code-length code: 13 symbols of 4 bits and 6 of 5 bits, a complete set.
std::vector<uint8_t> CodeLengthLengths() {
    std::vector<uint8_t> l(19, 4);
    for (int s = 13; s < 19; ++s)
        l[s] = 5;
    return l;
}

TDynamicCode DynamicHeader(TBitWriter& w, std::vector<uint8_t> lit, std::vector<uint8_t> dist,
                           std::vector<std::pair<unsigned, unsigned>> clSymbols = {},
                           unsigned hlit = 0, unsigned hdist = 0) {
    if (hlit == 0) hlit = static_cast<unsigned>(lit.size());
    if (hdist == 0) hdist = static_cast<unsigned>(dist.size());
    w.Put(hlit - 257, 5).Put(hdist - 1, 5).Put(19 - 4, 4);
    const std::vector<uint8_t> clLengths = CodeLengthLengths();
    for (int i = 0; i < 19; ++i)
        w.Put(clLengths[kInflateCodeLengthOrder[i]], 3);
    const std::vector<uint32_t> clCodes = CanonicalCodes(clLengths);
    if (clSymbols.empty()) {
        for (uint8_t l : lit)
            clSymbols.push_back({l, 0});
        for (uint8_t l : dist)
            clSymbols.push_back({l, 0});
    }
    for (auto [sym, extra] : clSymbols) {
        w.Code(clCodes[sym], clLengths[sym]);
        if (sym == 16) w.Put(extra, 2);
        if (sym == 17) w.Put(extra, 3);
        if (sym == 18) w.Put(extra, 7);
    }
    TDynamicCode c{lit, dist, CanonicalCodes(lit), CanonicalCodes(dist)};
    return c;
}

// Literal/length lengths with every literal and the end code at 9 bits and the lengths 3..10
// (codes 257..264) at 9 bits too: 265 codes of 9 bits, an incomplete set, so pad with more.
std::vector<uint8_t> SimpleLitLengths() {
    // 256 literals + 256 end code: lengths giving a complete code over symbols 0..264.
    // 248 symbols of 8 bits + 17 ... use: symbols 0..246 at 8 bits (247 codes = 247/256),
    // symbols 247..264 at 9 bits (18 codes = 9/256): total 256/256.
    std::vector<uint8_t> l(265, 8);
    for (int s = 247; s < 265; ++s)
        l[s] = 9;
    return l;
}

void Sym(TBitWriter& w, const TDynamicCode& c, unsigned sym) {
    w.Code(c.litCodes[sym], c.lit[sym]);
}
void Dist(TBitWriter& w, const TDynamicCode& c, unsigned sym) {
    w.Code(c.distCodes[sym], c.dist[sym]);
}

struct TEdgeCase {
    const char* name;
    Bytes stream;
    int result;
    Bytes output;  // expected output when the result is 0
};

std::vector<TEdgeCase> EdgeCases() {
    std::vector<TEdgeCase> cases;
    {
        TBitWriter w;
        w.Put(1, 1).Put(1, 2);
        FixedLiteral(w, 256);
        cases.push_back({"one empty fixed block", w.Done(), kInflateOk, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(0, 2).Align().Put(3, 16).Put(~3u ^ 1u, 16).Byte('a').Byte('b').Byte('c');
        cases.push_back({"stored LEN and NLEN disagree", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(0, 1).Put(0, 2).Align().Put(3, 16).Put(~3u, 16).Byte('a').Byte('b').Byte('c');
        w.Put(1, 1).Put(0, 2).Align().Put(0, 16).Put(0xFFFF, 16);
        cases.push_back({"stored blocks, one empty", w.Done(), kInflateOk, {'a', 'b', 'c'}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(3, 2).Put(0, 16);
        cases.push_back({"block type 3", w.Done(), kInflateBadBlock, {}});
    }
    {
        TBitWriter w;
        w.Put(0, 1).Put(1, 2);
        FixedLiteral(w, 'q');
        FixedLiteral(w, 256);
        w.Put(1, 1).Put(3, 2);
        cases.push_back({"block type 3 after a good block", w.Done(), kInflateBadBlock, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(1, 2);
        FixedLiteral(w, 'x');
        FixedLiteral(w, 285);  // length 258
        w.Code(0, 5);          // distance 1
        FixedLiteral(w, 256);
        cases.push_back({"distance 1, length 258", w.Done(), kInflateOk, Bytes(259, 'x')});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(1, 2);
        for (char c : std::string("abcdefgh"))
            FixedLiteral(w, c);
        FixedLiteral(w, 284);    // lengths 227..257: 5 extra bits
        w.Put(30, 5);            // 257
        w.Code(7, 5).Put(2, 2);  // distance 13..16: 15 - fails: only 8 bytes before
        FixedLiteral(w, 256);
        cases.push_back({"distance before the start of the data", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(1, 2);
        FixedLiteral(w, 'a');
        FixedLiteral(w, 286);
        cases.push_back({"fixed length code 286", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(1, 2);
        FixedLiteral(w, 'a');
        FixedLiteral(w, 287);
        cases.push_back({"fixed length code 287", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(1, 2);
        FixedLiteral(w, 'a');
        FixedLiteral(w, 257);
        w.Code(30, 5);
        cases.push_back({"fixed distance code 30", w.Done(), kInflateBadData, {}});
    }
    {
        // Every distance code used once: the incomplete fixed distance set is accepted.
        TBitWriter w;
        w.Put(1, 1).Put(1, 2);
        Bytes expect;
        for (int i = 0; i < 300; ++i) {
            FixedLiteral(w, 'a' + i % 26);
            expect.push_back(static_cast<uint8_t>('a' + i % 26));
        }
        for (int code = 0; code < 17; ++code) {  // distances up to 257
            FixedLiteral(w, 257);                // length 3
            w.Code(static_cast<uint32_t>(code), 5).Put(0, kInflateDistExtra[code]);
            const size_t d = kInflateDistBase[code];
            for (int k = 0; k < 3; ++k)
                expect.push_back(expect[expect.size() - d]);
        }
        FixedLiteral(w, 256);
        cases.push_back({"fixed distances 0..16", w.Done(), kInflateOk, expect});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        std::vector<uint8_t> dist = {1};
        const TDynamicCode c = DynamicHeader(w, SimpleLitLengths(), dist);
        Sym(w, c, 'z');
        Sym(w, c, 258);  // length 4
        Dist(w, c, 0);   // distance 1
        Sym(w, c, 256);
        cases.push_back({"single distance code of length 1", w.Done(), kInflateOk, Bytes(5, 'z')});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        const TDynamicCode c = DynamicHeader(w, SimpleLitLengths(), {2, 2, 2});
        Sym(w, c, 'z');
        Sym(w, c, 256);
        cases.push_back({"incomplete dynamic distance set", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        const TDynamicCode c = DynamicHeader(w, SimpleLitLengths(), {1, 1, 1});
        Sym(w, c, 256);
        cases.push_back({"over-subscribed distance set", w.Done(), kInflateBadBlock, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        std::vector<uint8_t> lit = SimpleLitLengths();
        lit[0] = 9;  // one code too many at 9 bits... and 8-bit space missing one: incomplete
        const TDynamicCode c = DynamicHeader(w, lit, {1});
        cases.push_back({"incomplete literal/length set", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        std::vector<uint8_t> lit = SimpleLitLengths();
        lit[260] = 8;
        DynamicHeader(w, lit, {1});
        cases.push_back({"over-subscribed literal/length set", w.Done(), kInflateBadBlock, {}});
    }
    {
        // Only literal 'k' and the end code, one bit each; no distance codes at all.
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        std::vector<uint8_t> lit(257, 0);
        lit['k'] = 1;
        lit[256] = 1;
        const TDynamicCode c = DynamicHeader(w, lit, {0});
        Sym(w, c, 'k');
        Sym(w, c, 'k');
        Sym(w, c, 256);
        cases.push_back({"two one-bit codes, no distances", w.Done(), kInflateOk, {'k', 'k'}});
    }
    {
        // A match where no distance code exists.
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        std::vector<uint8_t> lit(258, 0);
        lit['k'] = 1;
        lit[257] = 2;
        lit[256] = 2;
        const TDynamicCode c = DynamicHeader(w, lit, {0});
        Sym(w, c, 'k');
        Sym(w, c, 257);
        w.Put(0, 8);
        cases.push_back({"length without distance codes", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2).Put(287 - 257, 5).Put(0, 5).Put(0, 4).Put(0, 32);
        cases.push_back({"HLIT 287", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2).Put(0, 5).Put(30, 5).Put(0, 4).Put(0, 32);
        cases.push_back({"HDIST 31", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(0, 4);
        for (int i = 0; i < 4; ++i)
            w.Put(0, 3);
        w.Put(0, 32);
        cases.push_back({"empty code-length code", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(0, 4);
        w.Put(2, 3).Put(2, 3).Put(0, 3).Put(0, 3);  // 16 and 17 at two bits: incomplete
        w.Put(0, 32);
        cases.push_back({"incomplete code-length code", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2).Put(0, 5).Put(0, 5).Put(0, 4);
        w.Put(1, 3).Put(1, 3).Put(1, 3).Put(0, 3);  // three one-bit codes
        w.Put(0, 32);
        cases.push_back({"over-subscribed code-length code", w.Done(), kInflateBadBlock, {}});
    }
    {
        // Code lengths sent with repeats: a 16 at the start repeats length 0, a later one the
        // length before it.
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        std::vector<uint8_t> lit(258, 0);
        for (int s = 'a'; s <= 'd'; ++s)
            lit[s] = 3;
        lit[256] = 2;
        lit[257] = 2;
        const std::vector<std::pair<unsigned, unsigned>> seq = {
            {16, 3}, {18, 80}, {3, 0}, {16, 0}, {18, 127}, {18, 6}, {2, 0}, {2, 0}, {1, 0}};
        const TDynamicCode c = DynamicHeader(w, lit, {1}, seq);
        Sym(w, c, 'a');
        Sym(w, c, 'd');
        Sym(w, c, 257);  // length 3
        Dist(w, c, 0);   // distance 1
        Sym(w, c, 256);
        cases.push_back(
            {"code lengths sent with repeats", w.Done(), kInflateOk, {'a', 'd', 'd', 'd', 'd'}});
    }
    {
        // 17 and 18 reset the previous length: the 16 after a 17 repeats zeros.
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        std::vector<uint8_t> lit(258, 0);
        for (int s : {'a', 'b', 'i', 'j'})
            lit[s] = 3;
        lit[256] = 2;
        lit[257] = 2;
        const std::vector<std::pair<unsigned, unsigned>> seq = {
            {16, 3}, {18, 80},  {3, 0},  {3, 0}, {17, 0}, {16, 0}, {3, 0},
            {3, 0},  {18, 127}, {18, 0}, {2, 0}, {2, 0},  {1, 0}};
        const TDynamicCode c = DynamicHeader(w, lit, {1}, seq);
        Sym(w, c, 'a');
        Sym(w, c, 'j');
        Sym(w, c, 257);
        Dist(w, c, 0);
        Sym(w, c, 256);
        cases.push_back({"a repeat after a run of zeros repeats zero",
                         w.Done(),
                         kInflateOk,
                         {'a', 'j', 'j', 'j', 'j'}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(2, 2);
        std::vector<uint8_t> lit(258, 0);
        std::vector<std::pair<unsigned, unsigned>> seq = {{18, 127}, {18, 127}, {17, 0}};
        DynamicHeader(w, lit, {1}, seq);  // 138 + 138 + 3 > 259
        w.Put(0, 32);
        cases.push_back({"repeat past the end of the lengths", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(1, 2);
        FixedLiteral(w, 'a');
        FixedLiteral(w, 'b');
        Bytes s = w.Done();  // no end code: the data runs out
        cases.push_back({"fixed block without end", s, kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(0, 1).Put(1, 2);
        FixedLiteral(w, 'a');
        FixedLiteral(w, 256);
        cases.push_back({"stream without a last block", w.Done(), kInflateBadData, {}});
    }
    {
        TBitWriter w;
        w.Put(1, 1).Put(0, 2).Align().Put(5, 16).Put(~5u, 16).Byte('a').Byte('b');
        cases.push_back({"stored block cut short", w.Done(), kInflateBadData, {}});
    }
    cases.push_back({"no data at all", {}, kInflateBadData, {}});
    return cases;
}

TEST(Inflate, EdgeCases) {
    for (const TEdgeCase& c : EdgeCases()) {
        for (const size_t chunk : {size_t{1}, size_t{3}, size_t{65536}}) {
            SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
            const TDecoded d = Decode(c.stream, chunk);
            EXPECT_EQ(d.result, c.result);
            if (c.result == kInflateOk) {
                EXPECT_EQ(d.finished, 1);
                EXPECT_TRUE(d.data == c.output);
            } else {
                EXPECT_EQ(d.finished, 0);  // nothing written after an error, no final flush
                EXPECT_TRUE(d.data.empty());
            }
        }
    }
}

// ------------------------------------------------------------------ fast-loop edges

// A sequence of literals and matches, written as fixed-code blocks, and its expansion.
struct TToken {
    unsigned length;  // 0 for a literal
    unsigned value;   // the literal, or the distance
};

// The length code (0..28, for symbols 257..285) and the distance code of a match.
unsigned LengthCode(unsigned length) {
    unsigned code = 0;
    while (code + 1 < 29 && kInflateLengthBase[code + 1] <= length)
        ++code;
    return length == 258 ? 28 : code;
}
unsigned DistanceCode(unsigned distance) {
    unsigned d = 0;
    while (d + 1 < 30 && kInflateDistBase[d + 1] <= distance)
        ++d;
    return d;
}

void FixedMatch(TBitWriter& w, unsigned length, unsigned distance) {
    const unsigned code = LengthCode(length);
    FixedLiteral(w, 257 + code);
    w.Put(length - kInflateLengthBase[code], kInflateLengthExtra[code]);
    const unsigned d = DistanceCode(distance);
    w.Code(d, 5).Put(distance - kInflateDistBase[d], kInflateDistExtra[d]);
}

// One fixed block holding the tokens; the expansion goes to `expect` (a distance before the
// start is not expanded: the stream is then invalid).
Bytes FixedStream(const std::vector<TToken>& tokens, Bytes* expect = nullptr) {
    TBitWriter w;
    w.Put(1, 1).Put(1, 2);
    for (const TToken& t : tokens) {
        if (t.length == 0) {
            FixedLiteral(w, t.value);
            if (expect) expect->push_back(static_cast<uint8_t>(t.value));
            continue;
        }
        FixedMatch(w, t.length, t.value);
        if (expect && t.value <= expect->size())
            for (unsigned i = 0; i < t.length; ++i)
                expect->push_back((*expect)[expect->size() - t.value]);
    }
    FixedLiteral(w, 256);
    return w.Done();
}

std::vector<TToken> Literals(const Bytes& bytes) {
    std::vector<TToken> t;
    for (uint8_t b : bytes)
        t.push_back({0, b});
    return t;
}

// Matches of every short distance (the copies that overlap their own output) and around the
// copy's piece sizes, with lengths from 3 to 258, each between literals so that the next match
// starts at every offset; decoded both by the fast loop and one byte of input at a time.
TEST(Inflate, OverlappingAndLongMatchesOfEveryShortDistance) {
    std::vector<TToken> tokens = Literals(test::RandomBytes(100, 21));
    const unsigned lengths[] = {3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 41, 64, 100, 257, 258};
    unsigned spacer = 0;
    for (unsigned distance = 1; distance <= 48; ++distance) {
        for (const unsigned length : lengths) {
            tokens.push_back({length, distance});
            for (unsigned i = 0; i < spacer % 5; ++i)
                tokens.push_back({0, 'a' + i});
            ++spacer;
        }
    }
    for (const unsigned distance : {255u, 256u, 257u, 4096u, 32767u, 32768u}) {
        while (tokens.size() < 40000)  // enough data before the far distances
            tokens.push_back({258, 1 + static_cast<unsigned>(tokens.size() % 97)});
        tokens.push_back({258, distance});
        tokens.push_back({3, distance});
    }
    Bytes expect;
    const Bytes stream = FixedStream(tokens, &expect);
    for (const size_t chunk : {size_t{1}, size_t{4096}, stream.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const TDecoded d = Decode(stream, chunk);
        ASSERT_EQ(d.result, kInflateOk);
        ASSERT_TRUE(d.data == expect);
    }
}

// Codes of every length up to 15 bits in one dynamic code, and tokens that use its longest
// codes most: literals, lengths and distances of the longest codes with the most extra bits,
// between literals of the shortest codes. The fast loop takes the long ones through its
// sub-tables, after any number of literals before them.
struct TLongCodes {
    std::vector<uint8_t> lit, dist;  // code lengths of symbols 0..285 and 0..29
    std::vector<TToken> tokens;
};

TLongCodes LongCodes(uint32_t seed) {
    std::mt19937 gen(seed);
    TLongCodes c;
    c.lit = RandomCompleteLengths(286, 15, gen);
    c.dist = RandomCompleteLengths(30, 15, gen);
    // Symbols by code length, longest first.
    auto byLength = [](const std::vector<uint8_t>& lengths, unsigned from, unsigned to) {
        std::vector<unsigned> symbols;
        for (unsigned s = from; s < to; ++s)
            symbols.push_back(s);
        std::stable_sort(symbols.begin(), symbols.end(),
                         [&](unsigned a, unsigned b) { return lengths[a] > lengths[b]; });
        return symbols;
    };
    const std::vector<unsigned> literals = byLength(c.lit, 0, 256);
    const std::vector<unsigned> lengths = byLength(c.lit, 257, 286);
    const std::vector<unsigned> distances = byLength(c.dist, 0, 30);
    auto pick = [&](const std::vector<unsigned>& v) {  // mostly from the longest few
        return gen() % 4 ? v[gen() % 4] : v[gen() % v.size()];
    };
    auto withExtra = [&](unsigned base, unsigned extra) {
        const unsigned most = (1u << extra) - 1;
        return base + (gen() % 2 ? most : static_cast<unsigned>(gen()) & most);
    };
    size_t size = 0;
    while (c.tokens.size() < 20000) {
        const unsigned r = gen() % 8;
        if (r < 4 || size < 2000) {
            const unsigned lit = r % 2 ? literals.back() : pick(literals);  // shortest or long
            c.tokens.push_back({0, lit});
            ++size;
            continue;
        }
        const unsigned code = pick(lengths) - 257;
        const unsigned length =
            code == 28 ? 258 : withExtra(kInflateLengthBase[code], kInflateLengthExtra[code]);
        const unsigned d = pick(distances);
        if (kInflateDistBase[d] > size) continue;  // not yet a distance of this code
        const unsigned distance =
            std::min<unsigned>(withExtra(kInflateDistBase[d], kInflateDistExtra[d]), size);
        c.tokens.push_back({length, distance});
        size += length;
    }
    return c;
}

// The tokens in the code, ending with the end code; their expansion goes to `expect`.
void WriteLongCodes(TBitWriter& w, const TLongCodes& c, Bytes& expect) {
    const std::vector<uint32_t> litCodes = CanonicalCodes(c.lit);
    const std::vector<uint32_t> distCodes = CanonicalCodes(c.dist);
    for (const TToken& t : c.tokens) {
        if (t.length == 0) {
            w.Code(litCodes[t.value], c.lit[t.value]);
            expect.push_back(static_cast<uint8_t>(t.value));
            continue;
        }
        const unsigned code = LengthCode(t.length);
        w.Code(litCodes[257 + code], c.lit[257 + code]);
        w.Put(t.length - kInflateLengthBase[code], kInflateLengthExtra[code]);
        const unsigned d = DistanceCode(t.value);
        w.Code(distCodes[d], c.dist[d]);
        w.Put(t.value - kInflateDistBase[d], kInflateDistExtra[d]);
        for (unsigned i = 0; i < t.length; ++i)
            expect.push_back(expect[expect.size() - t.value]);
    }
    w.Code(litCodes[256], c.lit[256]);
}

// The fast loop exists once per processor variant; the decoder runs only the one this processor
// takes. Every variant this processor can run decodes the same bytes with the same state: a
// long fixed-code stream of literals and matches of all short distances, and a stream of the
// longest codes of a dynamic code (see LongCodes).
TEST(Inflate, EveryFastLoopVariantDecodesTheSame) {
    struct TCase {
        const char* name;
        Bytes stream;  // from the first code on, ending with the end code
        Bytes expect;
        TInflateTable lit, dist;
    };
    std::vector<TCase> cases(2);
    {
        TCase& c = cases[0];
        c.name = "fixed codes";
        std::vector<TToken> tokens = Literals(test::RandomBytes(300, 24));
        for (unsigned i = 0; i < 3000; ++i)
            tokens.push_back(i % 3 ? TToken{0, i & 0xFF} : TToken{3 + i % 256, 1 + i % 290});
        c.stream = FixedStream(tokens, &c.expect);
        uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        const uint8_t distLengths[30] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
                                         5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
        ASSERT_EQ(BuildInflateTable(lengths, 288, 257, kInflateLengthBase, kInflateLengthExtra,
                                    inflate::kLiteralBits, c.lit, TInflateWidth::kExact,
                                    inflate::kDistanceBits),
                  kInflateOk);
        ASSERT_EQ(BuildInflateTable(distLengths, 30, 0, kInflateDistBase, kInflateDistExtra,
                                    inflate::kDistanceBits, c.dist, TInflateWidth::kExact,
                                    inflate::kLiteralBits),
                  kInflateBadData);  // 30 of 32 codes: incomplete, as the format has it
    }
    {
        TCase& c = cases[1];
        c.name = "longest codes of a dynamic code";
        const TLongCodes codes = LongCodes(25);
        TBitWriter w;
        w.Put(1, 1).Put(0, 2);  // stands for a block header, as in the fixed stream
        WriteLongCodes(w, codes, c.expect);
        c.stream = w.Done();
        ASSERT_EQ(BuildInflateTable(codes.lit.data(), 286, 257, kInflateLengthBase,
                                    kInflateLengthExtra, inflate::kLiteralBits, c.lit,
                                    TInflateWidth::kExact, inflate::kDistanceBits),
                  kInflateOk);
        ASSERT_EQ(BuildInflateTable(codes.dist.data(), 30, 0, kInflateDistBase, kInflateDistExtra,
                                    inflate::kDistanceBits, c.dist, TInflateWidth::kExact,
                                    inflate::kLiteralBits),
                  kInflateOk);
    }

    struct TVariant {
        const char* name;
        int (*loop)(inflate::TFastState&);
    };
    std::vector<TVariant> variants = {{"generic", inflate::FastLoopGeneric}};
#ifdef TESSARY_X86
    if (x86::CpuFeatures().bmi2) variants.push_back({"bmi2", x86::FastLoopBmi2});
#endif
    for (TCase& c : cases)
        for (const TVariant& v : variants) {
            SCOPED_TRACE(std::string(c.name) + ", " + v.name);
            Bytes stream = c.stream;
            stream.resize(stream.size() + 2 * inflate::kInputMargin);  // the loop reaches the end
            const std::unique_ptr<uint8_t[]> in = ExactCopy(stream.data(), stream.size());
            const size_t room = c.expect.size() + inflate::kOutputMargin;
            const auto out = std::make_unique<uint8_t[]>(room);
            inflate::TFastState state{in.get(),
                                      in.get() + stream.size(),
                                      out.get(),
                                      out.get() + room,
                                      out.get(),
                                      uint64_t{in[0]} >> 3,  // the block header's 3 bits dropped
                                      5,
                                      c.lit.entries.data(),
                                      c.dist.entries.data()};
            state.in += 1;
            ASSERT_EQ(v.loop(state), kInflateOk);  // the end code, still inside the margins
            ASSERT_EQ(static_cast<size_t>(state.out - out.get()), c.expect.size());
            EXPECT_TRUE(std::equal(c.expect.begin(), c.expect.end(), out.get()));
            EXPECT_LE(state.in, in.get() + stream.size());
        }
}

// The same long codes in a whole stream, decoded from input chunks of sizes that put the ends
// of the chunks, and so the input margin of the fast loop, at every position in a code.
TEST(Inflate, LongCodesAtTheMarginsOfTheFastLoop) {
    const TLongCodes codes = LongCodes(26);
    TBitWriter w;
    w.Put(1, 1).Put(2, 2);
    DynamicHeader(w, codes.lit, codes.dist);
    Bytes expect;
    WriteLongCodes(w, codes, expect);
    const Bytes stream = w.Done();
    for (const size_t chunk : {size_t{7}, size_t{33}, size_t{1000}, size_t{4099}, stream.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const TDecoded d = Decode(stream, chunk);
        ASSERT_EQ(d.result, kInflateOk);
        EXPECT_TRUE(d.data == expect);
    }
}

// A distance that reaches before the first byte, or a distance code that does not exist, in
// the middle of a long stream (where the fast loop runs) and near its end: the entry fails with
// only correct bytes written.
TEST(Inflate, InvalidDistancesInsideLongStreamsFail) {
    const Bytes prefix = MakeText(5000, 22);
    struct TCase {
        const char* name;
        unsigned distance;  // 0: the fixed distance code 30
        size_t before;      // literals before the bad match
        size_t after;       // literals after it
        int result;
    };
    const TCase cases[] = {
        {"one past the data, fast loop", 1001, 1000, 3000, kInflateBadData},
        {"exactly the data, fast loop", 1000, 1000, 3000, kInflateOk},
        {"far beyond the data, fast loop", 32768, 1000, 3000, kInflateBadData},
        {"one past the data, near the end", 4001, 4000, 0, kInflateBadData},
        {"exactly the data, near the end", 4000, 4000, 0, kInflateOk},
        {"distance code 30, fast loop", 0, 1000, 3000, kInflateBadData},
        {"distance code 30, near the end", 0, 4000, 0, kInflateBadData},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TToken> tokens =
            Literals(Bytes(prefix.begin(), prefix.begin() + static_cast<ptrdiff_t>(c.before)));
        Bytes stream;
        Bytes expect;
        if (c.distance == 0) {
            TBitWriter w;
            w.Put(1, 1).Put(1, 2);
            for (const TToken& t : tokens)
                FixedLiteral(w, t.value);
            FixedLiteral(w, 257);
            w.Code(30, 5);
            for (size_t i = 0; i < c.after; ++i)
                FixedLiteral(w, 'x');
            FixedLiteral(w, 256);
            stream = w.Done();
        } else {
            tokens.push_back({10, c.distance});
            for (size_t i = 0; i < c.after; ++i)
                tokens.push_back({0, 'x'});
            stream = FixedStream(tokens, &expect);
        }
        for (const size_t chunk : {size_t{3}, size_t{65536}}) {
            const TDecoded d = Decode(stream, chunk);
            EXPECT_EQ(d.result, c.result) << "chunk " << chunk;
            if (c.result == kInflateOk)
                EXPECT_TRUE(d.data == expect);
            else
                EXPECT_TRUE(d.data.empty());  // the window had not been written out yet
        }
    }
}

// The fast loop stops a margin before the end of each input chunk and of the window. Input
// chunks of sizes around that margin, output that ends just before, at and after a full window
// (and a run that crosses its end), and streams cut at every byte of their last stretch.
TEST(Inflate, StreamsEndingAtTheMarginsOfInputAndWindow) {
    constexpr size_t kWindowArea = 256 * 1024;
    std::vector<Bytes> datas;
    for (const size_t size : {kWindowArea - 300, kWindowArea - 1, kWindowArea, kWindowArea + 1,
                              kWindowArea + 32768, 2 * kWindowArea + 5})
        datas.push_back(MakeText(size, static_cast<uint32_t>(size)));
    datas.push_back(Concat({MakeText(kWindowArea - 100, 23), Bytes(1000, 'r')}));
    for (const Bytes& data : datas) {
        const Bytes stream = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
        for (const size_t chunk : {size_t{31}, size_t{32}, size_t{33}, size_t{48}, size_t{65536}}) {
            SCOPED_TRACE("size " + std::to_string(data.size()) + ", chunk " +
                         std::to_string(chunk));
            const TDecoded d = Decode(stream, chunk);
            ASSERT_EQ(d.result, kInflateOk);
            ASSERT_TRUE(d.data == data);
        }
    }
    // Cut within the last 64 bytes: the fast loop meets the end of the input.
    const Bytes& data = datas.front();
    const Bytes stream = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
    for (size_t cut = stream.size() - 64; cut < stream.size(); ++cut) {
        const Bytes part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
        for (const size_t chunk : {size_t{32}, size_t{65536}}) {
            const TDecoded d = Decode(part, chunk);
            ASSERT_NE(d.result, kInflateOk) << "cut at " << cut;
            ASSERT_TRUE(std::equal(d.data.begin(), d.data.end(), data.begin()));
        }
    }
}

// ------------------------------------------------------------------ exceptions

TEST(Inflate, ExceptionsInsideABlockEndTheEntryButUserCancelPropagates) {
    // Longer than the window, so that runs are written while blocks are decoded.
    const Bytes data = MakeText(800000, 8);
    const Bytes stream = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
    {
        TChunkInput in(stream, 1000);
        TCollectOutput out;
        out.limit = data.size() / 2;  // the size limit is hit inside a block
        EXPECT_EQ(Inflate(in, out), kInflateBadData);
        EXPECT_EQ(out.finished, 0);
    }
    {
        TChunkInput in(stream, 1000);
        TCollectOutput out;
        out.limit = 0;
        out.cancel = true;
        EXPECT_THROW(Inflate(in, out), EUserCanceled);
    }
    {
        TChunkInput in(stream, 1000);
        in.throwAtCall = 5;  // premature end of the archive in the middle of a block
        TCollectOutput out;
        EXPECT_EQ(Inflate(in, out), kInflateBadData);
    }
    {
        TChunkInput in(stream, 1000);
        in.throwAtCall = 1;  // while the first block header is read: not guarded
        TCollectOutput out;
        EXPECT_THROW(Inflate(in, out), EFatalUnzipError);
    }
}

TEST(Inflate, ErrorsOfTheFinalWriteAndFinishPropagate) {
    const Bytes data = MakeText(20000, 9);  // fits the window: written only after the last block
    const Bytes stream = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
    {
        TChunkInput in(stream, 100);
        TCollectOutput out;
        out.limit = 100;
        EXPECT_THROW(Inflate(in, out), EBiggerThanUncompressed);
    }
    {
        TChunkInput in(stream, 100);
        TCollectOutput out;
        out.throwOnFinish = true;
        EXPECT_THROW(Inflate(in, out), ECantWriteUCF);
        EXPECT_TRUE(out.Data() == data);
    }
}

TEST(Inflate, ADecoderIsReusableAfterErrorsAndExceptions) {
    const Bytes data = MakeText(400000, 10);
    const Bytes stream = ZlibDeflate(data, 6, Z_DEFAULT_STRATEGY);
    TInflater inflater;
    auto expectGood = [&] {
        TChunkInput in(stream, 5000);
        TCollectOutput out;
        ASSERT_EQ(inflater.Run(in, out), kInflateOk);
        ASSERT_TRUE(out.Data() == data);
    };
    {
        TChunkInput in(stream, 5000);
        TCollectOutput out;
        out.limit = 0;
        out.cancel = true;
        EXPECT_THROW(inflater.Run(in, out), EUserCanceled);
    }
    expectGood();
    {
        const Bytes cut(stream.begin(), stream.begin() + stream.size() / 2);
        TChunkInput in(cut, 5000);
        TCollectOutput out;
        EXPECT_EQ(inflater.Run(in, out), kInflateBadData);
    }
    expectGood();
}

// ------------------------------------------------------------------ robustness

// Streams of every kind to damage.
std::vector<Bytes> VictimStreams() {
    const Bytes text = MakeText(12000, 11);
    const Bytes mixed = Concat({MakeBinary(6000, 12), text, test::RandomBytes(500, 13)});
    return {ZlibDeflate(mixed, 6, Z_DEFAULT_STRATEGY), ZlibDeflate(mixed, 1, Z_FIXED),
            ZlibDeflate(text, 9, Z_HUFFMAN_ONLY), ZlibDeflate(mixed, 4, Z_RLE),
            ZlibDeflate(mixed, 0, Z_DEFAULT_STRATEGY)};
}

TEST(Inflate, TruncatedStreamsFailAndWriteOnlyCorrectBytes) {
    const Bytes full = Concat(
        {MakeBinary(6000, 12), MakeText(12000, 11), Bytes(300, 'z'), test::RandomBytes(500, 13)});
    for (const int level : {0, 6}) {
        const Bytes stream = ZlibDeflate(full, level, Z_DEFAULT_STRATEGY);
        // Every cut in the first 2 KiB (block headers and code tables), then a sample.
        for (size_t len = 0; len < stream.size(); len += len < 2048 ? 1 : Sanitized() ? 97 : 31) {
            const Bytes cut(stream.begin(), stream.begin() + len);
            const TDecoded d = Decode(cut, len % 2 ? 9 : 65536);
            ASSERT_NE(d.result, kInflateOk) << "cut at " << len;
            ASSERT_LE(d.data.size(), full.size());
            ASSERT_TRUE(std::equal(d.data.begin(), d.data.end(), full.begin())) << "cut at " << len;
        }
    }
}

TEST(Inflate, DamagedStreamsNeverCrashOrHang) {
    const std::vector<Bytes> victims = VictimStreams();
    const int mutantsPerStream = Sanitized() ? 500 : 2000;
    std::mt19937 gen(20261213);
    int failures = 0;
    for (const Bytes& victim : victims) {
        for (int m = 0; m < mutantsPerStream; ++m) {
            Bytes s = victim;
            const int flips = 1 + static_cast<int>(gen() % 4);
            for (int f = 0; f < flips; ++f) {
                // Mostly near the start, where the block headers and code tables are.
                const size_t limit = gen() % 2 ? std::min<size_t>(s.size(), 64) : s.size();
                s[gen() % limit] ^= static_cast<uint8_t>(1u << (gen() % 8));
            }
            TChunkInput in(s, m % 3 == 0 ? 5 : 65536);
            TCollectOutput out;
            out.limit = 200000;  // ends runaway output through the size limit
            const int r = Inflate(in, out);
            ASSERT_GE(r, kInflateOk);
            ASSERT_LE(r, kInflateBadBlock);
            ASSERT_EQ(out.finished, r == kInflateOk ? 1 : 0);
            failures += r != kInflateOk;
        }
    }
    EXPECT_GT(failures, 0);
}

TEST(Inflate, RandomBytesNeverCrashOrHang) {
    const int count = Sanitized() ? 1000 : 4000;
    std::mt19937 gen(77);
    for (int i = 0; i < count; ++i) {
        Bytes s = test::RandomBytes(1 + gen() % 600, gen());
        if (i % 2) s[0] = static_cast<uint8_t>((s[0] & ~6) | 4);  // a dynamic block header
        TChunkInput in(s, 1 + gen() % 40);
        TCollectOutput out;
        out.limit = 100000;
        const int r = Inflate(in, out);
        ASSERT_GE(r, kInflateOk);
        ASSERT_LE(r, kInflateBadBlock);
    }
}

// What zlib makes of a raw deflate stream given `room` bytes of output; nullopt when it filled
// the room before the stream ended or failed.
std::optional<TBufferDecoded> ZlibInflate(const Bytes& stream, size_t room) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(room);
    z.next_in = const_cast<Bytes::value_type*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = ::inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (r != Z_STREAM_END && z.avail_out == 0) return std::nullopt;
    return TBufferDecoded{r == Z_STREAM_END ? kInflateOk : kInflateBadData, out};
}

// zlib and both ways of ours (chunked input into the window, one call into a buffer) agree on
// which streams are valid and on what they hold: damaged streams of every kind, random bytes
// and random bytes behind a dynamic block header.
TEST(Inflate, AgreesWithZlibOnDamagedAndRandomStreams) {
    constexpr size_t kRoom = 200000;
    std::vector<Bytes> streams;
    std::mt19937 gen(1216);
    const int mutants = Sanitized() ? 300 : 1500;
    for (const Bytes& victim : VictimStreams()) {
        for (int m = 0; m < mutants; ++m) {
            Bytes s = victim;
            for (int f = 1 + static_cast<int>(gen() % 3); f > 0; --f) {
                const size_t limit = gen() % 2 ? std::min<size_t>(s.size(), 64) : s.size();
                s[gen() % limit] ^= static_cast<uint8_t>(1u << (gen() % 8));
            }
            if (m % 4 == 0) s.resize(gen() % s.size());  // and cut short
            streams.push_back(std::move(s));
        }
    }
    for (int i = 0; i < mutants * 2; ++i) {
        Bytes s = test::RandomBytes(1 + gen() % 400, gen());
        if (i % 2) s[0] = static_cast<uint8_t>((s[0] & ~6) | 4);
        streams.push_back(std::move(s));
    }
    TInflater inflater;
    int valid = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        const Bytes& s = streams[i];
        const std::optional<TBufferDecoded> peer = ZlibInflate(s, kRoom);
        if (!peer) continue;
        SCOPED_TRACE("stream " + std::to_string(i));
        const TBufferDecoded ours = DecodeBuffer(inflater, s, kRoom);
        ASSERT_EQ(ours.result == kInflateOk, peer->result == kInflateOk);
        TChunkInput in(s, 1 + i % 70);
        TCollectOutput out;
        ASSERT_EQ(inflater.Run(in, out) == kInflateOk, peer->result == kInflateOk);
        if (peer->result != kInflateOk) continue;
        ++valid;
        ASSERT_TRUE(ours.data == peer->data);
        ASSERT_TRUE(out.Data() == peer->data);
    }
    EXPECT_GT(valid, 0);
}

// ------------------------------------------------------------------ table builder

TEST(InflateTable, DecodesEveryCanonicalCodeAtAnyLookupWidth) {
    std::mt19937 gen(5);
    const uint16_t base[4] = {100, 200, 300, 400};
    const uint8_t extra[4] = {0, 3, 13, kInflateInvalidExtra};
    for (int round = 0; round < 60; ++round) {
        const unsigned n = 2 + gen() % 300;
        const unsigned maxLength = round % 3 == 0 ? 16 : 15;
        const std::vector<uint8_t> lengths = RandomCompleteLengths(n, maxLength, gen);
        const std::vector<uint32_t> codes = CanonicalCodes(lengths);
        const unsigned simple = n > 4 ? n - 4 : n;
        for (const unsigned lookup : {1u, 5u, 9u, 11u, 16u})
            for (const TInflateWidth width : {TInflateWidth::kFitted, TInflateWidth::kExact}) {
                TInflateTable t;
                ASSERT_EQ(
                    BuildInflateTable(lengths.data(), n, simple, base, extra, lookup, t, width),
                    kInflateOk);
                const unsigned shortest = *std::min_element(lengths.begin(), lengths.end());
                const unsigned longest = *std::max_element(lengths.begin(), lengths.end());
                EXPECT_EQ(t.lookupBits, width == TInflateWidth::kExact
                                            ? lookup
                                            : std::clamp(lookup, shortest, longest));
                for (unsigned s = 0; s < n; ++s) {
                    uint64_t reversed = 0;
                    for (unsigned b = 0; b < lengths[s]; ++b)
                        reversed |= uint64_t{(codes[s] >> (lengths[s] - 1 - b)) & 1} << b;
                    const uint64_t extraValue = gen() & 0x1FFF;
                    const uint64_t bits =
                        reversed | (extraValue << lengths[s]) | (uint64_t{gen()} << 40);
                    const TInflateTable::TSymbol sym = t.Decode(bits);
                    if (s < simple) {
                        ASSERT_TRUE(sym.entry &
                                    (s == 256 ? TInflateTable::kEnd : TInflateTable::kLiteral));
                        ASSERT_EQ(sym.bits, lengths[s]);
                        if (s != 256) {
                            ASSERT_EQ(sym.value, s);
                        }
                    } else if (extra[s - simple] == kInflateInvalidExtra) {
                        ASSERT_TRUE(sym.entry & TInflateTable::kInvalid);
                    } else {
                        const unsigned x = extra[s - simple];
                        ASSERT_EQ(sym.bits, lengths[s] + x);
                        ASSERT_EQ(sym.value, base[s - simple] + (extraValue & ((1u << x) - 1)));
                    }
                }
            }
    }
}

// Any lengths at all: every link of a usable table points inside it, and lookups of any bits
// give an entry with a sane bit count.
TEST(InflateTable, RandomLengthsGiveTablesThatStayInBounds) {
    std::mt19937 gen(9);
    const uint16_t base[30] = {};
    const uint8_t extra[30] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 99};
    TInflateTable reused;  // rebuilt every round: nothing of an earlier table may remain
    for (int round = 0; round < 3000; ++round) {
        const unsigned maxLength = 1 + gen() % 16;
        const unsigned n = std::min(1 + static_cast<unsigned>(gen() % 320), 1u << maxLength);
        std::vector<uint8_t> lengths;
        if (round % 3 == 0) {  // random: mostly over-subscribed
            lengths.resize(n);
            for (auto& l : lengths)
                l = gen() % 3 ? static_cast<uint8_t>(gen() % (maxLength + 1)) : 0;
        } else {  // complete, or incomplete with some codes left out
            lengths = RandomCompleteLengths(n, maxLength, gen);
            if (round % 3 == 1)
                for (auto& l : lengths)
                    if (gen() % 4 == 0) l = 0;
        }
        const unsigned simple = n > 30 ? n - 30 : 0;
        TInflateTable t;
        const unsigned lookup = 1 + gen() % 16;
        const TInflateWidth width = round % 2 ? TInflateWidth::kExact : TInflateWidth::kFitted;
        const int r = BuildInflateTable(lengths.data(), n, simple, base, extra, lookup, t, width);
        if (width == TInflateWidth::kExact && r == kInflateOk) {
            ASSERT_EQ(t.lookupBits, lookup);
        }
        ASSERT_EQ(BuildInflateTable(lengths.data(), n, simple, base, extra, lookup, reused, width),
                  r);
        ASSERT_TRUE(reused.entries == t.entries);
        ASSERT_EQ(reused.lookupBits, t.lookupBits);
        if (r == kInflateOk) {  // every entry written: none left as zero (a code of no bits)
            for (const uint64_t e : t.entries)
                ASSERT_NE(e, 0u);
        }
        ASSERT_TRUE(r == kInflateOk || r == kInflateBadData || r == kInflateBadBlock);
        ASSERT_GE(t.entries.size(), size_t{1} << t.lookupBits);
        // A base entry shifted right by 16 is the (start, length) control of its extra bits.
        for (const uint64_t e : t.entries)
            if (!(e & (TInflateTable::kLiteral | TInflateTable::kSpecial))) {
                ASSERT_EQ((e >> 16) & 0xFFFF,
                          TInflateTable::CodeBits(e) | TInflateTable::ExtraBits(e) << 8);
            }
        for (size_t i = 0; i < (size_t{1} << t.lookupBits); ++i) {
            const uint64_t e = t.entries[i];
            if (e & TInflateTable::kLink) {
                ASSERT_LE(TInflateTable::Value(e) + (size_t{1} << TInflateTable::CodeBits(e)),
                          t.entries.size());
            }
        }
        for (int k = 0; k < 50; ++k) {
            const uint64_t bits = (uint64_t{gen()} << 32) | gen();
            const TInflateTable::TSymbol sym = t.Decode(bits);
            ASSERT_LE(sym.bits, 16u + 13u);
        }
    }
}

TEST(InflateTable, ResultCodes) {
    struct TCase {
        const char* name;
        std::vector<uint8_t> lengths;
        int result;
    };
    const TCase cases[] = {
        {"no codes", {0, 0, 0}, kInflateOk},
        {"one code of one bit", {0, 1, 0}, kInflateOk},
        {"two codes of one bit", {1, 1}, kInflateOk},
        {"one code of two bits", {2, 0}, kInflateBadData},
        {"three codes of two bits", {2, 2, 2}, kInflateBadData},
        {"three codes of one bit", {1, 1, 1}, kInflateBadBlock},
        {"over-subscribed at 15 bits", std::vector<uint8_t>(32769, 15), kInflateBadBlock},
        {"length 17", {1, 17}, kInflateBadData},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TInflateTable t;
        const int r =
            BuildInflateTable(c.lengths.data(), static_cast<unsigned>(c.lengths.size()),
                              static_cast<unsigned>(c.lengths.size()), nullptr, nullptr, 9, t);
        EXPECT_EQ(r, c.result);
        ASSERT_FALSE(t.entries.empty());
        EXPECT_GE(t.entries.size(), size_t{1} << t.lookupBits);
    }
    // No codes: every lookup is invalid.
    TInflateTable t;
    const uint8_t none[3] = {};
    ASSERT_EQ(BuildInflateTable(none, 3, 3, nullptr, nullptr, 9, t), kInflateOk);
    EXPECT_EQ(t.lookupBits, 0u);
    EXPECT_TRUE(t.Decode(0x1234).entry & TInflateTable::kInvalid);
    // No codes in a table of exact width: every entry of the first level is there, invalid.
    ASSERT_EQ(BuildInflateTable(none, 3, 3, nullptr, nullptr, 9, t, TInflateWidth::kExact),
              kInflateOk);
    EXPECT_EQ(t.lookupBits, 9u);
    ASSERT_EQ(t.entries.size(), 512u);
    for (const uint64_t e : t.entries)
        EXPECT_TRUE(e & TInflateTable::kInvalid);
    // One code of one bit: bit 0 decodes it, bit 1 is invalid.
    const uint8_t one[3] = {0, 1, 0};
    ASSERT_EQ(BuildInflateTable(one, 3, 3, nullptr, nullptr, 9, t), kInflateOk);
    EXPECT_EQ(t.lookupBits, 1u);
    EXPECT_EQ(t.Decode(0b10).value, 1u);
    EXPECT_TRUE(t.Decode(0b01).entry & TInflateTable::kInvalid);
}

}  // namespace
}  // namespace tessary

#include "archive/Deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Inflate.h"
#include "archive/ZipCipher.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

using Bytes = std::vector<uint8_t>;

// Raw inflate with zlib; fails the test when the stream is not exactly one complete stream.
Bytes ZlibInflate(const Bytes& in, size_t expectedSize) {
    Bytes out(expectedSize + 1);
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    s.next_in = const_cast<Bytes::value_type*>(in.data());
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END) << (s.msg ? s.msg : "");
    EXPECT_EQ(s.avail_in, 0u) << "bytes after the end of the stream";
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// Our own inflate, fed in pieces of 1000 bytes; empty on a decoding error.
Bytes OwnInflate(const Bytes& in) {
    struct Input : TInflateInput {
        const Bytes* in;
        size_t pos = 0;
        std::span<const uint8_t> ReadChunk() override {
            const size_t n = std::min<size_t>(1000, in->size() - pos);
            const std::span<const uint8_t> chunk(in->data() + pos, n);
            pos += n;
            return chunk;
        }
    } input;
    input.in = &in;
    struct Output : TInflateOutput {
        Bytes out;
        void Write(const uint8_t* data, size_t count) override {
            out.insert(out.end(), data, data + count);
        }
    } output;
    static TInflater inflater;
    EXPECT_EQ(inflater.Run(input, output), kInflateOk);
    return output.out;
}

// Pseudo-English text: words from a small vocabulary, punctuation, digits and line ends.
Bytes TextData(size_t size, uint32_t seed) {
    static const char* const kWords[] = {
        "the",     "archive", "entry",  "of",       "and",    "window", "block", "to",
        "a",       "stream",  "is",     "in",       "folder", "locked", "data",  "with",
        "bytes",   "header",  "length", "password", "for",    "each",   "file",  "that",
        "written", "read",    "level",  "match",    "code",   "tree",   "when",  "output"};
    std::mt19937 gen(seed);
    std::string s;
    size_t col = 0;
    while (s.size() < size) {
        const uint32_t r = gen();
        // Skewed choice: low indexes are common.
        const size_t w = (r % 32) * ((r >> 8) % 32) / 32;
        s += kWords[w];
        col += std::strlen(kWords[w]);
        if ((r >> 16) % 17 == 0) s += std::to_string((r >> 20) % 1000);
        if ((r >> 24) % 11 == 0) s += ',';
        if (col > 70) {
            s += ".\r\n";
            col = 0;
        } else {
            s += ' ';
            col++;
        }
    }
    s.resize(size);
    return Bytes(s.begin(), s.end());
}

// Structured binary: little-endian records with small counters, flags and zero padding.
Bytes BinaryData(size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes b;
    uint32_t counter = 0;
    while (b.size() < size) {
        const uint32_t v = counter++ * 3 + (gen() % 4);
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        b.push_back(static_cast<uint8_t>(gen() % 5));
        b.push_back(0);
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(0xF0 | (gen() % 3)));
    }
    b.resize(size);
    return b;
}

// Stretches of random bytes between stretches of text, the random ones long enough to fill
// blocks of their own, so that stored blocks appear inside a compressed stream.
Bytes RandomStretch(uint32_t i) {
    return test::RandomBytes(70000 + 9000 * i, 100 + i);
}

Bytes AlternatingData() {
    Bytes b;
    for (uint32_t i = 0; i < 5; ++i) {
        const Bytes r = RandomStretch(i);
        const Bytes t = TextData(30000 + 5000 * i, 200 + i);
        b.insert(b.end(), r.begin(), r.end());
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

// Hash chains at their edges: strings whose 3-byte hashes are equal while the strings differ
// (first bytes that differ only in their top three bits), chains far longer than the 32
// positions level 3 follows, and repeats from exactly the largest distance and from one beyond.
// It ends in random bytes: a match that runs into the end of the input is chosen by the bytes
// past the end, which are whatever an earlier window held and may differ between compressors.
Bytes ChainEdgeData() {
    std::mt19937 gen(21);
    Bytes b;
    while (b.size() < 160000) {
        const uint32_t kind = gen() % 8;
        if (kind < 5) {
            b.push_back(static_cast<uint8_t>(0x01 | (gen() % 8) << 5));
            b.push_back('b');
            b.push_back('c');
            if (gen() % 2 != 0) b.push_back(static_cast<uint8_t>('0' + gen() % 4));
        } else if (kind < 7) {
            b.push_back(static_cast<uint8_t>(gen()));
        } else if (b.size() > 40000) {
            const size_t distance = 32506 + gen() % 2;
            for (int i = 0; i < 12; ++i)
                b.push_back(b[b.size() - distance]);
        }
    }
    const Bytes tail = test::RandomBytes(400, 22);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

struct NamedData {
    const char* name;
    Bytes data;
};

const std::vector<NamedData>& Corpus() {
    static const std::vector<NamedData> corpus = {
        {"text", TextData(300000, 1)},
        {"binary", BinaryData(200000, 2)},
        {"random", test::RandomBytes(150000, 3)},
        {"empty", {}},
        {"one_byte", {0x41}},
        {"two_bytes", {0x41, 0x42}},
        {"repeated_100k", Bytes(100 * 1024, 0x61)},
        {"alternating", AlternatingData()},
        {"chain_edges", ChainEdgeData()},
        {"small_text", TextData(300, 4)},
    };
    return corpus;
}

// Source and sink in memory; the sink may encrypt in place or fail at a given write.
struct TestIO : TDeflateIO {
    explicit TestIO(const Bytes& data) : in(data) {}
    int32_t ReadSourceBlock(uint8_t* buf, int32_t max) override {
        size_t n = std::min(in.size() - pos, static_cast<size_t>(max));
        if (chunk != 0) n = std::min(n, chunk);
        if (n > 0) std::memcpy(buf, in.data() + pos, n);
        pos += n;
        return static_cast<int32_t>(n);
    }
    void WriteArchiveBlock(uint8_t* buf, int32_t count) override {
        EXPECT_GT(count, 0);
        if (++writes == failAtWrite) throw std::runtime_error("disk full");
        largestWrite = std::max(largestWrite, count);
        if (cipher) cipher->EncryptBuffer(buf, static_cast<size_t>(count));
        out.insert(out.end(), buf, buf + count);
    }
    const Bytes& in;
    size_t pos = 0;
    size_t chunk = 0;  // largest read, 0 = as many as asked
    TZipCipher* cipher = nullptr;
    int failAtWrite = 0;
    int writes = 0;
    int32_t largestWrite = 0;
    Bytes out;
};

struct Result {
    Bytes out;
    int32_t returned = 0;
    int32_t largestWrite = 0;
    TZipHeaderInfo header;
};

Result Compress(TDeflater& d, const Bytes& in, int level, size_t readChunk = 0,
                uint16_t internalAttributes = 2) {
    Result r;
    r.header.InternalAttributes = internalAttributes;
    TestIO io(in);
    io.chunk = readChunk;
    r.returned = d.Deflate(io, r.header, level);
    r.out = std::move(io.out);
    r.largestWrite = io.largestWrite;
    return r;
}

// Every level on every kind of data: the stream inflates to the input (with zlib and with our own
// inflate), the returned size is the number of bytes written, and a whole input that does not
// compress goes out as itself.
TEST(Deflate, EveryLevelRoundTripsThroughInflate) {
    TDeflater d;
    for (const auto& [name, data] : Corpus()) {
        for (int level = 1; level <= 9; ++level) {
            SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
            const Result r = Compress(d, data, level);
            EXPECT_EQ(static_cast<size_t>(r.returned), r.out.size());
            if (r.header.CompressionMethod == 0) {
                EXPECT_EQ(r.out, data);
            } else {
                ASSERT_EQ(r.header.CompressionMethod, 8);
                EXPECT_EQ(ZlibInflate(r.out, data.size()), data);
                EXPECT_EQ(OwnInflate(r.out), data);
            }
            // Compressed data goes out in pieces of at most 1024 bytes; only stored data, which
            // the random stretches make, comes whole.
            if (std::string(name) == "text" || std::string(name) == "binary") {
                EXPECT_LE(r.largestWrite, 1024);
            }
        }
    }
}

TEST(Deflate, EmptyAndIncompressibleInputsAreStoredAsThemselves) {
    TDeflater d;
    const Bytes random4000 = test::RandomBytes(4000, 7);
    for (int level = 1; level <= 9; ++level) {
        const Result empty = Compress(d, {}, level);
        EXPECT_EQ(empty.returned, 0);
        EXPECT_TRUE(empty.out.empty());
        EXPECT_EQ(empty.header.CompressionMethod, 0);

        const Result random = Compress(d, random4000, level);
        EXPECT_EQ(random.returned, 4000);
        EXPECT_EQ(random.header.CompressionMethod, 0);
        EXPECT_EQ(random.out, random4000);
    }
    // A compressible input gets method 8, also when the header came in with 0.
    TZipHeaderInfo header;
    header.CompressionMethod = 0;
    const Bytes text = TextData(5000, 8);
    DeflateMemory(d, text.data(), text.size(), 6, header);
    EXPECT_EQ(header.CompressionMethod, 8);
}

TEST(Deflate, FlagBitsFollowTheLevel) {
    TDeflater d;
    const Bytes text = TextData(2000, 9);
    for (int level = 1; level <= 9; ++level) {
        for (uint16_t before : {uint16_t{0}, uint16_t{0x0001}, uint16_t{0x0007}}) {
            TZipHeaderInfo header;
            header.Flags = before;
            DeflateMemory(d, text.data(), text.size(), level, header);
            const uint16_t option = level <= 2 ? 4 : level >= 8 ? 2 : 0;
            EXPECT_EQ(header.Flags, (before & ~6) | option) << "level " << level;
        }
    }
}

TEST(Deflate, TextOrBinaryVerdictOnlyWhenUnknown) {
    TDeflater d;
    const Bytes text = TextData(50000, 10);
    Bytes lowBytes = test::RandomBytes(50000, 11);
    for (auto& b : lowBytes)
        b = static_cast<uint8_t>(b % 7);  // all below 7
    struct Case {
        const Bytes* data;
        uint16_t before;
        uint16_t after;
    } cases[] = {
        {&text, 2, 1},
        {&lowBytes, 2, 0},
        {&text, 0, 0},
        {&lowBytes, 1, 1},
    };
    for (const auto& c : cases) {
        for (int level : {1, 6, 9}) {
            EXPECT_EQ(Compress(d, *c.data, level, 0, c.before).header.InternalAttributes, c.after);
        }
    }
    // The verdict falls at the first block: binary bytes after a long text start do not count.
    Bytes mixed = TextData(1000000, 12);
    mixed.insert(mixed.end(), lowBytes.begin(), lowBytes.end());
    EXPECT_EQ(Compress(d, mixed, 6).header.InternalAttributes, 1);
    // Literals are counted, not bytes: 100 in 7..127 and 25 at or above 128 is still text, one
    // more makes it binary (random bytes, so that no match hides any of them).
    const Bytes r = test::RandomBytes(126, 16);
    Bytes quarter;
    for (size_t i = 0; i < 100; ++i)
        quarter.push_back(static_cast<uint8_t>(7 + r[i] % 121));
    for (size_t i = 100; i < 125; ++i)
        quarter.push_back(static_cast<uint8_t>(128 | r[i]));
    EXPECT_EQ(Compress(d, quarter, 1).header.InternalAttributes, 1);
    quarter.push_back(static_cast<uint8_t>(128 | r[125]));
    EXPECT_EQ(Compress(d, quarter, 1).header.InternalAttributes, 0);
}

// An output routine that encrypts in place, as the entry writer does with a password: the
// window keeps its plain bytes, so the decrypted stream is the one written without encryption.
TEST(Deflate, OutputRoutineMayEncryptInPlace) {
    TDeflater d;
    const Bytes data = AlternatingData();
    for (int level = 1; level <= 9; ++level) {
        TZipCipher enc;
        enc.InitKeys("secret");
        TestIO io(data);
        io.cipher = &enc;
        TZipHeaderInfo header;
        d.Deflate(io, header, level);
        TZipCipher dec;
        dec.InitKeys("secret");
        dec.DecryptBuffer(io.out.data(), io.out.size());
        EXPECT_EQ(io.out, Compress(d, data, level).out) << "level " << level;
        EXPECT_EQ(ZlibInflate(io.out, data.size()), data) << "level " << level;
    }
}

// The random stretches go out as stored blocks: runs of their plain bytes appear in the stream.
TEST(Deflate, AlternatingDataMakesStoredBlocksInsideTheStream) {
    TDeflater d;
    const Bytes data = AlternatingData();
    for (int level : {1, 3, 6, 9}) {
        const Result r = Compress(d, data, level);
        ASSERT_EQ(r.header.CompressionMethod, 8);
        for (uint32_t i = 0; i < 5; ++i) {
            const Bytes random = RandomStretch(i);
            size_t found = 0;
            for (size_t at = 0; at + 256 <= random.size(); at += 1024) {
                const auto piece = random.begin() + static_cast<std::ptrdiff_t>(at);
                if (std::search(r.out.begin(), r.out.end(), piece, piece + 256) != r.out.end())
                    found++;
            }
            EXPECT_GE(found, random.size() / 1024 / 3) << "level " << level << " stretch " << i;
        }
    }
}

// The same input and level give the same stream whatever the read sizes are (on ordinary data,
// see the next test), and a reused compressor gives the same stream as a fresh one, also after
// an entry failed half-way.
TEST(Deflate, OutputDependsOnInputAndLevelOnly) {
    TDeflater reused;
    for (const auto& [name, data] : Corpus()) {
        if (data.size() > 250000) continue;  // keep the byte-at-a-time runs short
        for (int level : {1, 2, 3, 4, 6, 8, 9}) {
            SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
            TDeflater fresh;
            const Bytes expected = Compress(fresh, data, level).out;
            for (size_t chunk : {size_t{1}, size_t{7}, size_t{300}, size_t{4096}}) {
                EXPECT_EQ(Compress(reused, data, level, chunk).out, expected) << "chunk " << chunk;
            }
        }
    }
    // A failed entry leaves nothing behind for the next one.
    const Bytes text = TextData(100000, 13);
    const Bytes expected = Compress(reused, text, 9).out;
    const Bytes other = BinaryData(150000, 14);
    TestIO failing(other);
    failing.failAtWrite = 3;
    TZipHeaderInfo header;
    EXPECT_THROW(reused.Deflate(failing, header, 9), std::runtime_error);
    EXPECT_EQ(Compress(reused, text, 9).out, expected);
}

// The window slides when the position has passed 65274 at a refill. A source that returns the
// bytes asked for fills the window to its end, so the refill comes one step later than with a
// source that returns fewer; a match at distance exactly 32506 from position 65274 is then
// still found with the first and no longer with the second. Both streams must decode.
TEST(Deflate, ShortReadsAtTheSlideStillGiveValidStreams) {
    TDeflater d;
    int differing = 0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        std::mt19937 gen(seed);
        Bytes data(100000);
        for (auto& b : data)
            b = static_cast<uint8_t>(64 + gen() % 64);
        for (size_t i = 0; i < 20; ++i)
            data[32768 + i] = data[65274 + i] = static_cast<uint8_t>(gen() % 64);
        for (int level : {1, 6}) {
            const Bytes whole = Compress(d, data, level).out;
            const Bytes bytewise = Compress(d, data, level, 1).out;
            EXPECT_EQ(ZlibInflate(whole, data.size()), data);
            EXPECT_EQ(ZlibInflate(bytewise, data.size()), data);
            EXPECT_EQ(OwnInflate(bytewise), data);
            if (whole != bytewise) differing++;
        }
    }
    RecordProperty("streams_differing", differing);
}

// A source that hands over more than it was asked for is refused before anything is written
// past the window.
TEST(Deflate, SourceReturningTooMuchIsRefused) {
    struct Greedy : TDeflateIO {
        int32_t ReadSourceBlock(uint8_t*, int32_t max) override { return max + 1; }
        void WriteArchiveBlock(uint8_t*, int32_t) override {}
    } io;
    TDeflater d;
    TZipHeaderInfo header;
    EXPECT_THROW(d.Deflate(io, header, 6), std::length_error);
    const Bytes text = TextData(10000, 17);
    EXPECT_EQ(ZlibInflate(Compress(d, text, 6).out, text.size()), text);
}

uint32_t Le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Le16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// The zip command, an independent implementation, picks the same stream at every level for
// inputs it deflates: its entry data must equal our output byte for byte, with the same flag
// bits and the same text/binary verdict.
TEST(Deflate, SameStreamAsTheZipCommand) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "zip not installed";
    test::TempDir dir;
    TDeflater d;
    int compared = 0;
    for (const auto& [name, data] : Corpus()) {
        if (data.size() < 3) continue;
        const std::string input = dir / "input.bin";
        test::WriteFileBytes(input, data);
        for (int level = 1; level <= 9; ++level) {
            SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
            const std::string archive = dir / ("out" + std::to_string(level) + ".zip");
            const auto rc = test::RunCommand("cd " + test::ShellQuote(dir.Path().string()) +
                                             " && zip -X -q -" + std::to_string(level) + " " +
                                             test::ShellQuote(archive) + " input.bin");
            ASSERT_EQ(rc.exitCode, 0) << rc.output;
            const Bytes zip = test::ReadFileBytes(archive);
            ASSERT_GE(zip.size(), 30u);
            ASSERT_EQ(Le32(zip, 0), 0x04034B50u);
            const uint16_t flags = Le16(zip, 6);
            const uint16_t method = Le16(zip, 8);
            const uint32_t size = Le32(zip, 18);
            const size_t at = 30 + Le16(zip, 26) + Le16(zip, 28);
            ASSERT_LE(at + size, zip.size());
            const Bytes entryData(zip.begin() + static_cast<std::ptrdiff_t>(at),
                                  zip.begin() + static_cast<std::ptrdiff_t>(at + size));
            const Result ours = Compress(d, data, level);
            if (method == 0) continue;  // the command stores what does not shrink
            ASSERT_EQ(method, 8);
            compared++;
            EXPECT_EQ(ours.header.CompressionMethod, 8);
            EXPECT_TRUE(ours.out == entryData)
                << "ours " << ours.out.size() << " bytes, zip " << entryData.size() << " bytes";
            EXPECT_EQ(ours.header.Flags & 6, flags & 6);
            const auto central = std::search(zip.begin(), zip.end(), "PK\1\2", "PK\1\2" + 4);
            ASSERT_NE(central, zip.end());
            EXPECT_EQ(ours.header.InternalAttributes,
                      Le16(zip, static_cast<size_t>(central - zip.begin()) + 36) & 1);
        }
    }
    EXPECT_EQ(compared, 7 * 9);  // all but the random data and the 2-byte input
}

TEST(Deflate, SizeDoesNotGrowWithTheLevel) {
    TDeflater d;
    const Bytes text = TextData(1 << 20, 15);
    size_t previous = text.size();
    std::vector<size_t> sizes;
    for (int level = 1; level <= 9; ++level) {
        const size_t n = Compress(d, text, level).out.size();
        sizes.push_back(n);
        EXPECT_LE(n, previous + previous / 50) << "level " << level;  // 2% noise allowed
        previous = n;
    }
    EXPECT_LT(sizes[8], sizes[0] * 9 / 10);
}

}  // namespace
}  // namespace tessary

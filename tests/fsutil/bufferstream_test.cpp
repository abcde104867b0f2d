/*
 * Tests TS_BufferStream, a buffer placed over another stream, and TLFNFileStream, a buffered file
 * stream that can hand its writes to a write-behind thread. The sources are memory streams, some
 * subclassed to record write sizes, refuse bytes or count reads. That lets the tests see when the
 * buffer flushes and whether a seek cost a read of the source. The cases cover writes held until
 * the buffer fills or is destroyed, switching between reading and writing at the logical position,
 * and seeks from the end that count pending bytes. They also cover seeks served from read-ahead,
 * short writes of the source reported to the caller, in-place overwrites of buffered bytes, and a
 * write-behind file checked against a byte model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fsutil/BufferStream.h"
#include "fsutil/LFNFileStream.h"
#include "platform/Exceptions.h"
#include "platform/MemoryStream.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// A memory stream that records the size of every write it receives and can refuse bytes.
class RecordingStream : public TMemoryStream {
  public:
    // Records the requested count before capping it. Only as many bytes as remain in accept reach
    // the memory stream, and accept shrinks by what was taken.
    int32_t Write(const void* buffer, int32_t count) override {
        writes.push_back(count);
        const int32_t take = std::min(count, accept);
        accept -= take;
        return TMemoryStream::Write(buffer, take);
    }
    std::vector<int32_t> writes;
    // INT32_MAX means no limit in practice. Tests lower it to make the source write short.
    int32_t accept = INT32_MAX;
};

// Byte i holds i mod 256, so a byte read back shows its own offset. For example, 300 bytes end
// with values 0 to 43.
std::vector<uint8_t> Iota(size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t{0});
    return v;
}

TEST(BufferStream, SmallWritesReachTheSourceInWholeBuffers) {
    RecordingStream src;
    const auto data = Iota(10003);
    {
        TS_BufferStream b(src, 8192);
        b.Write(data.data(), 3);
        b.Write(data.data() + 3, 10000);
        // 3 + 10000 = 10003 bytes with an 8192-byte buffer, so exactly one full buffer reaches the
        // source during the calls.
        EXPECT_EQ(src.writes, std::vector<int32_t>{8192});
        EXPECT_EQ(b.Position(), 10003);  // asking the position does not flush
        EXPECT_EQ(src.writes.size(), 1u);
    }
    // The remaining 10003 - 8192 = 1811 bytes are flushed when b is destroyed at the end of the
    // block.
    EXPECT_EQ(src.writes, (std::vector<int32_t>{8192, 1811}));
    EXPECT_EQ(src.Data(), data);
}

TEST(BufferStream, ReadAfterWriteContinuesAfterTheWrittenBytes) {
    TMemoryStream src(Iota(300));
    TS_BufferStream b(src, 64);
    std::vector<uint8_t> hundred(100, 0xEE);
    b.Write(hundred.data(), 100);
    uint8_t got[4];
    ASSERT_EQ(b.Read(got, 4), 4);
    // Iota makes values equal offsets, so reading 100 and 103 shows the read continued right after
    // the 100 written bytes, not at the buffer's start or end.
    EXPECT_EQ(got[0], 100);
    EXPECT_EQ(got[3], 103);
    // The read first sent the written bytes to the source.
    EXPECT_EQ(src.Data()[99], 0xEE);
}

TEST(BufferStream, WriteAfterReadLandsAtTheLogicalPosition) {
    TMemoryStream src(Iota(20000));
    TS_BufferStream b(src, 8192);
    uint8_t got[10];
    ASSERT_EQ(b.Read(got, 10), 10);
    // The 5 bytes land at offsets 10 to 14, right after the 10 bytes read, not at the end of what
    // was read ahead.
    b.Write("ABCDE", 5);
    b.Seek(0, TSeekOrigin::soBeginning);
    std::vector<uint8_t> all(20000);
    ASSERT_EQ(b.Read(all.data(), 20000), 20000);
    EXPECT_EQ(all[9], 9);
    EXPECT_EQ(all[10], 'A');
    EXPECT_EQ(all[14], 'E');
    EXPECT_EQ(all[15], 15);
}

TEST(BufferStream, SeekFromTheEndCountsPendingBytes) {
    TMemoryStream src(Iota(50));
    TS_BufferStream b(src, 64);
    b.Seek(0, TSeekOrigin::soEnd);
    // The 50 bytes are still in the buffer, yet seeks from the end below already see a size of
    // 100.
    b.Write(Iota(50).data(), 50);  // pending, size is now 100
    EXPECT_EQ(b.Seek(-20, TSeekOrigin::soEnd), 80);
    // A positive offset from the end gives the same 80 as -20 does.
    EXPECT_EQ(b.Seek(20, TSeekOrigin::soEnd), 80);
    EXPECT_EQ(src.Size(), 100);  // the seek flushed
    // An origin outside the enum throws EStreamError.
    EXPECT_THROW(b.Seek(0, static_cast<TSeekOrigin>(7)), EStreamError);
}

// Reads and seeks in any order give the source's bytes; a seek that stays within the bytes read
// ahead costs no read of the source, and a write after it lands at the logical position.
TEST(BufferStream, SeeksWithinTheReadAheadComeFromTheBuffer) {
    // Counts every read the buffer makes on the source, so a seek served from the buffer can be
    // told apart from one that refills it.
    struct CountingStream : TMemoryStream {
        using TMemoryStream::TMemoryStream;
        int32_t Read(void* buffer, int32_t count) override {
            ++reads;
            return TMemoryStream::Read(buffer, count);
        }
        int reads = 0;
    };
    const auto data = test::RandomBytes(50000, 3);
    CountingStream src(data);
    TS_BufferStream b(src, 4096);
    std::mt19937 rng(5);
    int64_t at = 0;
    for (int i = 0; i < 2000; ++i) {
        const int64_t target =
            i % 3 == 0 ? static_cast<int64_t>(rng() % data.size()) : at + rng() % 600 - 300;
        // Clamping to 0 and the data size keeps each seek in range. Even steps seek absolutely and
        // odd steps relatively.
        const int64_t to = std::clamp<int64_t>(target, 0, static_cast<int64_t>(data.size()));
        ASSERT_EQ(i % 2 == 0 ? b.Seek(to, TSeekOrigin::soBeginning)
                             : b.Seek(to - at, TSeekOrigin::soCurrent),
                  to);
        uint8_t got[100];
        const auto want = static_cast<int32_t>(rng() % 100);
        const int32_t n = b.Read(got, want);
        // want may be 0, and near the end the count is capped by the bytes left. For example, at
        // 49950 a request of 80 gives 50.
        ASSERT_EQ(n, std::min<int64_t>(want, static_cast<int64_t>(data.size()) - to)) << i;
        ASSERT_TRUE(std::equal(got, got + n, data.begin() + to)) << i;
        at = to + n;
        ASSERT_EQ(b.Position(), at);
    }
    b.Seek(1000, TSeekOrigin::soBeginning);
    uint8_t got[10];
    ASSERT_EQ(b.Read(got, 10), 10);
    // With a 4096-byte buffer, the read at 1000 has read ahead past 3010. So the backward seek,
    // the jump to 3000 and the read there must not touch the source.
    const int before = src.reads;
    EXPECT_EQ(b.Seek(-10, TSeekOrigin::soCurrent), 1000);
    EXPECT_EQ(b.Seek(3000, TSeekOrigin::soBeginning), 3000);
    ASSERT_EQ(b.Read(got, 10), 10);
    EXPECT_TRUE(std::equal(got, got + 10, data.begin() + 3000));
    EXPECT_EQ(src.reads, before);
    EXPECT_EQ(b.Seek(1500, TSeekOrigin::soBeginning), 1500);
    // Writing after a seek inside the read-ahead replaces exactly bytes 1500 to 1502, and the
    // neighbours keep the source's data.
    b.Write("XYZ", 3);
    b.FlushBuffer();
    EXPECT_EQ(src.Data()[1499], data[1499]);
    EXPECT_EQ(src.Data()[1500], 'X');
    EXPECT_EQ(src.Data()[1502], 'Z');
    EXPECT_EQ(src.Data()[1503], data[1503]);
}

TEST(BufferStream, ReadingAtTheEndLeavesTheStreamWritable) {
    TMemoryStream src(Iota(5));
    TS_BufferStream b(src, 16);
    uint8_t got[16];
    EXPECT_EQ(b.Read(got, 16), 5);
    // The second read at the end returns 0. The stream still accepts writes afterwards, which grow
    // the 5-byte source to 7.
    EXPECT_EQ(b.Read(got, 16), 0);
    EXPECT_EQ(b.Write("xy", 2), 2);
    b.FlushBuffer();
    EXPECT_EQ(src.Size(), 7);
}

TEST(BufferStream, LargeTransfersMatchByteWiseOnesInAnyPattern) {
    const auto data = test::RandomBytes(100000, 7);
    // Chunk sizes one below, equal to and one above the 8192-byte buffer, plus far larger ones,
    // test both the buffered path and transfers bigger than the buffer.
    for (int32_t chunk : {1, 7, 8191, 8192, 8193, 65536, 100000}) {
        TMemoryStream src;
        {
            TS_BufferStream b(src, 8192);
            for (size_t at = 0; at < data.size(); at += static_cast<size_t>(chunk)) {
                const auto n = static_cast<int32_t>(
                    std::min<size_t>(static_cast<size_t>(chunk), data.size() - at));
                ASSERT_EQ(b.Write(data.data() + at, n), n);
            }
        }
        ASSERT_EQ(src.Data(), data) << chunk;
        TS_BufferStream r(src, 8192);
        // Rewinds so the reading stream starts at the first byte written.
        r.Seek(0, TSeekOrigin::soBeginning);
        std::vector<uint8_t> back(data.size());
        size_t at = 0;
        while (at < back.size()) {
            const int32_t n = r.Read(back.data() + at, chunk);
            // Requiring progress on every read stops the loop from spinning forever if a read
            // returns 0 early.
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
        EXPECT_EQ(back, data) << chunk;
    }
}

TEST(BufferStream, ShortWriteOfTheSourceIsReported) {
    const auto data = Iota(10000);
    {
        RecordingStream src;
        src.accept = 5000;
        TS_BufferStream b(src, 4096);
        // The source takes only 5000 of the 10000 bytes, and the Write result must show the
        // shortfall.
        EXPECT_LT(b.Write(data.data(), 10000), 10000);
    }
    // The buffer that fails to flush is filled by the last bytes of the call.
    RecordingStream src;
    src.accept = 30;
    TS_BufferStream b(src, 64);
    // 10 bytes fit in the 64-byte buffer without touching the source.
    EXPECT_EQ(b.Write(data.data(), 10), 10);
    // 10 + 54 = 64 fills the buffer, and its flush accepts only 30 bytes, so this call reports
    // fewer than 54.
    EXPECT_LT(b.Write(data.data(), 54), 54);
}

TEST(LFNFileStream, OpensBuffersAndReportsOpenErrors) {
    test::TempDir dir;
    const std::string name = dir / "a.bin";
    const auto data = test::RandomBytes(20000, 3);
    {
        TLFNFileStream w(name, fmCreate, true, 8192);
        w.Write(data.data(), 123);
        w.Write(data.data() + 123, static_cast<int32_t>(data.size() - 123));
        // Commit reports success once all bytes are written.
        EXPECT_TRUE(w.Commit());
    }
    EXPECT_EQ(test::ReadFileBytes(name), data);
    TLFNFileStream r(name, fmOpenRead, true, 8192);
    EXPECT_FALSE(r.FlushOnDestroy);  // reading never forces a flush to disk
    EXPECT_EQ(r.Size(), 20000);
    // Opening a missing file throws EFOpenError from the constructor.
    EXPECT_THROW(TLFNFileStream(dir / "missing", fmOpenRead, false, 8192), EFOpenError);
}

TEST(BufferStream, OverwriteChangesOnlyBytesStillInTheBuffer) {
    const auto data = Iota(100);
    RecordingStream src;
    TS_BufferStream b(src, 64);
    b.Write(data.data(), 10);
    const uint8_t patch[2] = {0xAA, 0xBB};
    EXPECT_TRUE(b.Overwrite(8, patch, 2));
    // Offset 9 with 2 bytes would reach offset 10, one past the 10 bytes written.
    EXPECT_FALSE(b.Overwrite(9, patch, 2));  // past what was written
    // Now 70 bytes in all, so the buffer holds only bytes 64 to 69 and offset 0 can no longer be
    // patched.
    b.Write(data.data(), 60);                // the first 64 bytes go to the source
    EXPECT_FALSE(b.Overwrite(0, patch, 2));
    EXPECT_TRUE(b.Overwrite(64, patch, 2));
    b.FlushBuffer();
    ASSERT_EQ(src.Data().size(), 70u);
    EXPECT_EQ(src.Data()[8], 0xAA);
    EXPECT_EQ(src.Data()[9], 0xBB);
    EXPECT_EQ(src.Data()[64], 0xAA);
    // Byte 10 came from the second write of data[0], which the patches leave alone.
    EXPECT_EQ(src.Data()[10], 0);
}

// Writing behind (on the file's own thread) must give the same file and positions as writing
// in place, whatever the mix of writes, seeks back, overwrites, reads and position queries.
TEST(LFNFileStream, WriteBehindGivesTheSameFileAsWritingInPlace) {
    test::TempDir dir;
    const auto data = test::RandomBytes(1 << 20, 11);
    // Buffer sizes from small up to the full 1 MiB data size exercise flushes of very different
    // sizes. Seeding rng with the size makes each run repeatable.
    for (const int32_t bufferSize : {4096, 65536, 1 << 20}) {
        SCOPED_TRACE(bufferSize);
        std::mt19937 rng(static_cast<uint32_t>(bufferSize));
        // Returns 0 for n == 0 so no call ever takes a modulus by zero.
        const auto below = [&](size_t n) { return n == 0 ? 0 : rng() % n; };
        // model holds the bytes the file must end up with, and put grows it when a write extends
        // it.
        std::vector<uint8_t> model;
        const std::string name = dir / ("behind" + std::to_string(bufferSize));
        {
            TLFNFileStream s(name, fmCreate, false, bufferSize);
            s.File().EnableWriteBehind();
            EXPECT_TRUE(s.File().WritesBehind());
            const auto put = [&](size_t at, const uint8_t* bytes, size_t n) {
                if (model.size() < at + n) model.resize(at + n);
                std::copy_n(bytes, n, model.begin() + static_cast<std::ptrdiff_t>(at));
            };
            for (int step = 0; step < 300; ++step) {
                const auto end = static_cast<int64_t>(model.size());
                const uint32_t kind = rng() % 10;
                // Kinds 0 to 5 append: kind 0 up to 300000 bytes, the others up to 5000. Kinds 6
                // and 7 rewrite 30 bytes further back, and kinds 8 and 9 read back. A kind whose
                // size guard fails does nothing that step.
                if (kind < 6) {
                    const size_t n = 1 + below(kind == 0 ? 300000 : 5000);
                    const size_t from = below(data.size() - n);
                    ASSERT_EQ(s.Write(data.data() + from, static_cast<int32_t>(n)),
                              static_cast<int32_t>(n));
                    put(model.size(), data.data() + from, n);
                } else if (kind < 8 && model.size() > 30) {
                    // A header rewritten further back, in the buffer when it is still there.
                    const size_t at =
                        model.size() - 30 - below(std::min<size_t>(model.size() - 30, 200000));
                    const uint8_t* bytes = data.data() + below(1000);
                    // Kind 6 always seeks and writes. Kind 7 first tries Overwrite and falls back
                    // to seeking only when the bytes are no longer buffered.
                    if (kind == 6 || !s.Overwrite(static_cast<int64_t>(at), bytes, 30)) {
                        s.Seek(static_cast<int64_t>(at), TSeekOrigin::soBeginning);
                        ASSERT_EQ(s.Write(bytes, 30), 30);
                        // Returning to end, the size before this step, keeps the next append at
                        // the file's end.
                        s.Seek(end, TSeekOrigin::soBeginning);
                    }
                    put(at, bytes, 30);
                } else if (model.size() > 100) {
                    // Reading back sees every byte written so far.
                    const size_t at = below(model.size() - 100);
                    s.Seek(static_cast<int64_t>(at), TSeekOrigin::soBeginning);
                    std::vector<uint8_t> back(100);
                    ASSERT_EQ(s.Read(back.data(), 100), 100);
                    ASSERT_TRUE(std::equal(back.begin(), back.end(),
                                           model.begin() + static_cast<std::ptrdiff_t>(at)));
                    EXPECT_EQ(s.Seek(0, TSeekOrigin::soEnd), end);
                }
                // Position must match the model's size after every step, including steps that
                // sought back.
                ASSERT_EQ(s.Position(), static_cast<int64_t>(model.size()));
            }
            EXPECT_TRUE(s.Commit());
            // Zero after Commit shows no write failed on the writing thread.
            EXPECT_EQ(s.File().LastError(), 0);
        }
        EXPECT_EQ(test::ReadFileBytes(name), model);
    }
}

// A write that fails on the writing thread (here: past a file-size limit) shows in LastError
// once the queued writes are done; committing fails and further writes are refused.
TEST(LFNFileStream, WriteBehindReportsAFailedWrite) {
    test::TempDir dir;
    const std::string name = dir / "full.bin";
    // The lambda runs under a 100000-byte file-size limit. Its nonzero results 1 to 3 tell which
    // check failed.
    const int code = test::RunWithFileSizeLimit(100000, [&] {
        const auto data = test::RandomBytes(1 << 20, 2);
        TLFNFileStream s(name, fmCreate, false, 65536);
        s.File().EnableWriteBehind();
        // Three writes of 1 MiB each go far past the limit.
        for (int i = 0; i < 3; ++i)
            s.Write(data.data(), static_cast<int32_t>(data.size()));
        s.FlushBuffer();
        s.File().FinishWrites();
        // EFBIG is the errno for writing past the process's file-size limit.
        if (s.File().LastError() != EFBIG) return 1;
        if (s.Commit()) return 2;
        if (s.Write(data.data(), 200000) == 200000) return 3;
        return 0;
    });
    EXPECT_EQ(code, 0);
    // The file never grows beyond the limit.
    EXPECT_LE(std::filesystem::file_size(name), 100000u);
}

}  // namespace
}  // namespace tessary

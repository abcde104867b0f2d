#include <gtest/gtest.h>

#include <numeric>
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
    int32_t Write(const void* buffer, int32_t count) override {
        writes.push_back(count);
        const int32_t take = std::min(count, accept);
        accept -= take;
        return TMemoryStream::Write(buffer, take);
    }
    std::vector<int32_t> writes;
    int32_t accept = INT32_MAX;
};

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
        EXPECT_EQ(src.writes, std::vector<int32_t>{8192});
        EXPECT_EQ(b.Position(), 10003);  // asking the position does not flush
        EXPECT_EQ(src.writes.size(), 1u);
    }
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
    EXPECT_EQ(got[0], 100);
    EXPECT_EQ(got[3], 103);
    EXPECT_EQ(src.Data()[99], 0xEE);
}

TEST(BufferStream, WriteAfterReadLandsAtTheLogicalPosition) {
    TMemoryStream src(Iota(20000));
    TS_BufferStream b(src, 8192);
    uint8_t got[10];
    ASSERT_EQ(b.Read(got, 10), 10);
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
    b.Write(Iota(50).data(), 50);  // pending, size is now 100
    EXPECT_EQ(b.Seek(-20, TSeekOrigin::soEnd), 80);
    EXPECT_EQ(b.Seek(20, TSeekOrigin::soEnd), 80);
    EXPECT_EQ(src.Size(), 100);  // the seek flushed
    EXPECT_THROW(b.Seek(0, static_cast<TSeekOrigin>(7)), EStreamError);
}

TEST(BufferStream, ReadingAtTheEndLeavesTheStreamWritable) {
    TMemoryStream src(Iota(5));
    TS_BufferStream b(src, 16);
    uint8_t got[16];
    EXPECT_EQ(b.Read(got, 16), 5);
    EXPECT_EQ(b.Read(got, 16), 0);
    EXPECT_EQ(b.Write("xy", 2), 2);
    b.FlushBuffer();
    EXPECT_EQ(src.Size(), 7);
}

TEST(BufferStream, LargeTransfersMatchByteWiseOnesInAnyPattern) {
    const auto data = test::RandomBytes(100000, 7);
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
        r.Seek(0, TSeekOrigin::soBeginning);
        std::vector<uint8_t> back(data.size());
        size_t at = 0;
        while (at < back.size()) {
            const int32_t n = r.Read(back.data() + at, chunk);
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
        EXPECT_LT(b.Write(data.data(), 10000), 10000);
    }
    // The buffer that fails to flush is filled by the last bytes of the call.
    RecordingStream src;
    src.accept = 30;
    TS_BufferStream b(src, 64);
    EXPECT_EQ(b.Write(data.data(), 10), 10);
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
        EXPECT_TRUE(w.Commit());
    }
    EXPECT_EQ(test::ReadFileBytes(name), data);
    TLFNFileStream r(name, fmOpenRead, true, 8192);
    EXPECT_FALSE(r.FlushOnDestroy);  // reading never forces a flush to disk
    EXPECT_EQ(r.Size(), 20000);
    EXPECT_THROW(TLFNFileStream(dir / "missing", fmOpenRead, false, 8192), EFOpenError);
}

}  // namespace
}  // namespace tessary

// A job's stored bytes written at its place in the archive stay inside the job's own region:
// each piece goes where the last one ended, a source that yields more bytes than the entry was
// given fails the entry before any of them is written, and nothing is written once the
// pipeline stops.

#include "archive/PackJob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "archive/ZipExceptions.h"

namespace tessary {
namespace {

struct TWrite {
    int64_t offset;
    std::vector<uint8_t> bytes;
    bool operator==(const TWrite&) const = default;
};

TEST(PlacedSink, WritesInsideTheJobsRegionOnly) {
    TPackJob job;
    job.Path = "a.txt";
    job.DataOffset = 100;
    job.OutputBound = 10;
    std::vector<TWrite> writes;
    const TWriteAt writeAt = [&](int64_t offset, const uint8_t* data, int32_t count) {
        writes.push_back({offset, std::vector<uint8_t>(data, data + count)});
    };
    std::atomic<bool> stopping{false};
    TPlacedSink sink(job, writeAt, &stopping);
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7};
    sink.Write(bytes, 6);
    sink.Write(bytes, 0);
    sink.Write(bytes, 3);
    // One byte more would fit; two would reach into the next entry.
    EXPECT_THROW(sink.Write(bytes, 2), ESourceChanged);
    const std::vector<TWrite> expected = {{100, {1, 2, 3, 4, 5, 6}}, {106, {1, 2, 3}}};
    EXPECT_EQ(writes, expected);
    stopping = true;
    EXPECT_THROW(sink.Write(bytes, 1), EUserCanceled);
    EXPECT_EQ(writes, expected);
}

}  // namespace
}  // namespace tessary

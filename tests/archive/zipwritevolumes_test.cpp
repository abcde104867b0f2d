// The volume writer of multi-volume output on its own: an entry's spill file is copied into the
// volumes up to their limits exactly, a volume it fills exactly is followed by a fresh one, and
// every new volume starts the end record's count of entries on it again.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/ZipWriteOutput.h"
#include "archive/ZipWriteProgress.h"
#include "archive/ZipWriteRecords.h"
#include "archive/ZipWriteVolumes.h"
#include "archive/ZipWriter.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadFileBytes;

TEST(VolumeWriter, SpillCopyFillsEachVolumeToItsLimit) {
    // Volumes of 100 bytes, then 50; the entry's local header takes 35 bytes ("a.bin").
    struct Case {
        int32_t dataSize;
        std::vector<uintmax_t> sizes;
    };
    for (const Case& c : std::vector<Case>{
             {64, {99}},                  // one byte left on the first volume
             {65, {100, 0}},              // the first volume filled exactly: a fresh one follows
             {66, {100, 1}},              // one byte runs over
             {165, {100, 50, 50, 0}},     // over two more volumes, the last filled exactly
             {166, {100, 50, 50, 1}}}) {  // and one byte beyond
        test::TempDir dir;
        TZipWriter w;
        w.DoProcessMessages = false;
        w.SetZipName(dir / "set.zip");
        w.MultiZipInfo().MultiMode = mmBlocks;
        w.MultiZipInfo().FirstBlockSize = 100;
        w.MultiZipInfo().BlockSize = 50;
        TZipOutput output(false);
        TEntryRecords records(w);
        TEndCentral end;
        TZipProgress progress(w);
        TVolumeWriter volumes(w, w.UserInterface(), output, records, end, false);
        volumes.Prepare();
        ASSERT_TRUE(volumes.Active());
        volumes.CreateFirst();

        const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(c.dataSize), 5);
        TZipHeaderInfo header;
        header.SetFileName("a.bin");
        header.UncompressedSize = c.dataSize;
        header.CompressedSize = c.dataSize;
        volumes.FitLocalHeader(header);
        std::unique_ptr<TSpillFile> spill = volumes.OpenSpill();
        spill->Stream().Write(data.data(), c.dataSize);
        end.EntriesThisDisk = 1;
        volumes.FinishSpilledEntry(header, std::move(spill), progress);
        output.Finish();
        output.Close();

        const int label = c.dataSize;
        ASSERT_EQ(volumes.Disk() + 1, static_cast<int>(c.sizes.size())) << label;
        EXPECT_EQ(end.EntriesThisDisk, c.sizes.size() == 1 ? 1u : 0u) << label;
        std::vector<uintmax_t> sizes;
        std::vector<uint8_t> joined;
        for (size_t i = 1; i <= c.sizes.size(); ++i) {
            const std::string volume = VolumeFileName(w.ZipName(), static_cast<int>(i));
            sizes.push_back(fs::file_size(volume));
            const std::vector<uint8_t> bytes = ReadFileBytes(volume);
            joined.insert(joined.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(sizes, c.sizes) << label;
        // The local header on the first volume, then the data, nothing lost or repeated.
        ASSERT_EQ(joined.size(), 35u + data.size()) << label;
        EXPECT_EQ(std::vector<uint8_t>(joined.begin() + 35, joined.end()), data) << label;
        EXPECT_EQ(header.DiskNumberStart, 0u) << label;
        EXPECT_EQ(header.RelativeOffset, 0) << label;
    }
}

}  // namespace
}  // namespace tessary

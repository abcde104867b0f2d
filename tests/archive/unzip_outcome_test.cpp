// A reader's getters give its handlers the outcome of the call under way, that call's alone, and
// keep it afterwards, also when a handler ends the call.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ZipBuilder.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipReader.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Desc;
using test::ZipEntryDesc;

// a.txt comes back, b.txt has a damaged CRC, c.txt exists and is never replaced, d.txt comes
// back; what the handlers read of the reader is recorded as they run.
TEST(UnZipOutcome, HandlersSeeTheOutcomeOfTheCallUnderWay) {
    test::TempDir dir;
    const std::string zip = dir / "four.zip";
    ZipEntryDesc bad = Desc("b.txt", Bytes("bravo, damaged"), 8);
    bad.tweak = [](uint32_t& crc, uint32_t&, uint32_t&) { crc ^= 1; };
    test::WriteFileBytes(
        zip, test::BuildZip({Desc("a.txt", Bytes("alpha")), bad, Desc("c.txt", Bytes("charlie")),
                             Desc("d.txt", Bytes("delta"), 8)})
                 .bytes);
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(zip);
    reader.DoAll = true;
    reader.OverwriteMode = TUZOverwriteMode::Never;
    reader.SetThreads(1);
    std::vector<std::string> seen;
    const auto counts = [](const TZipReader& r) {
        return std::to_string(r.SelectedCount()) + "/" + std::to_string(r.ExtractedCount()) + "/" +
               std::to_string(r.FailedCount()) + "/" + std::to_string(r.SkippedCount()) + "/" +
               std::to_string(r.Problems().size());
    };
    std::string cancelAt;
    reader.OnStartUnZip = [&](TZipReader& sender, int index, std::string&, bool&) {
        const std::string name = sender.Entry(index).FileName();
        seen.push_back("start " + name + " " + counts(sender));
        if (name == cancelAt) throw EUserCanceled("canceled");
    };
    reader.OnEndUnZip = [&](TZipReader& sender, int index, const std::string&) {
        seen.push_back("end " + sender.Entry(index).FileName() + " " + counts(sender));
    };
    reader.OnBadCRC = [&](TZipReader& sender, uint32_t, uint32_t, int) {
        seen.push_back("bad crc " + sender.Problems().back().Name + " " + counts(sender));
    };
    reader.OnSkippingFile = [&](TZipReader& sender, TSkipReason, const std::string&, int, bool&) {
        seen.push_back("skip " + sender.Problems().back().Name + " " + counts(sender));
    };
    reader.OnUnZipComplete = [&](TZipReader& sender, int) {
        seen.push_back("complete " + counts(sender));
    };

    for (const std::string run : {"whole", "canceled"}) {
        SCOPED_TRACE(run);
        const std::string dest = dir / run;
        fs::create_directories(dest);
        test::WriteFileBytes(dest + "/c.txt", Bytes("kept"));
        reader.SetDestDir(dest);
        reader.FilesList().Add("*.*");
        seen.clear();
        if (run == "whole") {
            EXPECT_EQ(reader.UnZip(), 2);
            EXPECT_EQ(
                seen,
                (std::vector<std::string>{
                    "start a.txt 4/0/0/0/0", "end a.txt 4/0/0/0/0", "start b.txt 4/1/0/0/0",
                    "bad crc b.txt 4/1/0/0/1", "start c.txt 4/1/1/0/1", "skip c.txt 4/1/1/0/2",
                    "start d.txt 4/1/1/1/2", "end d.txt 4/1/1/1/2", "complete 4/2/1/1/2"}));
            EXPECT_EQ(counts(reader), "4/2/1/1/2");
        } else {
            // The second call starts from nothing, and keeps what it came to when a handler
            // ends it.
            cancelAt = "d.txt";
            EXPECT_THROW(reader.UnZip(), EUserCanceled);
            EXPECT_EQ(seen.front(), "start a.txt 4/0/0/0/0");
            EXPECT_EQ(seen.back(), "complete 4/1/1/1/2");
            EXPECT_EQ(counts(reader), "4/1/1/1/2");
        }
        EXPECT_FALSE(reader.AllExtracted());
        EXPECT_FALSE(reader.Busy());
    }
}

}  // namespace
}  // namespace tessary

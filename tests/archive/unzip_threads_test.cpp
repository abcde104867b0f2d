// Extraction on several threads gives what extraction on one gives: the same files, the same
// counts and problems in the same order, every entry's events in the same order, and the same
// failure when a write fails part way. Test, which checks without writing, finds the same.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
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

constexpr const char* kPassword = "SevenQuietFolders";

// A mixed archive: stored and deflated, plain and encrypted, empty to 200 KB, in folders, with
// a damaged entry, an entry of an unknown method, a name that leaves the destination and an
// entry below a file.
std::vector<ZipEntryDesc> MixedEntries(bool belowAFile = true) {
    std::vector<ZipEntryDesc> entries;
    entries.push_back(Desc("docs/", {}));
    for (int i = 0; i < 120; ++i) {
        const size_t size = (i % 7 == 0) ? 0 : static_cast<size_t>(i * i * 13 % 200000);
        const uint16_t method = (i % 3 == 0) ? 0 : 8;
        const std::string password = (i % 4 == 0) ? kPassword : "";
        entries.push_back(Desc((i % 2 ? "docs/f" : "f") + std::to_string(i) + ".bin",
                               test::RandomBytes(size, static_cast<uint32_t>(i)), method,
                               password));
        if (i == 40) {
            ZipEntryDesc bad = Desc("docs/bad.txt", Bytes("the stored CRC does not match"), 8);
            bad.tweak = [](uint32_t& crc, uint32_t&, uint32_t&) { crc ^= 1; };
            entries.push_back(bad);
        }
        if (i == 70) entries.push_back(Desc("odd.bin", Bytes("tokenized"), 7));
        if (i == 90) entries.push_back(Desc("../outside.txt", Bytes("never written")));
        // A file where the entry before put a file: that one is done first, then refused.
        if (i == 99 && belowAFile)
            entries.push_back(Desc("docs/f99.bin/inner.txt", Bytes("no folder here")));
    }
    return entries;
}

struct TRun {
    int extracted = 0;
    bool allExtracted = false;
    std::vector<std::string> problems;
    std::vector<int> starts;           // OnStartUnZip, in order
    std::vector<std::string> reports;  // every other event of the entries, in order
    std::vector<int> totals;           // OnTotalPercentDone values
    std::map<std::string, std::vector<uint8_t>> files;
    std::string fatal;  // the message of an error that ended the extraction
};

// Sets reader up to extract every entry of zip into dest on the given threads.
void SetUpWhole(TZipReader& reader, const std::string& zip, const std::string& dest, int threads) {
    reader.DoProcessMessages = false;
    reader.SetZipName(zip);
    reader.SetDestDir(dest);
    reader.DoAll = true;
    reader.FilesList().Add("*.*");
    reader.SetThreads(threads);
}

TRun Extract(const std::string& zip, const std::string& dest, int threads) {
    TZipReader reader;
    SetUpWhole(reader, zip, dest, threads);
    reader.RecreateDirs = true;
    reader.OverwriteMode = TUZOverwriteMode::Always;
    reader.Password = kPassword;
    TRun run;
    reader.OnStartUnZip = [&](TZipReader&, int index, std::string&, bool&) {
        run.starts.push_back(index);
    };
    reader.OnFilePercentDone = [&](TZipReader&, int percent) {
        run.reports.push_back("file " + std::to_string(percent));
    };
    reader.OnTotalPercentDone = [&](TZipReader&, int percent) { run.totals.push_back(percent); };
    reader.OnEndUnZip = [&](TZipReader&, int index, const std::string&) {
        run.reports.push_back("end " + std::to_string(index));
    };
    reader.OnBadCRC = [&](TZipReader&, uint32_t, uint32_t, int index) {
        run.reports.push_back("bad crc " + std::to_string(index));
    };
    reader.OnSkippingFile = [&](TZipReader&, TSkipReason reason, const std::string&, int index,
                                bool&) {
        run.reports.push_back("skip " + std::to_string(reason) + " " + std::to_string(index));
    };
    try {
        run.extracted = reader.UnZip();
    } catch (const EFatalUnzipError& e) {
        run.fatal = e.what();
    }
    run.allExtracted = reader.AllExtracted();
    for (const TExtractProblem& p : reader.Problems())
        run.problems.push_back(p.Detail);
    for (const auto& item : fs::recursive_directory_iterator(dest)) {
        if (!item.is_regular_file()) continue;
        run.files[fs::relative(item.path(), dest).string()] =
            test::ReadFileBytes(item.path().string());
    }
    // Problems name the destination; compare them relative to it.
    for (std::string& p : run.problems) {
        for (size_t at = p.find(dest); at != std::string::npos; at = p.find(dest)) {
            p.replace(at, dest.size(), "<dest>");
        }
    }
    return run;
}

// Entries start in order, and everything they report comes in the same order as on one thread,
// progress included.
void ExpectSameOutcome(const TRun& many, const TRun& one, int threads) {
    EXPECT_EQ(many.extracted, one.extracted) << threads;
    EXPECT_EQ(many.allExtracted, one.allExtracted) << threads;
    EXPECT_EQ(many.fatal, one.fatal) << threads;
    EXPECT_EQ(many.problems, one.problems) << threads;
    EXPECT_EQ(many.starts, one.starts) << threads;
    EXPECT_EQ(many.reports, one.reports) << threads;
    EXPECT_EQ(many.totals, one.totals) << threads;
    EXPECT_EQ(many.files, one.files) << threads;
}

TEST(UnZipThreads, SameOutcomeWhateverTheThreadCount) {
    test::TempDir dir;
    const std::string zip = dir / "mixed.zip";
    test::WriteFileBytes(zip, test::BuildZip(MixedEntries()).bytes);
    const TRun one = Extract(zip, dir / "one", 1);
    EXPECT_FALSE(one.allExtracted);
    EXPECT_EQ(one.problems.size(), 4u);  // bad CRC, unknown method, outside name, below a file
    for (const int threads : {2, 8, 0}) {
        ExpectSameOutcome(Extract(zip, dir / ("t" + std::to_string(threads)), threads), one,
                          threads);
    }
}

// Neighbouring entries under the traditional cipher are deciphered two at a time on one
// thread: every size around the pairing limits, stored and deflated, a bad CRC inside a pair,
// an entry too large to pair between small ones, and a last entry whose data runs past the end
// of the archive.
TEST(UnZipThreads, EncryptedNeighboursComeOutAsOnOneThread) {
    std::vector<ZipEntryDesc> entries;
    const size_t sizes[] = {
        0, 1, 11, 12, 13, 4095, 4096, 4097, 65536, 200000, (1u << 20) + 7, 3, 70000, 1u << 20};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        entries.push_back(Desc("e" + std::to_string(i) + ".bin",
                               test::RandomBytes(sizes[i], static_cast<uint32_t>(100 + i)),
                               i % 2 ? 8 : 0, kPassword));
        if (i == 5) {
            ZipEntryDesc bad = Desc("bad.bin", test::RandomBytes(5000, 7), 0, kPassword);
            bad.tweak = [](uint32_t& crc, uint32_t&, uint32_t&) { crc ^= 1; };
            entries.push_back(bad);
        }
    }
    ZipEntryDesc cut = Desc("cut.bin", test::RandomBytes(3000, 9), 0, kPassword);
    cut.tweak = [](uint32_t&, uint32_t& csize, uint32_t&) { csize += 1u << 20; };
    entries.push_back(cut);
    test::TempDir dir;
    const std::string zip = dir / "encrypted.zip";
    test::WriteFileBytes(zip, test::BuildZip(entries).bytes);
    const TRun one = Extract(zip, dir / "one", 1);
    EXPECT_EQ(one.fatal, "Premature end of file reached");
    EXPECT_EQ(one.problems.size(), 1u);  // the bad CRC
    for (size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(one.files.at("e" + std::to_string(i) + ".bin"),
                  test::RandomBytes(sizes[i], static_cast<uint32_t>(100 + i)))
            << i;
    for (const int threads : {2, 8}) {
        ExpectSameOutcome(Extract(zip, dir / ("t" + std::to_string(threads)), threads), one,
                          threads);
    }
}

TEST(UnZipThreads, LaterEntryForTheSameTargetWaitsForTheFirst) {
    test::TempDir dir;
    const std::string zip = dir / "twice.zip";
    std::vector<ZipEntryDesc> entries;
    for (int i = 0; i < 20; ++i) {
        entries.push_back(Desc("n" + std::to_string(i), test::RandomBytes(50000, i), 8));
    }
    entries.push_back(Desc("n3", Bytes("second copy"), 8));
    test::WriteFileBytes(zip, test::BuildZip(entries).bytes);
    for (const int threads : {1, 4}) {
        TZipReader reader;
        reader.DoProcessMessages = false;
        reader.SetZipName(zip);
        const std::string dest = dir / ("out" + std::to_string(threads));
        reader.SetDestDir(dest);
        reader.DoAll = true;
        reader.FilesList().Add("*.*");
        reader.SetThreads(threads);
        std::vector<int> asked;
        reader.OnPromptForOverwrite = [&](TZipReader&, bool& overWrite, int index, std::string&) {
            asked.push_back(index);
            overWrite = true;
        };
        EXPECT_EQ(reader.UnZip(), 21) << threads;
        EXPECT_TRUE(reader.Problems().empty()) << reader.Problems()[0].Detail;
        EXPECT_EQ(asked, std::vector<int>{20}) << threads;
        EXPECT_EQ(test::ReadFileBytes(dest + "/n3"), Bytes("second copy")) << threads;
    }
}

// A write that fails part way ends the extraction with the same exception and problem on any
// thread count, and leaves no temporary file behind.
TEST(UnZipThreads, WriteFailureEndsTheExtractionAsWithOneThread) {
    test::TempDir dir;
    const std::string zip = dir / "big.zip";
    std::vector<ZipEntryDesc> entries;
    for (int i = 0; i < 12; ++i) {
        const size_t size = i == 5 ? 400000 : 20000;
        entries.push_back(Desc("e" + std::to_string(i), test::RandomBytes(size, i), 8));
    }
    test::WriteFileBytes(zip, test::BuildZip(entries).bytes);
    for (const int threads : {1, 2, 8}) {
        const std::string dest = dir / ("out" + std::to_string(threads));
        fs::create_directories(dest);
        const int code = test::RunWithFileSizeLimit(100000, [&] {
            TZipReader reader;
            SetUpWhole(reader, zip, dest, threads);
            try {
                reader.UnZip();
                return 1;
            } catch (const ECantWriteUCF&) {
                const auto& problems = reader.Problems();
                if (problems.size() != 1 || problems[0].Kind != TExtractProblemKind::WriteError ||
                    problems[0].Detail.find("/e5") == std::string::npos) {
                    return 3;
                }
                return reader.AllExtracted() ? 4 : 0;
            } catch (...) {
                return 2;
            }
        });
        EXPECT_EQ(code, 0) << threads;
        for (const auto& item : fs::directory_iterator(dest)) {
            const std::string name = item.path().filename().string();
            EXPECT_EQ(name.rfind(".tsy-", 0), std::string::npos) << name;
            EXPECT_NE(name, "e5") << threads;
        }
        // Every entry before the failing one came back whole.
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(test::ReadFileBytes(dest + "/e" + std::to_string(i)),
                      test::RandomBytes(20000, i))
                << threads;
        }
    }
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Test checks what UnZip would extract and comes to the same counts and problems, on any thread
// count, without making a single file or folder.
TEST(UnZipThreads, TestFindsWhatUnZipFindsAndWritesNothing) {
    test::TempDir dir;
    const std::string zip = dir / "mixed.zip";
    // What the folder holds (a file where a folder would go) is no matter of the archive.
    test::WriteFileBytes(zip, test::BuildZip(MixedEntries(false)).bytes);
    const TRun extracted = Extract(zip, dir / "out", 1);
    for (const int threads : {1, 2}) {
        TZipReader reader;
        reader.DoProcessMessages = false;
        reader.SetZipName(zip);
        const std::string dest = dir / "never";
        reader.SetDestDir(dest);
        reader.DoAll = true;
        reader.FilesList().Add("*.*");
        reader.RecreateDirs = true;
        reader.Password = kPassword;
        reader.SetThreads(threads);
        int ends = 0;
        reader.OnEndUnZip = [&](TZipReader&, int, const std::string&) { ++ends; };
        EXPECT_EQ(reader.Test(), extracted.extracted) << threads;
        EXPECT_EQ(reader.FailedCount(), 2) << threads;  // the bad CRC and the unknown method
        EXPECT_EQ(reader.Problems().size(), extracted.problems.size()) << threads;
        EXPECT_FALSE(reader.AllExtracted());
        EXPECT_GT(ends, 100);
        EXPECT_FALSE(fs::exists(dest)) << threads;
    }
    // Only the archive and the earlier extraction are in the folder.
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir.Path())) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mixed.zip", "out"}));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// A handler that ends the extraction (a cancel) leaves no temporary file, and every file the
// extraction made was reported by OnEndUnZip first, so that a caller can take them away again.
TEST(UnZipThreads, HandlerThatEndsTheExtractionLeavesOnlyReportedFiles) {
    test::TempDir dir;
    const std::string zip = dir / "many.zip";
    std::vector<ZipEntryDesc> entries;
    for (int i = 0; i < 200; ++i) {
        entries.push_back(Desc("f" + std::to_string(i), test::RandomBytes(30000, i), i % 2 * 8));
    }
    test::WriteFileBytes(zip, test::BuildZip(entries).bytes);
    for (const int threads : {1, 2, 8}) {
        for (const bool fromProgress : {false, true}) {
            const std::string dest =
                dir / ("out" + std::to_string(threads) + (fromProgress ? "p" : "s"));
            TZipReader reader;
            SetUpWhole(reader, zip, dest, threads);
            std::vector<std::string> reported;
            reader.OnEndUnZip = [&](TZipReader&, int, const std::string& name) {
                reported.push_back(fs::path(name).filename().string());
            };
            int calls = 0;
            if (fromProgress) {
                reader.OnTotalPercentDone = [&](TZipReader&, int) {
                    if (++calls == 40) throw EUserCanceled("canceled");
                };
            } else {
                reader.OnStartUnZip = [&](TZipReader&, int, std::string&, bool&) {
                    if (++calls == 40) throw EUserCanceled("canceled");
                };
            }
            EXPECT_THROW(reader.UnZip(), EUserCanceled);
            std::vector<std::string> present;
            for (const auto& item : fs::directory_iterator(dest)) {
                present.push_back(item.path().filename().string());
            }
            std::sort(present.begin(), present.end());
            std::sort(reported.begin(), reported.end());
            EXPECT_EQ(present, reported) << threads << fromProgress;
            // One by one, the entries before the cancel came back; with workers, how many had
            // started depends on the scheduler (none at all is right too).
            if (threads == 1) {
                EXPECT_EQ(reported.size(), 39u) << fromProgress;
            }
            EXPECT_LT(reported.size(), 200u);
        }
    }
}

// A deflated entry of `megabytes` MiB of zeros, made piece by piece (the data is never held).
ZipEntryDesc LargeZeroEntry(const std::string& name, int megabytes) {
    std::vector<uint8_t> zeros(1 << 20, 0);
    std::vector<uint8_t> packed;
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(1 << 16);
    uint32_t crc = 0;
    for (int i = 0; i < megabytes; ++i) {
        crc = static_cast<uint32_t>(::crc32(crc, zeros.data(), static_cast<uInt>(zeros.size())));
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(zeros.size());
        const int flush = i + 1 == megabytes ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            packed.insert(packed.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    ZipEntryDesc e = Desc(name, {}, 8);
    e.tweakData = [packed](std::vector<uint8_t>& data) { data = packed; };
    const uint32_t size = static_cast<uint32_t>(megabytes) << 20;
    const uint32_t csize = static_cast<uint32_t>(packed.size());
    e.tweak = [crc, csize, size](uint32_t& c, uint32_t& cs, uint32_t& us) {
        c = crc;
        cs = csize;
        us = size;
    };
    return e;
}

// A cancel while a worker writes a large entry stops that entry too: its file is discarded, as
// the caller's own thread discards the entry it was writing, instead of coming back after the
// cancel.
TEST(UnZipThreads, CancelStopsTheEntryAWorkerWrites) {
    test::TempDir dir;
    const std::string zip = dir / "large.zip";
    test::WriteFileBytes(zip, test::BuildZip({LargeZeroEntry("large.bin", 512)}).bytes);
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        const std::string dest = dir / ("out" + std::to_string(threads));
        TZipReader reader;
        SetUpWhole(reader, zip, dest, threads);
        reader.OnFilePercentDone = [](TZipReader&, int) { throw EUserCanceled("canceled"); };
        EXPECT_THROW(reader.UnZip(), EUserCanceled);
        EXPECT_TRUE(fs::is_empty(dest));
    }
}

// Two readers extracting different archives at the same time on two threads share nothing:
// each gets the files, counts, problems and events it gets alone, with one worker or several.
TEST(UnZipThreads, ReadersOnTwoThreadsAtOnceGetWhatEachGetsAlone) {
    test::TempDir dir;
    const std::string mixed = dir / "mixed.zip";
    const std::string other = dir / "other.zip";
    test::WriteFileBytes(mixed, test::BuildZip(MixedEntries()).bytes);
    std::vector<ZipEntryDesc> entries;
    for (int i = 0; i < 80; ++i) {
        entries.push_back(Desc("o/" + std::to_string(i),
                               test::RandomBytes(static_cast<size_t>(i * 1531 % 90000), 500 + i),
                               i % 2 * 8, i % 3 == 0 ? kPassword : ""));
    }
    test::WriteFileBytes(other, test::BuildZip(entries).bytes);
    const TRun aloneMixed = Extract(mixed, dir / "aloneMixed", 1);
    const TRun aloneOther = Extract(other, dir / "aloneOther", 1);
    ASSERT_EQ(aloneOther.files.size(), 80u);

    for (const int threads : {1, 2}) {
        for (int round = 0; round < 3; ++round) {
            const std::string tag = std::to_string(threads) + "-" + std::to_string(round);
            TRun a;
            TRun b;
            std::thread first([&] { a = Extract(mixed, dir / ("m" + tag), threads); });
            std::thread second([&] { b = Extract(other, dir / ("o" + tag), threads); });
            first.join();
            second.join();
            for (const auto& [run, alone] :
                 {std::pair{&a, &aloneMixed}, std::pair{&b, &aloneOther}}) {
                EXPECT_EQ(run->extracted, alone->extracted) << tag;
                EXPECT_EQ(run->problems, alone->problems) << tag;
                EXPECT_EQ(run->starts, alone->starts) << tag;
                EXPECT_EQ(run->reports, alone->reports) << tag;
                EXPECT_EQ(run->totals, alone->totals) << tag;
                EXPECT_EQ(run->files, alone->files) << tag;
            }
        }
    }
}

}  // namespace
}  // namespace tessary

// Packing on several threads writes the archive that packing on one writes: byte for byte when
// the random bytes of the encryption headers come from one seeded source, with the same entry
// checks, the same end-of-entry events in the archive's order and the same failures.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ZipExceptions.h"
#include "archive/ZipReader.h"
#include "archive/ZipWriter.h"
#include "platform/Random.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kPassword = "SevenQuietFolders";

// A tree of about 140 files from empty to 300 KB, text and random bytes, in three folders,
// with one file past the size that is read into memory at once (it is read twice).
std::vector<fs::path> MakeTree(const fs::path& top) {
    std::vector<fs::path> files;
    for (const char* folder : {"a", "a/b", "c"})
        fs::create_directories(top / folder);
    for (int i = 0; i < 140; ++i) {
        const size_t size = (i % 11 == 0) ? i % 3 : static_cast<size_t>(i * i * 17 % 300000);
        const fs::path p = top /
                           (i % 3 == 0   ? "a"
                            : i % 3 == 1 ? "a/b"
                                         : "c") /
                           ("f" + std::to_string(i) + (i % 2 ? ".bin" : ".txt"));
        if (i % 2) {
            test::WriteFileBytes(p, test::RandomBytes(size, static_cast<uint32_t>(i)));
        } else {
            std::string text;
            while (text.size() < size)
                text += "line " + std::to_string(text.size() % 977) + " of a quiet folder\n";
            text.resize(size);
            test::WriteFileText(p, text);
        }
        files.push_back(p);
    }
    const fs::path big = top / "c" / "big.bin";
    test::WriteFileBytes(big, test::RandomBytes((9u << 20) + 4321, 99));
    files.push_back(big);
    return files;
}

struct TSetting {
    const char* name;
    int level;
    bool encrypt;
    TZipEncryption encryption;
    const char* stored = nullptr;  // names stored whatever the level
};

struct TPacked {
    std::vector<uint8_t> bytes;
    int written = 0;
    std::vector<std::string> ends;  // OnEndZip, in order
    std::vector<TZipEntryCheck> checks;
    int lastTotal = -1;
};

// Sets a writer to pack the whole tree under top into zip, with paths relative to top.
void PackTree(TZipWriter& w, const fs::path& top, const fs::path& zip, int level, int threads) {
    w.DoProcessMessages = false;
    w.SetZipName(zip);
    w.SetRootDir(top);
    w.SetRelativePaths(true);
    w.Recurse = true;
    w.PackLevel = level;
    w.Password = kPassword;
    w.SetThreads(threads);
    w.FilesList().Add((top / "*.*").string());
}

// Sets a reader to extract the whole of zip below dest, replacing what is there.
void SetUpExtraction(TZipReader& r, const fs::path& zip, const fs::path& dest, int threads) {
    r.DoProcessMessages = false;
    r.SetZipName(zip);
    r.SetDestDir(dest);
    r.DoAll = true;
    r.RecreateDirs = true;
    r.OverwriteMode = TUZOverwriteMode::Always;
    r.Password = kPassword;
    r.SetThreads(threads);
    r.FilesList().Add("*.*");
}

TPacked Pack(const fs::path& top, const fs::path& zip, const TSetting& setting, int threads) {
    TZipWriter w;
    PackTree(w, top, zip, setting.level, threads);
    w.AddDirEntriesOnRecurse = true;
    if (!setting.encrypt) w.Password.clear();
    w.SetEncryption(setting.encryption);
    if (setting.stored != nullptr) w.NoCompressList().Add(setting.stored);
    TSeededRandom random(20261213);
    w.SetRandomSource(&random);
    TPacked packed;
    std::vector<std::string> started;
    w.OnStartZip = [&](TZipWriter&, const std::string& name, std::unique_ptr<TZipHeaderInfo>&,
                       bool&) { started.push_back(name); };
    w.OnEndZip = [&](TZipWriter&, const std::string& name, int64_t, int64_t, int64_t) {
        // Every entry ends after it started, whatever was started ahead of it.
        EXPECT_EQ(started.size() > packed.ends.size() ? started[packed.ends.size()] : "", name);
        packed.ends.push_back(name);
    };
    w.OnTotalPercentDone = [&](TZipReader&, int percent) {
        EXPECT_GE(percent, packed.lastTotal);
        packed.lastTotal = percent;
    };
    packed.written = w.Zip();
    packed.checks = w.EntryChecks();
    packed.bytes = test::ReadFileBytes(zip);
    return packed;
}

TEST(ZipThreads, SameArchiveWhateverTheThreadCount) {
    TempDir dir;
    const fs::path top = dir / "tree";
    const std::vector<fs::path> files = MakeTree(top);
    // Stored entries are written at their places by whoever packs them, and two of them with
    // the traditional cipher may be enciphered side by side; a deflated entry among them hides
    // the places of those after it until it is written.
    const TSetting settings[] = {
        {"stored, traditional cipher", 0, true, TZipEncryption::Traditional},
        {"stored, plain", 0, false, TZipEncryption::Traditional},
        {"stored, AES-128", 0, true, TZipEncryption::Aes128},
        {"deflated and stored, traditional cipher", 6, true, TZipEncryption::Traditional, "*.bin"},
        {"deflated, plain", 6, false, TZipEncryption::Traditional},
        {"deflated fast, traditional cipher", 1, true, TZipEncryption::Traditional},
        {"deflated, AES-256", 9, true, TZipEncryption::Aes256},
    };
    for (const TSetting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const TPacked one = Pack(top, dir / "one.zip", setting, 1);
        EXPECT_EQ(one.written, static_cast<int>(files.size()) + 3);
        EXPECT_EQ(one.lastTotal, 100);
        for (const int threads : {2, 8}) {
            SCOPED_TRACE(threads);
            const fs::path zip = dir / ("t" + std::to_string(threads) + ".zip");
            const TPacked many = Pack(top, zip, setting, threads);
            EXPECT_EQ(many.written, one.written);
            EXPECT_TRUE(many.bytes == one.bytes);
            EXPECT_EQ(many.ends, one.ends);
            EXPECT_EQ(many.lastTotal, 100);
            ASSERT_EQ(many.checks.size(), one.checks.size());
            for (size_t i = 0; i < one.checks.size(); ++i) {
                EXPECT_EQ(many.checks[i].StoredName, one.checks[i].StoredName);
                EXPECT_EQ(many.checks[i].DataOffset, one.checks[i].DataOffset);
                EXPECT_EQ(many.checks[i].StoredCRC, one.checks[i].StoredCRC);
                EXPECT_EQ(many.checks[i].ReadCRC, one.checks[i].ReadCRC);
            }
            fs::remove(zip);
        }
        // And the archive holds the tree.
        TZipReader reader;
        SetUpExtraction(reader, dir / "one.zip", dir / "out", 0);
        reader.UnZip();
        EXPECT_TRUE(reader.AllExtracted());
        for (const fs::path& file : files) {
            const fs::path back = dir / "out" / fs::relative(file, top);
            EXPECT_TRUE(test::ReadFileBytes(back) == test::ReadFileBytes(file)) << back;
        }
        fs::remove_all(dir / "out");
        fs::remove(dir / "one.zip");
    }
}

// Lowers the soft limit of open files for the life of the object.
class TOpenFileLimit {
  public:
    explicit TOpenFileLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        struct rlimit lower = saved_;
        lower.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~TOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool Ok() const { return ok_; }

  private:
    struct rlimit saved_ {};
    bool ok_ = false;
};

// Each waiting entry holds a file open; under a low limit of open files the threads hold fewer
// at once rather than fail, both packing and extracting.
TEST(ZipThreads, LowLimitOfOpenFilesIsKeptTo) {
    TempDir dir;
    const fs::path top = dir / "tree";
    fs::create_directories(top);
    // Entries slow enough to pack and to extract that the caller gets far ahead of the workers.
    for (int i = 0; i < 300; ++i)
        test::WriteFileBytes(top / ("f" + std::to_string(i)),
                             test::RandomBytes(100000, static_cast<uint32_t>(i)));
    const TSetting setting{"deflated, traditional cipher", 9, true, TZipEncryption::Traditional};
    const TPacked one = Pack(top, dir / "one.zip", setting, 1);
    ASSERT_EQ(one.written, 300);
    TOpenFileLimit limit(48);
    ASSERT_TRUE(limit.Ok());
    const TPacked many = Pack(top, dir / "many.zip", setting, 8);
    EXPECT_EQ(many.written, one.written);
    EXPECT_TRUE(many.bytes == one.bytes);

    TZipReader reader;
    SetUpExtraction(reader, dir / "many.zip", dir / "out", 8);
    EXPECT_EQ(reader.UnZip(), 300);
    EXPECT_TRUE(reader.AllExtracted());
    EXPECT_TRUE(reader.Problems().empty());
}

TEST(ZipThreads, FailuresEndTheZipAsWithOneThread) {
    TempDir dir;
    const fs::path top = dir / "tree";
    MakeTree(top);
    for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        // A source that changes size after it was opened: the entries before it are written,
        // the Zip fails with the change, and no archive is left. Deflated, and stored without
        // a cipher (read block by block, and written at its place in the archive by whoever
        // packs it: the grown file's bytes must not reach its neighbour's place).
        struct TChange {
            const char* victim;
            int level;
            uintmax_t size;
        };
        for (const TChange& change : {TChange{"a/b/f100.txt", 6, 10}, TChange{"c/f98.txt", 0, 10},
                                      TChange{"c/big.bin", 0, (10u << 20)}}) {
            SCOPED_TRACE(change.victim);
            const fs::path zip = dir / "changed.zip";
            const fs::path victim = top / change.victim;
            TZipWriter w;
            PackTree(w, top, zip, change.level, threads);
            if (change.level == 0) w.Password.clear();
            const std::vector<uint8_t> original = test::ReadFileBytes(victim);
            ASSERT_GT(original.size(), 1000u);
            w.OnStartZip = [&](TZipWriter&, const std::string& name,
                               std::unique_ptr<TZipHeaderInfo>&, bool&) {
                if (fs::path(name) == victim) fs::resize_file(victim, change.size);
            };
            std::vector<std::string> ends;
            w.OnEndZip = [&](TZipWriter&, const std::string& name, int64_t, int64_t, int64_t) {
                ends.push_back(name);
            };
            EXPECT_THROW(w.Zip(), ESourceChanged);
            EXPECT_FALSE(fs::exists(zip));
            EXPECT_TRUE(std::find(ends.begin(), ends.end(), victim.string()) == ends.end());
            test::WriteFileBytes(victim, original);
        }
        // The disk fills part way: the Zip fails with no room, and no archive is left.
        {
            const fs::path zip = dir / "full.zip";
            const int code = test::RunWithFileSizeLimit(2 << 20, [&] {
                TZipWriter w;
                PackTree(w, top, zip, 0, threads);
                try {
                    w.Zip();
                    return 1;
                } catch (const ENotEnoughRoom&) {
                    return fs::exists(zip) ? 3 : 0;
                } catch (...) {
                    return 2;
                }
            });
            EXPECT_EQ(code, 0);
        }
    }
}

}  // namespace
}  // namespace tessary

// Multi-volume output: numbered block volumes and spanned volumes, their limits and space checks,
// the spill file, progress over both passes, the configuration file, and the round trip through
// our reader.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/MultiVolumeNames.h"
#include "archive/ZipWriter.h"
#include "platform/Endian.h"
#include "support/TestSupport.h"
#include "tests/support/ScriptedUiServices.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::RandomBytes;
using test::ReadFileBytes;
using test::WriteFileBytes;

// A writer whose volumes report the free space the test chooses (spanned volumes take their
// limit from it).
class TFixedSpaceWriter : public TZipWriter {
  public:
    int64_t FreeSpace = 5000;
    std::vector<std::string> Asked;  // the volumes whose free space was asked for

  protected:
    int64_t VolumeFreeSpace(const std::string& volumeName) const override {
        const_cast<TFixedSpaceWriter*>(this)->Asked.push_back(volumeName);
        return FreeSpace;
    }
};

struct EndRecord {
    uint16_t thisDisk = 0, centralDisk = 0, entriesThisDisk = 0, total = 0;
    uint32_t centralSize = 0, centralOffset = 0;
};

EndRecord ReadEnd(const std::string& path) {
    const std::vector<uint8_t> b = ReadFileBytes(path);
    EndRecord e;
    if (b.size() < 22) return e;
    const uint8_t* r = b.data() + b.size() - 22;
    EXPECT_EQ(GetU32(r), 0x06054B50u) << path;
    e.thisDisk = GetU16(r + 4);
    e.centralDisk = GetU16(r + 6);
    e.entriesThisDisk = GetU16(r + 8);
    e.total = GetU16(r + 10);
    e.centralSize = GetU32(r + 12);
    e.centralOffset = GetU32(r + 16);
    return e;
}

class MultiVolume : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(src / "sub");
        // Text compresses, random bytes do not; sizes put data over several volumes.
        files = {{"a.txt", Text(9000)},
                 {"empty.bin", {}},
                 {"one.bin", RandomBytes(1, 1)},
                 {"sub/random.bin", RandomBytes(12000, 2)},
                 {"sub/b.txt", Text(3000)}};
        for (const auto& [name, data] : files)
            WriteFileBytes(src / name, data);
    }

    static std::vector<uint8_t> Text(size_t n) {
        std::vector<uint8_t> d = RandomBytes(n, static_cast<uint32_t>(n));
        for (auto& b : d)
            b = static_cast<uint8_t>("lorem ipsum\n"[b % 12]);
        return d;
    }

    void Setup(TZipWriter& w, const std::string& zipName, int level, const std::string& password) {
        w.DoProcessMessages = false;
        w.SetZipName(zipName);
        w.SetRootDir(src.string());
        w.SetRelativePaths(true);
        w.AddDirEntriesOnRecurse = true;
        w.PackLevel = level;
        w.Password = password;
        w.FilesList().Add((src / "*.*").string());
    }

    // Extracts with a fresh reader and compares with the sources.
    void ExpectExtracts(const std::string& zipName, const std::string& password,
                        const std::string& label, TMultiMode mode = mmNone,
                        const TGetNextDisk& nextDisk = {}) {
        const fs::path out = dir.Path() / ("out" + std::to_string(++runs));
        TZipReader r;
        r.DoProcessMessages = false;
        if (mode != mmNone) r.SetMultiMode(mode);
        if (nextDisk) r.OnGetNextDisk = nextDisk;
        r.SetZipName(zipName);
        r.SetDestDir(out.string());
        r.DoAll = true;
        r.RecreateDirs = true;
        r.Password = password;
        r.UnZip();
        EXPECT_TRUE(r.AllExtracted())
            << label << ": " << r.ExtractedCount() << " of " << r.SelectedCount();
        for (const auto& [name, data] : files)
            EXPECT_EQ(ReadFileBytes(out / name), data) << label << ": " << name;
    }

    // The files of the folder whose names begin with the stem, sorted.
    std::vector<std::string> FilesStartingWith(const std::string& stem) const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(dir.Path()))
            if (item.path().filename().string().rfind(stem, 0) == 0)
                names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    fs::path src = dir.Path() / "src";
    std::map<std::string, std::vector<uint8_t>> files;
    int runs = 0;
};

TEST_F(MultiVolume, BlockSetsRoundTrip) {
    struct Case {
        std::string name;
        int level;
        std::string password;
        int32_t first, block;
    };
    for (const Case& c : std::vector<Case>{{"stored", 0, "", 7000, 4000},
                                           {"deflated", 6, "", 3000, 2500},
                                           {"crypt", 0, "pw", 5000, 3000},
                                           {"cryptdef", 9, "secret", 2000, 1500}}) {
        TZipWriter w;
        Setup(w, (dir.Path() / (c.name + ".zip")).string(), c.level, c.password);
        w.MultiZipInfo().MultiMode = mmBlocks;
        w.MultiZipInfo().FirstBlockSize = c.first;
        w.MultiZipInfo().BlockSize = c.block;
        EXPECT_EQ(w.Zip(), 6) << c.name;  // 5 files and sub/ (src itself has no entry)

        const std::vector<std::string> volumes = FilesStartingWith(c.name + ".");
        ASSERT_GE(volumes.size(), 3u) << c.name;
        EXPECT_FALSE(fs::exists(dir / (c.name + ".zip"))) << c.name;
        for (size_t i = 0; i < volumes.size(); ++i) {
            char ext[24];
            std::snprintf(ext, sizeof ext, ".%03zu", i + 1);
            EXPECT_EQ(volumes[i], c.name + ext);
            const int64_t limit = i == 0 ? c.first : c.block;
            EXPECT_LE(static_cast<int64_t>(fs::file_size(dir / volumes[i])), limit) << volumes[i];
        }
        // ZipName names the volume with the end record, and the component holds the directory.
        EXPECT_EQ(w.ZipName(), dir / volumes.back());
        EXPECT_EQ(w.NumDisks(), static_cast<int>(volumes.size()));
        const EndRecord end = ReadEnd(w.ZipName());
        EXPECT_EQ(end.thisDisk, volumes.size() - 1);
        EXPECT_EQ(end.total, 6);

        // Some entry's data runs on over a volume's end.
        bool crosses = false;
        for (int i = 0; i < w.Count(); ++i) {
            const TZipHeaderInfo& h = w.Entry(i);
            const int64_t limit = h.DiskNumberStart == 0 ? c.first : c.block;
            crosses |= h.RelativeOffset + h.LocalHeaderSize() + h.CompressedSize > limit;
        }
        EXPECT_TRUE(crosses) << c.name;
        ExpectExtracts(w.ZipName(), c.password, c.name);
        // The component that zipped extracts as well.
        w.SetDestDir((dir.Path() / ("same-" + c.name)).string());
        w.DoAll = true;
        w.RecreateDirs = true;
        EXPECT_EQ(w.UnZip(), 6) << c.name;
        EXPECT_EQ(ReadFileBytes(dir.Path() / ("same-" + c.name) / "sub/random.bin"),
                  files["sub/random.bin"]);
    }
}

TEST_F(MultiVolume, CentralDirectoryOverSeveralVolumes) {
    // Many entries with long names make a directory larger than a volume.
    fs::remove_all(src);
    fs::create_directories(src);
    files.clear();
    for (int i = 0; i < 40; ++i) {
        const std::string name =
            "a-rather-long-file-name-to-fill-the-directory-" + std::to_string(i) + ".dat";
        files[name] = RandomBytes(static_cast<size_t>(i) * 13, static_cast<uint32_t>(i));
        WriteFileBytes(src / name, files[name]);
    }
    TZipWriter w;
    Setup(w, dir / "many.zip", 6, "pw");
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().FirstBlockSize = 1000;
    w.MultiZipInfo().BlockSize = 700;
    EXPECT_EQ(w.Zip(), 40);
    const EndRecord end = ReadEnd(w.ZipName());
    EXPECT_GE(end.thisDisk, end.centralDisk + 3);
    EXPECT_EQ(end.total, 40);
    // Central size over all volumes: 40 records of 46 bytes and the name.
    uint32_t expected = 0;
    for (const auto& [name, data] : files)
        expected += 46 + static_cast<uint32_t>(name.size());
    EXPECT_EQ(end.centralSize, expected);
    ExpectExtracts(w.ZipName(), "pw", "many");
}

TEST_F(MultiVolume, OneVolumeKeepsTheName) {
    const std::string zip = dir / "small.zip";
    WriteFileBytes(zip, RandomBytes(100, 9));  // an existing file is replaced, not updated
    TZipWriter w;
    Setup(w, zip, 6, "");
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().SaveZipInfoOnFirstDisk = true;
    w.Zip();
    EXPECT_EQ(FilesStartingWith("small."), std::vector<std::string>{"small.zip"});
    EXPECT_EQ(w.ZipName(), zip);
    EXPECT_EQ(ReadEnd(zip).thisDisk, 0);
    ExpectExtracts(zip, "", "one volume");
}

// A local header that would exactly fill the space left goes to the next volume; a central
// record or end record that exactly fits stays.
TEST_F(MultiVolume, ExactSpaceComparisons) {
    fs::create_directories(dir.Path() / "t/a");
    fs::create_directories(dir.Path() / "t/b");
    struct Case {
        std::string folders;
        int32_t first;
        std::vector<uintmax_t> sizes;
    };
    // Folder "a/": local header 32 bytes, central record 48, end record 22.
    for (const Case& c : std::vector<Case>{
             {"ab", 64, {32, 32 + 48 + 48 + 22}},  // b's header (32 >= 32 left) moves on
             {"ab", 65, {64, 48 + 48 + 22}},       // b's header fits with a byte to spare
             {"a", 80, {80, 22}},                  // the central record fits exactly
             {"a", 79, {32, 48 + 22}},             // ... or not
             {"a", 102, {102}}}) {                 // and so does the end record
        TZipWriter w;
        w.DoProcessMessages = false;
        const std::string name = "exact" + std::to_string(c.first) + c.folders;
        w.SetZipName(dir / (name + ".zip"));
        w.SetRootDir(dir / "t");
        w.SetRelativePaths(true);
        for (const char f : c.folders)
            w.FilesList().Add(dir / (std::string("t/") + f + "/"));
        w.MultiZipInfo().MultiMode = mmBlocks;
        w.MultiZipInfo().FirstBlockSize = c.first;
        w.MultiZipInfo().BlockSize = 1000;
        EXPECT_EQ(w.Zip(), static_cast<int>(c.folders.size()));
        const std::vector<std::string> volumes = FilesStartingWith(name + ".");
        std::vector<uintmax_t> sizes;
        for (const auto& v : volumes)
            sizes.push_back(fs::file_size(dir / v));
        EXPECT_EQ(sizes, c.sizes) << name;
        TZipReader r;
        r.SetZipName(w.ZipName());
        r.ReadZip();
        EXPECT_EQ(r.Count(), static_cast<int>(c.folders.size())) << name;
    }
}

TEST_F(MultiVolume, LimitsWithoutRoomStopWithAnError) {
    struct Case {
        std::string label;
        int32_t first, block;
    };
    for (const Case& c : std::vector<Case>{{"first 0", 0, 4000},
                                           {"first negative", -5, 4000},
                                           {"first below a header", 20, 4000},
                                           {"block 0", 4000, 0},
                                           {"block negative", 4000, -1},
                                           {"block below a header", 4000, 25},
                                           {"block below a central record", 0, 40}}) {
        TZipWriter w;
        int32_t first = c.first;
        if (c.label == "block below a central record") {
            // The first volume takes all local data; the directory must go on.
            TZipWriter single;
            Setup(single, dir / "single.zip", 0, "pw");
            single.Zip();
            first = static_cast<int32_t>(ReadEnd(dir / "single.zip").centralOffset) + 10;
        }
        Setup(w, dir / "room.zip", 0, "pw");
        w.MultiZipInfo().MultiMode = mmBlocks;
        w.MultiZipInfo().FirstBlockSize = first;
        w.MultiZipInfo().BlockSize = c.block;
        try {
            w.Zip();
            ADD_FAILURE() << c.label << ": no error";
        } catch (const ENotEnoughRoom& e) {
            EXPECT_STREQ(e.what(), "The volume size leaves no room for the archive's records")
                << c.label;
        }
        EXPECT_TRUE(FilesStartingWith("room.").empty()) << c.label;
        EXPECT_FALSE(w.Busy());
        EXPECT_EQ(w.FilesList().Count(), 0);
    }
    // A spanned first disk whose free space goes to the reserve.
    TFixedSpaceWriter s;
    Setup(s, dir / "room.zip", 0, "");
    s.MultiZipInfo().MultiMode = mmSpan;
    s.FreeSpace = 1000;
    s.MultiZipInfo().SaveOnFirstDisk = 1000;
    EXPECT_THROW(s.Zip(), ENotEnoughRoom);
    // The next disk has no room at all.
    s.MultiZipInfo().SaveOnFirstDisk = 0;
    s.FilesList().Add((src / "*.*").string());
    s.OnGetNextDisk = [&](TZipReader&, int n, std::string& name) {
        name = dir / ("room-" + std::to_string(n) + ".zip");
        static_cast<TFixedSpaceWriter&>(s).FreeSpace = -1;
    };
    EXPECT_THROW(s.Zip(), ENotEnoughRoom);
    EXPECT_TRUE(FilesStartingWith("room").empty());
}

TEST_F(MultiVolume, FailedZipRemovesEveryVolume) {
    const std::string keep = dir / "keep.050";  // not ours: stays
    WriteFileBytes(keep, RandomBytes(10, 3));
    TZipWriter w;
    Setup(w, dir / "keep.zip", 0, "");
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().FirstBlockSize = 3000;
    w.MultiZipInfo().BlockSize = 3000;
    int ended = 0;
    w.OnEndZip = [&](TZipWriter& sender, const std::string&, int32_t, int32_t, int64_t) {
        if (++ended == 5) {
            EXPECT_GE(sender.NumDisks(), 1);
            throw EUserCanceled("stop");
        }
    };
    EXPECT_THROW(w.Zip(), EUserCanceled);
    EXPECT_EQ(FilesStartingWith("keep."), std::vector<std::string>{"keep.050"});

    // Cancelling the next spanned volume: "User canceled Zip operation".
    TFixedSpaceWriter s;
    Setup(s, dir / "span.zip", 0, "");
    fs::create_directories(dir.Path() / "tmp");
    s.TempPath = dir / "tmp";
    s.MultiZipInfo().MultiMode = mmSpan;
    s.OnGetNextDisk = [](TZipReader&, int, std::string& name) { name.clear(); };
    try {
        s.Zip();
        ADD_FAILURE();
    } catch (const EUserCanceled& e) {
        EXPECT_STREQ(e.what(), "User canceled Zip operation");
    }
    EXPECT_TRUE(FilesStartingWith("span").empty());
    for (const auto& [name, data] : files)
        EXPECT_EQ(ReadFileBytes(src / name), data);  // sources untouched
    // No spill file is left behind.
    EXPECT_TRUE(fs::is_empty(dir.Path() / "tmp"));
}

TEST_F(MultiVolume, SpannedVolumesOnChangedDisks) {
    // Every disk holds a file of the same name, in its own folder ("drive").
    for (int n = 1; n <= 20; ++n)
        fs::create_directories(dir.Path() / ("disk" + std::to_string(n)));
    const auto diskName = [&](int n) {
        return (dir.Path() / ("disk" + std::to_string(n)) / "set.zip").string();
    };
    TFixedSpaceWriter w;
    Setup(w, diskName(1), 6, "pw");
    w.MultiZipInfo().MultiMode = mmSpan;
    w.MultiZipInfo().SaveZipInfoOnFirstDisk = true;
    w.FreeSpace = 12000;  // the first disk keeps the estimate for the configuration file free
    std::vector<int> asked, prepared;
    w.OnGetNextDisk = [&](TZipReader&, int n, std::string& name) {
        asked.push_back(n);
        name = diskName(n);
    };
    w.OnPrepareNextDisk = [&](TZipWriter&, int n) { prepared.push_back(n); };
    const int32_t estimate = 6 * 83 + 22 + 2048;
    EXPECT_EQ(w.Zip(), 6);
    EXPECT_EQ(w.MultiZipInfo().SaveOnFirstDisk, estimate);
    const int disks = w.NumDisks();
    ASSERT_GE(disks, 2);
    EXPECT_LE(static_cast<int64_t>(fs::file_size(diskName(1))), 12000 - estimate);
    // Asked for disks 2..n while writing, then for disk 1 for the configuration file.
    std::vector<int> expected;
    for (int n = 2; n <= disks; ++n)
        expected.push_back(n);
    std::vector<int> expectedPrepared = expected;
    expected.push_back(1);
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(prepared, expectedPrepared);
    EXPECT_EQ(w.ZipName(), diskName(1));
    ASSERT_TRUE(fs::exists(dir.Path() / "disk1/set.zfc"));
    EXPECT_EQ(ReadEnd(diskName(disks)).thisDisk, disks - 1);

    const TGetNextDisk swap = [&](TZipReader&, int n, std::string& name) { name = diskName(n); };
    // Through the last disk's end record, and through the configuration file on the first.
    ExpectExtracts(diskName(disks), "pw", "span, last disk", mmSpan, swap);
    ExpectExtracts(diskName(1), "pw", "span, first disk", mmSpan, swap);
}

TEST_F(MultiVolume, DefaultPromptAsksForThePathOfTheNextDisk) {
    TScriptedUiServices ui;
    TUiServicesScope scope(ui);
    TFixedSpaceWriter w;
    Setup(w, dir / "p1.zip", 0, "");
    w.MultiZipInfo().MultiMode = mmSpan;
    w.FreeSpace = 9000;
    // Disk 2: the answer names disk 1 again (the disk was not changed) and is asked again.
    ui.QueueAnswers({TModalResult::mrOk, TModalResult::mrOk, TModalResult::mrOk});
    ui.QueueText(dir / "p1.zip");
    ui.QueueText(dir / "p2.zip");
    ui.QueueText(dir / "p3.zip");
    EXPECT_EQ(w.Zip(), 6);
    EXPECT_EQ(w.NumDisks(), 3);
    EXPECT_EQ(ui.MessageTexts(),
              (std::vector<std::string>{"Please insert disk 2 of the multi-disk set.",
                                        "Please insert disk 2 of the multi-disk set.",
                                        "Please insert disk 3 of the multi-disk set."}));
    ASSERT_EQ(ui.Prompts.size(), 3u);
    EXPECT_EQ(ui.Prompts[0].text, "Path of disk 2 of the multi-disk set:");
    EXPECT_EQ(ui.Prompts[0].initial, dir / "p1.zip");
    EXPECT_EQ(w.ZipName(), dir / "p3.zip");
    const TGetNextDisk swap = [&](TZipReader&, int n, std::string& name) {
        name = dir / ("p" + std::to_string(n) + ".zip");
    };
    ExpectExtracts(w.ZipName(), "", "prompted span", mmSpan, swap);
}

TEST_F(MultiVolume, ConfigurationFileStandsInForAMissingEndRecord) {
    TZipWriter w;
    Setup(w, dir / "cfg.zip", 6, "pw");
    // The central records carry an extra field, which the file holds as the directory does.
    w.AddExtendedTimestamp = true;
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().SaveZipInfoOnFirstDisk = true;
    w.MultiZipInfo().FirstBlockSize = 4000;
    w.MultiZipInfo().BlockSize = 4000;
    w.Zip();
    const std::string last = w.ZipName();
    const std::string zfc = dir / "cfg.zfc";
    ASSERT_TRUE(fs::exists(zfc));
    // The file is the central records followed by the end record, as on the volumes.
    const std::vector<uint8_t> config = ReadFileBytes(zfc);
    const std::vector<uint8_t> volume = ReadFileBytes(last);
    const EndRecord end = ReadEnd(last);
    ASSERT_EQ(config.size(), end.centralSize + 22u);
    EXPECT_TRUE(std::equal(config.end() - 22, config.end(), volume.end() - 22));
    EXPECT_EQ(GetU32(config.data()), 0x02014B50u);

    // The last volume loses its end record: the reader takes the directory from the file,
    // whichever volume it is given.
    fs::resize_file(last, fs::file_size(last) - 22);
    ExpectExtracts(last, "pw", "zfc via the last volume");
    ExpectExtracts(dir / "cfg.001", "pw", "zfc via the first volume");
    fs::remove(zfc);
    TZipReader r;
    r.SetZipName(last);
    r.ReadZip();  // incomplete: no entries
    EXPECT_EQ(r.Count(), 0);

    // The reserve for the file grows with every Zip that writes one.
    TZipWriter twice;
    twice.MultiZipInfo().MultiMode = mmBlocks;
    twice.MultiZipInfo().SaveZipInfoOnFirstDisk = true;
    twice.MultiZipInfo().SaveOnFirstDisk = 10;
    for (const int round : {1, 2}) {
        Setup(twice, dir / ("again" + std::to_string(round) + ".zip"), 0, "");
        twice.SetRelativePaths(false);
        twice.SetStorePaths(false);
        twice.Recurse = false;
        twice.FilesList().Clear();
        twice.FilesList().Add((src / "a.txt").string());
        twice.FilesList().Add((src / "one.bin").string());
        twice.Zip();
        EXPECT_EQ(twice.MultiZipInfo().SaveOnFirstDisk, 10 + round * (2 * 58 + 22 + 2048));
    }
}

TEST_F(MultiVolume, ProgressRunsOverBothPasses) {
    TZipWriter w;
    Setup(w, dir / "prog.zip", 6, "pw");
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().FirstBlockSize = 3000;
    w.MultiZipInfo().BlockSize = 3000;
    std::vector<int> total;
    std::vector<std::vector<int>> perFile(1);
    w.OnTotalPercentDone = [&](TZipReader&, int p) { total.push_back(p); };
    w.OnFilePercentDone = [&](TZipReader&, int p) { perFile.back().push_back(p); };
    w.OnEndZip = [&](TZipWriter&, const std::string&, int32_t, int32_t, int64_t) {
        perFile.emplace_back();
    };
    w.Zip();
    ASSERT_FALSE(total.empty());
    EXPECT_TRUE(std::is_sorted(total.begin(), total.end()));
    // Both passes together make exactly the total: 100 is reached by the copying itself.
    ASSERT_GE(total.size(), 2u);
    EXPECT_EQ(total[total.size() - 2], 100);
    EXPECT_EQ(total.back(), 100);
    int withData = 0;
    for (const std::vector<int>& file : perFile) {
        if (file.empty()) continue;
        ++withData;
        EXPECT_TRUE(std::is_sorted(file.begin(), file.end()));
        EXPECT_EQ(file.back(), 100);
        // The reading pass reports at most half; the empty file has only its encryption
        // header to copy.
        EXPECT_TRUE(file.front() <= 50 || file.size() == 1) << file.front();
    }
    EXPECT_EQ(withData, 5);
}

TEST_F(MultiVolume, EntryChecksNameTheVolume) {
    TZipWriter w;
    Setup(w, dir / "chk.zip", 0, "pw");
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().FirstBlockSize = 5000;
    w.MultiZipInfo().BlockSize = 5000;
    w.Zip();
    ASSERT_EQ(w.EntryChecks().size(), 6u);
    int later = 0;
    for (const TZipEntryCheck& c : w.EntryChecks()) {
        const std::vector<uint8_t> volume =
            ReadFileBytes(VolumeFileName(dir / "chk.zip", c.Disk + 1));
        ASSERT_LT(static_cast<size_t>(c.HeaderOffset) + 4, volume.size()) << c.StoredName;
        EXPECT_EQ(GetU32(volume.data() + c.HeaderOffset), 0x04034B50u) << c.StoredName;
        later += c.Disk > 0;
    }
    EXPECT_GT(later, 0);
}

}  // namespace
}  // namespace tessary

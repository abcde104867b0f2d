// Updating an existing archive: kept, replaced and added entries, the zip actions, comments,
// and the old archive left exactly as it was when anything fails.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/ZipExceptions.h"
#include "archive/ZipWriter.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::ReadFileBytes;
using test::TempDir;
using test::WriteFileBytes;
using test::WriteFileText;

void SetMTime(const std::string& path, std::time_t t) {
    const utimbuf times{t, t};
    ::utime(path.c_str(), &times);
}

// The names and CRCs of the archive's entries, read by a fresh reader.
std::map<std::string, uint32_t> Listing(const std::string& archive) {
    TZipReader r;
    r.SetZipName(archive);
    r.ReadZip();
    std::map<std::string, uint32_t> names;
    for (int i = 0; i < r.Count(); ++i)
        names[r.Entry(i).FullName()] = r.Entry(i).CRC32;
    return names;
}

class ZipUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove(archive);
        fs::remove(dir / "c.txt");
        fs::create_directories(dir / "tmp");
        WriteFileText(dir / "a.txt", "alpha");
        WriteFileText(dir / "b.txt", "bravo");
        SetMTime(dir / "a.txt", kOld);
        SetMTime(dir / "b.txt", kOld);
        TZipWriter w;
        w.SetZipName(archive);
        w.FilesList().Add(dir / "a.txt");
        w.FilesList().Add(dir / "b.txt");
        ASSERT_EQ(w.Zip(), 2);
    }

    // A writer on the archive with its events recorded.
    void Prepare(TZipWriter& w) {
        w.SetZipName(archive);
        w.TempPath = dir / "tmp";
        w.OnUpdate = [this](TZipWriter&, TUpdateAction a, int index) {
            updates.emplace_back(a, index);
        };
    }

    static constexpr std::time_t kOld = 1600000000;  // September 2020
    TempDir dir;
    const std::string archive = dir / "arc.zip";
    std::vector<std::pair<TUpdateAction, int>> updates;
};

TEST_F(ZipUpdate, EmptyListRebuildsWithEveryEntryKept) {
    TZipWriter w;
    Prepare(w);
    w.ReadZip();
    w.SetFileComment(0, "first entry");
    w.SetZipComment("the archive");
    EXPECT_EQ(w.Zip(), 0);
    EXPECT_EQ(w.Count(), 2);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    TZipReader r;
    r.SetZipName(archive);
    r.ReadZip();
    ASSERT_EQ(r.Count(), 2);
    EXPECT_EQ(r.FileComment(0), "first entry");
    EXPECT_EQ(r.ZipComment(), "the archive");
}

TEST_F(ZipUpdate, ZipActionsKeepReplaceAndAdd) {
    struct Case {
        TZipAction action;
        bool loadFirst;
        std::time_t aTime;  // last-write time of a.txt on disk
        int result;
        std::vector<std::pair<TUpdateAction, int>> updates;
        bool cAdded;
    };
    const Case cases[] = {
        // Equal dates keep the entry; a newer file (2 s grain) replaces it.
        {TZipAction::zaUpdate, false, kOld, 1, {{TUpdateAction::uaKeeping, 0}}, true},
        {TZipAction::zaUpdate, false, kOld + 4, 2, {{TUpdateAction::uaReplacing, 0}}, true},
        // Replace even when the file is older.
        {TZipAction::zaReplace, false, kOld - 100, 2, {{TUpdateAction::uaReplacing, 0}}, true},
        // Freshen without a loaded directory: nothing qualifies, the archive is rewritten.
        {TZipAction::zaFreshen, false, kOld + 4, 0, {}, false},
        // Freshen with the directory loaded: only the existing entry is refreshed.
        {TZipAction::zaFreshen, true, kOld + 4, 1, {{TUpdateAction::uaReplacing, 0}}, false},
    };
    for (const Case& c : cases) {
        SetUp();
        updates.clear();
        WriteFileText(dir / "a.txt", "ALPHA2");
        SetMTime(dir / "a.txt", c.aTime);
        WriteFileText(dir / "c.txt", "charlie");
        TZipWriter w;
        Prepare(w);
        w.ZipAction = c.action;
        if (c.loadFirst) w.ReadZip();
        w.FilesList().Add(dir / "a.txt");
        w.FilesList().Add(dir / "c.txt");
        EXPECT_EQ(w.Zip(), c.result) << static_cast<int>(c.action) << " " << c.aTime;
        EXPECT_EQ(updates, c.updates) << static_cast<int>(c.action) << " " << c.aTime;
        const auto names = Listing(archive);
        EXPECT_EQ(names.count("c.txt"), c.cAdded ? 1u : 0u);
        EXPECT_EQ(names.size(), c.cAdded ? 3u : 2u);
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
}

TEST_F(ZipUpdate, FailureLeavesTheOldArchiveExactly) {
    const auto before = ReadFileBytes(archive);
    struct stat st {};
    ::chmod(archive.c_str(), 0640);
    WriteFileText(dir / "c.txt", "charlie");
    TZipWriter w;
    Prepare(w);
    w.Dispose = true;
    w.FilesList().Add(dir / "c.txt");
    w.OnStartZipInfo = [](TZipWriter&, int, int64_t, TEndCentral&, bool& stop) { stop = true; };
    EXPECT_THROW(w.Zip(), EUserCanceled);
    EXPECT_EQ(ReadFileBytes(archive), before);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_TRUE(fs::exists(dir / "c.txt"));

    // A successful update keeps the archive's permissions.
    w.OnStartZipInfo = nullptr;
    w.FilesList().Add(dir / "c.txt");
    EXPECT_EQ(w.Zip(), 1);
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(fs::exists(dir / "c.txt"));  // disposed after success
}

// The temporary file on another file system: the finished archive is copied next to the old
// one and renamed over it; the entry facts of copied and new entries match the bytes on disk.
TEST_F(ZipUpdate, TemporaryFileOnAnotherFileSystem) {
    struct stat shm {};
    struct stat here {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.Path().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system";
    char tmpl[] = "/dev/shm/tessary-writer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string other = tmpl;
    WriteFileText(dir / "c.txt", "charlie");
    TZipWriter w;
    Prepare(w);
    w.TempPath = other;
    w.Password = "pw";
    w.FilesList().Add(dir / "c.txt");
    EXPECT_EQ(w.Zip(), 1);
    EXPECT_TRUE(fs::is_empty(other));
    fs::remove_all(other);
    EXPECT_EQ(Listing(archive).size(), 3u);
    // Nothing but the archive itself is left in its folder.
    for (const auto& e : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(e.path().filename().string().rfind("LXQ", 0), std::string::npos) << e.path();

    const auto raw = ReadFileBytes(archive);
    ASSERT_EQ(w.EntryChecks().size(), 3u);
    for (const auto& c : w.EntryChecks()) {
        EXPECT_EQ(c.PrepassCRC, c.ReadCRC);
        EXPECT_EQ(crc32(0, raw.data() + c.DataOffset, static_cast<uInt>(c.StoredSize)), c.StoredCRC)
            << c.StoredName;
    }
    EXPECT_TRUE(w.EntryChecks()[0].Copied && w.EntryChecks()[1].Copied);
    EXPECT_FALSE(w.EntryChecks()[2].Copied);
}

TEST_F(ZipUpdate, NotAnArchiveIsLeftAlone) {
    WriteFileText(archive, std::string(100, 'x'));
    WriteFileText(dir / "c.txt", "charlie");
    TZipWriter w;
    Prepare(w);
    w.IncompleteZipMode = izAssumeNotAZip;
    w.FilesList().Add(dir / "c.txt");
    EXPECT_ANY_THROW(w.Zip());
    EXPECT_EQ(ReadFileBytes(archive), std::vector<uint8_t>(100, 'x'));
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(ZipUpdate, EmptyFileCountsAsAnArchiveWithoutEntries) {
    WriteFileText(archive, "");
    WriteFileText(dir / "c.txt", "charlie");
    TZipWriter w;
    Prepare(w);
    w.FilesList().Add(dir / "c.txt");
    EXPECT_EQ(w.Zip(), 1);
    EXPECT_EQ(Listing(archive).size(), 1u);
}

TEST_F(ZipUpdate, ReplacementThatCannotBeWrittenKeepsTheOldEntry) {
    SetMTime(dir / "a.txt", kOld + 10);
    TZipWriter w;
    Prepare(w);
    w.FilesList().Add(dir / "a.txt");
    w.OnStartZip = [](TZipWriter&, const std::string&, std::unique_ptr<TZipHeaderInfo>&,
                      bool& skip) { skip = true; };
    EXPECT_EQ(w.Zip(), 0);
    EXPECT_EQ(Listing(archive).size(), 2u);
}

}  // namespace
}  // namespace tessary

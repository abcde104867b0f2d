/*
 * Tests directory listing through TFileFind's FindFirst, FindNext and FindClose cycle, and the
 * single-path lookup FindPath. Entries describe each name itself without following links. "." and
 * ".." come first, and sizes past 32 bits are reported in full. The tests also check the error
 * codes for bad folders and the state once the listing has ended. A helper drives the whole cycle
 * and collects each record.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/DosTime.h"
#include "platform/FileFind.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// FindFirst and FindNext return 0 while there is an entry to report. The first nonzero result ends
// the loop and is passed back through endResult when one is given.
std::vector<TSearchRec> ListAll(const std::string& folder, int* endResult = nullptr) {
    std::vector<TSearchRec> out;
    TFileFind find;
    TSearchRec rec;
    int r = find.FindFirst(folder, rec);
    while (r == 0) {
        out.push_back(rec);
        r = find.FindNext(rec);
    }
    if (endResult) *endResult = r;
    return out;
}

// Eight entries are expected: "." and "..", then the six made here. The dot entries count as
// hidden folders. Both links, the one to a folder and the one to nowhere, are reported as links
// with no attributes and size 0, and the FIFO counts as special.
TEST(FileFind, ListsDotEntriesFirstAndEveryKindWithoutFollowingLinks) {
    test::TempDir dir;
    const std::string root = dir.Path().string();
    test::WriteFileText(dir / "a.txt", "hello");
    test::WriteFileText(dir / ".hidden", "");
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "dirlink").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ::chmod((dir / "a.txt").c_str(), 0444);

    int end = 0;
    const std::vector<TSearchRec> all = ListAll(root, &end);
    EXPECT_EQ(end, feNoMoreFiles);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[0].Name, ".");
    EXPECT_EQ(all[1].Name, "..");
    std::map<std::string, TSearchRec> byName;
    for (const TSearchRec& r : all)
        byName[r.Name] = r;
    ASSERT_EQ(byName.size(), 8u);

    struct Expect {
        const char* name;
        TFileKind kind;
        uint8_t attr;
        int64_t size;
    };
    const Expect expected[] = {
        {".", TFileKind::fkFolder, faDirectory | faHidden, 0},
        {"..", TFileKind::fkFolder, faDirectory | faHidden, 0},
        {"a.txt", TFileKind::fkFile, faArchive | faReadOnly, 5},
        {".hidden", TFileKind::fkFile, faArchive | faHidden, 0},
        {"sub", TFileKind::fkFolder, faDirectory, 0},
        {"dirlink", TFileKind::fkSymLink, 0, 0},
        {"dangling", TFileKind::fkSymLink, 0, 0},
        {"fifo", TFileKind::fkSpecial, 0, 0},
    };
    for (const Expect& e : expected) {
        const TSearchRec& r = byName[e.name];
        EXPECT_EQ(r.Kind, e.kind) << e.name;
        EXPECT_EQ(r.Attr, e.attr) << e.name;
        EXPECT_EQ(r.Size, e.size) << e.name;
    }
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(byName["a.txt"].Time, TimeToDosDateTime(st.st_mtim.tv_sec));
    // A folder's record carries a valid date here, even though FileGetDosDate returns
    // DosDateTimeInvalid for folders.
    EXPECT_NE(byName["sub"].Time, DosDateTimeInvalid);  // folders carry their date here
}

// 5<<30 is 5 GiB, beyond 32 bits. The folder is listed both with and without a trailing slash.
// Index 2 is the only entry after "." and "..".
TEST(FileFind, ReportsLargeSizesAndFolderPathsWithOrWithoutSlash) {
    test::TempDir dir;
    const std::string big = dir / "big.bin";
    test::WriteFileText(big, "");
    ASSERT_EQ(::truncate(big.c_str(), 5LL << 30), 0);  // sparse, no disk space used
    for (const std::string& folder : {dir.Path().string(), dir.Path().string() + "/"}) {
        const std::vector<TSearchRec> all = ListAll(folder);
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[2].Name, "big.bin");
        EXPECT_EQ(all[2].Size, 5LL << 30);
    }
}

// After a failed FindFirst nothing is open, and FindNext returns feNoMoreFiles. With its third
// argument true, FindFirst refuses a link even when the path has a trailing slash, while a real
// folder and "/" still open. FindFirst is called again on an open finder, which restarts it. Once
// the end is reached, further FindNext calls keep returning feNoMoreFiles until FindClose.
TEST(FileFind, FailsForMissingFoldersAndFilesAndStaysAtTheEnd) {
    test::TempDir dir;
    test::WriteFileText(dir / "f", "x");
    TFileFind find;
    TSearchRec rec;
    EXPECT_EQ(find.FindFirst(dir / "missing", rec), ENOENT);
    EXPECT_FALSE(find.IsOpen());
    EXPECT_EQ(find.FindNext(rec), feNoMoreFiles);
    EXPECT_EQ(find.FindFirst(dir / "f", rec), ENOTDIR);

    // A link to a folder is listed through only when that is allowed.
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(find.FindFirst(dir / "link", rec), 0);
    for (const std::string& link : {dir / "link", dir / "link/"}) {
        const int r = find.FindFirst(link, rec, true);
        EXPECT_TRUE(r == ELOOP || r == ENOTDIR) << r;
    }
    EXPECT_EQ(find.FindFirst(dir / "sub/", rec, true), 0);
    EXPECT_EQ(find.FindFirst("/", rec, true), 0);

    ASSERT_EQ(find.FindFirst(dir.Path().string(), rec), 0);
    EXPECT_TRUE(find.IsOpen());
    while (find.FindNext(rec) == 0) {
    }
    EXPECT_EQ(find.FindNext(rec), feNoMoreFiles);
    find.FindClose();
    EXPECT_FALSE(find.IsOpen());
}

// The record is named after the last path component without its slash. A trailing slash does not
// follow a link, an empty path fails, and "/" is a folder.
TEST(FileFind, FindPathDescribesOnePathWithoutFollowingIt) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
    TSearchRec rec;
    ASSERT_TRUE(FindPath(dir / "sub/", rec));
    EXPECT_EQ(rec.Name, "sub");
    EXPECT_EQ(rec.Kind, TFileKind::fkFolder);
    ASSERT_TRUE(FindPath(dir / "link/", rec));  // the trailing slash does not follow the link
    EXPECT_EQ(rec.Name, "link");
    EXPECT_EQ(rec.Kind, TFileKind::fkSymLink);
    EXPECT_FALSE(FindPath(dir / "missing", rec));
    EXPECT_FALSE(FindPath("", rec));
    ASSERT_TRUE(FindPath("/", rec));
    EXPECT_EQ(rec.Kind, TFileKind::fkFolder);
}

}  // namespace
}  // namespace tessary

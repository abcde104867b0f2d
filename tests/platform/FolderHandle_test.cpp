#include "platform/FolderHandle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>

#include "platform/Fs.h"
#include "support/SystemOutcome.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

// Each call on a case that works and on the ones the system refuses: a missing name, a link
// where a folder is expected, a file where a folder is expected, a folder that is not empty.
TEST(FolderHandle, CallsReportTheSystemsError) {
    test::TempDir dir;
    ASSERT_FALSE(sys::MakeFolder(dir / "folder"));
    ASSERT_FALSE(sys::MakeFolder(dir / "folder/sub"));
    ASSERT_FALSE(sys::MakeFolder(dir / "folder/full"));
    test::WriteFileText(dir / "folder/full/x", "x");
    test::WriteFileText(dir / "folder/file", "x");
    ASSERT_EQ(::symlink("folder", (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (dir / "folder/sublink").c_str()), 0);

    sys::TFolderHandle folder;
    ASSERT_FALSE(folder.Open(dir / "folder"));
    sys::TFolderHandle other;
    sys::TFolderHandle closed;
    struct stat st {};
    const struct {
        const char* What;
        std::function<std::error_code()> Call;
        int Error;  // 0: success
    } cases[] = {
        {"open of a missing name", [&] { return other.Open(dir / "missing"); }, ENOENT},
        {"open of a link to a folder", [&] { return other.Open(dir / "link"); }, ENOTDIR},
        {"open of a file", [&] { return other.Open(dir / "folder/file"); }, ENOTDIR},
        {"open through a link, followed", [&] { return other.OpenFollowingLink(dir / "link"); }, 0},
        {"open of a child link", [&] { return folder.OpenChild("sublink", other); }, ENOTDIR},
        {"open of a child file", [&] { return folder.OpenChild("file", other); }, ENOTDIR},
        {"open of a child folder", [&] { return folder.OpenChild("sub", other); }, 0},
        {"status of a missing child", [&] { return folder.StatChild("missing", st); }, ENOENT},
        {"removal of a missing child", [&] { return folder.RemoveChildFile("missing"); }, ENOENT},
        {"removal of a folder as a file", [&] { return folder.RemoveChildFile("sub"); }, EISDIR},
        {"removal of a file as a folder", [&] { return folder.RemoveChildFolder("file"); },
         ENOTDIR},
        {"removal of a link as a folder", [&] { return folder.RemoveChildFolder("sublink"); },
         ENOTDIR},
        {"removal of a folder that holds a file", [&] { return folder.RemoveChildFolder("full"); },
         ENOTEMPTY},
        {"status of a closed handle", [&] { return closed.Stat(st); }, EBADF},
        {"listing of a closed handle", [&] { return closed.StartListing(); }, EBADF},
        {"sync of a closed handle", [&] { return closed.Sync(); }, EBADF},
        {"sync of the folder", [&] { return folder.Sync(); }, 0},
        {"sync of its file system", [&] { return folder.SyncFileSystem(); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        test::ExpectSystemOutcome(c.Call(), c.Error);
    }
    // Nothing a refused call named was touched.
    for (const char* name : {"folder/sub", "folder/full/x", "folder/file", "folder/sublink"})
        EXPECT_FALSE(sys::LStat(dir / name, st)) << name;
}

// A link inside is looked at and removed as a link: what it leads to stays.
TEST(FolderHandle, ChildLinksAreNeverFollowed) {
    test::TempDir dir;
    ASSERT_FALSE(sys::MakeFolder(dir / "folder"));
    test::WriteFileText(dir / "target", "keep");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "folder/link").c_str()), 0);
    sys::TFolderHandle folder;
    ASSERT_FALSE(folder.Open(dir / "folder"));
    struct stat st {};
    ASSERT_FALSE(folder.StatChild("link", st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_FALSE(folder.RemoveChildFile("link"));
    EXPECT_TRUE(sys::LStat(dir / "folder/link", st));
    ASSERT_FALSE(sys::LStat(dir / "target", st));
    EXPECT_EQ(st.st_size, 4);
}

// Once open, the handle means the folder it opened: renamed away and replaced by another of the
// same name, the removals still act in the first one and never in the newcomer.
TEST(FolderHandle, ActsInTheFolderItOpenedAfterARename) {
    test::TempDir dir;
    ASSERT_FALSE(sys::MakeFolder(dir / "a"));
    test::WriteFileText(dir / "a/file", "old");
    sys::TFolderHandle folder;
    ASSERT_FALSE(folder.Open(dir / "a"));
    struct stat opened {};
    ASSERT_FALSE(folder.Stat(opened));

    ASSERT_FALSE(sys::Rename(dir / "a", dir / "moved"));
    ASSERT_FALSE(sys::MakeFolder(dir / "a"));
    test::WriteFileText(dir / "a/file", "new");

    ASSERT_FALSE(folder.RemoveChildFile("file"));
    struct stat st {};
    EXPECT_TRUE(sys::LStat(dir / "moved/file", st));
    EXPECT_EQ(test::ReadFileBytes(dir / "a/file"), (std::vector<uint8_t>{'n', 'e', 'w'}));
    ASSERT_FALSE(sys::LStat(dir / "moved", st));
    EXPECT_EQ(st.st_ino, opened.st_ino);
}

// Every name once, "." and ".." left out, then an empty name; a moved handle goes on where the
// first one stood and the one moved from is closed.
TEST(FolderHandle, ListsEveryNameOnceAndMoves) {
    test::TempDir dir;
    const std::set<std::string> names = {"a", "b.txt", ".hidden", "sub"};
    for (const std::string& name : names)
        if (name != "sub") test::WriteFileText(dir / name, name);
    ASSERT_FALSE(sys::MakeFolder(dir / "sub"));
    sys::TFolderHandle folder;
    ASSERT_FALSE(folder.Open(dir.Path()));
    std::set<std::string> seen;
    std::string name;
    ASSERT_FALSE(folder.NextName(name));
    seen.insert(name);
    sys::TFolderHandle moved(std::move(folder));
    EXPECT_FALSE(folder.IsOpen());
    EXPECT_EQ(folder.Fd(), -1);
    for (;;) {
        ASSERT_FALSE(moved.NextName(name));
        if (name.empty()) break;
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
    }
    EXPECT_EQ(seen, names);
    ASSERT_FALSE(moved.NextName(name));
    EXPECT_TRUE(name.empty());

    sys::TFolderHandle empty;
    ASSERT_FALSE(empty.Open(dir / "sub"));
    ASSERT_FALSE(empty.NextName(name));
    EXPECT_TRUE(name.empty());
}

// Folder permissions change through the handle, as the deletion opens up an own folder.
TEST(FolderHandle, ChangeModeSetsTheFoldersBits) {
    test::TempDir dir;
    ASSERT_FALSE(sys::MakeFolder(dir / "f", 0500));
    sys::TFolderHandle folder;
    ASSERT_FALSE(folder.Open(dir / "f"));
    ASSERT_FALSE(folder.ChangeMode(0700));
    struct stat st {};
    ASSERT_FALSE(folder.Stat(st));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace tessary

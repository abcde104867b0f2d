/*
 * Tests the file-system helpers from fsutil/FileUtil.h against real files in a fresh temporary
 * folder per test. Small helpers build the expected values. NamesIn lists a folder's entries so a
 * test can prove no stray or temporary file was left, and LocalTime turns calendar fields into a
 * local TDateTime. OtherFileSystemFolder finds a writable folder on another device so the
 * cross-file-system paths of RenameOver and MoveOrCopyFile can run. Tests that need it first check
 * the same-file-system cases, then skip the rest when no such folder exists.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "fsutil/FileUtil.h"
#include "platform/Exceptions.h"
#include "support/TestSupport.h"
#include "tests/support/ScriptedUiServices.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Collects only the top-level entry names into a set, so comparisons ignore directory order.
std::set<std::string> NamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.insert(e.path().filename());
    return names;
}

TDateTime LocalTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies, so the expected value matches the
    // local zone in any season.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A folder on another file system than the test's temporary folders, or "" when none.
std::string OtherFileSystemFolder(const fs::path& than) {
    struct stat a {
    }, b{};
    // Gives up when either path cannot be stat'ed.
    if (::stat(than.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0) return {};
    // Equal st_dev means /dev/shm is on the same device, so a rename there would not cross file
    // systems. A folder that cannot be written is no use either.
    if (a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0) return {};
    return "/dev/shm";
}

TEST(FileUtil, StringPieces) {
    struct Case {
        const char* s;
        int64_t count;
        const char* last;
        const char* first;
    };
    // A count at or beyond the length gives the whole string, and a zero or negative count gives
    // an empty one. For example, 1 on "abc" gives "c" from the end and "a" from the start.
    const Case cases[] = {
        {"abc", 5, "abc", "abc"}, {"abc", 3, "abc", "abc"}, {"abc", 1, "c", "a"},
        {"abc", 0, "", ""},       {"abc", -2, "", ""},      {"", 2, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LastChars(c.s, c.count), c.last) << c.s << " " << c.count;
        EXPECT_EQ(FirstChars(c.s, c.count), c.first) << c.s << " " << c.count;
    }
    // Each string holds at least one of | > * ? <, while brackets, braces, dots, dashes and
    // underscores in the plain names below do not count.
    for (const char* wild : {"a|b", ">x", "*.*", "a?", "<ab>", "/data/p*/raw/"}) {
        EXPECT_TRUE(HasWildcard(wild)) << wild;
    }
    for (const char* plain : {"", "/data/photos/a.txt", "a.b-c_d [1] {2}"}) {
        EXPECT_FALSE(HasWildcard(plain)) << plain;
    }
}

TEST(FileUtil, SlashesAndTheNoOpServices) {
    std::string s = "a\\b/c\\";
    // Comparing addresses shows the conversion happens in place and returns its own argument.
    EXPECT_EQ(&ToZipSlashes(s), &s);
    EXPECT_EQ(s, "a/b/c/");
    s = "dir/sub\\f.txt";
    // The expected value is built from PathDelim, so the check holds whatever separator the
    // platform uses.
    EXPECT_EQ(ToDosSlashes(s),
              std::string(1, 'd') + "ir" + PathDelim + "sub" + PathDelim + "f.txt");

    std::string name = "Fotos/\xC3\xA4pfel \xE2\x82\xAC.txt";
    const std::string before = name;
    // A name with non-ASCII UTF-8 bytes comes back unchanged.
    EXPECT_EQ(OemRecode(name), before);
    EXPECT_EQ(ToShortPath("/Program Files/x.txt"), "/Program Files/x.txt");
    EXPECT_EQ(ToShortPath("/data/"), "/data/");
    // Setting a disk label is reported as failed.
    EXPECT_FALSE(SetDiskLabel("/", "PKBACK# 001"));
}

TEST(FileUtil, FileDateOfFilesFoldersAndMissingPaths) {
    test::TempDir dir;
    const std::string file = dir / "f.txt";
    test::WriteFileText(file, "x");
    // The seconds are even because DOS date-times store seconds in two-second steps, so the round
    // trip is exact.
    ASSERT_TRUE(FileSetDosDate(file, TimeToDosDateTime(LocalTime(2011, 3, 4, 5, 6, 8))));
    EXPECT_EQ(FileDate(file), LocalTime(2011, 3, 4, 5, 6, 8));

    // All ones, clamped: 31 December 2099, 23:59:58.
    const TDateTime end = LocalTime(2099, 12, 31, 23, 59, 58);
    // A missing path and a folder both give the clamped end value instead of an error.
    EXPECT_EQ(FileDate(dir / "missing"), end);
    EXPECT_EQ(FileDate(dir.Path().string()), end);
    // UTIME_OMIT keeps the access time, and the modification time becomes 365 days after the
    // epoch. That is earlier than DOS dates can hold, so FileDate again gives the end value.
    const struct timespec old[2] = {{0, UTIME_OMIT}, {86400 * 365, 0}};  // 1971
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    EXPECT_EQ(FileDate(file), end);
}

TEST(FileUtil, MakeDirsCreatesEveryMissingLevel) {
    test::TempDir dir;
    // Doubled and trailing slashes are accepted.
    MakeDirs(dir / "a/b//c/");
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a/b/c"));
    MakeDirs(dir / "a/b/c");  // all there already
    MakeDirs(dir / "a/x/y");
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a/x/y"));
    test::WriteFileText(dir / "file", "");
    // A regular file in the path stops the creation without an exception.
    MakeDirs(dir / "file/sub");  // cannot be made; not reported
    EXPECT_FALSE(fs::exists(dir.Path() / "file/sub"));
    MakeDirs("");
}

TEST(FileUtil, IsFileAndIsFolderNeverFollowLinks) {
    test::TempDir dir;
    test::WriteFileText(dir / "f", "x");
    fs::create_directory(dir / "d");
    fs::create_directory_symlink(dir / "d", dir.Path() / "dlink");
    fs::create_symlink(dir / "nowhere", dir.Path() / "dangling");
    struct Case {
        std::string path;
        bool file;
        bool folder;
    };
    // Links count as files and never as folders, even with a trailing slash or a dangling target.
    // "/" is a folder and the empty path is neither.
    const Case cases[] = {
        {dir / "f", true, false},
        {dir / "d", false, true},
        {dir / "d/", false, true},
        {dir / "dlink", true, false},
        {dir / "dlink/", true, false},
        {dir / "dangling", true, false},
        {dir / "missing", false, false},
        {"", false, false},
        {"/", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsFile(c.path), c.file) << c.path;
        EXPECT_EQ(IsFolder(c.path), c.folder) << c.path;
    }
    EXPECT_EQ(CurrentDir(), fs::current_path().string());
}

TEST(FileUtil, RenameOverReplacesTheTargetWithoutLeftovers) {
    test::TempDir dir;
    test::WriteFileText(dir / "new", "new data");
    test::WriteFileText(dir / "old", "old data");
    // The NamesIn check proves the source name and any temporary name are gone, leaving only the
    // replaced target.
    EXPECT_TRUE(RenameOver(dir / "new", dir / "old"));
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"old"}));
    const auto bytes = test::ReadFileBytes(dir.Path() / "old");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new data");

    test::WriteFileText(dir / "fresh", "x");
    EXPECT_TRUE(RenameOver(dir / "fresh", dir / "absent"));
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"old", "absent"}));
}

TEST(FileUtil, RenameOverFailsWithoutTouchingEitherFile) {
    test::TempDir dir;
    test::WriteFileText(dir / "src", "source");
    fs::create_directory(dir / "full");
    test::WriteFileText(dir / "full/x", "x");
    // Each failing case must leave both files and the folder's contents as they were, which the
    // next three checks confirm.
    EXPECT_FALSE(RenameOver(dir / "missing", dir / "src"));
    EXPECT_FALSE(RenameOver(dir / "src", dir / "full"));  // a folder with contents
    EXPECT_FALSE(RenameOver(dir / "src", dir / "no/such/folder/t"));
    EXPECT_FALSE(RenameOver("", dir / "src"));
    EXPECT_FALSE(RenameOver(dir / "src", ""));
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"src", "full"}));
    EXPECT_EQ(test::ReadFileBytes(dir.Path() / "src").size(), 6u);
    EXPECT_TRUE(fs::exists(dir.Path() / "full/x"));

    const std::string other = OtherFileSystemFolder(dir.Path());
    if (other.empty()) GTEST_SKIP() << "no second file system";
    const std::string target = other + "/tessary-renameover-" + std::to_string(::getpid());
    // Across file systems RenameOver fails rather than copying, and creates nothing at the target.
    EXPECT_FALSE(RenameOver(dir / "src", target));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(dir.Path() / "src"));
}

TEST(FileUtil, MoveOrCopyFileRenamesOrCopiesAcrossFileSystems) {
    test::TempDir dir;
    const auto data = test::RandomBytes(200000, 7);
    test::WriteFileBytes(dir.Path() / "a", data);
    MoveOrCopyFile(dir / "a", dir / "b");
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"b"}));
    EXPECT_EQ(test::ReadFileBytes(dir.Path() / "b"), data);

    // A missing source and a missing target folder both throw EFOpenError and create no file.
    EXPECT_THROW(MoveOrCopyFile(dir / "missing", dir / "c"), EFOpenError);
    EXPECT_THROW(MoveOrCopyFile(dir / "b", dir / "no/such/c"), EFOpenError);
    EXPECT_EQ(NamesIn(dir.Path()), (std::set<std::string>{"b"}));

    const std::string other = OtherFileSystemFolder(dir.Path());
    if (other.empty()) GTEST_SKIP() << "no second file system";
    const std::string target = other + "/tessary-moveorcopy-" + std::to_string(::getpid());
    // The target already exists, so a byte-for-byte match below shows none of its old contents
    // survive the copy.
    test::WriteFileText(target, "an older, longer target that must be replaced completely");
    MoveOrCopyFile(dir / "b", target);
    EXPECT_EQ(test::ReadFileBytes(target), data);
    EXPECT_TRUE(fs::exists(dir.Path() / "b"));  // the caller deletes the source
    fs::remove(target);
}

TEST(FileUtil, MoveOrCopyFileReportsACopyOfNothing) {
    test::TempDir dir;
    const std::string other = OtherFileSystemFolder(dir.Path());
    if (other.empty()) GTEST_SKIP() << "no second file system";
    test::WriteFileText(dir / "empty", "");
    const std::string target = other + "/tessary-moveorcopy-empty-" + std::to_string(::getpid());
    TScriptedUiServices ui;
    {
        // The scope routes messages to the scripted service until it closes, so the message count
        // is checked only after it ends.
        TUiServicesScope scope(ui);
        EXPECT_NO_THROW(MoveOrCopyFile(dir / "empty", target));
    }
    ASSERT_EQ(ui.Messages.size(), 1u);
    // Copying an empty file is reported as a failed copy through a message naming both paths, not
    // through an exception.
    EXPECT_EQ(ui.Messages[0].text, "Could not copy from " + (dir / "empty") + " -> " + target);
    EXPECT_EQ(ui.Messages[0].caption, "Error");
    EXPECT_TRUE(fs::exists(dir.Path() / "empty"));
    fs::remove(target);
}

}  // namespace
}  // namespace tessary

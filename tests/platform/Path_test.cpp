/*
 * Tests the string helpers that split, join and trim paths, and also HomeFolder. kCases gives, for
 * each path, what six splitting functions return. Other tables cover JoinPath, WithTrailingSlash
 * and ExtensionOf. One test checks that FolderWithDelim and NameOf give the path back when joined.
 */
#include "platform/Path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace tessary {
namespace {

// Each field after Path holds the expected result of the function named in its comment.
struct TPathCase {
    const char* Path;
    const char* Name;            // NameOf
    const char* Folder;          // FolderOf
    const char* FolderAndDelim;  // FolderWithDelim
    const char* Parent;          // ParentOf
    const char* Last;            // LastComponent
    const char* Trimmed;         // WithoutTrailingSlashes
};

// "//" is not folded and ".." is kept as a name: callers that rely on either normalise first.
const TPathCase kCases[] = {
    {"", "", "", "", ".", "", ""},
    {"name", "name", "", "", ".", "name", "name"},
    {"/", "", "/", "/", "/", "", "/"},
    {"//", "", "/", "//", "/", "", "/"},
    {"/name", "name", "/", "/", "/", "name", "/name"},
    {"a/b", "b", "a", "a/", "a", "b", "a/b"},
    {"/a/b", "b", "/a", "/a/", "/a", "b", "/a/b"},
    {"a/b/", "", "a/b", "a/b/", "a", "b", "a/b"},
    {"a/b//", "", "a/b/", "a/b//", "a", "b", "a/b"},
    {"a//b", "b", "a/", "a//", "a/", "b", "a//b"},
    {"a/..", "..", "a", "a/", "a", "..", "a/.."},
    {"..", "..", "", "", ".", "..", ".."},
    {"a/b.txt", "b.txt", "a", "a/", "a", "b.txt", "a/b.txt"},
};

// Take "a/b/": NameOf is empty because nothing follows the last slash, while LastComponent skips
// trailing slashes to give "b" and ParentOf gives "a". For "//", FolderOf is "/" but
// FolderWithDelim keeps both slashes. An empty path or a bare name has "." as its parent.
TEST(Path, PiecesOfAPath) {
    for (const TPathCase& c : kCases) {
        SCOPED_TRACE(std::string("path \"") + c.Path + "\"");
        EXPECT_EQ(NameOf(c.Path), c.Name);
        EXPECT_EQ(FolderOf(c.Path), c.Folder);
        EXPECT_EQ(FolderWithDelim(c.Path), c.FolderAndDelim);
        EXPECT_EQ(ParentOf(c.Path), c.Parent);
        EXPECT_EQ(LastComponent(c.Path), c.Last);
        EXPECT_EQ(WithoutTrailingSlashes(c.Path), c.Trimmed);
    }
}

// For "a//b" the folder with delimiter is "a//", so joining it with the name restores the doubled
// slash exactly.
TEST(Path, FolderAndNameGiveThePathBack) {
    for (const char* path : {"a/b", "/a/b", "/b", "a//b", "a/b/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FolderWithDelim(path) + NameOf(path), path);
    }
}

// Trailing slashes of the folder collapse to one, so "a//" and "n" give "a/n". An empty folder
// yields the name alone, and an empty name leaves the folder with one slash.
TEST(Path, JoinPathPutsOneSeparatorBetween) {
    const struct {
        const char* Folder;
        const char* Name;
        const char* Joined;
    } cases[] = {
        {"", "n", "n"},          {"/", "n", "/n"},   {"//", "n", "/n"},
        {"a", "n", "a/n"},       {"a/", "n", "a/n"}, {"a//", "n", "a/n"},
        {"/a/b", "n", "/a/b/n"}, {"a", "", "a/"},    {"a", "x/y", "a/x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Folder) + " + " + c.Name);
        EXPECT_EQ(JoinPath(c.Folder, c.Name), c.Joined);
    }
}

TEST(Path, WithTrailingSlashAddsOneWhereNoneIs) {
    for (const auto& [path, with] : std::initializer_list<std::pair<const char*, const char*>>{
             {"", ""}, {"/", "/"}, {"a", "a/"}, {"a/", "a/"}, {"a//", "a//"}, {"/a/b", "/a/b/"}}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(WithTrailingSlash(path), with);
    }
}

// ".hidden" counts wholly as its extension. A dot in a folder name, as in "dir.d/name", is not
// looked at.
TEST(Path, ExtensionIsTakenFromTheLastComponentOnly) {
    const struct {
        const char* Path;
        const char* Extension;
    } cases[] = {
        {"a.zip", ".zip"},      {"a.tar.gz", ".gz"}, {"dir.d/name", ""}, {"name", ""},
        {".hidden", ".hidden"}, {"a/b.", "."},       {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(ExtensionOf(c.Path), c.Extension);
    }
}

TEST(Path, HomeFolderPrefersTheEnvironmentThenTheUserDatabase) {
    {
        test::ScopedEnv home("HOME", "/some/home");
        EXPECT_EQ(HomeFolder(), "/some/home");
    }
    // An empty or missing $HOME falls back to the user's entry, which names an absolute folder
    // on any system the tests run on.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        test::ScopedEnv home("HOME", value);
        const std::string folder = HomeFolder();
        ASSERT_FALSE(folder.empty());
        EXPECT_EQ(folder[0], '/');
    }
}

}  // namespace
}  // namespace tessary

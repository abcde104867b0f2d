#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fsutil/DirSearch.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

struct Result {
    std::string name;
    TFileKind kind;
    int64_t size;
};

std::vector<Result> Walk(const std::string& start, bool recurse, const std::string& mask,
                         std::vector<std::string>* failed = nullptr) {
    TDirSearch search(start, recurse, mask);
    std::vector<Result> out;
    TSearchRec rec;
    std::string name;
    for (search.NextFile(rec, name); !name.empty(); search.NextFile(rec, name)) {
        out.push_back({name, rec.Kind, rec.Size});
    }
    if (failed) *failed = search.FailedFolders();
    return out;
}

std::vector<std::string> Names(const std::vector<Result>& results) {
    std::vector<std::string> names;
    for (const Result& r : results)
        names.push_back(r.name);
    return names;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Pre-order walk with the standard library, in the order the file system lists each folder.
void ExpectedWalk(const fs::path& folder, const std::string& prefix,
                  std::vector<std::string>& out) {
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (e.is_directory() && !e.is_symlink()) {
            out.push_back(prefix + name + "/");
            ExpectedWalk(e.path(), prefix + name + "/", out);
        } else {
            out.push_back(prefix + name);
        }
    }
}

TEST(DirSearch, WalksPreOrderInFileSystemOrderWithContentsRightAfterEachFolder) {
    test::TempDir dir;
    const std::string t = dir / "t";
    for (const char* d : {"t/sub/deeper", "t/sub2", "t/empty", "t/.git/objects"}) {
        fs::create_directories(dir.Path() / d);
    }
    for (const char* f : {"t/a.txt", "t/README", "t/.hidden", "t/sub/b.txt", "t/sub/deeper/c",
                          "t/sub2/d.bin", "t/.git/objects/e", "t/z.dat"}) {
        test::WriteFileText(dir.Path() / f, f);
    }
    std::vector<std::string> expected;
    ExpectedWalk(t, t + "/", expected);
    for (const std::string& start : {t, t + "/"}) {
        EXPECT_EQ(Names(Walk(start, true, "*")), expected) << start;
        EXPECT_EQ(Names(Walk(start, true, "*.*")), expected) << start;
    }
    // Every file holds its own relative path, so its size is known.
    const size_t rootLength = dir.Path().string().size() + 1;
    for (const Result& r : Walk(t, true, "*")) {
        const bool folder = r.name.back() == '/';
        EXPECT_EQ(r.kind, folder ? TFileKind::fkFolder : TFileKind::fkFile) << r.name;
        if (!folder) {
            EXPECT_EQ(r.size, static_cast<int64_t>(r.name.size() - rootLength)) << r.name;
        }
    }
}

TEST(DirSearch, MasksAndTheAddedDot) {
    test::TempDir dir;
    const std::string t = dir.Path().string();
    for (const char* f : {"a.txt", "B.TXT", "README", "trailing.", ".profile", "c.txt.bak"}) {
        test::WriteFileText(dir / f, "x");
    }
    fs::create_directory(dir / "sub.txt");
    test::WriteFileText(dir / "sub.txt/inner.txt", "x");
    struct Case {
        const char* mask;
        std::vector<std::string> names;  // relative, sorted
    };
    const Case cases[] = {
        {"*", {".profile", "B.TXT", "README", "a.txt", "c.txt.bak", "trailing."}},
        {"*.*", {".profile", "B.TXT", "README", "a.txt", "c.txt.bak", "trailing."}},
        {"*.txt", {"B.TXT", "a.txt"}},
        {"*.", {"README", "trailing."}},  // the name keeps a dot of its own
        {"readme", {}},                   // tested as "README."
        {"readme.", {"README"}},
        {"?.txt", {"B.TXT", "a.txt"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const std::string& n : Names(Walk(t, false, c.mask)))
            got.push_back(n.substr(t.size() + 1));
        EXPECT_EQ(Sorted(got), c.names) << c.mask;
    }
}

TEST(DirSearch, WithoutRecursionFoldersAreNeitherReportedNorEntered) {
    test::TempDir dir;
    test::WriteFileText(dir / "a.txt", "x");
    fs::create_directory(dir / "sub");
    test::WriteFileText(dir / "sub/b.txt", "x");
    EXPECT_EQ(Names(Walk(dir.Path().string(), false, "*")),
              std::vector<std::string>{dir / "a.txt"});
}

TEST(DirSearch, WildcardFolderLevelsAreMatchedButNotReported) {
    test::TempDir dir;
    const std::string data = dir / "data";
    for (const char* d : {"data/p1/raw", "data/p2/raw/deep", "data/P3/raw", "data/q/raw",
                          "data/p4/other", "data/p5"}) {
        fs::create_directories(dir.Path() / d);
    }
    for (const char* f : {"data/p1/raw/x.txt", "data/p2/raw/y.txt", "data/p2/raw/deep/z.txt",
                          "data/P3/raw/w.txt", "data/q/raw/no.txt", "data/p4/other/no.txt",
                          "data/p1/no.txt", "data/pfile", "data/p5/raw"}) {
        test::WriteFileText(dir.Path() / f, "x");
    }
    fs::create_directory_symlink(dir.Path() / "data/p1", dir.Path() / "data/plink");

    EXPECT_EQ(Sorted(Names(Walk(data + "/p*/raw/", true, "*"))),
              Sorted({data + "/p1/raw/x.txt", data + "/p2/raw/y.txt", data + "/p2/raw/deep/",
                      data + "/p2/raw/deep/z.txt", data + "/P3/raw/w.txt"}));
    EXPECT_EQ(Sorted(Names(Walk(data + "/p*/raw", false, "*"))),
              Sorted({data + "/p1/raw/x.txt", data + "/p2/raw/y.txt", data + "/P3/raw/w.txt"}));
    EXPECT_EQ(Sorted(Names(Walk(data + "/p?/r*/", false, "*.txt"))),
              Sorted({data + "/p1/raw/x.txt", data + "/p2/raw/y.txt", data + "/P3/raw/w.txt"}));
    EXPECT_EQ(Names(Walk(data + "/p*/nothing/", true, "*")), std::vector<std::string>{});
    // Pre-order inside the wildcard part too: a folder's files follow it at once.
    const std::vector<std::string> p2 = Names(Walk(data + "/p2*/raw/", true, "*"));
    ASSERT_EQ(p2.size(), 3u);
    const auto deep = std::find(p2.begin(), p2.end(), data + "/p2/raw/deep/");
    ASSERT_NE(deep, p2.end());
    EXPECT_EQ(*(deep + 1), data + "/p2/raw/deep/z.txt");
}

TEST(DirSearch, RelativeStartPaths) {
    test::TempDir dir;
    fs::create_directories(dir.Path() / "p1/raw");
    test::WriteFileText(dir / "p1/raw/x", "x");
    test::WriteFileText(dir / "top", "x");
    const fs::path old = fs::current_path();
    fs::current_path(dir.Path());
    const auto wild = Names(Walk("p*/raw/", false, "*"));
    const auto here = Names(Walk("", false, "*"));
    const auto sub = Names(Walk("p1", true, "*"));
    fs::current_path(old);
    EXPECT_EQ(wild, std::vector<std::string>{"p1/raw/x"});
    EXPECT_EQ(here, std::vector<std::string>{"top"});
    EXPECT_EQ(sub, (std::vector<std::string>{"p1/raw/", "p1/raw/x"}));
}

TEST(DirSearch, LinksAndSpecialFilesAreReportedWithTheirKindAndNeverEntered) {
    test::TempDir dir;
    const std::string t = dir / "t";
    const std::string outside = dir / "outside";
    fs::create_directories(t);
    fs::create_directories(outside);
    test::WriteFileText(dir / "outside/secret.txt", "x");
    test::WriteFileText(dir / "t/file.txt", "x");
    fs::create_directory_symlink(outside, t + "/dirlink");
    fs::create_symlink(dir / "t/file.txt", t + "/filelink");
    fs::create_directory_symlink(t, t + "/loop");
    ASSERT_EQ(::mkfifo((t + "/fifo").c_str(), 0644), 0);

    std::vector<Result> all = Walk(t, true, "*");
    std::sort(all.begin(), all.end(),
              [](const Result& a, const Result& b) { return a.name < b.name; });
    ASSERT_EQ(all.size(), 5u);
    const std::pair<std::string, TFileKind> expected[] = {
        {t + "/dirlink", TFileKind::fkSymLink}, {t + "/fifo", TFileKind::fkSpecial},
        {t + "/file.txt", TFileKind::fkFile},   {t + "/filelink", TFileKind::fkSymLink},
        {t + "/loop", TFileKind::fkSymLink},
    };
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].name, expected[i].first);
        EXPECT_EQ(all[i].kind, expected[i].second) << all[i].name;
    }
    // A link as the wildcard level is not entered either.
    EXPECT_EQ(Names(Walk(t + "/d*/", true, "*")), std::vector<std::string>{});
}

TEST(DirSearch, AFolderSwappedForALinkDuringTheWalkIsNotFollowed) {
    test::TempDir dir;
    fs::create_directories(dir.Path() / "t/sub");
    fs::create_directories(dir.Path() / "outside");
    test::WriteFileText(dir / "outside/secret.txt", "x");
    TDirSearch search(dir / "t", true, "*");  // the start folder is listed now
    fs::remove(dir.Path() / "t/sub");
    fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "t/sub");
    TSearchRec rec;
    std::string name;
    search.NextFile(rec, name);
    EXPECT_EQ(name, dir / "t/sub/");
    search.NextFile(rec, name);
    EXPECT_EQ(name, "");
    EXPECT_EQ(search.FailedFolders(), std::vector<std::string>{dir / "t/sub/"});
}

TEST(DirSearch, TreesFarDeeperThanTwentyLevelsAreWalkedCompletely) {
    test::TempDir dir;
    const int depth = 60;
    fs::path p = dir.Path() / "top";
    fs::create_directory(p);
    for (int i = 0; i < depth; ++i) {
        p /= "d" + std::to_string(i);
        fs::create_directory(p);
        test::WriteFileText(p / "f", "x");
    }
    std::vector<std::string> expected;
    ExpectedWalk(dir.Path() / "top", dir / "top/", expected);
    ASSERT_EQ(expected.size(), 2u * depth);
    EXPECT_EQ(Names(Walk(dir / "top", true, "*")), expected);
    // Folders are reported whatever the mask; "f" is tested as "f." and so needs "F." here.
    EXPECT_EQ(Names(Walk(dir / "top", true, "F.")), expected);
    EXPECT_EQ(Names(Walk(dir / "top", true, "f")).size(), static_cast<size_t>(depth));
}

TEST(DirSearch, UnlistableStartFoldersEndAtOnce) {
    test::TempDir dir;
    test::WriteFileText(dir / "file", "x");
    std::vector<std::string> failed;
    EXPECT_TRUE(Walk(dir / "missing", true, "*", &failed).empty());
    EXPECT_EQ(failed, std::vector<std::string>{dir / "missing/"});
    EXPECT_TRUE(Walk(dir / "file", true, "*", &failed).empty());
    EXPECT_EQ(failed, std::vector<std::string>{dir / "file/"});
    fs::create_directory(dir / "empty");
    EXPECT_TRUE(Walk(dir / "empty", true, "*", &failed).empty());
    EXPECT_TRUE(failed.empty());
}

TEST(DirSearch, AnUnreadableSubFolderIsReportedAndTheWalkGoesOn) {
    test::TempDir dir;
    const std::string t = dir / "t";
    fs::create_directories(dir.Path() / "t/locked");
    fs::create_directories(dir.Path() / "t/open");
    test::WriteFileText(dir / "t/locked/hidden.txt", "x");
    test::WriteFileText(dir / "t/open/seen.txt", "x");
    test::WriteFileText(dir / "t/top.txt", "x");
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod((t + "/locked").c_str(), 0);

    // Root reads every folder, so the walk runs as an unprivileged user then.
    std::string output;
    const auto walk = [&t]() {
        std::vector<std::string> failed;
        std::string out;
        for (const std::string& n : Sorted(Names(Walk(t, true, "*", &failed))))
            out += n + "\n";
        for (const std::string& f : failed)
            out += "failed " + f + "\n";
        return out;
    };
    if (::geteuid() != 0) {
        output = walk();
    } else {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const std::string out = walk();
            const bool ok =
                ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
            ::_exit(ok ? 0 : 3);
        }
        ::close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            output.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(output, t + "/locked/\n" + t + "/open/\n" + t + "/open/seen.txt\n" + t +
                          "/top.txt\n" + "failed " + t + "/locked/\n");
}

TEST(DirSearch, DestroyingASearchEarlyReleasesEverything) {
    test::TempDir dir;
    fs::create_directories(dir.Path() / "a/b/c");
    test::WriteFileText(dir / "a/b/c/f", "x");
    TDirSearch search(dir.Path().string(), true, "*");
    TSearchRec rec;
    std::string name;
    search.NextFile(rec, name);
    search.NextFile(rec, name);
    EXPECT_EQ(name, dir / "a/b/");
    EXPECT_EQ(rec.Name, "b");
    EXPECT_TRUE(IsSubDir(rec));
}

TEST(DirSearch, DirEntryTests) {
    TSearchRec rec;
    rec.Kind = TFileKind::fkFolder;
    rec.Attr = faDirectory;
    for (const char* n : {".", ".."}) {
        rec.Name = n;
        EXPECT_TRUE(IsDirEntry(rec));
        EXPECT_FALSE(IsSubDir(rec));
    }
    rec.Name = "...";
    EXPECT_TRUE(IsSubDir(rec));
    rec.Kind = TFileKind::fkSymLink;
    rec.Attr = 0;
    EXPECT_FALSE(IsDirEntry(rec));
}

}  // namespace
}  // namespace tessary

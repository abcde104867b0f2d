// Archives written by TZipWriter, checked and extracted by independent tools, and an archive
// made by another tool updated by TZipWriter.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/ZipWriter.h"
#include "support/Peers.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::HavePeer;
using test::HaveProgram;
using test::PeerExtract;
using test::PeerProgram;
using test::PeerTest;
using test::RandomBytes;
using test::ReadFileBytes;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::TPeer;
using test::WriteFileBytes;
using test::WriteFileText;

// Used only by the encrypted cases; the unencrypted cases pass an empty string, which both the
// writer and the peers take as no password.
constexpr const char* kPassword = "KeepFoldersQuietlyHidden";

// The source tree every peer has to reproduce.
struct SourceFile {
    // A relative path that may hold subfolders, runs of spaces and non-ASCII letters;
    // ExpectSameTree looks it up below "src" in each extracted tree.
    std::string name;  // below the packed folder
    std::vector<uint8_t> data;
    // Permission bits applied with chmod after the bytes are written, and compared with st_mode &
    // 0777 for peers that restore them.
    unsigned mode;
};

// Writes each listed file below root and returns the list with its final contents. The empty
// folder is created too, but it is not in the list, so ExpectSameTree checks it on its own.
std::vector<SourceFile> MakeTree(const std::string& root) {
    std::vector<SourceFile> files = {
        {"plain.txt", {}, 0644},
        {"random.bin", RandomBytes(150000, 7), 0644},
        {"empty.dat", {}, 0644},
        {"with space/name with  spaces.txt", {}, 0644},
        {"ünïcødé/Grüße – ☃.txt", {}, 0644},
        {".hidden", RandomBytes(100, 8), 0600},
        {"readonly.txt", {}, 0444},
        {"tool.sh", {}, 0755},
        {"deep/a/b/c/leaf.txt", {}, 0640},
    };
    std::string text;
    for (int i = 0; i < 4000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    // The indexes follow the order of the initializer above: 0 plain.txt, 3 the spaced name, 4 the
    // non-ASCII name, 6 readonly.txt, 7 tool.sh, 8 leaf.txt. Reordering that list breaks these
    // assignments.
    files[0].data.assign(text.begin(), text.end());
    files[3].data = {'s', 'p', 'a', 'c', 'e'};
    files[4].data = {0xE2, 0x98, 0x83};
    files[6].data = {'r', 'o'};
    const std::string script = "#!/bin/sh\necho hi\n";
    files[7].data.assign(script.begin(), script.end());
    files[8].data.assign(text.begin(), text.begin() + 3000);
    // The bytes are written before chmod, so the 0444 file is still writable when its contents are
    // written.
    for (const auto& f : files) {
        const fs::path p = fs::path(root) / f.name;
        fs::create_directories(p.parent_path());
        WriteFileBytes(p, f.data);
        ::chmod(p.c_str(), f.mode);
    }
    // An empty folder holds no file, so it reaches the archive only as a directory entry, which
    // needs AddDirEntriesOnRecurse.
    fs::create_directories(fs::path(root) / "empty folder");
    return files;
}

// The root is the parent of source, so stored names begin with the source folder's own name. The
// tests call it "src", which is why ExpectSameTree looks below extracted/src. The result of Zip()
// is not checked here; a bad archive shows up as peer failures.
std::string Zip(const std::string& source, const std::string& archive, int level,
                const std::string& password) {
    TZipWriter w;
    w.SetZipName(archive);
    w.FilesList().Add(source + "/*.*");
    w.Recurse = true;
    w.SetStorePaths(true);
    w.SetRelativePaths(true);
    w.AddDirEntriesOnRecurse = true;
    w.PackLevel = level;
    w.Password = password;
    w.SetRootDir(fs::path(source).parent_path().string());
    w.Zip();
    return archive;
}

// Compares an extracted tree with the source: bytes, names, permission bits, empty folders.
void ExpectSameTree(const std::vector<SourceFile>& files, const std::string& extracted, bool modes,
                    const std::string& tool) {
    for (const auto& f : files) {
        const fs::path p = fs::path(extracted) / "src" / f.name;
        ASSERT_TRUE(fs::exists(p)) << tool << ": " << p;
        EXPECT_EQ(ReadFileBytes(p), f.data) << tool << ": " << f.name;
        // Only some peers restore permission bits, so callers turn this check off for those peers.
        if (modes) {
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, f.mode) << tool << ": " << f.name;
        }
    }
    EXPECT_TRUE(fs::is_directory(fs::path(extracted) / "src" / "empty folder")) << tool;
}

// The parameter is (pack level, encrypted); Combine over {0, 6} × {false, true} gives four cases.
class ZipInterop : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(ZipInterop, PeersTestAndExtractByteExact) {
    const auto [level, encrypted] = GetParam();
    const std::string password = encrypted ? kPassword : "";
    TempDir dir;
    const std::string src = dir / "src";
    const auto files = MakeTree(src);
    const std::string archive = Zip(src, dir / "out.zip", level, password);
    const std::string a = ShellQuote(archive);
    const std::string pw = ShellQuote(password);

    // 7zz does not restore permission bits.
    for (const auto& [peer, modes] :
         {std::pair{TPeer::Unzip, true}, {TPeer::SevenZip, false}, {TPeer::Bsdtar, true}}) {
        // A peer that is not installed is skipped, not failed, so the test can pass with no peer
        // present.
        if (!HavePeer(peer)) continue;
        // Each peer extracts into its own folder named after its program, so one peer's output can
        // never satisfy another peer's check.
        const std::string out = dir / PeerProgram(peer);
        auto r = PeerTest(peer, archive, password);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        r = PeerExtract(peer, archive, out, password);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        ExpectSameTree(files, out, modes, PeerProgram(peer));
    }
    // Python's zipfile gets an empty password as None. testzip() is run only without a password,
    // because it takes no pwd. Reading every entry afterwards makes zipfile check each entry's
    // CRC.
    if (HaveProgram("python3")) {
        const std::string out = dir / "py";
        const std::string script =
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "pw = sys.argv[3].encode() or None\n"
            "bad = z.testzip() if not pw else None\n"
            "assert bad is None, bad\n"
            "z.extractall(sys.argv[2], pwd=pw)\n"
            "for i in z.infolist():\n"
            "    z.read(i, pwd=pw)\n";
        WriteFileText(dir / "check.py", script);
        auto r = RunCommand("python3 " + ShellQuote(dir / "check.py") + " " + a + " " +
                            ShellQuote(out) + " " + pw);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // zipfile's extractall does not apply the stored permission bits, so modes are not
        // compared here.
        ExpectSameTree(files, out, false, "python");
    }
}

INSTANTIATE_TEST_SUITE_P(StoredAndDeflated, ZipInterop,
                         ::testing::Combine(::testing::Values(0, 6), ::testing::Bool()));

// An archive made by the zip command (extra fields, comments, a data descriptor from a pipe) is
// updated: its entries, comments and extra fields stay readable by the peers.
TEST(ZipInteropUpdate, ArchiveFromZipKeepsEntriesCommentsAndExtras) {
    if (!HaveProgram("zip") || !HaveProgram("unzip")) GTEST_SKIP() << "zip/unzip missing";
    TempDir dir;
    fs::create_directories(dir / "src/sub");
    WriteFileText(dir / "src/keep.txt", std::string(5000, 'k'));
    WriteFileText(dir / "src/sub/old.txt", "old");
    WriteFileBytes(dir / "src/bin.dat", RandomBytes(20000, 9));
    const std::string archive = dir / "peer.zip";
    // zip runs inside src, so the stored names have no prefix (keep.txt, sub/old.txt). The -z and
    // -c options read the archive comment and keep.txt's comment from the piped text.
    auto r = RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -r " + ShellQuote(archive) +
                        " . && printf 'archive comment' | zip -q -z " + ShellQuote(archive) +
                        " && printf 'note for keep\\n' | zip -q -c " + ShellQuote(archive) +
                        " keep.txt");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // An encrypted entry too.
    r = RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -P secret " + ShellQuote(archive) +
                   " bin.dat");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    WriteFileText(dir / "new.txt", "brand new");
    // A separate reader counts the entries, so the writer below starts with no directory loaded.
    int before = 0;
    {
        TZipReader r;
        r.SetZipName(archive);
        r.ReadZip();
        before = r.Count();
    }
    // No directory loaded beforehand: the archive comment is carried over all the same.
    TZipWriter w;
    w.SetZipName(archive);
    w.FilesList().Add(dir / "new.txt");
    EXPECT_EQ(w.Zip(), 1);
    // The count after Zip covers every kept entry plus new.txt.
    EXPECT_EQ(w.Count(), before + 1);

    // unzip -t decompresses and CRC-checks every entry, including the encrypted bin.dat that the
    // writer copied as it was.
    r = RunCommand("unzip -t -P secret " + ShellQuote(archive));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // unzip -z prints only the archive comment, and unzip -v lists the entry comments, so these
    // two checks tell the comments apart.
    r = RunCommand("unzip -z " + ShellQuote(archive));
    EXPECT_NE(r.output.find("archive comment"), std::string::npos) << r.output;
    r = RunCommand("unzip -v " + ShellQuote(archive));
    EXPECT_NE(r.output.find("note for keep"), std::string::npos) << r.output;
    // The extended-timestamp and Unix extra fields are still there (zipinfo shows them).
    r = RunCommand("zipinfo -v " + ShellQuote(archive) + " keep.txt");
    EXPECT_NE(r.output.find("ID 0x5455"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("ID 0x7875"), std::string::npos) << r.output;
    if (HaveProgram("7zz")) {
        r = RunCommand("7zz t -psecret " + ShellQuote(archive));
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    if (HaveProgram("bsdtar")) {
        // bsdtar lists the entries by their stored names; finding sub/old.txt shows a kept entry
        // in a subfolder is still listed.
        r = RunCommand("bsdtar -tf " + ShellQuote(archive));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("sub/old.txt"), std::string::npos) << r.output;
    }
    if (HaveProgram("python3")) {
        // This Python check covers in one run what the earlier checks covered separately: both
        // comments, the new entry's bytes and the encrypted entry read with its password.
        r = RunCommand("python3 -c " +
                       ShellQuote("import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                                  "assert z.comment==b'archive comment'; "
                                  "assert z.getinfo('keep.txt').comment==b'note for keep'; "
                                  "assert z.read('new.txt')==b'brand new'; "
                                  "assert z.read('bin.dat', pwd=b'secret')") +
                       " " + ShellQuote(archive));
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
}

}  // namespace
}  // namespace tessary

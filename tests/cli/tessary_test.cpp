// The command-line program run as a user runs it: in a temporary folder, checking the files it
// leaves, its output and its exit code. Peers (zip, unzip) serve as independent oracles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "locker/PasswordStore.h"
#include "platform/KeyStore.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::CommandResult;
using test::ShellQuote;
using test::TempDir;

constexpr int kOk = 0;
constexpr int kPartial = 1;
constexpr int kFailure = 2;

// A shell function: `writing DIR` succeeds once the background process $pid writes a file in
// DIR (absolute) that is not empty yet has no final name: an owned temporary (".tsy-*") or a file
// without a name (shown as "DIR/#inode (deleted)").
constexpr const char* kWritingFunction =
    "writing() { for f in /proc/$pid/fd/*; do t=$(readlink \"$f\"); case \"$t\" in "
    "\"$1\"/.tsy-*|\"$1\"/*' (deleted)') [ -s \"$f\" ] && return 0;; esac; done; return 1; }; ";

class CliTest : public ::testing::Test {
  protected:
    // Runs tessary with args (already quoted) in the work folder; input goes to standard input
    // (empty: standard input is /dev/null).
    CommandResult Run(const std::string& args, const std::string& input = "") {
        std::string line = "cd " + ShellQuote(work_.Path().string()) + " && ";
        line += "TESSARY_CONFIG_DIR=" + ShellQuote(config_.Path().string()) + " ";
        if (input.empty())
            line += std::string(TESSARY_CLI) + " " + args + " </dev/null";
        else
            line =
                "printf '%s' " + ShellQuote(input) + " | (" + line + TESSARY_CLI + " " + args + ")";
        CommandResult r = test::RunCommand(line);
        // A sanitizer build reports memory and undefined-behaviour faults of the program here.
        EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("runtime error:"), std::string::npos) << r.output;
        return r;
    }
    // Runs a peer program in the work folder.
    CommandResult Peer(const std::string& line) {
        return test::RunCommand("cd " + ShellQuote(work_.Path().string()) + " && " + line +
                                " </dev/null");
    }
    std::string W(const std::string& name) const { return work_ / name; }
    void Write(const std::string& name, const std::string& text) {
        fs::create_directories(fs::path(W(name)).parent_path());
        test::WriteFileText(W(name), text);
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(W(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A small tree: text that compresses, random bytes that do not, an empty file, a nested
    // folder and an empty folder.
    void MakeTree(const std::string& root) {
        std::string text;
        for (int i = 0; i < 2000; ++i)
            text += "line " + std::to_string(i % 17) + " of a compressible text\n";
        Write(root + "/a.txt", text);
        fs::create_directories(W(root + "/sub"));
        test::WriteFileBytes(W(root + "/sub/random.bin"), test::RandomBytes(70000, 7));
        Write(root + "/sub/deeper/empty.dat", "");
        Write(root + "/build.log", "log\n");
        fs::create_directories(W(root + "/emptydir"));
    }
    static bool SameTree(const fs::path& a, const fs::path& b) {
        for (const auto& e : fs::recursive_directory_iterator(a)) {
            const fs::path other = b / fs::relative(e.path(), a);
            if (e.is_directory()) {
                if (!fs::is_directory(other)) return false;
            } else if (!fs::is_regular_file(other) ||
                       test::ReadFileBytes(e.path()) != test::ReadFileBytes(other)) {
                return false;
            }
        }
        return true;
    }
    static bool Root() { return geteuid() == 0; }

    TempDir work_;
    TempDir config_;
};

// --- help and usage ---------------------------------------------------------------------------

TEST_F(CliTest, HelpForEveryCommandAndUsageErrors) {
    const CommandResult top = Run("--help");
    EXPECT_EQ(top.exitCode, kOk);
    EXPECT_NE(top.output.find("Exit codes: 0 success, 1 partial success"), std::string::npos);
    for (const char* cmd : {"lock", "unlock", "zip", "unzip", "list", "test"}) {
        const CommandResult r = Run(std::string(cmd) + " --help");
        EXPECT_EQ(r.exitCode, kOk) << cmd;
        EXPECT_NE(r.output.find("Exit codes"), std::string::npos) << cmd;
    }
    struct Case {
        const char* args;
    } bad[] = {{""},
               {"frobnicate"},
               {"zip"},
               {"zip a.zip"},
               {"unzip -o -n a.zip"},
               {"zip --update --freshen a.zip x"},
               {"zip --password secret a.zip x"}};
    for (const Case& c : bad) {
        const CommandResult r = Run(c.args);
        EXPECT_EQ(r.exitCode, kFailure) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find("tessary: "), std::string::npos) << c.args;
    }
}

// --- zip, list, test, unzip ---------------------------------------------------------------------

TEST_F(CliTest, ZipRoundTripAtEveryKindOfLevel) {
    MakeTree("tree");
    struct Case {
        const char* level;
        const char* method;
    } cases[] = {{"-0", "Stored"}, {"-1", "Deflated"}, {"-6", "Deflated"}, {"-9", "Deflated"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const std::string zip = std::string("t") + c.level + ".zip";
        const CommandResult z = Run("zip -r " + std::string(c.level) + " " + zip + " tree");
        ASSERT_EQ(z.exitCode, kOk) << z.output;
        // No progress bar on a pipe.
        EXPECT_EQ(z.output.find('\r'), std::string::npos);

        if (test::HaveProgram("unzip")) {
            const CommandResult peer = Peer("unzip -t " + zip);
            EXPECT_EQ(peer.exitCode, 0) << peer.output;
        }
        const CommandResult list = Run("list " + zip);
        EXPECT_EQ(list.exitCode, kOk);
        for (const char* name :
             {"tree/a.txt", "tree/sub/random.bin", "tree/sub/deeper/empty.dat", "tree/emptydir/"})
            EXPECT_NE(list.output.find(name), std::string::npos) << name << list.output;
        EXPECT_NE(list.output.find(c.method), std::string::npos);

        const CommandResult t = Run("test " + zip);
        EXPECT_EQ(t.exitCode, kOk) << t.output;
        EXPECT_NE(t.output.find("No errors detected"), std::string::npos);

        const std::string out = std::string("out") + c.level;
        const CommandResult u = Run("unzip -d " + out + " " + zip);
        ASSERT_EQ(u.exitCode, kOk) << u.output;
        EXPECT_TRUE(SameTree(W("tree"), W(out + "/tree")));
    }
}

TEST_F(CliTest, ProgressBarOnlyOnATerminal) {
    if (!test::HaveProgram("script")) GTEST_SKIP() << "no script to make a terminal";
    fs::create_directories(W("tree"));
    test::WriteFileBytes(W("tree/random.bin"), test::RandomBytes(300000, 5));
    const CommandResult tty =
        Peer("script -qec " + ShellQuote(std::string(TESSARY_CLI) + " zip -r t.zip tree") +
             " /dev/null");
    EXPECT_EQ(tty.exitCode, kOk) << tty.output;
    EXPECT_NE(tty.output.find("zipping ["), std::string::npos) << tty.output;
    EXPECT_NE(tty.output.find("100%"), std::string::npos);
    const CommandResult pipe = Run("zip -r u.zip tree");
    EXPECT_EQ(pipe.output.find("zipping ["), std::string::npos) << pipe.output;
}

TEST_F(CliTest, ZipOptionsExcludeFreshenUpdateAndFolderWithoutRecurse) {
    MakeTree("tree");
    ASSERT_EQ(Run("zip -r -x '*.log' t.zip tree").exitCode, kOk);
    std::string list = Run("list t.zip").output;
    EXPECT_EQ(list.find("build.log"), std::string::npos);
    EXPECT_NE(list.find("tree/a.txt"), std::string::npos);

    // A pattern with a folder part is taken relative to the current folder.
    ASSERT_EQ(Run("zip -r -x 'tree/sub/*' x.zip tree").exitCode, kOk);
    list = Run("list x.zip").output;
    EXPECT_EQ(list.find("random.bin"), std::string::npos) << list;
    EXPECT_NE(list.find("tree/build.log"), std::string::npos);

    // Freshen adds nothing new; a plain zip adds the new file.
    Write("tree/new.txt", "new");
    EXPECT_EQ(Run("zip -r --freshen -x '*.log' t.zip tree").exitCode, kOk);
    EXPECT_EQ(Run("list t.zip").output.find("new.txt"), std::string::npos);
    EXPECT_EQ(Run("zip --update t.zip tree/new.txt").exitCode, kOk);
    EXPECT_NE(Run("list t.zip").output.find("tree/new.txt"), std::string::npos);

    // A folder without -r is only its own entry.
    ASSERT_EQ(Run("zip f.zip tree").exitCode, kOk);
    list = Run("list f.zip").output;
    EXPECT_NE(list.find("tree/"), std::string::npos);
    EXPECT_EQ(list.find("tree/a.txt"), std::string::npos);
}

TEST_F(CliTest, SplitArchiveIsReadThroughItsZip) {
    fs::create_directories(W("big"));
    test::WriteFileBytes(W("big/random.bin"), test::RandomBytes(200000, 11));
    Write("big/small.txt", "small");
    for (const char* size : {"1000", "12x", "3g"}) {
        const CommandResult bad = Run(std::string("zip --split ") + size + " b.zip big");
        EXPECT_EQ(bad.exitCode, kFailure) << size;
        EXPECT_NE(bad.output.find("--split"), std::string::npos) << bad.output;
    }
    const CommandResult z = Run("zip -r -0 --split 64k s.zip big");
    ASSERT_EQ(z.exitCode, kOk) << z.output;
    // Named as other tools name split archives: s.z01, s.z02, ..., and s.zip last.
    int volumes = 0;
    while (fs::exists(W("s.z0" + std::to_string(volumes + 1))))
        ++volumes;
    ASSERT_GE(volumes, 3);
    EXPECT_FALSE(fs::exists(W("s.001")));
    for (int i = 1; i <= volumes; ++i)
        EXPECT_LE(fs::file_size(W("s.z0" + std::to_string(i))), 65536u);
    EXPECT_EQ(Run("test s.zip").exitCode, kOk);
    EXPECT_NE(Run("list s.zip").output.find("big/random.bin"), std::string::npos);
    const CommandResult u = Run("unzip -d out s.zip");
    ASSERT_EQ(u.exitCode, kOk) << u.output;
    EXPECT_TRUE(SameTree(W("big"), W("out/big")));

    // Peers open the set as written.
    if (test::HaveProgram("7zz")) {
        const CommandResult t = Peer("7zz t -bd s.zip");
        EXPECT_EQ(t.exitCode, 0) << t.output;
        EXPECT_NE(t.output.find("Everything is Ok"), std::string::npos) << t.output;
    }
    if (test::HaveProgram("zip") && test::HaveProgram("unzip")) {
        // zip 3.0 joins an entry over at most two volumes (its own sets no differently).
        fs::create_directories(W("parts"));
        for (int i = 0; i < 4; ++i)
            test::WriteFileBytes(W("parts/p" + std::to_string(i)), test::RandomBytes(40000, i));
        ASSERT_EQ(Run("zip -r --split 64k parts.zip parts").exitCode, kOk);
        ASSERT_TRUE(fs::exists(W("parts.z02")));
        const CommandResult j = Peer("zip -q -s 0 parts.zip --out joined.zip");
        ASSERT_EQ(j.exitCode, 0) << j.output;
        const CommandResult t = Peer("unzip -t joined.zip");
        EXPECT_EQ(t.exitCode, 0) << t.output;
        EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;
    }
}

TEST_F(CliTest, PeerSplitSetAndAMissingVolume) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "no zip";
    MakeTree("tree");
    test::WriteFileBytes(W("tree/more.bin"), test::RandomBytes(150000, 12));
    ASSERT_EQ(Peer("zip -q -r -s 64k p.zip tree").exitCode, 0);
    ASSERT_TRUE(fs::exists(W("p.z03")));
    const CommandResult list = Run("list p.zip");
    EXPECT_EQ(list.exitCode, kOk) << list.output;
    EXPECT_NE(list.output.find("tree/more.bin"), std::string::npos) << list.output;
    const CommandResult t = Run("test p.zip");
    EXPECT_EQ(t.exitCode, kOk) << t.output;
    const CommandResult u = Run("unzip -d out p.zip");
    ASSERT_EQ(u.exitCode, kOk) << u.output;
    EXPECT_TRUE(SameTree(W("tree"), W("out/tree")));

    // Without its second volume every command names the file, asks nothing and leaves nothing.
    fs::remove(W("p.z02"));
    for (const char* command : {"list p.zip", "test p.zip", "unzip -d gone p.zip"}) {
        const CommandResult r = Run(command);
        EXPECT_EQ(r.exitCode, kFailure) << command;
        EXPECT_NE(r.output.find("p.z02"), std::string::npos) << command << "\n" << r.output;
        EXPECT_EQ(r.output.find("canceled"), std::string::npos) << command << "\n" << r.output;
    }
    EXPECT_FALSE(fs::exists(W("gone")));
}

// A split set of more than 65,535 entries (Zip64 records on its last volume): ours is read back
// by every command and by the peers as written, and a peer's such set is read by us. 70,000
// files: in the optimised build only.
TEST_F(CliTest, SplitSetOfMoreThan65535Entries) {
    if (std::getenv("TESSARY_SANITIZED") != nullptr) GTEST_SKIP() << "optimised build only";
    constexpr int kFiles = 70000;
    fs::create_directories(W("many"));
    for (int i = 0; i < kFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/f%05d.txt", i);
        std::ofstream(W(name), std::ios::binary) << i;
    }
    const std::string all = std::to_string(kFiles + 1);  // the folder entry too
    const CommandResult z = Run("zip -r -0 --split 1m s.zip many");
    ASSERT_EQ(z.exitCode, kOk) << z.output.substr(0, 2000);
    ASSERT_TRUE(fs::exists(W("s.z05")));
    const CommandResult list = Run("list s.zip");
    EXPECT_EQ(list.exitCode, kOk) << list.output.substr(0, 2000);
    EXPECT_NE(list.output.find(all + " entries"), std::string::npos);
    const CommandResult t = Run("test s.zip");
    EXPECT_EQ(t.exitCode, kOk) << t.output.substr(0, 2000);
    EXPECT_NE(t.output.find(all + " of " + all + " entries tested OK"), std::string::npos);
    const CommandResult u = Run("unzip -d out s.zip");
    ASSERT_EQ(u.exitCode, kOk) << u.output.substr(0, 2000);
    EXPECT_TRUE(SameTree(W("many"), W("out/many")));

    if (test::HaveProgram("7zz")) {
        const CommandResult p = Peer("7zz t -bd s.zip");
        EXPECT_EQ(p.exitCode, 0) << p.output;
        EXPECT_NE(p.output.find("Everything is Ok"), std::string::npos) << p.output;
    }
    if (test::HaveProgram("zip")) {
        const CommandResult j = Peer("zip -q -s 0 s.zip --out joined.zip");
        ASSERT_EQ(j.exitCode, 0) << j.output;
        if (test::HaveProgram("unzip")) {
            const CommandResult p = Peer("unzip -tqq joined.zip");
            EXPECT_EQ(p.exitCode, 0) << p.output.substr(0, 2000);
        }
        ASSERT_EQ(Peer("zip -q -r -0 -s 64k p.zip many").exitCode, 0);
        ASSERT_TRUE(fs::exists(W("p.z100")));
        const CommandResult pt = Run("test p.zip");
        EXPECT_EQ(pt.exitCode, kOk) << pt.output.substr(0, 2000);
        EXPECT_NE(pt.output.find(all + " of " + all + " entries tested OK"), std::string::npos);
    }
}

TEST_F(CliTest, BytesBeforeTheArchive) {
    MakeTree("tree");
    ASSERT_EQ(Run("zip -r a.zip tree").exitCode, kOk);
    test::WriteFileBytes(W("stub.bin"), test::RandomBytes(1234, 5));
    for (const char* name : {"a.exe", "b.zip"}) {
        ASSERT_EQ(Peer(std::string("cat stub.bin a.zip > ") + name).exitCode, 0);
        const CommandResult list = Run(std::string("list ") + name);
        EXPECT_EQ(list.exitCode, kOk) << list.output;
        EXPECT_NE(list.output.find("1234 bytes"), std::string::npos) << list.output;
        EXPECT_NE(list.output.find("tree/sub/random.bin"), std::string::npos) << list.output;
        const CommandResult t = Run(std::string("test ") + name);
        EXPECT_EQ(t.exitCode, kOk) << t.output;
        EXPECT_NE(t.output.find("No errors detected"), std::string::npos) << t.output;
        const std::string out = std::string("out-") + name;
        const CommandResult u = Run("unzip -d " + out + " " + name);
        EXPECT_EQ(u.exitCode, kOk) << u.output;
        EXPECT_NE(u.output.find("1234 bytes"), std::string::npos) << u.output;
        EXPECT_TRUE(SameTree(W("tree"), W(out + "/tree"))) << name;
    }
}

TEST_F(CliTest, PeerArchivesExtractAndTest) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "no zip";
    MakeTree("tree");
    ASSERT_EQ(Peer("zip -q -r -9 p.zip tree").exitCode, 0);
    EXPECT_EQ(Run("test p.zip").exitCode, kOk);
    const CommandResult u = Run("unzip -d out p.zip 'tree/sub/*'");
    EXPECT_EQ(u.exitCode, kOk) << u.output;
    EXPECT_TRUE(fs::exists(W("out/tree/sub/random.bin")));
    EXPECT_FALSE(fs::exists(W("out/tree/a.txt")));
}

TEST_F(CliTest, EncryptedZipWithPasswordFromStandardInput) {
    MakeTree("tree");
    // Without a terminal the password is one line of standard input, asked once.
    const CommandResult z = Run("zip -r -e s.zip tree", "s3cret pass\n");
    ASSERT_EQ(z.exitCode, kOk) << z.output;
    EXPECT_EQ(z.output.find("s3cret"), std::string::npos);
    EXPECT_NE(Run("list s.zip").output.find(" traditional "), std::string::npos);
    if (test::HaveProgram("unzip")) {
        const CommandResult peer = Peer("unzip -P 's3cret pass' -t s.zip");
        EXPECT_EQ(peer.exitCode, 0) << peer.output;
    }
    EXPECT_EQ(Run("test -e s.zip", "s3cret pass\n").exitCode, kOk);

    // A wrong password: nothing is written, the failure is told.
    const CommandResult wrong = Run("unzip -e -d bad s.zip", "guess\n");
    EXPECT_EQ(wrong.exitCode, kFailure) << wrong.output;
    EXPECT_NE(wrong.output.find("wrong password"), std::string::npos);
    EXPECT_FALSE(fs::exists(W("bad/tree/a.txt")));
    // Without -e the encrypted entries are skipped with a hint.
    const CommandResult none = Run("test s.zip");
    EXPECT_EQ(none.exitCode, kFailure);
    EXPECT_NE(none.output.find("give the password with -e"), std::string::npos) << none.output;
    // No password at all (end of input).
    EXPECT_EQ(Run("unzip -e -d none s.zip").exitCode, kFailure);

    const CommandResult right = Run("unzip -e -d good s.zip", "s3cret pass\n");
    EXPECT_EQ(right.exitCode, kOk) << right.output;
    EXPECT_TRUE(SameTree(W("tree"), W("good/tree")));
}

TEST_F(CliTest, AesZipListTestUnzip) {
    MakeTree("tree");
    EXPECT_EQ(Run("zip -r --aes256 a.zip tree", "pw\n").exitCode, kFailure);  // needs -e
    const CommandResult z = Run("zip -r -e --aes256 a.zip tree", "s3cret pass\n");
    ASSERT_EQ(z.exitCode, kOk) << z.output;
    const std::string list = Run("list a.zip").output;
    EXPECT_NE(list.find(" AES-256 "), std::string::npos) << list;
    EXPECT_EQ(list.find(" traditional "), std::string::npos) << list;
    if (test::HaveProgram("7zz")) {
        const CommandResult peer = Peer("7zz t -p's3cret pass' a.zip");
        EXPECT_EQ(peer.exitCode, 0) << peer.output;
    }
    EXPECT_EQ(Run("test -e a.zip", "s3cret pass\n").exitCode, kOk);
    const CommandResult wrong = Run("unzip -e -d bad a.zip", "guess\n");
    EXPECT_EQ(wrong.exitCode, kFailure) << wrong.output;
    EXPECT_NE(wrong.output.find("wrong password"), std::string::npos);
    EXPECT_FALSE(fs::exists(W("bad/tree/a.txt")));
    const CommandResult right = Run("unzip -e -d good a.zip", "s3cret pass\n");
    EXPECT_EQ(right.exitCode, kOk) << right.output;
    EXPECT_TRUE(SameTree(W("tree"), W("good/tree")));
}

TEST_F(CliTest, MissingFilesGivePartialSuccessOrFailure) {
    Write("here.txt", "here");
    const CommandResult some = Run("zip m.zip here.txt missing.txt");
    EXPECT_EQ(some.exitCode, kPartial) << some.output;
    EXPECT_NE(some.output.find("missing.txt: No such file or directory"), std::string::npos);
    EXPECT_NE(Run("list m.zip").output.find("here.txt"), std::string::npos);

    EXPECT_EQ(Run("zip n.zip missing.txt").exitCode, kFailure);
    EXPECT_FALSE(fs::exists(W("n.zip")));
    for (const char* cmd : {"list", "test", "unzip"}) {
        const CommandResult r = Run(std::string(cmd) + " nothere.zip");
        EXPECT_EQ(r.exitCode, kFailure) << cmd;
        EXPECT_NE(r.output.find("nothere.zip: No such file or directory"), std::string::npos)
            << r.output;
    }
    EXPECT_EQ(Run("unzip m.zip 'no-such-entry*'").exitCode, kFailure);
}

TEST_F(CliTest, DamagedArchivesFail) {
    // Not an archive at all.
    const auto junk = test::RandomBytes(5000, 3);
    test::WriteFileBytes(W("junk.zip"), junk);
    for (const char* cmd : {"list", "test", "unzip -d j"}) {
        const CommandResult r = Run(std::string(cmd) + " junk.zip");
        EXPECT_EQ(r.exitCode, kFailure) << cmd << "\n" << r.output;
        EXPECT_NE(r.output.find("tessary: "), std::string::npos);
    }
    // An existing file that is not an archive is never written over.
    Write("f.txt", "f");
    EXPECT_EQ(Run("zip junk.zip f.txt").exitCode, kFailure);
    EXPECT_EQ(test::ReadFileBytes(W("junk.zip")), junk);
    // A stored entry whose data was changed: the CRC check finds it, no file is left.
    Write("data.txt", std::string(4000, 'x'));
    ASSERT_EQ(Run("zip -0 d.zip data.txt").exitCode, kOk);
    auto bytes = test::ReadFileBytes(W("d.zip"));
    bytes[30 + 8 + 2000] ^= 0x55;
    test::WriteFileBytes(W("d.zip"), bytes);
    const CommandResult t = Run("test d.zip");
    EXPECT_EQ(t.exitCode, kFailure) << t.output;
    EXPECT_NE(t.output.find("bad CRC"), std::string::npos) << t.output;
    EXPECT_EQ(Run("unzip -d dd d.zip").exitCode, kFailure);
    EXPECT_FALSE(fs::exists(W("dd/data.txt")));
    // Cut short.
    bytes.resize(bytes.size() / 2);
    test::WriteFileBytes(W("cut.zip"), bytes);
    EXPECT_EQ(Run("test cut.zip").exitCode, kFailure);
}

// An end record that counts fewer entries than its directory holds: every entry is read, but
// the archive is not passed as sound.
TEST_F(CliTest, UndercountedDirectoryFailsTheTest) {
    MakeTree("tree");
    ASSERT_EQ(Run("zip -r -0 u.zip tree").exitCode, kOk);
    auto bytes = test::ReadFileBytes(W("u.zip"));
    ASSERT_GE(bytes.size(), 22u);
    const size_t end = bytes.size() - 22;
    const int total = bytes[end + 10] | (bytes[end + 11] << 8);
    ASSERT_GT(total, 2);
    for (const int count : {0, 2}) {
        SCOPED_TRACE(count);
        bytes[end + 8] = bytes[end + 10] = static_cast<uint8_t>(count);
        bytes[end + 9] = bytes[end + 11] = 0;
        test::WriteFileBytes(W("u.zip"), bytes);
        const std::string damage = "its directory lists " + std::to_string(count) + " of " +
                                   std::to_string(total) + " entries";
        const CommandResult t = Run("test u.zip");
        EXPECT_EQ(t.exitCode, kFailure) << t.output;
        EXPECT_NE(t.output.find(damage), std::string::npos) << t.output;
        EXPECT_NE(t.output.find(std::to_string(total) + " of " + std::to_string(total)),
                  std::string::npos)
            << t.output;
        const CommandResult l = Run("list u.zip");
        EXPECT_EQ(l.exitCode, kPartial) << l.output;
        EXPECT_NE(l.output.find("warning: "), std::string::npos) << l.output;
        EXPECT_NE(l.output.find(damage), std::string::npos) << l.output;
    }
}

// A stored entry whose sizes say more than its data holds is told as a size mismatch.
TEST_F(CliTest, SizeMismatchIsNamedAsSuch) {
    Write("s.txt", "12345678");
    ASSERT_EQ(Run("zip -0 s.zip s.txt").exitCode, kOk);
    auto bytes = test::ReadFileBytes(W("s.zip"));
    const size_t end = bytes.size() - 22;
    const size_t central = bytes[end + 16] | (bytes[end + 17] << 8);
    bytes[22] = bytes[central + 24] = 12;  // uncompressed size, local and central
    test::WriteFileBytes(W("s.zip"), bytes);
    const CommandResult t = Run("test s.zip");
    EXPECT_EQ(t.exitCode, kFailure) << t.output;
    EXPECT_NE(t.output.find("s.txt is damaged: size mismatch (stored 12, found 8)"),
              std::string::npos)
        << t.output;
    EXPECT_EQ(t.output.find("bad CRC"), std::string::npos) << t.output;
}

// An entry of a method the program does not decode is named with its method and fails alone:
// the others come out, no CRC is reported, and the exit code says "partly done".
TEST_F(CliTest, UnsupportedMethodIsNamedAndFailsAlone) {
    Write("a.txt", "first entry");
    Write("b.txt", "second entry");
    ASSERT_EQ(Run("zip -0 m.zip a.txt b.txt").exitCode, kOk);
    auto bytes = test::ReadFileBytes(W("m.zip"));
    const size_t end = bytes.size() - 22;
    const size_t central = bytes[end + 16] | (bytes[end + 17] << 8);
    bytes[8] = bytes[central + 10] = 7;  // a.txt: method 7, local and central
    test::WriteFileBytes(W("m.zip"), bytes);

    const CommandResult u = Run("unzip -d out m.zip");
    EXPECT_EQ(u.exitCode, kPartial) << u.output;
    EXPECT_NE(u.output.find("a.txt: compression method 7 (tokenize) is not supported"),
              std::string::npos)
        << u.output;
    EXPECT_EQ(u.output.find("CRC"), std::string::npos) << u.output;
    EXPECT_NE(u.output.find("1 of 2 entries extracted"), std::string::npos) << u.output;
    EXPECT_FALSE(fs::exists(W("out/a.txt")));
    EXPECT_EQ(Read("out/b.txt"), "second entry");

    const CommandResult l = Run("list m.zip");
    EXPECT_EQ(l.exitCode, kOk) << l.output;
    EXPECT_NE(l.output.find("tokenize"), std::string::npos) << l.output;

    // Nothing that can be extracted: a failure.
    const CommandResult only = Run("unzip -d out2 m.zip a.txt");
    EXPECT_EQ(only.exitCode, kFailure) << only.output;
    EXPECT_NE(only.output.find("compression method 7 (tokenize)"), std::string::npos)
        << only.output;
}

// tessary zip records each file's time in UTC too, so that a peer in another time zone restores
// it exactly.
TEST_F(CliTest, ZipRecordsTimesInUtcForPeers) {
    Write("dir/f.txt", "time travel");
    const struct timespec times[2] = {{1650000003, 0}, {1650000003, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, W("dir/f.txt").c_str(), times, 0), 0);
    const CommandResult z = Run("zip -r t.zip dir");
    ASSERT_EQ(z.exitCode, kOk) << z.output;
    if (test::HaveProgram("zipinfo")) {
        const CommandResult info = Peer("zipinfo -v t.zip");
        EXPECT_NE(info.output.find("ID 0x5455 (universal time) and 5 data bytes"),
                  std::string::npos)
            << info.output;
    }
    if (test::HaveProgram("unzip")) {
        const CommandResult peer = Peer("TZ=America/Los_Angeles unzip -q t.zip -d peer");
        ASSERT_EQ(peer.exitCode, 0) << peer.output;
        struct stat st {};
        ASSERT_EQ(::stat(W("peer/dir/f.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1650000003);
    }
    // And back: our own extraction takes the same time.
    const CommandResult u = Run("unzip -d ours t.zip");
    ASSERT_EQ(u.exitCode, kOk) << u.output;
    struct stat st {};
    ASSERT_EQ(::stat(W("ours/dir/f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1650000003);
}

// Ctrl+C during zip and unzip: the new archive is removed, a file being extracted discarded.
TEST_F(CliTest, InterruptCancelsZipAndUnzipCleanly) {
    // Random bytes pack slowly at level 9: long enough to be interrupted.
    test::WriteFileBytes(W("random.bin"), test::RandomBytes(48 << 20, 3));
    Write("pw.txt", "pw\n");
    // Starts tessary ARGS in the background (the password on its standard input), waits until
    // the shell condition UNTIL holds, then
    // sends SIGINT; prints the exit code.
    const auto interrupted = [&](const std::string& args, const std::string& until) {
        const std::string script = std::string(kWritingFunction) + "cd " +
                                   ShellQuote(work_.Path().string()) + " || exit 1; " +
                                   TESSARY_CLI + " " + args +
                                   " <pw.txt >out.txt 2>&1 & pid=$!; i=0; "
                                   "while [ $i -lt 4000 ] && ! " +
                                   until +
                                   "; do i=$((i+1)); sleep 0.005; done; "
                                   "kill -INT $pid; wait $pid; echo \"exit=$?\"; cat out.txt";
        return test::RunCommand(script);
    };
    const CommandResult zip =
        interrupted("zip -9 --threads 1 new.zip random.bin", "[ -s new.zip ]");
    EXPECT_NE(zip.output.find("exit=130"), std::string::npos) << zip.output;
    EXPECT_NE(zip.output.find("cancelled; no archive was made"), std::string::npos) << zip.output;
    EXPECT_FALSE(fs::exists(W("new.zip")));

    // Encrypted, so that it is extracted slowly enough to be interrupted.
    ASSERT_EQ(Run("zip -0 -e stored.zip random.bin", "pw\npw\n").exitCode, kOk);
    fs::create_directories(W("out"));
    const CommandResult unzip =
        interrupted("unzip -e -d out stored.zip", "writing " + ShellQuote(W("out")));
    // Stopped (or finished just before it could stop): nothing half written stays, the file
    // came back whole or not at all.
    EXPECT_TRUE(unzip.output.find("exit=130") != std::string::npos ||
                unzip.output.find("exit=0") != std::string::npos)
        << unzip.output;
    for (const auto& e : fs::directory_iterator(W("out"))) {
        EXPECT_EQ(e.path().filename(), "random.bin") << unzip.output;
        EXPECT_EQ(test::ReadFileBytes(e.path()), test::RandomBytes(48 << 20, 3));
    }
}

TEST_F(CliTest, UnwritableDestinationAndOverwriteChoices) {
    Write("f1.txt", "one");
    Write("f2.txt", "two");
    ASSERT_EQ(Run("zip o.zip f1.txt f2.txt").exitCode, kOk);
    if (!Root()) {
        fs::create_directories(W("ro"));
        fs::permissions(W("ro"), fs::perms::owner_read | fs::perms::owner_exec);
        const CommandResult r = Run("unzip -d ro o.zip");
        EXPECT_EQ(r.exitCode, kFailure) << r.output;
        EXPECT_NE(r.output.find("ro: Permission denied"), std::string::npos) << r.output;
        fs::permissions(W("ro"), fs::perms::owner_all);
        // The archive's folder unwritable for zip.
        fs::permissions(W("ro"), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(Run("zip ro/x.zip f1.txt").exitCode, kFailure);
        fs::permissions(W("ro"), fs::perms::owner_all);
    }
    // -n keeps an existing file (partial success), -o replaces it, and without either the
    // question gets the safe answer when there is no terminal.
    Write("out/f1.txt", "mine");
    EXPECT_EQ(Run("unzip -n -d out o.zip").exitCode, kPartial);
    EXPECT_EQ(Read("out/f1.txt"), "mine");
    EXPECT_EQ(Read("out/f2.txt"), "two");
    const CommandResult asked = Run("unzip -d out o.zip f1.txt");
    EXPECT_EQ(asked.exitCode, kFailure);
    EXPECT_NE(asked.output.find("replace"), std::string::npos);
    EXPECT_EQ(Read("out/f1.txt"), "mine");
    EXPECT_EQ(Run("unzip -o -d out o.zip").exitCode, kOk);
    EXPECT_EQ(Read("out/f1.txt"), "one");
}

// --- lock and unlock ----------------------------------------------------------------------------

class CliLockTest : public CliTest {
  protected:
    void SetUp() override {
        // The key store of this test, with the cheap hash cost.
        setenv("TESSARY_CONFIG_DIR", config_.Path().c_str(), 1);
        TKeyStore store;
        ASSERT_TRUE(store.OpenKey(kPasswordKey, true));
        store.WriteString(kHashCostValue, "minimum");
    }
    void TearDown() override { unsetenv("TESSARY_CONFIG_DIR"); }
};

TEST_F(CliLockTest, AesLockOpensWithTheRecoveryCode) {
    MakeTree("Photos");
    fs::remove_all(W("Photos/emptydir"));
    fs::copy(W("Photos"), W("copy"), fs::copy_options::recursive);
    Write("setting.ini", "[setting]\nencryption=aes256\nmessage=3\n");
    EXPECT_EQ(Run("key show", "master pw\n").exitCode, kFailure);  // no master password yet
    ASSERT_EQ(Run("lock Photos", "master pw\n").exitCode, kOk);
    const std::string archive = "Photos.DirectoryOrFileEncrypeName";
    EXPECT_NE(Run("list " + archive).output.find(" AES-256 "), std::string::npos);

    const CommandResult shown = Run("key show", "master pw\n");
    ASSERT_EQ(shown.exitCode, kOk) << shown.output;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(shown.output, found, std::regex("[A-Z2-7]{4}(-[A-Z2-7]{4}){12}")))
        << shown.output;
    const std::string code = found.str();
    EXPECT_EQ(Run("key show", "wrong\n").exitCode, kFailure);
    if (test::HaveProgram("7zz")) {
        const CommandResult peer = Peer("7zz t -p" + ShellQuote(code) + " " + archive);
        EXPECT_EQ(peer.exitCode, 0) << peer.output;
    }
    // Traditional again: the archive still unlocks as it was locked.
    Write("setting.ini", "[setting]\nencryption=traditional\nmessage=3\n");
    const CommandResult back = Run("unlock " + archive, "master pw\n");
    ASSERT_EQ(back.exitCode, kOk) << back.output;
    EXPECT_TRUE(SameTree(W("copy"), W("Photos")));
}

TEST_F(CliLockTest, LockAndUnlockRoundTrip) {
    MakeTree("Photos");
    fs::remove_all(W("Photos/emptydir"));  // copied for the comparison below
    fs::copy(W("Photos"), W("copy"), fs::copy_options::recursive);

    // No master password yet: the first run sets it (one line from a pipe).
    const CommandResult first = Run("lock Photos", "master pw\n");
    ASSERT_EQ(first.exitCode, kOk) << first.output;
    EXPECT_NE(first.output.find("The password has been successfully set!"), std::string::npos);
    EXPECT_NE(first.output.find("Successfully locked!"), std::string::npos);
    EXPECT_TRUE(MasterPasswordStored());
    EXPECT_FALSE(fs::exists(W("Photos")));
    const std::string archive = "Photos.DirectoryOrFileEncrypeName";
    ASSERT_TRUE(fs::exists(W(archive)));

    // A wrong master password changes nothing.
    const CommandResult wrong = Run("unlock " + archive, "not it\n");
    EXPECT_EQ(wrong.exitCode, kFailure);
    EXPECT_NE(wrong.output.find("The Password is wrong"), std::string::npos);
    EXPECT_TRUE(fs::exists(W(archive)));
    EXPECT_EQ(Run("unlock " + archive).exitCode, kFailure);  // no password given

    const CommandResult back = Run("unlock " + archive, "master pw\n");
    ASSERT_EQ(back.exitCode, kOk) << back.output;
    EXPECT_NE(back.output.find("Files has being successfully unlocked ."), std::string::npos);
    EXPECT_FALSE(fs::exists(W(archive)));
    EXPECT_TRUE(SameTree(W("copy"), W("Photos")));

    // A single file.
    Write("note.txt", "secret note");
    ASSERT_EQ(Run("lock note.txt", "master pw\n").exitCode, kOk);
    EXPECT_FALSE(fs::exists(W("note.txt")));
    // A file of that name appeared meanwhile: without a terminal the question to replace it is
    // answered No and the archive stays; --yes answers it.
    Write("note.txt", "newer note");
    const CommandResult kept = Run("unlock note.txt.DirectoryOrFileEncrypeName1", "master pw\n");
    EXPECT_EQ(kept.exitCode, kFailure);
    EXPECT_NE(kept.output.find("Replace existing file note.txt?"), std::string::npos)
        << kept.output;
    EXPECT_NE(kept.output.find("you chose not to replace"), std::string::npos) << kept.output;
    EXPECT_NE(kept.output.find("Fail to unlock files!"), std::string::npos);
    EXPECT_EQ(Read("note.txt"), "newer note");
    ASSERT_TRUE(fs::exists(W("note.txt.DirectoryOrFileEncrypeName1")));
    ASSERT_EQ(Run("unlock --yes note.txt.DirectoryOrFileEncrypeName1", "master pw\n").exitCode,
              kOk);
    EXPECT_EQ(Read("note.txt"), "secret note");
    EXPECT_FALSE(fs::exists(W("note.txt.DirectoryOrFileEncrypeName1")));
}

TEST_F(CliLockTest, RefusalsUseTheLockerTexts) {
    AddPassWord("pw");
    fs::create_directories(W("Empty"));
    struct Case {
        const char* args;
        const char* text;
    } cases[] = {
        {"lock Empty", "Do not allow to lock the empty folder."},
        {"lock /usr", "This folder can not be locked !"},
        {"lock Missing", "Missing: No such file or directory"},
        {"unlock Missing.DirectoryOrFileEncrypeName", "No such file or directory"},
    };
    for (const Case& c : cases) {
        const CommandResult r = Run(c.args, "pw\n");
        EXPECT_EQ(r.exitCode, kFailure) << c.args;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << "\n" << r.output;
    }
    EXPECT_TRUE(fs::exists(W("Empty")));

    // A plain archive is not unlocked (an unlock deletes the archive afterwards).
    Write("f.txt", "f");
    ASSERT_EQ(Run("zip plain.zip f.txt").exitCode, kOk);
    const CommandResult plain = Run("unlock plain.zip", "pw\n");
    EXPECT_EQ(plain.exitCode, kFailure);
    EXPECT_NE(plain.output.find("not a locked archive"), std::string::npos);
    EXPECT_TRUE(fs::exists(W("plain.zip")));
}

TEST_F(CliLockTest, SizeWarningIsAskedAndYesAnswersIt) {
    AddPassWord("pw");
    // The lowest warning threshold is 100 MiB: a sparse file above it costs no disk space.
    {
        std::ofstream big(W("big.bin"), std::ios::binary);
        big.seekp(101 * 1024 * 1024);
        big.put('x');
    }
    const CommandResult no = Run("lock big.bin", "pw\n");
    EXPECT_EQ(no.exitCode, kFailure);
    EXPECT_NE(no.output.find("are you sure to encrypt your file?"), std::string::npos);
    EXPECT_TRUE(fs::exists(W("big.bin")));
    EXPECT_FALSE(fs::exists(W("big.bin.DirectoryOrFileEncrypeName1")));
}

// Ctrl+C while a lock or an unlock runs: the command cancels itself cleanly instead of dying.
TEST_F(CliLockTest, InterruptCancelsWithoutLosingAnything) {
    AddPassWord("pw");
    Write("pw.txt", "pw\n");
    // Sparse: large enough to be interrupted while it is packed, at no cost in disk space.
    constexpr int64_t kSize = 200 * 1024 * 1024;
    {
        std::ofstream big(W("big.bin"), std::ios::binary);
        big.seekp(kSize - 1);
        big.put('x');
    }
    // Starts tessary ARGS in the background, waits until it writes a file in the work folder
    // that has no final name yet, then sends SIGINT; prints the exit code.
    const auto interrupted = [&](const std::string& args) {
        const std::string script =
            std::string(kWritingFunction) + "cd " + ShellQuote(work_.Path().string()) +
            " || exit 1; TESSARY_CONFIG_DIR=" + ShellQuote(config_.Path().string()) + " " +
            TESSARY_CLI + " " + args +
            " -y <pw.txt >out.txt 2>&1 & pid=$!; i=0; "
            "while [ $i -lt 2000 ] && ! writing \"$PWD\"; do i=$((i+1)); sleep 0.005; "
            "done; kill -INT $pid; wait $pid; echo \"exit=$?\"; cat out.txt";
        return test::RunCommand(script);
    };
    const std::string archive = "big.bin.DirectoryOrFileEncrypeName1";
    const CommandResult lock = interrupted("lock big.bin");
    EXPECT_NE(lock.output.find("exit=130"), std::string::npos) << lock.output;
    EXPECT_NE(lock.output.find("The lock was cancelled"), std::string::npos) << lock.output;
    EXPECT_EQ(fs::file_size(W("big.bin")), static_cast<uintmax_t>(kSize));
    EXPECT_FALSE(fs::exists(W(archive)));

    const CommandResult locked = Run("lock -y big.bin", "pw\n");
    ASSERT_EQ(locked.exitCode, kOk) << locked.output;
    const uintmax_t archiveSize = fs::file_size(W(archive));
    const CommandResult unlock = interrupted("unlock " + archive);
    EXPECT_NE(unlock.output.find("exit=130"), std::string::npos) << unlock.output;
    EXPECT_NE(unlock.output.find("The unlock was cancelled"), std::string::npos) << unlock.output;
    EXPECT_EQ(fs::file_size(W(archive)), archiveSize);
    EXPECT_FALSE(fs::exists(W("big.bin")));
    for (const auto& e : fs::directory_iterator(work_.Path()))
        EXPECT_NE(e.path().filename().string().rfind(".tsy-", 0), 0u) << e.path();
    EXPECT_EQ(Run("unlock " + archive, "pw\n").exitCode, kOk);
    EXPECT_EQ(fs::file_size(W("big.bin")), static_cast<uintmax_t>(kSize));
}

}  // namespace
}  // namespace tessary

// Lock and unlock under real faults: other writers at every step, two runs at once, a process
// killed at any instant, damaged and hostile archives, and items that are not archives at all.
// Every test ends with the same question: is every byte the user last wrote still in the
// folder, or in a complete archive beside it?
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/ZipWriter.h"
#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "platform/OwnedTemp.h"
#include "tests/locker/LockerTestEnvironment.h"
#include "tests/support/ScriptedUiServices.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFileText;
using Tree = std::map<std::string, std::string>;  // relative path -> content ("/" = folder)

std::string S(const fs::path& p) {
    return p.string();
}

std::string ReadText(const fs::path& p) {
    const std::vector<uint8_t> b = test::ReadFileBytes(p);
    return std::string(b.begin(), b.end());
}

// The files and folders below root, by path relative to root's parent (as stored).
Tree ReadTree(const fs::path& root) {
    Tree tree;
    if (!fs::exists(root)) return tree;
    const fs::path base = root.parent_path();
    tree[fs::relative(root, base).string() + "/"] = "/";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), base).string();
        if (e.is_directory())
            tree[rel + "/"] = "/";
        else
            tree[rel] = ReadText(e.path());
    }
    return tree;
}

// What an archive holds, extracted into a scratch folder with the archive password.
Tree ArchiveTree(const fs::path& archive, const fs::path& scratch) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(S(archive));
    reader.FilesList().Add("*.*");
    reader.DoAll = true;
    reader.RecreateDirs = true;
    reader.SetDestDir(S(scratch));
    reader.Password = kDefaultArchivePassword;
    reader.UnZip();
    EXPECT_TRUE(reader.AllExtracted()) << archive;
    EXPECT_EQ(reader.DirectoryDamage(), "") << archive;
    Tree tree;
    for (const auto& e : fs::directory_iterator(scratch)) {
        Tree sub = ReadTree(e.path());
        tree.insert(sub.begin(), sub.end());
    }
    fs::remove_all(scratch);
    return tree;
}

// Names of our temporaries anywhere below folder.
std::vector<std::string> Temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (IsOwnedTempName(e.path().filename().string())) found.push_back(S(e.path()));
    return found;
}

class TransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::umask(022);
        fs::remove(SettingsReadFileName());
        shown = dir.Path() / "shown";
        scratch = dir.Path() / "scratch";
        fs::create_directories(shown);
    }

    // A folder of a few files and folders; returns its tree.
    fs::path MakeFolder(const std::string& name, int files = 6) {
        const fs::path p = shown / name;
        fs::create_directories(p / "sub" / "empty");
        WriteFileText(p / "a.txt", "alpha");
        WriteFileText(p / "sub" / "b.bin", std::string(70000, 'b'));
        for (int i = 0; i < files; ++i)
            WriteFileText(p / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
        return p;
    }

    fs::path ArchiveOf(const std::string& name) const {
        return shown / (name + TLockerCommands::kExtFolder);
    }

    // Every file of `latest` (the last content written to each) is in the folder, or, when the
    // folder lost it, in the archive; and no temporary is left in the shown folder.
    void ExpectNothingLost(const Tree& latest, const fs::path& folder, const fs::path& archive) {
        const Tree onDisk = ReadTree(folder);
        const Tree inArchive = fs::exists(archive) ? ArchiveTree(archive, scratch) : Tree{};
        for (const auto& [path, content] : latest) {
            if (content == "/") continue;
            const auto disk = onDisk.find(path);
            if (disk != onDisk.end()) {
                EXPECT_EQ(disk->second, content) << path << " changed on disk";
                continue;
            }
            const auto kept = inArchive.find(path);
            ASSERT_NE(kept, inArchive.end()) << path << " is lost";
            EXPECT_EQ(kept->second, content) << path << " is in the archive in an older state";
        }
    }

    TempDir dir;
    fs::path shown;
    fs::path scratch;
    TScriptedUiServices ui;
    TUiServicesScope scope{ui};
    TLockerCommands cmd;
};

// ------------------------------------------------------------ writers at every step of a lock

struct TDisturbance {
    const char* name;
    std::function<void(const fs::path& folder, Tree& latest)> act;
};

const TDisturbance kDisturbances[] = {
    {"append",
     [](const fs::path& p, Tree& latest) {
         std::ofstream(p / "a.txt", std::ios::app) << "+more";
         latest["Item/a.txt"] = "alpha+more";
     }},
    {"rewrite in place, same size",
     [](const fs::path& p, Tree& latest) {
         std::fstream f(p / "a.txt", std::ios::in | std::ios::out | std::ios::binary);
         f << "ALPHA";
         latest["Item/a.txt"] = "ALPHA";
     }},
    {"new file",
     [](const fs::path& p, Tree& latest) {
         WriteFileText(p / "sub" / "new.txt", "new");
         latest["Item/sub/new.txt"] = "new";
     }},
    {"replaced by rename",
     [](const fs::path& p, Tree& latest) {
         WriteFileText(p / "sub" / "b.tmp", "saved by an editor");
         fs::rename(p / "sub" / "b.tmp", p / "sub" / "b.bin");
         latest["Item/sub/b.bin"] = "saved by an editor";
     }},
};

TEST_F(TransactionTest, ChangesAtEveryStepAreKeptAndRollBackBeforeTheFirstDeletion) {
    const TLockPhase phases[] = {TLockPhase::lpPacking, TLockPhase::lpProving,
                                 TLockPhase::lpChecking, TLockPhase::lpPublishing,
                                 TLockPhase::lpDeleting};
    for (const TLockPhase phase : phases) {
        for (const TDisturbance& d : kDisturbances) {
            SCOPED_TRACE(std::string(d.name) + " at step " + std::to_string(int(phase)));
            const fs::path p = MakeFolder("Item");
            Tree latest = ReadTree(p);
            cmd.OnPhase = [&](TLockPhase now) {
                if (now == phase) d.act(p, latest);
            };
            ui.Messages.clear();
            const TLockResult result = cmd.Lock(S(p), "Item", S(shown));
            cmd.OnPhase = nullptr;
            ASSERT_EQ(ui.MessageTexts().size(), 1u);
            const std::string message = ui.MessageTexts()[0];
            const bool beforePublishing =
                phase != TLockPhase::lpPublishing && phase != TLockPhase::lpDeleting;
            if (beforePublishing) {
                // A same-size rewrite may land within the file system's clock tick: then the
                // archive holds the new bytes, which the proof read back, and the lock may end.
                if (result == TLockResult::lrLocked) {
                    EXPECT_STREQ(d.name, "rewrite in place, same size");
                } else {
                    EXPECT_EQ(result, TLockResult::lrFailed) << message;
                    EXPECT_EQ(message.substr(0, message.find('\n')), "Fail to lock!");
                    EXPECT_NE(message.find("while it was being locked; nothing was deleted."),
                              std::string::npos)
                        << message;
                    EXPECT_FALSE(fs::exists(ArchiveOf("Item")));
                    EXPECT_EQ(ReadTree(p), latest);
                }
            } else {
                EXPECT_EQ(result, TLockResult::lrPartlyDeleted) << message;
                EXPECT_NE(message.find("Kept"), std::string::npos) << message;
                EXPECT_TRUE(fs::exists(ArchiveOf("Item")));
            }
            EXPECT_TRUE(Temporaries(shown).empty());
            ExpectNothingLost(latest, p, ArchiveOf("Item"));
            fs::remove_all(p);
            fs::remove(ArchiveOf("Item"));
        }
    }
}

// A program that keeps writing into the folder while it is locked, from before the lock to
// after it: whatever it wrote last survives.
TEST_F(TransactionTest, ConcurrentWriterLosesNothing) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path p = MakeFolder("Item", 200);
        Tree latest = ReadTree(p);
        std::atomic<bool> stop{false};
        Tree written;
        std::thread writer([&] {
            std::string log;
            for (int i = 0; !stop; ++i) {
                std::error_code ec;
                const std::string name = "w" + std::to_string(i) + ".txt";
                std::ofstream(p / name) << "written " << i;
                if (fs::exists(p / name, ec))
                    written["Item/" + name] = "written " + std::to_string(i);
                std::ofstream log1(p / "log.txt", std::ios::app);
                if (log1) {
                    log1 << i << ',';
                    log1.close();
                    if (fs::exists(p / "log.txt", ec)) log = ReadText(p / "log.txt");
                    written["Item/log.txt"] = log;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200 + 150 * round));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
        ui.Messages.clear();
        const TLockResult result = cmd.Lock(S(p), "Item", S(shown));
        stop = true;
        writer.join();
        EXPECT_NE(result, TLockResult::lrLocked) << "the writer's files can not all be packed";
        for (const auto& [path, content] : written)
            latest[path] = content;
        // The writer may have recreated the folder after it was removed: its own files are
        // what it last wrote, or an empty log it recreated.
        ExpectNothingLost(latest, p, ArchiveOf("Item"));
        fs::remove_all(p);
        fs::remove(ArchiveOf("Item"));
    }
}

// ------------------------------------------------------------ other runs at the same time

// Runs command in two child processes, each with UI services of its own, started at the same
// instant; returns their exit codes (-1 for one that did not exit normally).
std::pair<int, int> RunTwiceAtOnce(const std::function<int(TLockerCommands&)>& command) {
    int go[2];
    if (::pipe(go) != 0) return {-1, -1};
    const auto spawn = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            char c = 0;
            if (::read(go[0], &c, 1) != 1) ::_exit(90);
            TScriptedUiServices childUi;
            TUiServicesScope childScope(childUi);
            TLockerCommands child;
            ::_exit(command(child));
        }
        return pid;
    };
    const pid_t a = spawn();
    const pid_t b = spawn();
    const bool started = ::write(go[1], "xx", 2) == 2;
    int sa = 0, sb = 0;
    ::waitpid(a, &sa, 0);
    ::waitpid(b, &sb, 0);
    ::close(go[0]);
    ::close(go[1]);
    const auto code = [started](int status) {
        return started && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    return {code(sa), code(sb)};
}

TEST_F(TransactionTest, TwoLocksOfOneFolderAtOnceLoseNothing) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path p = MakeFolder("Item", 100);
        const Tree original = ReadTree(p);
        const auto [a, b] = RunTwiceAtOnce([&](TLockerCommands& child) {
            return static_cast<int>(child.Lock(S(p), "Item", S(shown)));
        });
        ASSERT_TRUE(a >= 0 && b >= 0);
        const int locked = (a == int(TLockResult::lrLocked)) + (b == int(TLockResult::lrLocked));
        EXPECT_LE(locked, 1);
        ExpectNothingLost(original, p, ArchiveOf("Item"));
        if (fs::exists(ArchiveOf("Item"))) {
            EXPECT_EQ(ArchiveTree(ArchiveOf("Item"), scratch), original);
        }
        EXPECT_TRUE(Temporaries(shown).empty());
        fs::remove_all(p);
        fs::remove(ArchiveOf("Item"));
    }
}

TEST_F(TransactionTest, TwoUnlocksOfOneArchiveAtOnceLoseNothing) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path p = MakeFolder("Item", 100);
        const Tree original = ReadTree(p);
        ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked);
        RunTwiceAtOnce([&](TLockerCommands& child) {
            return child.Unlock(S(ArchiveOf("Item")), S(shown)) == TUnlockResult::urUnlocked ? 0
                                                                                             : 1;
        });
        // One unlock restores the folder; the other finds it busy, or finds the files there
        // and keeps them (its replace questions are answered No).
        EXPECT_EQ(ReadTree(p), original);
        EXPECT_FALSE(fs::exists(ArchiveOf("Item")));
        EXPECT_TRUE(Temporaries(shown).empty());
        fs::remove_all(p);
    }
}

// ------------------------------------------------------------ killed at any instant

// Locks, or unlocks, in a child process killed after `delay`; false when the child ended first.
bool RunKilled(const std::function<void()>& body, std::chrono::microseconds delay) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        TScriptedUiServices childUi;
        TUiServicesScope childScope(childUi);
        body();
        ::_exit(0);
    }
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status);
}

TEST_F(TransactionTest, KilledLockOrUnlockLosesNothingAndItsDebrisGoesNextTime) {
    const fs::path p = MakeFolder("Item", 150);
    for (int i = 0; i < 4; ++i)
        test::WriteFileBytes(p / ("big" + std::to_string(i) + ".bin"),
                             test::RandomBytes(400000, static_cast<uint32_t>(i)));
    const Tree original = ReadTree(p);
    const fs::path archive = ArchiveOf("Item");

    // How long the two take here, to spread the kills over them.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked);
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked);
    const auto t2 = std::chrono::steady_clock::now();
    const auto lockTime = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0);
    const auto unlockTime = std::chrono::duration_cast<std::chrono::microseconds>(t2 - t1);
    ui.DefaultAnswer = TModalResult::mrYes;  // a retried unlock replaces half-restored files

    constexpr int kInstants = 10;
    for (int k = 0; k < kInstants; ++k) {
        SCOPED_TRACE("lock killed at " + std::to_string(k) + "/" + std::to_string(kInstants));
        RunKilled([&] { TLockerCommands().Lock(S(p), "Item", S(shown)); },
                  lockTime * k / kInstants + std::chrono::microseconds(97 * k));
        ExpectNothingLost(original, p, archive);
        // The next run cleans up and brings everything back.
        if (fs::exists(archive)) {
            ASSERT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked)
                << ui.MessageTexts().back();
        }
        ASSERT_EQ(ReadTree(p), original);
        ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked);
        EXPECT_TRUE(Temporaries(shown).empty());
        ASSERT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked);
    }
    for (int k = 0; k < kInstants; ++k) {
        SCOPED_TRACE("unlock killed at " + std::to_string(k) + "/" + std::to_string(kInstants));
        ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked);
        RunKilled([&] { TLockerCommands().Unlock(S(archive), S(shown)); },
                  unlockTime * k / kInstants + std::chrono::microseconds(97 * k));
        ExpectNothingLost(original, p, archive);
        if (fs::exists(archive)) {
            EXPECT_EQ(ArchiveTree(archive, scratch), original);
            ASSERT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked)
                << ui.MessageTexts().back();
        }
        EXPECT_EQ(ReadTree(p), original);
        EXPECT_TRUE(Temporaries(shown).empty());
    }
}

// ------------------------------------------------------------ what an unlock refuses

TEST_F(TransactionTest, UnlockRefusesWhatIsNotALockedArchiveAtOnce) {
    const fs::path fifo = shown / "fifo.DirectoryOrFileEncrypeName";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path empty = shown / "empty.DirectoryOrFileEncrypeName1";
    WriteFileText(empty, "");
    const fs::path folder = shown / "folder.DirectoryOrFileEncrypeName";
    fs::create_directories(folder);
    const fs::path socketPath = shown / "sock.DirectoryOrFileEncrypeName";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(S(socketPath).size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const std::pair<fs::path, const char*> cases[] = {
        {fifo, "a FIFO"}, {empty, "is empty"}, {folder, "a folder"}, {socketPath, "a socket"}};
    for (const auto& [path, why] : cases) {
        SCOPED_TRACE(S(path));
        ui.Messages.clear();
        EXPECT_EQ(cmd.Unlock(S(path), S(shown)), TUnlockResult::urFailed);
        ASSERT_EQ(ui.MessageTexts().size(), 1u);
        EXPECT_EQ(ui.MessageTexts()[0].rfind("Fail to unlock!\n", 0), 0u);
        EXPECT_NE(ui.MessageTexts()[0].find(why), std::string::npos) << ui.MessageTexts()[0];
        EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    }
    ::close(s);
}

// Patches the end record's two entry counts of the archive.
void SetEndRecordCounts(const fs::path& archive, uint16_t count) {
    std::vector<uint8_t> b = test::ReadFileBytes(archive);
    ASSERT_GE(b.size(), 22u);
    const size_t end = b.size() - 22;
    ASSERT_EQ(b[end], 0x50);
    ASSERT_EQ(b[end + 1], 0x4b);
    for (const size_t at : {end + 8, end + 10}) {
        b[at] = static_cast<uint8_t>(count);
        b[at + 1] = static_cast<uint8_t>(count >> 8);
    }
    test::WriteFileBytes(archive, b);
}

// Breaks the signatures of the first `n` central records.
void BreakCentralSignatures(const fs::path& archive, int n) {
    std::vector<uint8_t> b = test::ReadFileBytes(archive);
    for (size_t i = 0; i + 4 <= b.size() && n > 0; ++i) {
        if (b[i] == 0x50 && b[i + 1] == 0x4b && b[i + 2] == 1 && b[i + 3] == 2) {
            b[i + 2] = 9;
            --n;
        }
    }
    test::WriteFileBytes(archive, b);
}

TEST_F(TransactionTest, UnlockOfAnArchiveWithAnUntrustworthyDirectoryKeepsIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"count says 2", [](const fs::path& a) { SetEndRecordCounts(a, 2); },
         "its directory lists 2 of 9 entries"},
        {"count says 0", [](const fs::path& a) { SetEndRecordCounts(a, 0); },
         "its directory lists 0 of 9 entries"},
        {"two broken central records", [](const fs::path& a) { BreakCentralSignatures(a, 2); },
         "the archive is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = MakeFolder("Item", 4);  // 9 entries with the folders
        const Tree original = ReadTree(p);
        ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked);
        c.damage(ArchiveOf("Item"));
        const std::vector<uint8_t> damaged = test::ReadFileBytes(ArchiveOf("Item"));
        ui.Messages.clear();
        EXPECT_EQ(cmd.Unlock(S(ArchiveOf("Item")), S(shown)), TUnlockResult::urFailed);
        ASSERT_EQ(ui.MessageTexts().size(), 1u);
        EXPECT_NE(ui.MessageTexts()[0].find(c.reason), std::string::npos) << ui.MessageTexts()[0];
        EXPECT_EQ(test::ReadFileBytes(ArchiveOf("Item")), damaged);
        fs::remove_all(p);
        fs::remove(ArchiveOf("Item"));
    }
}

// An archive with an entry named like the archive itself: the entry never replaces it, even
// when every replace question is answered Yes, and the archive stays.
TEST_F(TransactionTest, EntryNamedLikeTheArchiveNeverReplacesIt) {
    const fs::path staging = dir.Path() / "staging";
    fs::create_directories(staging);
    WriteFileText(staging / "Evil.DirectoryOrFileEncrypeName", "payload");
    WriteFileText(staging / "other.txt", "other");
    const fs::path archive = shown / "Evil.DirectoryOrFileEncrypeName";
    {
        TZipWriter writer;
        writer.DoProcessMessages = false;
        writer.SetZipName(S(archive));
        writer.PackLevel = 0;
        writer.Password = kDefaultArchivePassword;
        writer.SetRootDir(S(staging));
        writer.FilesList().Add(S(staging / "Evil.DirectoryOrFileEncrypeName"));
        writer.FilesList().Add(S(staging / "other.txt"));
        writer.SetStorePaths(true);
        writer.SetRelativePaths(true);
        ASSERT_EQ(writer.Zip(), 2);
    }
    const std::vector<uint8_t> before = test::ReadFileBytes(archive);
    ui.DefaultAnswer = TModalResult::mrYes;
    EXPECT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urFailed);
    EXPECT_EQ(test::ReadFileBytes(archive), before);
    ASSERT_EQ(ui.MessageTexts().size(), 1u);
    EXPECT_NE(ui.MessageTexts()[0].find("archive being read"), std::string::npos)
        << ui.MessageTexts()[0];
}

// ------------------------------------------------------------ a full disk

// Runs body in a child process that sees a small file system of its own at folder; the child's
// exit code, or -1 when such a file system can not be had here.
int OnSmallFileSystem(const fs::path& folder, const char* size, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) !=
                0)
            ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) return -1;
    return WEXITSTATUS(status);
}

TEST_F(TransactionTest, FullDiskFailsCleanlyAndNamesTheCause) {
    const fs::path small = dir.Path() / "small";
    fs::create_directories(small);
    const int code = OnSmallFileSystem(small, "1m", [&] {
        TScriptedUiServices childUi;
        TUiServicesScope childScope(childUi);
        TLockerCommands child;
        int failures = 0;
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok) {
                std::fprintf(stderr, "failed: %s\n", what.c_str());
                ++failures;
            }
        };
        const auto lastMessage = [&] {
            return childUi.MessageTexts().empty() ? std::string() : childUi.MessageTexts().back();
        };
        // A lock whose archive does not fit: nothing deleted, nothing left behind.
        const fs::path p = small / "Item";
        fs::create_directories(p);
        for (int i = 0; i < 7; ++i)
            test::WriteFileBytes(p / ("f" + std::to_string(i)),
                                 test::RandomBytes(90000, static_cast<uint32_t>(i)));
        const Tree original = ReadTree(p);
        check(child.Lock(S(p), "Item", S(small)) == TLockResult::lrFailed, "lock fails");
        check(lastMessage().find("disk full while writing") != std::string::npos, lastMessage());
        check(ReadTree(p) == original, "folder intact");
        check(Temporaries(small).empty(), "no temporary left");
        check(!fs::exists(small / "Item.DirectoryOrFileEncrypeName"), "no archive");

        // An unlock that does not fit: the archive stays whole, no temporary is left.
        for (int i = 3; i < 7; ++i)
            fs::remove(p / ("f" + std::to_string(i)));
        const Tree smaller = ReadTree(p);
        check(child.Lock(S(p), "Item", S(small)) == TLockResult::lrLocked, lastMessage());
        const fs::path archive = small / "Item.DirectoryOrFileEncrypeName";
        const std::vector<uint8_t> locked = test::ReadFileBytes(archive);
        const fs::space_info space = fs::space(small);
        test::WriteFileBytes(
            small / "filler",
            std::vector<uint8_t>(space.available > 150000 ? space.available - 150000 : 0));
        check(child.Unlock(S(archive), S(small)) == TUnlockResult::urFailed, "unlock fails");
        check(lastMessage().find("disk full") != std::string::npos, lastMessage());
        check(test::ReadFileBytes(archive) == locked, "archive intact");
        check(Temporaries(small).empty(), "no temporary left after the unlock");
        fs::remove(small / "filler");
        childUi.DefaultAnswer = TModalResult::mrYes;
        check(child.Unlock(S(archive), S(small)) == TUnlockResult::urUnlocked, lastMessage());
        check(ReadTree(p) == smaller, "everything back");
        return failures;
    });
    if (code < 0) GTEST_SKIP() << "no file system of its own can be mounted here";
    EXPECT_EQ(code, 0);
}

// ------------------------------------------------------------ what a lock stores and refuses

TEST_F(TransactionTest, ArchiveIsAsPrivateAsWhatItHoldsAndFolderModesComeBack) {
    struct Case {
        const char* name;
        fs::perms folder;
        fs::perms file;
        fs::perms archive;
    };
    const Case cases[] = {
        {"private", fs::perms(0700), fs::perms(0600), fs::perms(0600)},
        {"group", fs::perms(0750), fs::perms(0640), fs::perms(0640)},
        {"public", fs::perms(0755), fs::perms(0644), fs::perms(0644)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = shown / c.name;
        fs::create_directories(p / "inner");
        WriteFileText(p / "inner" / "secret.txt", "secret");
        fs::permissions(p / "inner" / "secret.txt", c.file);
        fs::permissions(p / "inner", c.folder);
        ASSERT_EQ(cmd.Lock(S(p), c.name, S(shown)), TLockResult::lrLocked);
        const fs::path archive = ArchiveOf(c.name);
        EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all, c.archive);
        ASSERT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked);
        EXPECT_EQ(fs::status(p / "inner").permissions() & fs::perms::all, c.folder);
        EXPECT_EQ(fs::status(p / "inner" / "secret.txt").permissions() & fs::perms::all, c.file);
    }
}

TEST_F(TransactionTest, NamesPeersWouldReadOtherwiseAreRefusedBeforePacking) {
    const fs::path p = MakeFolder("Item");
    WriteFileText(p / "sub" / "a\\b.txt", "backslash");
    EXPECT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrRefused);
    ASSERT_EQ(ui.MessageTexts().size(), 1u);
    EXPECT_EQ(ui.MessageTexts()[0],
              std::string(TLockerCommands::kMsgBadName) + "\n" + S(p / "sub" / "a\\b.txt"));
    EXPECT_FALSE(fs::exists(ArchiveOf("Item")));
    EXPECT_EQ(ReadText(p / "sub" / "a\\b.txt"), "backslash");
}

// Hard links: deleting one link of a file changes the file's status time for its other links,
// which must not make them look changed; a link outside the selection stays as it was.
// On a FUSE mount a file's status-change time moves when it is first read after a change: the
// unlock right after a lock must not take that for a change made while it ran (every file came
// back, yet the archive stayed).
TEST_F(TransactionTest, LockAndUnlockOnAFuseMount) {
    if (!test::HaveProgram("bindfs")) GTEST_SKIP() << "bindfs is not installed";
    const fs::path backing = dir.Path() / "backing";
    const fs::path mount = dir.Path() / "mount";
    fs::create_directories(backing);
    fs::create_directories(mount);
    if (test::RunCommand("bindfs " + test::ShellQuote(S(backing)) + " " +
                         test::ShellQuote(S(mount)) + " 2>&1")
            .exitCode != 0)
        GTEST_SKIP() << "no FUSE mount can be made here";
    struct Unmount {
        std::string path;
        ~Unmount() {
            const std::string q = test::ShellQuote(path);
            test::RunCommand("fusermount -u " + q + " 2>/dev/null || fusermount3 -u " + q +
                             " 2>/dev/null || umount " + q);
        }
    } unmount{S(mount)};
    shown = mount;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const fs::path p = MakeFolder("Item");
        const Tree original = ReadTree(p);
        ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked) << cmd.LastReason;
        ASSERT_EQ(cmd.Unlock(S(ArchiveOf("Item")), S(shown)), TUnlockResult::urUnlocked)
            << cmd.LastReason;
        EXPECT_EQ(ReadTree(p), original);
        EXPECT_FALSE(fs::exists(ArchiveOf("Item")));
        fs::remove_all(p);
    }
}

TEST_F(TransactionTest, HardLinkedFilesLockWholeAndComeBack) {
    const fs::path p = MakeFolder("Item");
    fs::create_hard_link(p / "a.txt", p / "sub" / "a-again.txt");
    fs::create_hard_link(p / "a.txt", p / "a-third.txt");
    fs::create_hard_link(p / "sub" / "b.bin", shown / "outside.bin");
    const Tree original = ReadTree(p);
    ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked) << cmd.LastReason;
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(ReadText(shown / "outside.bin"), std::string(70000, 'b'));
    ASSERT_EQ(cmd.Unlock(S(ArchiveOf("Item")), S(shown)), TUnlockResult::urUnlocked);
    EXPECT_EQ(ReadTree(p), original);
}

// A hard-linked file written after the walk is kept, whichever of its links goes first.
TEST_F(TransactionTest, HardLinkedFileChangedBeforeDeletionIsKept) {
    const fs::path p = MakeFolder("Item");
    fs::create_hard_link(p / "a.txt", p / "sub" / "a-again.txt");
    cmd.OnPhase = [&](TLockPhase phase) {
        if (phase == TLockPhase::lpDeleting) std::ofstream(p / "a.txt", std::ios::app) << "+more";
    };
    EXPECT_NE(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked);
    EXPECT_EQ(ReadText(p / "a.txt"), "alpha+more");
    EXPECT_EQ(ReadText(p / "sub" / "a-again.txt"), "alpha+more");
}

// Modification times are whatever programs set: one far ahead or long ago changes nothing.
TEST_F(TransactionTest, FilesDatedAheadOrLongAgoLockAtOnce) {
    const fs::path p = MakeFolder("Item");
    const Tree original = ReadTree(p);
    fs::last_write_time(p / "a.txt",
                        fs::file_time_type::clock::now() + std::chrono::hours(24 * 365 * 5));
    fs::last_write_time(p / "sub" / "b.bin",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 40));
    ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked);
    EXPECT_EQ(ArchiveTree(ArchiveOf("Item"), scratch), original);
}

// Temporaries of a crashed run, beside the selection and inside it, are removed by the next
// lock and never packed; a running run's temporary inside the selection makes it busy.
TEST_F(TransactionTest, CrashDebrisIsRemovedAndNeverPacked) {
    const fs::path p = MakeFolder("Item");
    const Tree original = ReadTree(p);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const bool ok = CreateOwnedTemp(S(shown), "lock", 0600) && CreateOwnedTemp(S(p), "x", 0600);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(Temporaries(shown).size(), 2u);

    const TOwnedTemp live = CreateOwnedTemp(S(p / "sub"), "x", 0600);
    ASSERT_TRUE(live);
    EXPECT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrRefused);
    EXPECT_EQ(ui.MessageTexts().back().rfind(TLockerCommands::kMsgBusy, 0), 0u);
    ::close(live.Fd);

    ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked) << ui.MessageTexts().back();
    EXPECT_TRUE(Temporaries(shown).empty());
    EXPECT_EQ(ArchiveTree(ArchiveOf("Item"), scratch), original);
}

// ------------------------------------------------------------ cancel at every step

// Asks its commands to cancel once step has begun and reported at least `at` percent (0: as the
// step begins).
class TCancellingHost : public TLockerHost {
  public:
    TLockerCommands* Commands = nullptr;
    std::optional<TLockPhase> Step;
    int At = 0;
    std::vector<TLockPhase> Shown;

    void ShowPhase(TLockPhase phase) override { Shown.push_back(phase); }
    void SetProgress(int percent) override {
        if (Commands && Step && !Shown.empty() && Shown.back() == *Step && percent >= At)
            Commands->RequestCancel();
    }
};

struct TCancelCase {
    TLockPhase step;
    int at;  // 0: as the step begins; otherwise once its progress reached this
};

TEST_F(TransactionTest, CancelledLockDeletesNothingAndLeavesNoArchive) {
    const TCancelCase cases[] = {
        {TLockPhase::lpPacking, 0},  {TLockPhase::lpPacking, 1},  {TLockPhase::lpProving, 0},
        {TLockPhase::lpProving, 1},  {TLockPhase::lpChecking, 0}, {TLockPhase::lpPublishing, 0},
        {TLockPhase::lpDeleting, 0}, {TLockPhase::lpDeleting, 1},
    };
    for (const TCancelCase& c : cases) {
        SCOPED_TRACE("step " + std::to_string(int(c.step)) + " at " + std::to_string(c.at));
        const fs::path p = MakeFolder("Item", 40);
        const Tree before = ReadTree(p);
        TCancellingHost host;
        TLockerCommands commands(&host);
        host.Commands = &commands;
        host.Step = c.step;
        host.At = c.at;
        ui.Messages.clear();
        const TLockResult result = commands.Lock(S(p), "Item", S(shown));
        ASSERT_EQ(ui.MessageTexts().size(), 1u);
        const std::string message = ui.MessageTexts()[0];
        EXPECT_TRUE(Temporaries(shown).empty());
        if (c.step != TLockPhase::lpDeleting) {
            EXPECT_EQ(result, TLockResult::lrStopped) << message;
            EXPECT_EQ(message, TLockerCommands::kMsgLockCancelled);
            EXPECT_FALSE(fs::exists(ArchiveOf("Item")));
            EXPECT_EQ(ReadTree(p), before);
        } else {
            // The archive took its name: the deletion stops, and the archive holds everything.
            EXPECT_EQ(result, TLockResult::lrPartlyDeleted) << message;
            EXPECT_NE(message.find("The deletion was cancelled"), std::string::npos) << message;
            EXPECT_FALSE(commands.LastKept.empty());
            EXPECT_EQ(ArchiveTree(ArchiveOf("Item"), scratch), before);
            ExpectNothingLost(before, p, ArchiveOf("Item"));
        }
        // Nothing of the cancel stays behind: the next lock runs as usual.
        fs::remove(ArchiveOf("Item"));
        fs::remove_all(p);
        MakeFolder("Item");
        host.Step.reset();
        EXPECT_EQ(commands.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked);
        fs::remove(ArchiveOf("Item"));
    }
}

TEST_F(TransactionTest, CancelledUnlockKeepsTheArchiveAndTakesBackWhatCameBack) {
    const TCancelCase cases[] = {
        {TLockPhase::lpExtracting, 0},
        {TLockPhase::lpExtracting, 1},
        {TLockPhase::lpSyncing, 0},
        {TLockPhase::lpRemovingArchive, 0},
    };
    const fs::path p = MakeFolder("Item", 40);
    const Tree original = ReadTree(p);
    ASSERT_EQ(cmd.Lock(S(p), "Item", S(shown)), TLockResult::lrLocked);
    const fs::path archive = ArchiveOf("Item");
    const std::string archiveBytes = ReadText(archive);
    WriteFileText(shown / "other.txt", "not from the archive");
    for (const bool itemThere : {false, true}) {
        // With a folder of the archive's name already there, holding a file of its own: that
        // file and the folder stay.
        if (itemThere) {
            fs::create_directories(p);
            WriteFileText(p / "mine.txt", "mine");
        }
        const Tree present = ReadTree(p);
        for (const TCancelCase& c : cases) {
            SCOPED_TRACE("step " + std::to_string(int(c.step)) + " at " + std::to_string(c.at) +
                         (itemThere ? ", folder there" : ""));
            TCancellingHost host;
            TLockerCommands commands(&host);
            host.Commands = &commands;
            host.Step = c.step;
            host.At = c.at;
            ui.Messages.clear();
            EXPECT_EQ(commands.Unlock(S(archive), S(shown)), TUnlockResult::urCancelled)
                << ui.MessageTexts().back();
            EXPECT_EQ(ui.MessageTexts(),
                      std::vector<std::string>{TLockerCommands::kMsgUnlockCancelled});
            EXPECT_EQ(ReadText(archive), archiveBytes);
            EXPECT_EQ(ReadTree(p), present);
            EXPECT_EQ(ReadText(shown / "other.txt"), "not from the archive");
            EXPECT_TRUE(Temporaries(shown).empty());
        }
    }
    fs::remove(p / "mine.txt");
    fs::remove(p);
    ASSERT_EQ(cmd.Unlock(S(archive), S(shown)), TUnlockResult::urUnlocked);
    EXPECT_EQ(ReadTree(p), original);
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
    return tessary::test::RunLockerTests(argc, argv);
}

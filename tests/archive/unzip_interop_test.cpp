// Archives made by other tools extract byte for byte, with their names, dates and modes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ZipBuilder.h"
#include "archive/ZipReader.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::ShellQuote;

// Renames the volumes zip -s wrote (base.z01, base.z02, ..., base.zip) to the numbered form
// (base.001, base.002, ..., the last one numbered too).
struct RenumberedSet {
    int volumesBeforeLast;
    std::string last;  // the last volume's new name
};
// Renames base.z01, base.z02, ... in order until the first missing one, then gives base.zip the
// next number. For z01, z02 and .zip this yields 001, 002, 003 and returns {2, base.003}.
// fs::rename throws if base.zip is absent.
RenumberedSet RenumberSplitVolumes(const std::string& base) {
    const auto numbered = [&](int n) {
        char ext[16];
        std::snprintf(ext, sizeof ext, ".%03d", n);
        return base + ext;
    };
    int volumes = 0;
    for (;; ++volumes) {
        char ext[16];
        std::snprintf(ext, sizeof ext, ".z%02d", volumes + 1);
        if (!fs::exists(base + ext)) break;
        fs::rename(base + ext, numbered(volumes + 1));
    }
    const std::string last = numbered(volumes + 1);
    fs::rename(base + ".zip", last);
    return {volumes, last};
}

// mode is the permission set on the source file and expected back after extraction when modes are
// checked.
struct SourceFile {
    std::string name;
    size_t size;
    unsigned mode;
};

// Built once and shared by every test. Covers an empty file, a one-byte file, a read-only file,
// nested directories and non-ASCII names.
const std::vector<SourceFile>& SourceFiles() {
    static const std::vector<SourceFile> files = {
        {"empty.txt", 0, 0644},
        {"one.txt", 1, 0600},
        {"run.sh", 5000, 0755},
        {"folder/text.txt", 70000, 0644},
        {"folder/random.bin", 200000, 0444},
        {"folder/deeper/Grüße naïve.txt", 3000, 0640},
        {"日本語/名前.txt", 100, 0644},
    };
    return files;
}

// The content of a source file: text that compresses for .txt, random bytes otherwise.
std::vector<uint8_t> Content(const SourceFile& f) {
    // The seed depends only on size, so the same call regenerates identical content when
    // comparing.
    std::vector<uint8_t> d = test::RandomBytes(f.size, static_cast<uint32_t>(f.size + 7));
    if (f.name.ends_with(".txt")) {
        // Each byte picks one of ten characters by b % 10 so the text compresses; e.g. byte 23
        // gives index 3, 'd'.
        for (auto& b : d)
            b = static_cast<uint8_t>("abcdefgh \n"[b % 10]);
    }
    return d;
}

class UnZipInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TryDosDateTimeToTime(0x52CF5A8F, stamp));  // 2021-06-15 11:20:30
        for (const SourceFile& f : SourceFiles()) {
            const fs::path p = src / f.name;
            fs::create_directories(p.parent_path());
            test::WriteFileBytes(p, Content(f));
            // Access and modification times both become stamp, which ExpectSameTree then requires
            // of each extracted file.
            struct utimbuf t {
                stamp, stamp
            };
            ASSERT_EQ(::utime(p.c_str(), &t), 0);
            // Permissions come last, after content and times are written.
            fs::permissions(p, static_cast<fs::perms>(f.mode));
        }
        // An empty directory in the source. ExpectSameTree counts only regular files, so it isn't
        // checked.
        fs::create_directories(src / "emptyfolder");
    }

    void Pack(const std::string& command) {
        // Packing from inside src keeps the stored names relative, matching SourceFiles.
        const auto r = RunCommand("cd " + ShellQuote(src.string()) + " && " + command);
        ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
    }

    // Extracts the archive and compares the tree with the source.
    void ExpectSameTree(const std::string& archive, const std::string& password, bool modes,
                        const std::string& label) {
        // Each call extracts into a fresh out-N directory; SameResultAsUnzip uses runs to find the
        // latest one.
        const std::string out = (dir.Path() / ("out-" + std::to_string(++runs))).string();
        TZipReader reader;
        reader.DoProcessMessages = false;
        reader.SetZipName(archive);
        reader.SetDestDir(out);
        reader.DoAll = true;
        reader.RecreateDirs = true;
        reader.FilesList().Add("*.*");
        reader.Password = password;
        reader.UnZip();
        EXPECT_TRUE(reader.AllExtracted())
            << label << ": " << reader.ExtractedCount() << " of " << reader.SelectedCount();
        for (const SourceFile& f : SourceFiles()) {
            const fs::path p = fs::path(out) / f.name;
            ASSERT_TRUE(fs::exists(p)) << label << ": " << f.name;
            EXPECT_EQ(test::ReadFileBytes(p), Content(f)) << label << ": " << f.name;
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            // The modification time must match stamp exactly.
            EXPECT_EQ(st.st_mtime, stamp) << label << ": " << f.name;
            if (modes) {
                // Permission bits are compared only when the caller asks for them.
                EXPECT_EQ(st.st_mode & 0777, f.mode) << label << ": " << f.name;
            }
        }
        int files = 0;
        // Counting regular files catches any extra file written by the extraction.
        for (const auto& item : fs::recursive_directory_iterator(out)) {
            files += item.is_regular_file();
        }
        EXPECT_EQ(files, static_cast<int>(SourceFiles().size())) << label;
    }

    test::TempDir dir;
    fs::path src = dir.Path() / "src";
    std::string zip = dir / "t.zip";
    TDateTime stamp = 0;
    int runs = 0;
};

TEST_F(UnZipInterop, ZipCommandEveryLevelAndEncryption) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    for (int level = 0; level <= 9; ++level) {
        fs::remove(zip);
        Pack("zip -q -r -" + std::to_string(level) + " " + ShellQuote(zip) + " .");
        ExpectSameTree(zip, "", true, "zip -" + std::to_string(level));
    }
    // Encrypted archives at levels -0 and -6 with a password containing a space, kept as one word
    // by the shell quotes.
    for (const char* level : {"-0", "-6"}) {
        fs::remove(zip);
        Pack(std::string("zip -q -r ") + level + " -P 'pass word' " + ShellQuote(zip) + " .");
        ExpectSameTree(zip, "pass word", true, std::string("zip -P ") + level);
    }
}

TEST_F(UnZipInterop, ZipCommandSplitSetWithNumberedVolumes) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    struct Case {
        std::string name, options, password;
    };
    // Kept for the missing-volume check after the loop.
    std::string storedLast;
    for (const Case& c : std::vector<Case>{
             {"stored", "-0", ""}, {"deflated", "-6", ""}, {"encrypted", "-6 -P pw", "pw"}}) {
        const std::string base = (dir.Path() / c.name).string();
        Pack("zip -q -r " + c.options + " -s 64k " + ShellQuote(base + ".zip") + " .");
        // After renaming, the reader must recognize the set from a numbered last volume alone.
        const auto [volumes, last] = RenumberSplitVolumes(base);
        ASSERT_GE(volumes, 2) << c.name;
        if (c.name == "stored") storedLast = last;
        ExpectSameTree(last, c.password, true, "zip -s " + c.name);

        TZipReader reader;
        reader.SetZipName(last);
        reader.ReadZip();
        EXPECT_EQ(reader.NumDisks(), volumes + 1);
        EXPECT_EQ(reader.GetMultiMode(), mmBlocks);
    }

    // A missing volume ends the extraction as a cancelled volume request.
    fs::remove(dir / "stored.001");
    TZipReader broken;
    broken.DoProcessMessages = false;
    broken.SetZipName(storedLast);
    broken.SetDestDir(dir / "broken");
    broken.DoAll = true;
    broken.RecreateDirs = true;
    // With numbered naming, a lost volume surfaces as EUserCanceled, unlike the EMissingVolume
    // seen with .zNN names.
    EXPECT_THROW(broken.UnZip(), EUserCanceled);
}

// Many small entries put local headers and encryption headers across volume boundaries.
TEST(UnZipInteropSplit, ManySmallEntries) {
    if (!test::HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    test::TempDir dir;
    const fs::path src = dir.Path() / "src";
    fs::create_directories(src);
    // 300 files of 200 + 7i bytes (200 to 2293), seeded by i, so the loop at the end regenerates
    // the expected bytes.
    for (int i = 0; i < 300; ++i) {
        test::WriteFileBytes(src / ("f" + std::to_string(i)),
                             test::RandomBytes(200 + static_cast<size_t>(i) * 7, i));
    }
    const std::string base = (dir.Path() / "many").string();
    const auto r = RunCommand("cd " + ShellQuote(src.string()) + " && zip -q -r -0 -P pw -s 64k " +
                              ShellQuote(base + ".zip") + " .");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string last = RenumberSplitVolumes(base).last;
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(last);
    reader.SetDestDir(dir / "out");
    reader.DoAll = true;
    reader.Password = "pw";
    EXPECT_EQ(reader.UnZip(), 300);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(test::ReadFileBytes(dir.Path() / "out" / ("f" + std::to_string(i))),
                  test::RandomBytes(200 + static_cast<size_t>(i) * 7, i))
            << i;
    }
}

TEST_F(UnZipInterop, SevenZipZipCryptoAndUtf8Names) {
    if (!test::HaveProgram("7zz")) GTEST_SKIP() << "7zz missing";
    Pack("7zz a -tzip -bd -bso0 -mem=ZipCrypto -pSecret -mx=5 " + ShellQuote(zip) + " .");
    // Permission bits are not compared for these archives.
    ExpectSameTree(zip, "Secret", false, "7zz ZipCrypto");
    fs::remove(zip);
    // -mcu=on writes the names as UTF-8.
    Pack("7zz a -tzip -bd -bso0 -mx=0 -mcu=on " + ShellQuote(zip) + " .");
    ExpectSameTree(zip, "", false, "7zz stored");
}

TEST_F(UnZipInterop, BsdtarArchives) {
    if (!test::HaveProgram("bsdtar")) GTEST_SKIP() << "bsdtar missing";
    Pack("bsdtar --format zip -cf " + ShellQuote(zip) + " .");
    ExpectSameTree(zip, "", true, "bsdtar");
    fs::remove(zip);
    Pack("bsdtar --format zip --options zip:compression=store -cf " + ShellQuote(zip) + " .");
    ExpectSameTree(zip, "", true, "bsdtar stored");
}

TEST_F(UnZipInterop, PythonZipfile) {
    if (!test::HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    // One run writes a stored and a deflated archive of the same tree, adding directory entries as
    // well as files.
    const std::string script =
        "import os, sys, zipfile\n"
        "for path, method in ((sys.argv[1], zipfile.ZIP_STORED), (sys.argv[2], "
        "zipfile.ZIP_DEFLATED)):\n"
        "    with zipfile.ZipFile(path, 'w', method) as z:\n"
        "        for root, dirs, files in os.walk('.'):\n"
        "            for d in dirs: z.write(os.path.join(root, d))\n"
        "            for f in files: z.write(os.path.join(root, f))\n";
    test::WriteFileText(dir.Path() / "pack.py", script);
    const std::string stored = dir / "stored.zip";
    const std::string deflated = dir / "deflated.zip";
    Pack("python3 " + ShellQuote((dir.Path() / "pack.py").string()) + " " + ShellQuote(stored) +
         " " + ShellQuote(deflated));
    ExpectSameTree(stored, "", true, "python stored");
    ExpectSameTree(deflated, "", true, "python deflated");
}

// A hand-built archive with three name encodings: raw code page 437 bytes from a DOS-host entry,
// an entry with the UTF-8 flag 0x0800 set, and an entry with neither flag. All three must land in
// the same über directory.
TEST_F(UnZipInterop, NamesFromDosAndUtf8Tools) {
    using test::Desc;
    // 0x81 is "ü" and 0x94 "ö" in code page 437.
    test::ZipEntryDesc dos = Desc(std::string("\x81"
                                              "ber/sch\x94n.txt"),
                                  test::Bytes("dos"));
    dos.versionMadeBy = 0x0014;
    dos.externalAttributes = 0x20;
    test::ZipEntryDesc utf8 = Desc("über/grün.txt", test::Bytes("utf8"));
    utf8.flags = 0x0800;
    test::ZipEntryDesc unix = Desc("über/blau.txt", test::Bytes("unix"));
    test::WriteFileBytes(zip, test::BuildZip({dos, utf8, unix}).bytes);
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(zip);
    reader.SetDestDir(dir / "names");
    reader.DoAll = true;
    reader.RecreateDirs = true;
    EXPECT_EQ(reader.UnZip(), 3);
    EXPECT_EQ(test::ReadFileBytes(dir / "names/über/schön.txt"), test::Bytes("dos"));
    EXPECT_EQ(test::ReadFileBytes(dir / "names/über/grün.txt"), test::Bytes("utf8"));
    EXPECT_EQ(test::ReadFileBytes(dir / "names/über/blau.txt"), test::Bytes("unix"));
}

// Our extraction and the unzip command agree on an archive of ours made by zip.
TEST_F(UnZipInterop, SameResultAsUnzip) {
    if (!test::HaveProgram("zip") || !test::HaveProgram("unzip")) GTEST_SKIP();
    Pack("zip -q -r -P pw " + ShellQuote(zip) + " .");
    const std::string peer = dir / "peer";
    const auto r = RunCommand("unzip -q -P pw -d " + ShellQuote(peer) + " " + ShellQuote(zip));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Runs after unzip's extraction; this call's out-N directory, named by runs, is what the loop
    // below compares against.
    ExpectSameTree(zip, "pw", true, "zip for unzip");
    for (const SourceFile& f : SourceFiles()) {
        // Our output must match unzip's byte for byte for every source file.
        EXPECT_EQ(test::ReadFileBytes(fs::path(peer) / f.name),
                  test::ReadFileBytes(dir.Path() / ("out-" + std::to_string(runs)) / f.name));
    }
}

}  // namespace
}  // namespace tessary

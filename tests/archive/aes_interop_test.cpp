// AES entries with other archivers as oracles: their AES archives (AE-1 and AE-2, stored and
// deflated, every key length) extract byte for byte; ours pass their tests and extract with
// them; a wrong password and a damaged byte fail the entry and leave no file; an update copies
// AES entries untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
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
using test::PeerTest;
using test::RandomBytes;
using test::ReadFileBytes;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::TPeer;
using test::WriteFileBytes;

// Every writer and peer uses this password; the wrong-password test uses a copy that differs only
// in the case of its first letter.
constexpr const char* kPassword = "correct horse";

// name may contain a subfolder and is taken relative to the folder the samples are written under.
struct Sample {
    std::string name;
    std::vector<uint8_t> data;
};

// Sizes around the AE-1/AE-2 threshold, an empty file, random and compressible data.
std::vector<Sample> Samples() {
    // The sizes 19 and 20 sit on either side of the 20-byte limit below which our writer uses
    // AE-2. "sub/text.txt" starts empty and gets its text below.
    std::vector<Sample> s = {
        {"empty", {}},
        {"one", {'x'}},
        {"nineteen", RandomBytes(19, 1)},
        {"twenty", RandomBytes(20, 2)},
        {"random.bin", RandomBytes(100000, 3)},
        {"sub/text.txt", {}},
    };
    std::string text;
    for (int i = 0; i < 9000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    // This relies on the text file being the last sample; a sample added after it would receive
    // the text instead.
    s.back().data.assign(text.begin(), text.end());
    return s;
}

// The parent folders are created first, so that "sub/text.txt" can be written.
void WriteSamples(const fs::path& root) {
    for (const Sample& s : Samples()) {
        fs::create_directories((root / s.name).parent_path());
        WriteFileBytes(root / s.name, s.data);
    }
}

// ASSERT_TRUE returns only from this helper, so a missing file stops the comparison while the
// calling test goes on. who labels each failure with the archiver being checked.
void ExpectSamples(const fs::path& root, const std::string& who) {
    for (const Sample& s : Samples()) {
        ASSERT_TRUE(fs::exists(root / s.name)) << who << ": " << s.name;
        EXPECT_EQ(ReadFileBytes(root / s.name), s.data) << who << ": " << s.name;
    }
}

// Extracts every entry of an archive with our reader.
struct Extraction {
    int extracted = 0;
    bool all = false;
    std::vector<TExtractProblem> problems;
};
// Overwrite is set to Always, so an existing file at the target survives only if the reader itself
// decides not to keep the entry. The damaged-data test depends on this.
Extraction Extract(const std::string& archive, const std::string& dest,
                   const std::string& password) {
    TZipReader r;
    r.DoProcessMessages = false;
    r.SetZipName(archive);
    r.SetDestDir(dest);
    r.DoAll = true;
    r.RecreateDirs = true;
    r.OverwriteMode = TUZOverwriteMode::Always;
    r.Password = password;
    Extraction e;
    e.extracted = r.UnZip();
    e.all = r.AllExtracted();
    e.problems = r.Problems();
    return e;
}

// Writes the samples below `root` into a new archive with our writer.
void ZipSamples(const std::string& root, const std::string& archive, TZipEncryption encryption,
                int level) {
    // The pattern and Recurse take every file under root. Relative paths with root as the base
    // give stored names such as "sub/text.txt". Level 0 is expected to store the data without
    // compressing it.
    TZipWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(archive);
    w.FilesList().Add(root + "/*.*");
    w.Recurse = true;
    w.SetStorePaths(true);
    w.SetRelativePaths(true);
    w.SetRootDir(root);
    w.PackLevel = level;
    w.Password = kPassword;
    w.SetEncryption(encryption);
    w.Zip();
}

// The regular files of a folder tree, relative names.
std::vector<std::string> FilesBelow(const fs::path& root) {
    // Only regular files are listed, so the empty "sub" folder left by a failed entry is not
    // counted.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), root).string());
    return names;
}

// The parameters are the 7zz -mem name and whether the data is stored (-mx=0) rather than
// compressed at -mx=5.
class PeerAesArchive : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

TEST_P(PeerAesArchive, ExtractsByteForByte) {
    if (!HaveProgram("7zz")) GTEST_SKIP() << "7zz is not installed";
    const auto [method, stored] = GetParam();
    TempDir dir;
    WriteSamples(dir.Path() / "src");
    const std::string archive = dir / "peer.zip";
    // The archive is made from inside src with ".", so the stored names are relative to src.
    const auto r = RunCommand("cd " + ShellQuote(dir / "src") + " && 7zz a -tzip -mem=" + method +
                              (stored ? " -mx=0" : " -mx=5") + " -p" + ShellQuote(kPassword) + " " +
                              ShellQuote(archive) + " .");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    TZipReader reader;
    reader.SetZipName(archive);
    reader.ReadZip();
    // The strength codes 1, 2 and 3 stand for 128-, 192- and 256-bit keys.
    const uint8_t strength = method == "AES128" ? 1 : method == "AES192" ? 2 : 3;
    int aesEntries = 0;
    for (int i = 0; i < reader.Count(); ++i) {
        const TZipHeaderInfo& h = reader.Entry(i);
        // Entries with an empty FileName() are left out of the count, so the count must match the
        // six samples exactly.
        if (h.FileName().empty()) continue;
        ++aesEntries;
        ASSERT_TRUE(h.IsAes() && h.Aes) << h.FullName();
        EXPECT_EQ(h.Aes->Strength, strength);
        if (stored) {
            EXPECT_EQ(h.DataMethod(), 0) << h.FullName();
        }
    }
    EXPECT_EQ(aesEntries, static_cast<int>(Samples().size()));

    const Extraction e = Extract(archive, dir / "out", kPassword);
    EXPECT_TRUE(e.all) << (e.problems.empty() ? "" : e.problems[0].Detail);
    ExpectSamples(dir.Path() / "out", "7zz " + method);
}

INSTANTIATE_TEST_SUITE_P(KeyLengthsAndMethods, PeerAesArchive,
                         ::testing::Combine(::testing::Values("AES128", "AES192", "AES256"),
                                            ::testing::Bool()));

// The other peer writes AE-1 (with the CRC) for files of 20 bytes and more, with data
// descriptors after the data.
TEST(AesInterop, BsdtarArchivesExtractByteForByte) {
    if (!HaveProgram("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    for (const std::string options : {"zip:encryption=aes256", "zip:encryption=aes128",
                                      "zip:encryption=aes256,zip:compression=store"}) {
        TempDir dir;
        WriteSamples(dir.Path() / "src");
        const std::string archive = dir / "peer.zip";
        const auto r =
            RunCommand("cd " + ShellQuote(dir / "src") + " && bsdtar --format zip --options " +
                       options + " --passphrase " + ShellQuote(kPassword) + " -cf " +
                       ShellQuote(archive) + " empty one nineteen twenty random.bin sub");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const Extraction e = Extract(archive, dir / "out", kPassword);
        EXPECT_TRUE(e.all) << options << (e.problems.empty() ? "" : ": " + e.problems[0].Detail);
        ExpectSamples(dir.Path() / "out", "bsdtar " + options);
    }
}

// The parameters are the cipher and the pack level. The strength check expects the enum's value to
// equal the strength byte that is stored.
class OurAesArchive : public ::testing::TestWithParam<std::tuple<TZipEncryption, int>> {};

TEST_P(OurAesArchive, PeersTestAndExtractIt) {
    const auto [encryption, level] = GetParam();
    TempDir dir;
    WriteSamples(dir.Path() / "src");
    const std::string archive = dir / "ours.zip";
    ZipSamples(dir / "src", archive, encryption, level);

    // The headers: method 99 with the AES block, version 51, AE-2 without a CRC below 20 bytes.
    TZipReader reader;
    reader.SetZipName(archive);
    reader.ReadZip();
    // Exactly one entry per sample, so our writer adds no separate folder entries here.
    ASSERT_EQ(reader.Count(), static_cast<int>(Samples().size()));
    for (int i = 0; i < reader.Count(); ++i) {
        const TZipHeaderInfo& h = reader.Entry(i);
        ASSERT_TRUE(h.IsAes() && h.Aes) << h.FullName();
        EXPECT_EQ(h.VersionNeeded, 51);
        EXPECT_TRUE(h.Encrypted());
        EXPECT_EQ(h.Aes->Strength, static_cast<uint8_t>(encryption));
        if (level == 0) {
            EXPECT_EQ(h.Aes->Method, 0);
        }
        // "empty", "one" and "nineteen" are under 20 bytes and must be AE-2 with a CRC of 0;
        // "twenty" and larger are AE-1.
        const bool small = h.UncompressedSize < 20;
        EXPECT_EQ(h.Aes->Version, small ? 2 : 1) << h.FullName();
        if (small) {
            EXPECT_EQ(h.CRC32, 0u) << h.FullName();
        }
    }

    const Extraction e = Extract(archive, dir / "back", kPassword);
    EXPECT_TRUE(e.all);
    ExpectSamples(dir.Path() / "back", "tessary");

    // The peers are checked only when installed. A wrong password must make the peer's test fail,
    // so the peer really checks the password.
    if (HavePeer(TPeer::SevenZip)) {
        auto r = PeerTest(TPeer::SevenZip, archive, kPassword);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        r = PeerExtract(TPeer::SevenZip, archive, dir / "7zz", kPassword);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        ExpectSamples(dir.Path() / "7zz", "7zz");
        r = PeerTest(TPeer::SevenZip, archive, "wrong");
        EXPECT_NE(r.exitCode, 0) << r.output;
    }
    if (HavePeer(TPeer::Bsdtar)) {
        const auto r = PeerExtract(TPeer::Bsdtar, archive, dir / "bsdtar", kPassword);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        ExpectSamples(dir.Path() / "bsdtar", "bsdtar");
    }
}

INSTANTIATE_TEST_SUITE_P(KeyLengthsAndLevels, OurAesArchive,
                         ::testing::Combine(::testing::Values(TZipEncryption::Aes128,
                                                              TZipEncryption::Aes192,
                                                              TZipEncryption::Aes256),
                                            ::testing::Values(0, 6)));

// The cipher stays the traditional one unless AES is asked for, and is copied with the settings.
TEST(AesWriter, TraditionalByDefault) {
    // A new writer starts with Traditional before SetEncryption is ever called.
    TZipWriter w;
    EXPECT_EQ(w.Encryption(), TZipEncryption::Traditional);
    TempDir dir;
    WriteSamples(dir.Path() / "src");
    ZipSamples(dir / "src", dir / "trad.zip", TZipEncryption::Traditional, 6);
    TZipReader reader;
    reader.SetZipName(dir / "trad.zip");
    reader.ReadZip();
    for (int i = 0; i < reader.Count(); ++i) {
        EXPECT_TRUE(reader.Entry(i).Encrypted());
        EXPECT_FALSE(reader.Entry(i).IsAes());
        EXPECT_FALSE(reader.Entry(i).Aes);
    }
    // Assign must carry the cipher setting over to the copy.
    w.SetEncryption(TZipEncryption::Aes192);
    TZipWriter copy;
    copy.Assign(w);
    EXPECT_EQ(copy.Encryption(), TZipEncryption::Aes192);
}

// A wrong password is the bad-password path: nothing is written, OnBadPassword may give the
// right one.
TEST(AesExtract, WrongPasswordWritesNothing) {
    TempDir dir;
    WriteSamples(dir.Path() / "src");
    const std::string archive = dir / "ours.zip";
    ZipSamples(dir / "src", archive, TZipEncryption::Aes256, 6);

    // This password differs from kPassword only in case. Each of the six entries must report
    // BadPassword, and none may be extracted.
    const Extraction wrong = Extract(archive, dir / "wrong", "Correct horse");
    EXPECT_EQ(wrong.extracted, 0);
    ASSERT_EQ(wrong.problems.size(), Samples().size());
    for (const TExtractProblem& p : wrong.problems) {
        EXPECT_EQ(p.Kind, TExtractProblemKind::BadPassword);
        EXPECT_EQ(p.Detail, "wrong archive password");
    }
    // The destination may not exist at all, or may exist without any files in it.
    EXPECT_TRUE(!fs::exists(dir.Path() / "wrong") || FilesBelow(dir.Path() / "wrong").empty());

    TZipReader r;
    r.DoProcessMessages = false;
    r.SetZipName(archive);
    r.SetDestDir(dir / "asked");
    r.DoAll = true;
    r.RecreateDirs = true;
    // The first password is wrong; the handler supplies the right one. Asked counting exactly one
    // shows that the new password is kept for the entries that follow.
    r.Password = "first guess";
    int asked = 0;
    std::vector<TSkipReason> skipped;
    r.OnBadPassword = [&](TZipReader&, int, std::string& password) {
        ++asked;
        password = kPassword;
    };
    r.OnSkippingFile = [&](TZipReader&, TSkipReason reason, const std::string&, int, bool&) {
        skipped.push_back(reason);
    };
    EXPECT_EQ(r.UnZip(), static_cast<int>(Samples().size()));
    EXPECT_EQ(asked, 1);  // the password it gave stays for the other entries
    EXPECT_TRUE(skipped.empty());
    ExpectSamples(dir.Path() / "asked", "OnBadPassword");
}

// A changed byte anywhere in an entry's stored data fails its authentication code: the entry is
// reported by name and its file is never kept, also when it would replace an existing file.
TEST(AesExtract, DamagedDataFailsAuthenticationAndKeepsNoFile) {
    struct Case {
        std::string name;
        int level;
        // With -1, the flipped byte is the first of the 10-byte authentication code that follows
        // the encrypted data.
        long offsetInData;  // from the start of the encrypted data; -1 = the code's first byte
    };
    // These flip the first, a middle and the last byte of the stored random.bin, a byte of the
    // deflated text, bytes of the two entries on either side of 20 bytes, and the code of "one".
    const std::vector<Case> cases = {
        {"random.bin", 0, 5000}, {"random.bin", 0, 0}, {"random.bin", 0, 99999},
        {"sub/text.txt", 6, 40}, {"twenty", 0, 3},     {"nineteen", 0, 18},
        {"one", 6, -1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteSamples(dir.Path() / "src");
        const std::string archive = dir / "ours.zip";
        ZipSamples(dir / "src", archive, TZipEncryption::Aes256, c.level);

        TZipReader reader;
        reader.SetZipName(archive);
        reader.ReadZip();
        int index = -1;
        for (int i = 0; i < reader.Count(); ++i)
            if (reader.Entry(i).FullName() == c.name) index = i;
        ASSERT_GE(index, 0);
        const TZipHeaderInfo& h = reader.Entry(index);
        std::vector<uint8_t> bytes = ReadFileBytes(archive);
        const long local = static_cast<long>(h.RelativeOffset);
        // The data starts after the 30-byte local header, the little-endian name and extra lengths
        // (bytes 26-27 and 28-29), the 16-byte AES-256 salt and the 2-byte password check value.
        const long dataStart = local + 30 + (bytes[local + 26] | bytes[local + 27] << 8) +
                               (bytes[local + 28] | bytes[local + 29] << 8) + 16 + 2;
        // Taking away the salt (16), the check value (2) and the code (10) leaves the encrypted
        // data. For example, stored random.bin has 100028 bytes, which gives 100000, so 99999 is
        // its last byte and -1 hits byte 100000.
        const long encrypted = static_cast<long>(h.CompressedSize) - 28;
        const long at = c.offsetInData < 0 ? dataStart + encrypted : dataStart + c.offsetInData;
        ASSERT_LT(c.offsetInData, encrypted);
        // XOR with 0x20 flips a single bit of the chosen byte.
        bytes[static_cast<size_t>(at)] ^= 0x20;
        reader.ClearZip();
        WriteFileBytes(archive, bytes);

        // The file it would replace stays as it was.
        const fs::path target = dir.Path() / "out" / c.name;
        fs::create_directories(target.parent_path());
        // The target holds "keep me" before extraction; with Overwrite set to Always, only the
        // failed authentication can leave it as it was.
        test::WriteFileText(target, "keep me");
        const Extraction e = Extract(archive, dir / "out", kPassword);
        EXPECT_FALSE(e.all) << c.name;
        // The other five entries still extract.
        EXPECT_EQ(e.extracted, static_cast<int>(Samples().size()) - 1) << c.name;
        ASSERT_EQ(e.problems.size(), 1u) << c.name;
        EXPECT_EQ(e.problems[0].Name, c.name);
        EXPECT_EQ(e.problems[0].Kind, TExtractProblemKind::AuthFailed) << e.problems[0].Detail;
        EXPECT_EQ(e.problems[0].Detail, c.name + " is damaged: authentication failed");
        EXPECT_EQ(ReadFileBytes(target), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
        // Nothing but the samples is left: no temporary of the failed entry.
        EXPECT_EQ(FilesBelow(dir.Path() / "out").size(), Samples().size()) << c.name;
    }
}

// Updating an archive that holds AES entries copies them as they are; the new entry is written
// with the cipher asked for.
TEST(AesUpdate, CopiesAesEntriesUntouched) {
    TempDir dir;
    WriteSamples(dir.Path() / "src");
    const std::string archive = dir / "ours.zip";
    // The old entries use AES-128 (strength 1); the entry added later uses AES-256 (strength 3).
    ZipSamples(dir / "src", archive, TZipEncryption::Aes128, 6);
    const std::vector<uint8_t> before = ReadFileBytes(archive);

    test::WriteFileText(dir.Path() / "src" / "added.txt", "added later");
    TZipWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(archive);
    w.FilesList().Add((dir.Path() / "src" / "added.txt").string());
    w.SetStorePaths(true);
    w.SetRelativePaths(true);
    w.SetRootDir(dir / "src");
    w.Password = kPassword;
    w.SetEncryption(TZipEncryption::Aes256);
    // Zip() returns 1, the one file that was added.
    ASSERT_EQ(w.Zip(), 1);

    TZipReader reader;
    reader.SetZipName(archive);
    reader.ReadZip();
    ASSERT_EQ(reader.Count(), static_cast<int>(Samples().size()) + 1);
    const std::vector<uint8_t> after = ReadFileBytes(archive);
    for (int i = 0; i < reader.Count(); ++i) {
        const TZipHeaderInfo& h = reader.Entry(i);
        ASSERT_TRUE(h.Aes) << h.FullName();
        EXPECT_EQ(h.Aes->Strength, h.FullName() == "added.txt" ? 3 : 1) << h.FullName();
    }
    // Every old entry's stored bytes (salt, data, code) are in the new archive as they were.
    TZipReader old;
    // The original bytes are written back to a second file, so their offsets can be read with a
    // reader of their own.
    WriteFileBytes(dir.Path() / "before.zip", before);
    old.SetZipName(dir / "before.zip");
    old.ReadZip();
    for (int i = 0; i < old.Count(); ++i) {
        const TZipHeaderInfo& h = old.Entry(i);
        // The stored bytes span CompressedSize from the end of the local extra field: salt, check
        // value, data and code. std::search finds them anywhere in the new file, since their
        // offset may move.
        const auto start =
            before.begin() + h.RelativeOffset + 30 + h.FileNameLength + h.LocalExtraFieldLength;
        const std::vector<uint8_t> stored(start, start + h.CompressedSize);
        const auto found = std::search(after.begin(), after.end(), stored.begin(), stored.end());
        EXPECT_NE(found, after.end()) << h.FullName();
    }

    const Extraction e = Extract(archive, dir / "back", kPassword);
    EXPECT_TRUE(e.all);
    ExpectSamples(dir.Path() / "back", "after update");
    // When 7zz is installed, it must also accept the updated archive with the one password.
    if (HaveProgram("7zz")) {
        const auto r = RunCommand("7zz t -p" + ShellQuote(kPassword) + " " + ShellQuote(archive));
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
}

}  // namespace
}  // namespace tessary

// Zip64: the records (extra field, end record and locator), archives made by other tools with
// Zip64 records read and extracted, and our own Zip64 archives (more than 65,535 entries, an
// update of one) checked by the peers. The cases over 4 GiB are in zip64_slow_test.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/ZipWriter.h"
#include "platform/Endian.h"
#include "platform/MemoryStream.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::HaveProgram;
using test::RandomBytes;
using test::ReadFileBytes;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;
using test::WriteFileBytes;
using test::WriteFileText;

bool Contains(const std::vector<uint8_t>& data, uint32_t signature) {
    for (size_t i = 0; i + 4 <= data.size(); ++i)
        if (GetU32(data.data() + i) == signature) return true;
    return false;
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads the archive and extracts everything into dest; returns the reader's counts.
struct ReadOutcome {
    int count = 0;
    int extracted = 0;
    int failed = 0;
    std::string damage;
};

ReadOutcome ReadAndExtract(const std::string& archive, const std::string& dest) {
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(archive);
    reader.ReadZip();
    ReadOutcome out;
    out.count = reader.Count();
    out.damage = reader.DirectoryDamage();
    fs::create_directories(dest);
    reader.SetDestDir(dest);
    reader.RecreateDirs = true;
    reader.OverwriteMode = TUZOverwriteMode::Always;
    reader.DoAll = true;
    reader.UnZip();
    out.extracted = reader.ExtractedCount();
    out.failed = reader.FailedCount() + reader.SkippedCount();
    return out;
}

// --- Records --------------------------------------------------------------------------------

TEST(Zip64Records, CentralExtraGivesOnlyTheMarkedFieldsInOrder) {
    TZipHeaderInfo h;
    h.UncompressedSize = 0xFFFFFFFF;
    h.CompressedSize = 1234;
    h.RelativeOffset = 0xFFFFFFFF;
    std::vector<uint8_t> extra = {0x55, 0x54, 1, 0, 0};  // another block first
    extra.push_back(0x01);
    extra.push_back(0x00);
    extra.push_back(16);
    extra.push_back(0);
    PutU64(extra, 5000000000ULL);  // uncompressed
    PutU64(extra, 7000000000ULL);  // offset (the compressed size is not marked)
    EXPECT_TRUE(h.ApplyZip64Extra(extra, true));
    EXPECT_EQ(h.UncompressedSize, 5000000000LL);
    EXPECT_EQ(h.CompressedSize, 1234);
    EXPECT_EQ(h.RelativeOffset, 7000000000LL);

    TZipHeaderInfo none;
    none.CompressedSize = 10;
    const std::vector<uint8_t> other = {0x55, 0x54, 1, 0, 0};
    EXPECT_FALSE(none.ApplyZip64Extra(other, true));
    EXPECT_EQ(none.CompressedSize, 10);
}

TEST(Zip64Records, WrittenOnlyWhenNeeded) {
    TZipHeaderInfo h;
    h.UncompressedSize = 0xFFFFFFFE;
    h.CompressedSize = 100;
    h.RelativeOffset = 0xFFFFFFFE;
    EXPECT_FALSE(h.NeedsZip64Central());
    EXPECT_TRUE(h.Zip64CentralExtra().empty());
    h.UncompressedSize = 0xFFFFFFFF;  // the mark itself can not be a plain value
    h.RelativeOffset = 5000000000LL;
    ASSERT_TRUE(h.NeedsZip64Central());
    const std::vector<uint8_t> extra = h.Zip64CentralExtra();
    ASSERT_EQ(extra.size(), 4u + 16u);
    EXPECT_EQ(GetU16(extra.data()), 1);
    EXPECT_EQ(GetU16(extra.data() + 2), 16);
    EXPECT_EQ(GetU32(extra.data() + 4), 0xFFFFFFFFu);
    EXPECT_EQ(GetU32(extra.data() + 12), static_cast<uint32_t>(5000000000ULL));
    EXPECT_EQ(GetU32(extra.data() + 16), 1u);

    TMemoryStream central;
    h.WriteCentral(central);
    EXPECT_EQ(GetU32(central.Data().data() + 20), 100u);
    EXPECT_EQ(GetU32(central.Data().data() + 24), 0xFFFFFFFFu);
    EXPECT_EQ(GetU32(central.Data().data() + 42), 0xFFFFFFFFu);

    TEndCentral end;
    end.TotalEntries = 65535;
    end.EntriesThisDisk = 65535;
    end.CentralSize = 0xFFFFFFFE;
    end.CentralOffset = 0xFFFFFFFE;
    EXPECT_FALSE(end.NeedsZip64());
    end.TotalEntries = 65536;
    EXPECT_TRUE(end.NeedsZip64());
}

TEST(Zip64Records, FindEndReadsTheZip64EndRecordThroughItsLocator) {
    TEndCentral end;
    end.TotalEntries = 70000;
    end.EntriesThisDisk = 70000;
    end.CentralSize = 6000000;
    end.CentralOffset = 5000000000LL;
    TMemoryStream s;
    const std::vector<uint8_t> filler(100, 0);
    s.Write(filler.data(), static_cast<int32_t>(filler.size()));
    end.WriteZip64End(s, s.Position(), 1);
    end.WriteEnd(s);
    const std::vector<uint8_t>& bytes = s.Data();
    ASSERT_EQ(bytes.size(), 100u + 56u + 20u + 22u);
    // The end record holds the marks.
    EXPECT_EQ(GetU16(bytes.data() + 176 + 10), 0xFFFF);
    EXPECT_EQ(GetU32(bytes.data() + 176 + 16), 0xFFFFFFFFu);
    EXPECT_EQ(GetU32(bytes.data() + 176 + 12), 6000000u);

    TEndCentral read;
    ASSERT_TRUE(read.FindEnd(s));
    EXPECT_TRUE(read.Zip64);
    EXPECT_EQ(read.Zip64EndPos, 100);
    EXPECT_EQ(read.TotalEntries, 70000u);
    EXPECT_EQ(read.EntriesThisDisk, 70000u);
    EXPECT_EQ(read.CentralSize, 6000000u);
    EXPECT_EQ(read.CentralOffset, 5000000000LL);
    EXPECT_EQ(read.ZipCommentPos, 198);
}

TEST(Zip64Records, SmallArchiveHasNoZip64Record) {
    TempDir dir;
    WriteFileBytes(dir / "a.bin", RandomBytes(5000, 3));
    WriteFileText(dir / "b.txt", "hello");
    TZipWriter w;
    w.SetZipName(dir / "small.zip");
    w.FilesList().Add(dir / "a.bin");
    w.FilesList().Add(dir / "b.txt");
    w.Zip();
    const std::vector<uint8_t> bytes = ReadFileBytes(dir / "small.zip");
    EXPECT_FALSE(Contains(bytes, kZip64EndSig));
    EXPECT_FALSE(Contains(bytes, kZip64LocatorSig));
    // Every entry still needs version 2.0.
    EXPECT_EQ(GetU16(bytes.data() + 4), 20);
}

// --- Archives of other tools ----------------------------------------------------------------

TEST(Zip64Read, ZipForcedZip64TwoSmallFiles) {
    if (!HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    TempDir dir;
    const auto one = RandomBytes(30000, 11);
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "line " + std::to_string(i) + "\n";
    fs::create_directories(dir / "src");
    WriteFileBytes(dir / "src/one.bin", one);
    WriteFileText(dir / "src/two.txt", text);
    // zip -fz writes the Zip64 extra fields (and, reading from a pipe, data descriptors).
    auto r =
        RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -fz ../fz.zip one.bin two.txt");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunCommand("cd " + ShellQuote(dir / "src") + " && cat two.txt | zip -q -fz ../pipe.zip -");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const ReadOutcome out = ReadAndExtract(dir / "fz.zip", dir / "out");
    EXPECT_EQ(out.count, 2);
    EXPECT_EQ(out.damage, "");
    EXPECT_EQ(out.extracted, 2);
    EXPECT_EQ(out.failed, 0);
    EXPECT_EQ(ReadFileBytes(dir / "out/one.bin"), one);
    const auto two = ReadFileBytes(dir / "out/two.txt");
    EXPECT_EQ(std::string(two.begin(), two.end()), text);

    // With bytes in front whose offsets were not adjusted, the Zip64 end record stands before
    // its locator, not where the locator says.
    r = RunCommand("cd " + ShellQuote(dir.Path().string()) +
                   " && head -c 1000 /dev/urandom > stub.bin && cat stub.bin fz.zip > fz.exe");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const ReadOutcome prefixed = ReadAndExtract(dir / "fz.exe", dir / "prefixed");
    EXPECT_EQ(prefixed.count, 2);
    EXPECT_EQ(prefixed.damage, "");
    EXPECT_EQ(prefixed.extracted, 2);
    EXPECT_EQ(ReadFileBytes(dir / "prefixed/one.bin"), one);

    const ReadOutcome piped = ReadAndExtract(dir / "pipe.zip", dir / "piped");
    EXPECT_EQ(piped.count, 1);
    EXPECT_EQ(piped.damage, "");
    EXPECT_EQ(piped.extracted, 1);
    const auto dash = ReadFileBytes(dir / "piped/-");
    EXPECT_EQ(std::string(dash.begin(), dash.end()), text);
}

TEST(Zip64Read, PythonForceZip64) {
    if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
    TempDir dir;
    WriteFileText(dir / "make.py", R"(import sys, zipfile
data = bytes((i * 7) % 251 for i in range(100000))
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('deflated.bin', 'w', force_zip64=True) as f:
        f.write(data)
    z.writestr('plain.txt', b'not zip64')
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_STORED) as z:
    with z.open('stored.bin', 'w', force_zip64=True) as f:
        f.write(data)
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[3], 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', zipfile.ZIP_DEFLATED) as z:
        with z.open('streamed.bin', 'w', force_zip64=True) as f:
            f.write(data)
)");
    const auto r =
        RunCommand("python3 " + ShellQuote(dir / "make.py") + " " + ShellQuote(dir / "a.zip") +
                   " " + ShellQuote(dir / "b.zip") + " " + ShellQuote(dir / "c.zip"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 7) % 251);

    ReadOutcome out = ReadAndExtract(dir / "a.zip", dir / "a");
    EXPECT_EQ(out.count, 2);
    EXPECT_EQ(out.damage, "");
    EXPECT_EQ(out.extracted, 2);
    EXPECT_EQ(ReadFileBytes(dir / "a/deflated.bin"), data);
    out = ReadAndExtract(dir / "b.zip", dir / "b");
    EXPECT_EQ(out.extracted, 1);
    EXPECT_EQ(ReadFileBytes(dir / "b/stored.bin"), data);
    // Written to a stream that can not seek: a data descriptor with 8-byte sizes.
    out = ReadAndExtract(dir / "c.zip", dir / "c");
    EXPECT_EQ(out.damage, "");
    EXPECT_EQ(out.extracted, 1);
    EXPECT_EQ(ReadFileBytes(dir / "c/streamed.bin"), data);
}

// Many small files in one folder, named f00000.txt ...
void MakeManyFiles(const std::string& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d.txt", i);
        std::ofstream(folder + name, std::ios::binary) << i;
    }
}

constexpr int kManyEntries = 70000;

// The 70,000 source files, made once for the tests that need them. These tests make and remove
// hundreds of thousands of files: they run in the optimised build only, where the same paths
// with fewer entries are also checked under the sanitizers.
class Zip64Many : public ::testing::Test {
  protected:
    static bool Sanitized() { return std::getenv("TESSARY_SANITIZED") != nullptr; }
    static void SetUpTestSuite() {
        if (Sanitized()) return;
        source_ = new TempDir;
        MakeManyFiles(*source_ / "many", kManyEntries);
    }
    void SetUp() override {
        if (Sanitized()) GTEST_SKIP() << "70,000 files: optimised build only";
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }
    static std::string Source() { return source_->Path().string(); }
    static TempDir* source_;
};
TempDir* Zip64Many::source_ = nullptr;

TEST_F(Zip64Many, SevenZipArchiveReadAndExtracted) {
    if (!HaveProgram("7zz")) GTEST_SKIP() << "7zz missing";
    TempDir dir;
    const auto r = RunCommand("cd " + ShellQuote(Source()) + " && 7zz a -tzip -mx=1 " +
                              ShellQuote(dir / "many.zip") + " many >/dev/null");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<uint8_t> bytes = ReadFileBytes(dir / "many.zip");
    ASSERT_TRUE(Contains(bytes, kZip64EndSig));

    const ReadOutcome out = ReadAndExtract(dir / "many.zip", dir / "out");
    EXPECT_EQ(out.count, kManyEntries + 1);  // the folder entry too
    EXPECT_EQ(out.damage, "");
    EXPECT_EQ(out.extracted, kManyEntries + 1);
    EXPECT_EQ(out.failed, 0);
    for (const int i : {0, 1, 65534, 65535, 65536, kManyEntries - 1}) {
        char name[32];
        std::snprintf(name, sizeof name, "out/many/f%05d.txt", i);
        const auto got = ReadFileBytes(dir / name);
        EXPECT_EQ(std::string(got.begin(), got.end()), std::to_string(i)) << name;
    }
}

// --- Our own Zip64 archives -----------------------------------------------------------------

// unzip -t, 7zz t, Python's testzip and bsdtar all accept the archive.
void ExpectPeersAccept(const std::string& archive, int entries) {
    const std::string a = ShellQuote(archive);
    if (HaveProgram("unzip")) {
        const auto r = RunCommand("unzip -tqq " + a);
        EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 2000);
    }
    if (HaveProgram("7zz")) {
        const auto r = RunCommand("7zz t " + a);
        EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 2000);
        EXPECT_NE(r.output.find("Everything is Ok"), std::string::npos);
    }
    if (HaveProgram("python3")) {
        const auto r = RunCommand(
            "python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
            "assert z.testzip() is None; print(len(z.namelist()))' " +
            a);
        EXPECT_EQ(r.exitCode, 0) << r.output.substr(0, 2000);
        EXPECT_EQ(r.output, std::to_string(entries) + "\n");
    }
    if (HaveProgram("bsdtar")) {
        const auto r = RunCommand("bsdtar -tf " + a + " | wc -l");
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output, std::to_string(entries) + "\n");
    }
}

TEST_F(Zip64Many, OursCheckedByPeersUpdatedAndRead) {
    TempDir dir;
    fs::create_directories(dir / "src/many");
    const std::string archive = dir / "ours.zip";
    {
        TZipWriter w;
        w.DoProcessMessages = false;
        w.SetZipName(archive);
        w.FilesList().Add(Source() + "/many/*.*");
        w.PackLevel = 1;
        EXPECT_EQ(w.Zip(), kManyEntries);
    }
    std::vector<uint8_t> bytes = ReadFileBytes(archive);
    ASSERT_TRUE(Contains(bytes, kZip64EndSig));
    ExpectPeersAccept(archive, kManyEntries);
    ReadOutcome out = ReadAndExtract(archive, dir / "out");
    EXPECT_EQ(out.count, kManyEntries);
    EXPECT_EQ(out.damage, "");
    EXPECT_EQ(out.extracted, kManyEntries);
    const auto last = ReadFileBytes(dir / "out/f69999.txt");
    EXPECT_EQ(std::string(last.begin(), last.end()), "69999");

    // Update: one entry replaced, one added.
    WriteFileText(dir / "src/many/f00007.txt", "replaced");
    WriteFileText(dir / "src/many/added.txt", "added");
    {
        TZipWriter w;
        w.DoProcessMessages = false;
        w.SetZipName(archive);
        w.ZipAction = TZipAction::zaReplace;
        w.FilesList().Add(dir / "src/many/f00007.txt");
        w.FilesList().Add(dir / "src/many/added.txt");
        EXPECT_EQ(w.Zip(), 2);
    }
    ExpectPeersAccept(archive, kManyEntries + 1);
    fs::remove_all(dir / "out");
    out = ReadAndExtract(archive, dir / "out");
    EXPECT_EQ(out.count, kManyEntries + 1);
    EXPECT_EQ(out.damage, "");
    EXPECT_EQ(out.extracted, kManyEntries + 1);
    auto got = ReadFileBytes(dir / "out/f00007.txt");
    EXPECT_EQ(std::string(got.begin(), got.end()), "replaced");
    got = ReadFileBytes(dir / "out/added.txt");
    EXPECT_EQ(std::string(got.begin(), got.end()), "added");
}

TEST(Zip64Write, UpdateKeepsEntriesOfAPeersZip64Archive) {
    if (!HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    TempDir dir;
    const auto one = RandomBytes(20000, 5);
    fs::create_directories(dir / "src");
    WriteFileBytes(dir / "src/one.bin", one);
    WriteFileText(dir / "src/two.txt", "two");
    auto r =
        RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -fz ../fz.zip one.bin two.txt");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    WriteFileText(dir / "src/three.txt", "three");
    TZipWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(dir / "fz.zip");
    w.FilesList().Add(dir / "src/three.txt");
    EXPECT_EQ(w.Zip(), 1);
    ExpectPeersAccept(dir / "fz.zip", 3);
    const ReadOutcome out = ReadAndExtract(dir / "fz.zip", dir / "out");
    EXPECT_EQ(out.extracted, 3);
    EXPECT_EQ(ReadFileBytes(dir / "out/one.bin"), one);
}

// Carried-over entries lose their Zip64 block (their sizes fit) but keep the peer's other
// blocks in both headers; a new entry gets the extended timestamp in both headers, and each
// local header's extra length covers exactly its blocks.
TEST(Zip64Write, UpdateKeepsOtherBlocksAndAddsTheTimestamp) {
    if (!HaveProgram("zip") || !HaveProgram("python3")) GTEST_SKIP() << "zip or python3 missing";
    TempDir dir;
    fs::create_directories(dir / "src");
    WriteFileText(dir / "src/one.txt", std::string(5000, 'o'));
    auto r = RunCommand("cd " + ShellQuote(dir / "src") + " && zip -q -fz ../fz.zip one.txt");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    WriteFileText(dir / "src/two.txt", "two");
    TZipWriter w;
    w.DoProcessMessages = false;
    w.AddExtendedTimestamp = true;
    w.SetZipName(dir / "fz.zip");
    w.FilesList().Add(dir / "src/two.txt");
    EXPECT_EQ(w.Zip(), 1);
    // For each entry: the tags of the local extra field, then those of the central one.
    const std::string script =
        "import zipfile,struct,sys\n"
        "def tags(b):\n"
        "    out=[];i=0\n"
        "    while i+4<=len(b):\n"
        "        t,n=struct.unpack('<HH',b[i:i+4]);out.append('%04x'%t);i+=4+n\n"
        "    assert i==len(b),'extra field does not end on a block'\n"
        "    return ','.join(out)\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "f=open(sys.argv[1],'rb')\n"
        "for i in z.infolist():\n"
        "    f.seek(i.header_offset)\n"
        "    h=f.read(30)\n"
        "    n,m=struct.unpack('<HH',h[26:30])\n"
        "    f.seek(n,1)\n"
        "    print(i.filename, tags(f.read(m)), tags(i.extra))\n";
    r = RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(dir / "fz.zip"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto line = [&](const std::string& name) {
        const size_t at = r.output.find(name + " ");
        return at == std::string::npos ? std::string()
                                       : r.output.substr(at, r.output.find('\n', at) - at);
    };
    const std::string one = line("one.txt");
    ASSERT_FALSE(one.empty()) << r.output;
    EXPECT_EQ(one.find("0001"), std::string::npos) << one;
    // Both headers still hold the peer's extended timestamp.
    EXPECT_EQ(one.find("5455"), one.find(' ') + 1) << one;
    EXPECT_NE(one.rfind("5455"), one.find("5455")) << one;
    EXPECT_EQ(line("two.txt"), "two.txt 5455 5455") << r.output;
    const ReadOutcome out = ReadAndExtract(dir / "fz.zip", dir / "out");
    EXPECT_EQ(out.extracted, 2);
    EXPECT_EQ(ReadFileBytes(dir / "out/two.txt"), (std::vector<uint8_t>{'t', 'w', 'o'}));
}

TEST(Zip64Write, MultiVolumeRefusesAnEntryOfFourGiB) {
    // Multi-volume output writes no Zip64 records: it refuses cleanly, before reading the data,
    // and leaves no volume behind. The file is sparse: it takes no room.
    TempDir dir;
    fs::create_directories(dir / "src");
    const auto r = RunCommand("truncate -s 4600000000 " + ShellQuote(dir / "src/big.bin"));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    TZipWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(dir / "set.zip");
    w.FilesList().Add(dir / "src/big.bin");
    w.PackLevel = 0;
    w.SetMultiMode(mmBlocks);
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().BlockSize = 1 << 30;
    w.MultiZipInfo().FirstBlockSize = 1 << 30;
    EXPECT_THROW(w.Zip(), EArchiveTooLarge);
    int left = 0;
    for (const auto& e : fs::directory_iterator(dir.Path()))
        left += e.path().filename() != "src";
    EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace tessary

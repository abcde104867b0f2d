// Zip64: the records (extra field, end record and locator, volume numbers), archives made by
// other tools with Zip64 records read and extracted, and our own Zip64 archives (more than 65,535
// entries, an update of one, multi-volume sets of that many entries or volumes) checked by the
// peers. The cases over 4 GiB are in zip64_slow_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/MultiVolumeNames.h"
#include "archive/ZipWriter.h"
#include "platform/Endian.h"
#include "platform/MemoryStream.h"
#include "support/Peers.h"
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

// Volume numbers of a set of more than 65,535 volumes: the 16-bit fields hold 0xFFFF and the
// Zip64 records the number, as the last field of the extra block and in the Zip64 end record.
TEST(Zip64Records, VolumeNumbersFromFFFFGoToTheZip64Records) {
    struct Case {
        uint32_t disk;
        int64_t offset;
        size_t extraSize;  // 0: no Zip64 block
    } cases[] = {{0xFFFE, 100, 0}, {0xFFFF, 100, 4 + 4}, {70000, 5000000000LL, 4 + 8 + 4}};
    for (const Case& c : cases) {
        TZipHeaderInfo h;
        h.SetFileName("f.txt");
        h.CompressedSize = 10;
        h.UncompressedSize = 10;
        h.DiskNumberStart = c.disk;
        h.RelativeOffset = c.offset;
        EXPECT_EQ(h.NeedsZip64Central(), c.extraSize != 0) << c.disk;
        const std::vector<uint8_t> extra = h.Zip64CentralExtra();
        ASSERT_EQ(extra.size(), c.extraSize) << c.disk;
        TMemoryStream central;
        h.WriteCentral(central);
        const uint8_t* r = central.Data().data();
        EXPECT_EQ(GetU16(r + 34), std::min<uint32_t>(c.disk, 0xFFFF)) << c.disk;
        if (c.extraSize == 0) continue;
        EXPECT_EQ(GetU16(extra.data() + 2), c.extraSize - 4) << c.disk;
        EXPECT_EQ(GetU32(extra.data() + extra.size() - 4), c.disk) << c.disk;
        // Read back from the record's fields and the block.
        TZipHeaderInfo read;
        read.DiskNumberStart = GetU16(r + 34);
        read.RelativeOffset = GetU32(r + 42);
        read.CompressedSize = GetU32(r + 20);
        read.UncompressedSize = GetU32(r + 24);
        EXPECT_TRUE(read.ApplyZip64Extra(extra, true));
        EXPECT_EQ(read.DiskNumberStart, c.disk);
        EXPECT_EQ(read.RelativeOffset, c.offset);
        EXPECT_EQ(read.CompressedSize, 10);
    }
    // A volume number that can not be one (it would not count in an int) is not taken.
    TZipHeaderInfo hostile;
    hostile.DiskNumberStart = 0xFFFF;
    std::vector<uint8_t> block = {0x01, 0x00, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_TRUE(hostile.ApplyZip64Extra(block, true));
    EXPECT_EQ(hostile.DiskNumberStart, 0xFFFFu);

    TEndCentral end;
    end.TotalEntries = 5;
    end.EntriesThisDisk = 1;
    end.CentralSize = 300;
    end.CentralOffset = 40;
    end.CentralStartDisk = 69999;
    end.ThisDiskNumber = 0xFFFE;
    EXPECT_TRUE(end.NeedsZip64());  // the directory's volume
    end.CentralStartDisk = 0xFFFE;
    EXPECT_FALSE(end.NeedsZip64());
    end.CentralStartDisk = 69999;
    end.ThisDiskNumber = 70000;
    TMemoryStream s;
    end.WriteZip64End(s, 0, 70001);
    end.WriteEnd(s);
    const uint8_t* b = s.Data().data();
    EXPECT_EQ(GetU32(b + 16), 70000u);       // this volume
    EXPECT_EQ(GetU32(b + 20), 69999u);       // the directory's first volume
    EXPECT_EQ(GetU32(b + 56 + 4), 70000u);   // the locator: the Zip64 end record's volume
    EXPECT_EQ(GetU32(b + 56 + 16), 70001u);  // and the number of volumes
    EXPECT_EQ(GetU16(b + 76 + 4), 0xFFFF);
    EXPECT_EQ(GetU16(b + 76 + 6), 0xFFFF);
    EXPECT_EQ(GetU16(b + 76 + 8), 1);
    TEndCentral read;
    ASSERT_TRUE(read.FindEnd(s));
    EXPECT_TRUE(read.Zip64);
    EXPECT_EQ(read.ThisDiskNumber, 70000u);
    EXPECT_EQ(read.CentralStartDisk, 69999u);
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
    test::ExpectPeerTestsPass(archive);
    const std::string a = ShellQuote(archive);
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

// --- Multi-volume sets ----------------------------------------------------------------------

// The records at the end of a set's last volume: the Zip64 end record, its locator and the end
// record, in this order and nothing after them (the sets here have no comment).
struct LastVolumeRecords {
    uint32_t zip64ThisDisk = 0, zip64CentralDisk = 0;
    uint64_t zip64Total = 0, zip64CentralOffset = 0;
    uint32_t locatorDisk = 0, locatorTotalDisks = 0;
    uint16_t endThisDisk = 0, endCentralDisk = 0, endTotal = 0;
};

LastVolumeRecords ReadLastVolumeRecords(const std::string& path) {
    const std::vector<uint8_t> b = ReadFileBytes(path);
    LastVolumeRecords r;
    if (b.size() < 98) {
        ADD_FAILURE() << path << " is too short";
        return r;
    }
    const uint8_t* end = b.data() + b.size() - 22;
    const uint8_t* locator = end - 20;
    const uint8_t* zip64 = locator - 56;
    EXPECT_EQ(GetU32(end), 0x06054B50u);
    EXPECT_EQ(GetU32(locator), kZip64LocatorSig);
    EXPECT_EQ(GetU32(zip64), kZip64EndSig);
    // The locator names the record's place in this volume.
    EXPECT_EQ(GetU64(locator + 8), static_cast<uint64_t>(zip64 - b.data()));
    r.zip64ThisDisk = GetU32(zip64 + 16);
    r.zip64CentralDisk = GetU32(zip64 + 20);
    r.zip64Total = GetU64(zip64 + 32);
    r.zip64CentralOffset = GetU64(zip64 + 48);
    r.locatorDisk = GetU32(locator + 4);
    r.locatorTotalDisks = GetU32(locator + 16);
    r.endThisDisk = GetU16(end + 4);
    r.endCentralDisk = GetU16(end + 6);
    r.endTotal = GetU16(end + 10);
    return r;
}

// More than 65,535 entries over numbered volumes: the Zip64 end record and its locator stand on
// the last volume, and the configuration file carries them too.
TEST_F(Zip64Many, MultiVolumeSetOfNumberedVolumes) {
    TempDir dir;
    const std::string zip = dir / "set.zip";
    TZipWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(zip);
    w.FilesList().Add(Source() + "/many/*.*");
    w.PackLevel = 0;
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().FirstBlockSize = 1 << 20;
    w.MultiZipInfo().BlockSize = 1 << 20;
    w.MultiZipInfo().SaveZipInfoOnFirstDisk = true;
    ASSERT_EQ(w.Zip(), kManyEntries);
    const int volumes = w.NumDisks();
    ASSERT_GE(volumes, 5);
    const std::string last = VolumeFileName(zip, volumes);
    EXPECT_EQ(w.ZipName(), last);
    for (int n = 1; n <= volumes; ++n)
        EXPECT_LE(fs::file_size(VolumeFileName(zip, n)), 1u << 20) << n;
    const LastVolumeRecords r = ReadLastVolumeRecords(last);
    EXPECT_EQ(r.zip64Total, static_cast<uint64_t>(kManyEntries));
    EXPECT_EQ(r.endTotal, 0xFFFF);
    EXPECT_EQ(r.zip64ThisDisk, static_cast<uint32_t>(volumes - 1));
    EXPECT_EQ(r.endThisDisk, volumes - 1);
    EXPECT_EQ(r.locatorDisk, static_cast<uint32_t>(volumes - 1));
    EXPECT_EQ(r.locatorTotalDisks, static_cast<uint32_t>(volumes));
    EXPECT_EQ(r.zip64CentralDisk, r.endCentralDisk);

    const ReadOutcome out = ReadAndExtract(last, dir / "out");
    EXPECT_EQ(out.count, kManyEntries);
    EXPECT_EQ(out.damage, "");
    EXPECT_EQ(out.extracted, kManyEntries);
    EXPECT_EQ(out.failed, 0);
    for (const char* name : {"out/f00000.txt", "out/f65535.txt", "out/f69999.txt"}) {
        const auto got = ReadFileBytes(dir / name);
        EXPECT_EQ(std::string(got.begin(), got.end()), std::to_string(std::atoi(name + 5))) << name;
    }

    // Without the last volume's end records the configuration file gives the whole directory.
    ASSERT_TRUE(fs::exists(dir / "set.zfc"));
    fs::resize_file(last, fs::file_size(last) - 98);
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(VolumeFileName(zip, 1));
    reader.ReadZip();
    EXPECT_EQ(reader.Count(), kManyEntries);
    EXPECT_EQ(reader.NumDisks(), volumes);
    reader.SetDestDir(dir / "cfg");
    reader.FilesList().Add("f00001.txt");
    reader.FilesList().Add("f69998.txt");
    EXPECT_EQ(reader.UnZip(), 2);
    const auto got = ReadFileBytes(dir / "cfg/f69998.txt");
    EXPECT_EQ(std::string(got.begin(), got.end()), "69998");
}

// A set of more than 65,535 volumes, named as other tools name split sets: the volume numbers
// from 0xFFFF on are in the Zip64 records only. Tiny volumes keep it small (8 MB) and quick
// enough for the sanitizer run too.
TEST(Zip64Volumes, MoreThan65535Volumes) {
    TempDir dir;
    constexpr int32_t kVolume = 128;
    const std::vector<uint8_t> big = RandomBytes(65600 * kVolume, 17);
    fs::create_directories(dir / "src");
    WriteFileBytes(dir / "src/a.bin", big);
    WriteFileText(dir / "src/b.txt", "after the volumes");
    const std::string zip = dir / "set.zip";
    TZipWriter w;
    w.DoProcessMessages = false;
    w.SetZipName(zip);
    w.FilesList().Add(dir / "src/a.bin");
    w.FilesList().Add(dir / "src/b.txt");
    w.PackLevel = 0;
    w.MultiZipInfo().MultiMode = mmBlocks;
    w.MultiZipInfo().FirstBlockSize = kVolume;
    w.MultiZipInfo().BlockSize = kVolume;
    w.MultiZipInfo().VolumeNaming = vnSplit;
    ASSERT_EQ(w.Zip(), 2);
    const int volumes = w.NumDisks();
    ASSERT_GT(volumes, 65600);
    EXPECT_EQ(w.ZipName(), zip);
    EXPECT_TRUE(fs::exists(SplitVolumeFileName(zip, volumes - 1)));
    const LastVolumeRecords r = ReadLastVolumeRecords(zip);
    EXPECT_EQ(r.endThisDisk, 0xFFFF);
    EXPECT_EQ(r.endCentralDisk, 0xFFFF);
    EXPECT_EQ(r.endTotal, 2);
    EXPECT_EQ(r.zip64ThisDisk, static_cast<uint32_t>(volumes - 1));
    EXPECT_GE(r.zip64CentralDisk, 0xFFFFu);
    EXPECT_EQ(r.locatorTotalDisks, static_cast<uint32_t>(volumes));

    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(zip);
    reader.ReadZip();
    ASSERT_EQ(reader.Count(), 2);
    EXPECT_EQ(reader.NumDisks(), volumes);
    EXPECT_EQ(reader.DirectoryDamage(), "");
    EXPECT_EQ(reader.Entry(0).DiskNumberStart, 0u);
    // The second entry's local header lies past volume 65,535.
    EXPECT_GE(reader.Entry(1).DiskNumberStart, 0xFFFFu);
    EXPECT_EQ(reader.MissingVolume(), "");
    const ReadOutcome out = ReadAndExtract(zip, dir / "out");
    EXPECT_EQ(out.extracted, 2);
    EXPECT_EQ(ReadFileBytes(dir / "out/a.bin"), big);
    const auto b = ReadFileBytes(dir / "out/b.txt");
    EXPECT_EQ(std::string(b.begin(), b.end()), "after the volumes");
    if (HaveProgram("7zz")) {
        const auto t = RunCommand("7zz t " + ShellQuote(zip));
        EXPECT_EQ(t.exitCode, 0) << t.output.substr(0, 2000);
        EXPECT_NE(t.output.find("Everything is Ok"), std::string::npos);
    }
}

}  // namespace
}  // namespace tessary

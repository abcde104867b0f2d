// Names, comments, times and methods as other tools write them: Unicode path and comment blocks,
// code page 437 from DOS-family hosts, raw Unix names, UTC times from the extra field, and
// entries of methods the reader does not decode. Peers serve as oracles where present.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ZipBuilder.h"
#include "archive/ExtraFields.h"
#include "archive/ZipReader.h"
#include "archive/ZipWriter.h"
#include "support/TestSupport.h"
#include "tests/support/ScriptedUiServices.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Desc;
using test::HaveProgram;
using test::RunCommand;
using test::ShellQuote;
using test::ZipEntryDesc;

// Frames data as one extra-field block: a 4-byte header holding the tag and the data length, then
// the data. The length is cast to 16 bits, so data over 65535 bytes would be mislabelled; every
// block built here is far smaller.
std::vector<uint8_t> Block(uint16_t tag, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b(4 + data.size());
    PutU16(b.data(), tag);
    PutU16(b.data() + 2, static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + 4);
    return b;
}

// Builds a Unicode path or comment block: version byte 1, then the CRC-32 of the header bytes it
// was made for, then the UTF-8 text. Passing a madeFor that differs from the stored name or
// comment makes a stale block whose CRC no longer matches, and the tests below expect the reader
// to ignore it.
std::vector<uint8_t> UnicodeBlock(uint16_t tag, const std::string& madeFor,
                                  const std::string& text) {
    // The first five bytes hold the version and the CRC; the text is appended after them.
    std::vector<uint8_t> d(5);
    d[0] = 1;
    PutU32(d.data() + 1, Crc32Of(madeFor.data(), madeFor.size()));
    d.insert(d.end(), text.begin(), text.end());
    return Block(tag, d);
}

std::vector<uint8_t> ExtendedTimeBlock(uint32_t seconds) {
    return TExtendedTimeExtra::Encode(seconds);
}

// Builds an NTFS time block whose modification time is seconds plus hundredNs, counted in
// 100-nanosecond ticks. The access and creation slots stay zero.
std::vector<uint8_t> NtfsBlock(int64_t seconds, uint32_t hundredNs) {
    // Adding the seconds between the NTFS epoch of 1601 and the Unix epoch, then scaling by 10^7,
    // gives the tick count. For example, hundredNs 1234567 reads back later as tv_nsec 123456700.
    const uint64_t ticks = static_cast<uint64_t>(seconds + 11644473600LL) * 10000000ull + hundredNs;
    std::vector<uint8_t> d(32);
    // After four reserved zero bytes comes attribute tag 1 with a 24-byte body of three 8-byte
    // times; the first of these is the modification time.
    PutU16(d.data() + 4, 1);
    PutU16(d.data() + 6, 24);
    // The 64-bit tick count is written as two 32-bit halves, low half first.
    PutU32(d.data() + 8, static_cast<uint32_t>(ticks));
    PutU32(d.data() + 12, static_cast<uint32_t>(ticks >> 32));
    return Block(kExtraNtfs, d);
}

// Sets the time zone for the life of the object.
class TimeZoneScope {
  public:
    // Saves whether TZ was set, and its value, before overriding it. It then calls tzset so that
    // the C library's local-time conversions use the new zone at once.
    explicit TimeZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        hadOld_ = std::getenv("TZ") != nullptr;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restores the saved TZ, or removes it when none was set, so later tests see the environment
    // as it was. Calling tzset again makes the change take effect.
    ~TimeZoneScope() {
        if (hadOld_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Copying is deleted so that two objects cannot each restore the same saved zone.
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

  private:
    std::string old_;
    // Kept apart from old_ so that a TZ that was unset is unset again rather than set to an empty
    // string.
    bool hadOld_ = false;
};

// Uses lstat so that a link's own time is read, not its target's. On failure the EXPECT records
// the path and a zeroed time is returned, so the caller's comparison fails as well.
struct timespec MTime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

// Each test builds archives in a fresh temporary folder and extracts them into dest with one
// reader. Open must run before ExtractAll or Names, since both use the entry list that ReadZip
// loaded.
class NamesTimesTest : public ::testing::Test {
  protected:
    // Writes the built archive bytes under the temporary folder and returns the path. The first
    // test's unzip listing relies on the default name a.zip.
    std::string Archive(const std::vector<ZipEntryDesc>& entries,
                        const std::string& name = "a.zip") {
        const std::string path = dir / name;
        test::WriteFileBytes(path, test::BuildZip(entries).bytes);
        return path;
    }
    void Open(const std::string& archive) {
        reader.SetZipName(archive);
        reader.ReadZip();
    }
    // Extracts every entry into dest, recreating folders and overwriting without asking, and
    // returns the count that UnZip reports as extracted.
    int ExtractAll() {
        reader.SetDestDir(dest);
        reader.RecreateDirs = true;
        reader.DoAll = true;
        reader.OverwriteMode = TUZOverwriteMode::Always;
        reader.FilesList().Add("*.*");
        return reader.UnZip();
    }
    // Returns the entry names in directory order, as the reader decoded them.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (int i = 0; i < reader.Count(); ++i)
            names.push_back(reader.Entry(i).FullName());
        return names;
    }

    test::TempDir dir;
    // Initialized from dir, so dir must stay declared above it, because members are built in
    // declaration order.
    std::string dest = dir / "out";
    TZipReader reader;
};

// The upper byte of versionMadeBy gives the host named in each label. DOS-family hosts get code
// page 437, while Unix and Macintosh names keep their raw bytes. The UTF-8 flag makes the name
// read as UTF-8 even on a DOS host. A Unicode path block wins only when its CRC matches the stored
// name.
TEST_F(NamesTimesTest, NamesFromUnicodeBlocksCodePage437AndRawBytes) {
    struct Case {
        const char* what;
        std::string stored;
        uint16_t madeBy;
        uint16_t flags;
        std::vector<uint8_t> extra;
        std::string expected;
    };
    // In the second case the block's backslash becomes a slash, so the entry extracts into a
    // folder. In the third case the block was made for another name, so its text is ignored.
    const std::vector<Case> cases = {
        {"Unicode block made for the name", "caf\x82.txt", 0x0B14, 0,
         UnicodeBlock(kExtraUnicodePath, "caf\x82.txt", "Zürich €.txt"), "Zürich €.txt"},
        {"Unicode block with separators", "d\x81r\\x.txt", 0x0B14, 0,
         UnicodeBlock(kExtraUnicodePath, "d\x81r\\x.txt", "dür\\한국어.txt"), "dür/한국어.txt"},
        {"stale Unicode block: code page 437", "stale\x82.txt", 0x0B14, 0,
         UnicodeBlock(kExtraUnicodePath, "renamed.txt", "wrong.txt"), "staleé.txt"},
        {"NTFS host, no block", "\x80_for_Dollar.txt", 0x0B14, 0, {}, "Ç_for_Dollar.txt"},
        {"FAT host", "fat\x8e.txt", 0x0014, 0, {}, "fatÄ.txt"},
        {"HPFS host", "hpfs\x99.txt", 0x0614, 0, {}, "hpfsÖ.txt"},
        {"VFAT host", "vfat\x9a.txt", 0x0E14, 0, {}, "vfatÜ.txt"},
        {"Unix host: raw bytes stay", "raw\xe9\x80.txt", 0x0314, 0, {}, "raw\xe9\x80.txt"},
        {"Unix host with a Unicode block", "unix\xe9.txt", 0x0314, 0,
         UnicodeBlock(kExtraUnicodePath, "unix\xe9.txt", "unixé.txt"), "unixé.txt"},
        {"UTF-8 flag on a DOS host", "naïve.txt", 0x0014, kFlagUtf8Name, {}, "naïve.txt"},
        {"Macintosh host: raw bytes stay", "mac\x8e.txt", 0x0714, 0, {}, "mac\x8e.txt"},
    };
    std::vector<ZipEntryDesc> entries;
    for (const Case& c : cases) {
        // Each file's content is its case's label, so every extracted file can be matched to its
        // case.
        ZipEntryDesc e = Desc(c.stored, Bytes(c.what));
        e.versionMadeBy = c.madeBy;
        e.flags = c.flags;
        e.extra = c.extra;
        entries.push_back(e);
    }
    Open(Archive(entries));
    // ASSERT stops the test here, so the loop below never indexes entries the reader did not list.
    ASSERT_EQ(reader.Count(), static_cast<int>(cases.size()));
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(reader.Entry(static_cast<int>(i)).FullName(), cases[i].expected) << cases[i].what;

    // The files come out under those names; the local headers' bytes play no part.
    EXPECT_EQ(ExtractAll(), static_cast<int>(cases.size()));
    for (const Case& c : cases)
        EXPECT_EQ(test::ReadFileBytes(fs::path(dest) / c.expected), Bytes(c.what)) << c.what;

    // Info-ZIP takes the Unicode block as we do.
    if (HaveProgram("unzip")) {
        // -Z1 lists bare names; the UTF-8 locale lets the multibyte names be matched in the
        // output.
        const auto listed = RunCommand("LC_ALL=C.UTF-8 unzip -Z1 " + ShellQuote(dir / "a.zip"));
        EXPECT_NE(listed.output.find("Zürich €.txt"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("한국어.txt"), std::string::npos) << listed.output;
        // The stale block's text must not appear, which shows that unzip also checks the CRC.
        EXPECT_EQ(listed.output.find("wrong.txt"), std::string::npos) << listed.output;
    }
}

// Only the local headers carry Unicode blocks, and the archive is cut where the directory begins.
// With izAssumeBad the reader rebuilds its entry list from the local headers. There the matching
// block names the first entry, and the stale one falls back to decoding the stored name.
TEST_F(NamesTimesTest, LocalHeadersGiveTheSameNamesWhenTheDirectoryIsGone) {
    ZipEntryDesc e = Desc("caf\x82.txt", Bytes("x"));
    e.versionMadeBy = 0x0B14;
    e.localExtra = UnicodeBlock(kExtraUnicodePath, "caf\x82.txt", "Zürich.txt");
    ZipEntryDesc stale = Desc("b\x82.txt", Bytes("y"));
    stale.localExtra = UnicodeBlock(kExtraUnicodePath, "other", "wrong.txt");
    test::BuiltZip z = test::BuildZip({e, stale});
    // centralOffset is where the directory starts, so resizing there drops both the directory and
    // the end record.
    z.bytes.resize(z.centralOffset);  // no directory, no end record
    const std::string path = dir / "cut.zip";
    test::WriteFileBytes(path, z.bytes);
    reader.IncompleteZipMode = izAssumeBad;
    Open(path);
    EXPECT_TRUE(reader.Rebuilt());
    EXPECT_EQ(Names(), (std::vector<std::string>{"Zürich.txt", "bé.txt"}));
}

// A comment's Unicode block counts only when its CRC matches the stored comment. The second
// entry's block was made for text that no longer matches, so the raw comment is returned.
TEST_F(NamesTimesTest, UnicodeCommentOnlyWhenMadeForTheComment) {
    ZipEntryDesc fresh = Desc("a.txt", Bytes("a"));
    fresh.comment = "caf\x82";
    fresh.extra = UnicodeBlock(kExtraUnicodeComment, fresh.comment, "café ☕");
    ZipEntryDesc stale = Desc("b.txt", Bytes("b"));
    stale.comment = "edited";
    stale.extra = UnicodeBlock(kExtraUnicodeComment, "before the edit", "old text");
    Open(Archive({fresh, stale}));
    EXPECT_EQ(reader.FileComment(0), "café ☕");
    EXPECT_EQ(reader.FileComment(1), "edited");
}

// Each entry stores its bytes uncompressed but declares another method, which the reader must
// refuse and name. Method 99 is also encrypted. The counters check that neither the password
// handler nor the bad-CRC handler fires for any of these entries.
TEST_F(NamesTimesTest, UnsupportedMethodsFailNamedWithoutTouchingTheOthers) {
    std::vector<ZipEntryDesc> entries = {Desc("first.txt", Bytes("first"), 0)};
    const std::vector<std::pair<uint16_t, std::string>> methods = {
        {7, "tokenize"}, {12, "bzip2"}, {14, "LZMA"}, {98, "PPMd"}, {99, "AE-x encryption"}};
    for (const auto& [method, name] : methods) {
        ZipEntryDesc e = Desc("m" + std::to_string(method) + ".bin", Bytes("stored bytes"), 0);
        e.method = method;  // stored data under another method's number
        if (method == 99) e.password = "pw";
        entries.push_back(e);
    }
    // A deflated entry placed after the refused ones shows that extraction carries on past them.
    entries.push_back(Desc("last.txt", Bytes("last last last"), 8));
    Open(Archive(entries));

    // The scripted services, installed for this scope, collect any message the reader raises; none
    // is expected.
    TScriptedUiServices ui;
    TUiServicesScope scope(ui);
    int badCrcs = 0;
    int passwordAsks = 0;
    reader.OnBadCRC = [&](TZipReader&, uint32_t, uint32_t, int) { ++badCrcs; };
    reader.OnBadPassword = [&](TZipReader&, int, std::string&) { ++passwordAsks; };
    // Only first.txt and last.txt come out. Each of the five refused entries counts as failed, not
    // skipped.
    EXPECT_EQ(ExtractAll(), 2);
    EXPECT_EQ(reader.FailedCount(), static_cast<int>(methods.size()));
    EXPECT_EQ(reader.SkippedCount(), 0);
    EXPECT_FALSE(reader.AllExtracted());
    EXPECT_EQ(badCrcs, 0);
    EXPECT_EQ(passwordAsks, 0);
    EXPECT_TRUE(ui.MessageTexts().empty());
    // Problems are kept in entry order, one per refused entry, so index i matches methods[i].
    ASSERT_EQ(reader.Problems().size(), methods.size());
    for (size_t i = 0; i < methods.size(); ++i) {
        const TExtractProblem& p = reader.Problems()[i];
        const std::string entry = "m" + std::to_string(methods[i].first) + ".bin";
        EXPECT_EQ(p.Kind, TExtractProblemKind::Unsupported);
        EXPECT_EQ(p.Name, entry);
        EXPECT_EQ(p.Detail, entry + ": compression method " + std::to_string(methods[i].first) +
                                " (" + methods[i].second + ") is not supported");
        EXPECT_FALSE(fs::exists(fs::path(dest) / entry));
    }
    EXPECT_EQ(test::ReadFileBytes(fs::path(dest) / "first.txt"), Bytes("first"));
    EXPECT_EQ(test::ReadFileBytes(fs::path(dest) / "last.txt"), Bytes("last last last"));
    // Nothing but the two files: no temporaries, no empty files.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 2);
}

// Uses the zip program to make a real bzip2 entry beside a stored one. When zip lacks bzip2 the
// command fails, and the test is skipped rather than failed.
TEST_F(NamesTimesTest, PeerBzip2EntryIsNamedAsUnsupported) {
    if (!HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    test::WriteFileText(dir / "text.txt", std::string(5000, 'q'));
    test::WriteFileText(dir / "plain.txt", "plain");
    const auto made = RunCommand("cd " + ShellQuote(dir.Path().string()) +
                                 " && zip -q -Z bzip2 b.zip text.txt && zip -q -Z store b.zip "
                                 "plain.txt");
    if (made.exitCode != 0) GTEST_SKIP() << "zip without bzip2: " << made.output;
    Open(dir / "b.zip");
    // Only plain.txt is extracted; text.txt fails under method 12.
    EXPECT_EQ(ExtractAll(), 1);
    ASSERT_EQ(reader.Problems().size(), 1u);
    EXPECT_EQ(reader.Problems()[0].Detail,
              "text.txt: compression method 12 (bzip2) is not supported");
    EXPECT_EQ(reader.FailedCount(), 1);
}

// Runs in Tokyo so that a DOS time read as local differs from UTC. Entries with an extended
// timestamp or an NTFS block must get their UTC seconds exactly, while the plain DOS entry gets
// its DOS time read as local time.
TEST_F(NamesTimesTest, TimesFromExtraFieldsAreUtcElseDosLocal) {
    const TimeZoneScope zone("Asia/Tokyo");
    constexpr uint32_t kUt = 1700000000;   // 2023-11-14 22:13:20 UTC
    constexpr int64_t kNtfs = 1659378184;  // 2022-08-01 18:23:04 UTC
    ZipEntryDesc ut = Desc("ut.txt", Bytes("u"));
    ut.extra = ExtendedTimeBlock(kUt);
    ZipEntryDesc ntfs = Desc("ntfs.txt", Bytes("n"));
    ntfs.extra = NtfsBlock(kNtfs, 1234567);
    ZipEntryDesc dos = Desc("dos.txt", Bytes("d"));
    ZipEntryDesc folder = Desc("folder/", {});
    folder.extra = ExtendedTimeBlock(kUt + 60);
    ZipEntryDesc inFolder = Desc("folder/in.txt", Bytes("i"));
    inFolder.extra = ExtendedTimeBlock(kUt + 120);
    Open(Archive({ut, ntfs, dos, folder, inFolder}));
    EXPECT_EQ(ExtractAll(), 5);

    EXPECT_EQ(MTime(dest + "/ut.txt").tv_sec, kUt);
    EXPECT_EQ(MTime(dest + "/ntfs.txt").tv_sec, kNtfs);
    // The NTFS block keeps sub-second precision: 1234567 ticks of 100 ns are 123456700 ns.
    EXPECT_EQ(MTime(dest + "/ntfs.txt").tv_nsec, 123456700);
    TDateTime local = 0;
    // Converts the entry's DOS time in the same zone, giving the seconds the reader should have
    // set.
    ASSERT_TRUE(TryDosDateTimeToTime(dos.dosTime, local));
    EXPECT_EQ(MTime(dest + "/dos.txt").tv_sec, local);
    // in.txt is written into the folder after the folder exists, which moves the folder's time. So
    // this holds only if the folder's own time is set after its contents are written.
    EXPECT_EQ(MTime(dest + "/folder").tv_sec, kUt + 60);
    EXPECT_EQ(MTime(dest + "/folder/in.txt").tv_sec, kUt + 120);
    // FileDateTime reports the UTC time from the block, not the DOS field.
    EXPECT_EQ(reader.FileDateTime(0), kUt);
}

// The archive is made under Tokyo time and extracted under UTC, and the extracted file must still
// carry the source file's own seconds.
TEST_F(NamesTimesTest, PeerArchiveFromAnotherTimeZoneKeepsItsTimes) {
    if (!HaveProgram("zip")) GTEST_SKIP() << "zip missing";
    const std::string src = dir / "src";
    fs::create_directories(src);
    test::WriteFileText(src + "/f.txt", "made in Tokyo");
    const std::time_t stamp = 1600000001;  // odd: beyond what DOS times hold
    const auto touched =
        RunCommand("touch -d @" + std::to_string(stamp) + " " + ShellQuote(src + "/f.txt"));
    ASSERT_EQ(touched.exitCode, 0) << touched.output;
    // TZ applies only to the zip command, so the DOS fields it writes are in Tokyo local time.
    const auto made =
        RunCommand("cd " + ShellQuote(src) + " && TZ=Asia/Tokyo zip -q ../t.zip f.txt");
    ASSERT_EQ(made.exitCode, 0) << made.output;

    {
        // The zone is restored at the end of this block, before the checks. Those compare raw
        // seconds, so they do not depend on the zone.
        const TimeZoneScope zone("UTC");
        Open(dir / "t.zip");
        EXPECT_EQ(ExtractAll(), 1);
    }
    EXPECT_EQ(MTime(dest + "/f.txt").tv_sec, stamp);
    if (HaveProgram("unzip")) {
        const auto peer = RunCommand("TZ=UTC unzip -q -o " + ShellQuote(dir / "t.zip") + " -d " +
                                     ShellQuote(dir / "peer"));
        ASSERT_EQ(peer.exitCode, 0) << peer.output;
        // Info-ZIP unzip under UTC must give the same seconds as this reader.
        EXPECT_EQ(MTime(dir / "peer/f.txt").tv_sec, MTime(dest + "/f.txt").tv_sec);
    }
}

// The sample's third entry carries NTFS and Unicode path blocks, and its name and UTC time come
// from them. The first entry has no UTC block.
TEST_F(NamesTimesTest, LegacySampleWithNtfsAndUnicodePathBlocks) {
    Open((test::TestDataDir() / "legacy" / "sc-Zip.implode.zip").string());
    ASSERT_EQ(reader.Count(), 3);
    const TZipHeaderInfo& entry = reader.Entry(2);
    EXPECT_EQ(entry.FullName(), "ΓÑßΓ.txt");
    ASSERT_TRUE(entry.ModTimeUtc);
    EXPECT_EQ(entry.ModTimeUtc->Seconds, 1659378184);  // 2022-08-01 18:23:04 UTC
    EXPECT_FALSE(reader.Entry(0).ModTimeUtc);
    EXPECT_EQ(ExtractAll(), 3);
    EXPECT_EQ(MTime(dest + "/ΓÑßΓ.txt").tv_sec, 1659378184);
    if (HaveProgram("7zz")) {
        // 7-Zip's technical listing, run under UTC, serves as the oracle for both the name and the
        // time.
        const auto listed = RunCommand("TZ=UTC 7zz l -slt " + ShellQuote(reader.ZipName()));
        EXPECT_NE(listed.output.find("Path = ΓÑßΓ.txt\n"), std::string::npos) << listed.output;
        EXPECT_NE(listed.output.find("Modified = 2022-08-01 18:23:04"), std::string::npos)
            << listed.output;
    }
}

// The writer adds the extended timestamp only when asked; peers read it back.
TEST_F(NamesTimesTest, WriterAddsExtendedTimestampWhenAsked) {
    const std::string src = dir / "src";
    fs::create_directories(src + "/sub");
    test::WriteFileText(src + "/sub/f.txt", std::string(3000, 'z'));
    const std::time_t stamp = 1650000003;
    const struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    // Stamped after f.txt is written inside sub, so creating the file does not move sub's time
    // away from stamp.
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/sub/f.txt").c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/sub").c_str(), times, 0), 0);

    // Archives sub/ and sub/f.txt with relative stored paths, with or without the extended
    // timestamp, and returns the archive bytes. Zip must report both entries.
    const auto zipWith = [&](bool timestamps, const std::string& name) {
        TZipWriter writer;
        writer.DoProcessMessages = false;
        writer.AddExtendedTimestamp = timestamps;
        writer.SetRootDir(src);
        writer.SetStorePaths(true);
        writer.SetRelativePaths(true);
        writer.SetZipName(dir / name);
        writer.FilesList().Add(src + "/sub/");
        writer.FilesList().Add(src + "/sub/f.txt");
        EXPECT_EQ(writer.Zip(), 2);
        return test::ReadFileBytes(dir / name);
    };
    const std::vector<uint8_t> plain = zipWith(false, "plain.zip");
    const std::vector<uint8_t> stamped = zipWith(true, "stamped.zip");
    // Off: no extra field anywhere; on: the same archive with 9 bytes per header more.
    EXPECT_EQ(stamped.size(), plain.size() + 4 * TExtendedTimeExtra::kEncodedSize);
    // Entries in the plain archive have no extra field and no UTC time.
    Open(dir / "plain.zip");
    for (int i = 0; i < reader.Count(); ++i) {
        EXPECT_EQ(reader.Entry(i).ExtraFieldLength, 0);
        EXPECT_FALSE(reader.Entry(i).ModTimeUtc);
    }
    // Every entry in the stamped archive reads back stamp as its UTC time.
    Open(dir / "stamped.zip");
    for (int i = 0; i < reader.Count(); ++i) {
        ASSERT_TRUE(reader.Entry(i).ModTimeUtc) << i;
        EXPECT_EQ(reader.Entry(i).ModTimeUtc->Seconds, stamp);
    }
    EXPECT_EQ(ExtractAll(), 2);
    EXPECT_EQ(MTime(dest + "/sub/f.txt").tv_sec, stamp);

    if (HaveProgram("python3")) {
        // Local and central extra fields hold the block, and the archive tests clean.
        const std::string script =
            "import zipfile,struct,sys\n"
            "z=zipfile.ZipFile(sys.argv[1])\n"
            "assert z.testzip() is None\n"
            "f=open(sys.argv[1],'rb')\n"
            "for i in z.infolist():\n"
            "    f.seek(i.header_offset)\n"
            "    h=f.read(30)\n"
            "    n,m=struct.unpack('<HH',h[26:30])\n"
            "    f.seek(n,1)\n"
            "    local=f.read(m)\n"
            "    print(i.filename, i.extra.hex(), local.hex())\n";
        // The script tests the archive. For each entry it prints the name, the central extra field
        // in hex, and the local extra field in hex. The local field is found after the local
        // header's name, using the name and extra lengths at offsets 26 to 29.
        const auto out =
            RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(dir / "stamped.zip"));
        ASSERT_EQ(out.exitCode, 0) << out.output;
        // 0x5455, 5 bytes, flag 1, 1650000003 = 0x62590083.
        const std::string block =
            "55540500"
            "01"
            "83005962";
        // The folder and the file must each carry the same block in both the central and the local
        // header.
        EXPECT_NE(out.output.find("sub/ " + block + " " + block), std::string::npos) << out.output;
        EXPECT_NE(out.output.find("sub/f.txt " + block + " " + block), std::string::npos)
            << out.output;
    }
    if (HaveProgram("unzip")) {
        // Auckland is far from UTC, and the stamp is odd, so getting stamp back shows unzip used
        // the block rather than the DOS field.
        const auto peer =
            RunCommand("TZ=Pacific/Auckland unzip -q -o " + ShellQuote(dir / "stamped.zip") +
                       " -d " + ShellQuote(dir / "peer"));
        ASSERT_EQ(peer.exitCode, 0) << peer.output;
        EXPECT_EQ(MTime(dir / "peer/sub/f.txt").tv_sec, stamp);
    }
}

}  // namespace
}  // namespace tessary

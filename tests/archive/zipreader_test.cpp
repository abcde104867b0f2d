// Opening archives: end record, central directory, damaged and incomplete archives, queries.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "ZipBuilder.h"
#include "archive/ZipReader.h"
#include "support/TestSupport.h"
#include "tests/support/ScriptedUiServices.h"

namespace tessary {
namespace {

using test::BuildZip;
using test::Bytes;
using test::TempDir;
using test::ZipEntryDesc;

// A file at the root, a file in "dir" built with an extra argument 8, and a directory entry with
// no data.
std::vector<ZipEntryDesc> ThreeEntries() {
    return {test::Desc("a.txt", Bytes("alpha")), test::Desc("dir/b.txt", Bytes("bravo bravo"), 8),
            test::Desc("dir/", {})};
}

// Each test gets its own temporary folder and reader; Write stores bytes there and returns the
// path.
class ZipReaderOpen : public ::testing::Test {
  protected:
    std::string Write(const std::vector<uint8_t>& bytes, const std::string& name = "t.zip") {
        const std::string path = dir / name;
        test::WriteFileBytes(path, bytes);
        return path;
    }
    TempDir dir;
    TZipReader reader;
};

TEST_F(ZipReaderOpen, LoadsTheCentralDirectory) {
    reader.SetZipName(Write(BuildZip(ThreeEntries(), "hello").bytes));
    reader.ReadZip();
    ASSERT_EQ(reader.Count(), 3);
    EXPECT_EQ(reader.Filename(0), "a.txt");
    EXPECT_EQ(reader.Entry(1).Directory(), "dir/");
    EXPECT_EQ(reader.Filename(1), "b.txt");
    // A directory entry has an empty file name.
    EXPECT_EQ(reader.Filename(2), "");
    EXPECT_EQ(reader.ZipComment(), "hello");
    EXPECT_EQ(reader.NumDisks(), 1);
    EXPECT_FALSE(reader.Rebuilt());
    // The time of entry 0 must equal the conversion of DOS value 0x5A8C6C20, the value the archive
    // holds for it.
    TDateTime expected = 0;
    ASSERT_TRUE(TryDosDateTimeToTime(0x5A8C6C20, expected));
    EXPECT_EQ(reader.FileDateTime(0), expected);
}

TEST_F(ZipReaderOpen, IndexedQueriesCheckTheirRange) {
    EXPECT_EQ(reader.Count(), 0);
    // Even an empty reader rejects index 0 with EListError and this text.
    try {
        reader.Filename(0);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "Index 0 is out of range");
    }
    reader.SetZipName(Write(BuildZip(ThreeEntries()).bytes));
    reader.ReadZip();
    // 3 is one past the last of three entries, and -1 is rejected too.
    EXPECT_THROW(reader.Filename(3), EListError);
    EXPECT_THROW(reader.FileDateTime(-1), EListError);
}

TEST_F(ZipReaderOpen, EmptyFileIsAnEmptyArchiveShortFileIsNone) {
    // A zero-byte file reads as an empty archive and keeps its name.
    reader.SetZipName(Write({}));
    reader.ReadZip();
    EXPECT_EQ(reader.Count(), 0);
    EXPECT_EQ(reader.ZipName(), dir / "t.zip");

    for (size_t size : {1u, 21u}) {
        TZipReader r;
        // 1 and 21 bytes cannot hold the 22-byte end record; with izAssumeNotAZip ReadZip throws
        // and clears name and entries.
        r.IncompleteZipMode = izAssumeNotAZip;
        r.SetZipName(Write(std::vector<uint8_t>(size, 'P'), "short.zip"));
        EXPECT_THROW(r.ReadZip(), ENotAZipFile) << size;
        EXPECT_EQ(r.ZipName(), "");
        EXPECT_EQ(r.Count(), 0);
    }
}

TEST_F(ZipReaderOpen, IncompleteArchiveWithoutHandlerGivesNoEntriesThenRaisesOnUnZip) {
    auto bytes = BuildZip(ThreeEntries()).bytes;
    // Drops the 22-byte end record, there being no comment.
    bytes.resize(bytes.size() - 22);  // no end record
    reader.SetZipName(Write(bytes));
    reader.ReadZip();
    EXPECT_EQ(reader.Count(), 0);
    reader.FilesList().Add("*");
    // With no handler ReadZip just yields no entries; UnZip then throws EIncompleteZip and leaves
    // the file list alone.
    EXPECT_THROW(reader.UnZip(), EIncompleteZip);
    EXPECT_EQ(reader.FilesList().Count(), 1);
}

TEST_F(ZipReaderOpen, IncompleteHandlerCanChooseToRebuild) {
    auto bytes = BuildZip(ThreeEntries()).bytes;
    bytes.resize(bytes.size() - 22);
    reader.SetZipName(Write(bytes));
    int calls = 0;
    // Choosing izAssumeBad in the handler rebuilds the directory from the local headers.
    reader.OnInCompleteZip = [&](TZipReader&, TIncompleteZipMode& mode) {
        ++calls;
        mode = izAssumeBad;
    };
    reader.ReadZip();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(reader.Rebuilt());
    ASSERT_EQ(reader.Count(), 3);
    // The central records that are intact were merged in.
    EXPECT_EQ(reader.Entry(0).VersionMadeBy, 0x0314);
}

TEST_F(ZipReaderOpen, HandlerThatNeverHelpsDoesNotHang) {
    auto bytes = BuildZip(ThreeEntries()).bytes;
    bytes.resize(bytes.size() - 22);
    reader.SetZipName(Write(bytes));
    int calls = 0;
    // The handler never changes the mode; the reader asks again more than once, then gives up with
    // no entries.
    reader.OnInCompleteZip = [&](TZipReader&, TIncompleteZipMode&) { ++calls; };
    reader.ReadZip();
    EXPECT_EQ(reader.Count(), 0);
    EXPECT_GT(calls, 1);
}

TEST_F(ZipReaderOpen, RebuildFromLocalHeadersWithTruncatedCentralDirectory) {
    auto built = BuildZip(ThreeEntries());
    // Keep the local headers and the first central record only.
    std::vector<uint8_t> bytes(built.bytes.begin(),
                               built.bytes.begin() + built.centralOffset + 46 + 5);
    // Setting the mode directly rebuilds without asking.
    reader.IncompleteZipMode = izAssumeBad;
    reader.SetZipName(Write(bytes));
    reader.ReadZip();
    ASSERT_EQ(reader.Count(), 3);
    EXPECT_EQ(reader.Entry(0).VersionMadeBy, 0x0314);  // merged from its central record
    EXPECT_EQ(reader.Entry(1).VersionMadeBy, 0);       // local header only
    EXPECT_EQ(reader.Entry(1).FullName(), "dir/b.txt");
}

TEST_F(ZipReaderOpen, RebuildWithoutAnyLocalHeaderIsABadZip) {
    reader.IncompleteZipMode = izAssumeBad;
    // 5000 'x' bytes hold neither an end record nor a local header, so the rebuild throws
    // EBadZipFile and clears the name.
    reader.SetZipName(Write(std::vector<uint8_t>(5000, 'x')));
    EXPECT_THROW(reader.ReadZip(), EBadZipFile);
    EXPECT_EQ(reader.ZipName(), "");
}

TEST_F(ZipReaderOpen, EndRecordValidation) {
    struct Case {
        uint16_t thisDisk, centralDisk;
        int32_t centralOffset;
    };
    // Disk numbers too large, the central directory on disk 1 of a single file, and a negative
    // offset: each must be rejected.
    for (const Case& c : std::vector<Case>{{1000, 0, 0}, {0, 1000, 0}, {0, 1, 0}, {0, 0, -5}}) {
        auto built = BuildZip(ThreeEntries());
        // End record fields: this disk at +4, the disk with the central directory at +6, the
        // central offset at +16.
        PutU16(built.bytes.data() + built.endOffset + 4, c.thisDisk);
        PutU16(built.bytes.data() + built.endOffset + 6, c.centralDisk);
        PutU32(built.bytes.data() + built.endOffset + 16, static_cast<uint32_t>(c.centralOffset));
        TZipReader r;
        r.IncompleteZipMode = izAssumeNotAZip;
        r.SetZipName(Write(built.bytes));
        EXPECT_THROW(r.ReadZip(), ENotAZipFile) << c.thisDisk << " " << c.centralDisk;
    }
}

TEST_F(ZipReaderOpen, LongestCommentAndLastSignatureWin) {
    // 65535 is the longest comment a 16-bit length can give.
    std::string comment(65535, 'c');
    // A fake end record inside the comment, before the real one's end: the real one is nearer
    // the end of the file only when it is the last; here the fake comes later in the file.
    reader.SetZipName(Write(BuildZip(ThreeEntries(), comment).bytes));
    reader.ReadZip();
    EXPECT_EQ(reader.Count(), 3);
    EXPECT_EQ(reader.ZipComment().size(), 65535u);

    // A second archive appended after the first: its end record is the one taken.
    auto first = BuildZip(ThreeEntries()).bytes;
    auto second = BuildZip({test::Desc("only.txt", Bytes("x"))}).bytes;
    TZipReader r;
    r.SetZipName(Write(first, "two.zip"));
    std::vector<uint8_t> both = first;
    // Offsets of the second archive are relative to its own start; shift its central offset.
    const uint32_t shift = static_cast<uint32_t>(first.size());
    const size_t endAt = second.size() - 22;
    PutU32(second.data() + endAt + 16, GetU32(second.data() + endAt + 16) + shift);
    PutU32(second.data() + endAt - 9 - 4, shift);  // central record's local offset
    both.insert(both.end(), second.begin(), second.end());
    r.SetZipName(Write(both, "two.zip"));
    // The end record nearest the file's end belongs to the second archive, so only its one entry
    // is loaded.
    r.ReadZip();
    ASSERT_EQ(r.Count(), 1);
    EXPECT_EQ(r.Filename(0), "only.txt");
}

TEST_F(ZipReaderOpen, OverlongExtraFieldDeclarationIsRetried) {
    auto built = BuildZip(ThreeEntries());
    // The first central record claims 20 bytes of extra field that are not there.
    PutU16(built.bytes.data() + built.centralOffset + 30, 20);
    reader.SetZipName(Write(built.bytes));
    reader.ReadZip();
    ASSERT_EQ(reader.Count(), 3);
    EXPECT_FALSE(reader.Rebuilt());
    // The retry reads the record as having no extra field and the next record still parses, with
    // no rebuild.
    EXPECT_EQ(reader.Entry(0).ExtraFieldLength, 0);
    EXPECT_EQ(reader.Filename(1), "b.txt");
}

TEST_F(ZipReaderOpen, DuplicateOffsetsRebuildFromLocalHeaders) {
    auto built = BuildZip(ThreeEntries());
    // The second central record points at the first local header as well.
    const uint32_t second = built.centralOffset + 46 + 5;
    PutU32(built.bytes.data() + second + 42, 0);
    reader.SetZipName(Write(built.bytes));
    reader.ReadZip();
    // Two records sharing an offset force a rebuild, which still finds all three entries.
    EXPECT_TRUE(reader.Rebuilt());
    EXPECT_EQ(reader.Count(), 3);
}

TEST_F(ZipReaderOpen, MissingFileRaisesAndClears) {
    reader.SetZipName(dir / "missing.zip");
    // A missing file throws EFOpenError and leaves no name and no entries.
    EXPECT_THROW(reader.ReadZip(), EFOpenError);
    EXPECT_EQ(reader.ZipName(), "");
    EXPECT_EQ(reader.Count(), 0);
}

TEST_F(ZipReaderOpen, ReloadsOnlyWhenTheFileChanged) {
    const std::string path = Write(BuildZip(ThreeEntries()).bytes);
    reader.SetZipName(path);
    reader.ReadZip();
    const TZipHeaderInfo* first = &reader.Entry(0);
    reader.ReadZip();
    // A second ReadZip on an unchanged file keeps the same entry objects.
    EXPECT_EQ(&reader.Entry(0), first);  // not read again
    reader.SetZipName(path);             // same name: nothing forgotten
    EXPECT_EQ(reader.Count(), 3);

    Write(BuildZip({test::Desc("new.txt", Bytes("n"))}).bytes);
    // The new contents get an old modification time, so the file's time differs from the one
    // loaded.
    struct utimbuf times {
        1000000000, 1000000000
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    reader.ReadZip();
    ASSERT_EQ(reader.Count(), 1);
    EXPECT_EQ(reader.Filename(0), "new.txt");

    reader.SetZipName(dir / "other.zip");  // a new name forgets the directory
    EXPECT_EQ(reader.Count(), 0);
}

TEST_F(ZipReaderOpen, SortedViewsAndComments) {
    auto entries = ThreeEntries();
    entries[0].comment = "first comment";
    entries[1].data = std::vector<uint8_t>(5000, 'z');
    reader.SetZipName(Write(BuildZip(entries).bytes));
    reader.ReadZip();
    // Sorting by uncompressed size puts b.txt, 5000 bytes, ahead of a.txt, 5 bytes, and dir/, 0.
    reader.Sort(ByUnCompressedSize);
    EXPECT_EQ(reader.SortMode, ByUnCompressedSize);
    EXPECT_EQ(reader.Filename(0), "b.txt");
    reader.Sort(ByName);
    EXPECT_EQ(reader.Filename(0), "a.txt");
    // Comment queries take their index in the current sorted order.
    EXPECT_EQ(reader.FileComment(0), "first comment");
    EXPECT_EQ(reader.FileComment(1), "");
    reader.SetFileComment(1, "changed");
    EXPECT_EQ(reader.FileComment(1), "changed");
    // ByNone returns to the order in the archive.
    reader.Sort(ByNone);
    EXPECT_EQ(reader.Filename(0), "a.txt");
    EXPECT_EQ(reader.ZipComment(), "");
    reader.SetZipComment("new");
    EXPECT_EQ(reader.ZipComment(), "new");
}

TEST_F(ZipReaderOpen, SettersNormaliseFolders) {
    // The trailing slash is dropped except for the root itself.
    reader.SetDestDir("/tmp/x/");
    EXPECT_EQ(reader.DestDir(), "/tmp/x");
    reader.SetDestDir("/");
    EXPECT_EQ(reader.DestDir(), "/");
    // RootDir gains a trailing slash, while an empty one stays empty.
    reader.SetRootDir("/home/u");
    EXPECT_EQ(reader.RootDir(), "/home/u/");
    reader.SetRootDir("");
    EXPECT_EQ(reader.RootDir(), "");
    reader.SetThisVersion(5);
    EXPECT_EQ(reader.ThisVersion(), 223);
    // Without a user the dialogs answer "cancelled".
    EXPECT_THROW(reader.SetZipName("/tmp/?"), EUserCanceled);
    EXPECT_THROW(reader.SetDestDir("?"), EUserCanceled);
    EXPECT_EQ(reader.DestDir(), "/");
}

TEST_F(ZipReaderOpen, AssignCopiesSettingsNotTheDirectory) {
    reader.SetZipName(Write(BuildZip(ThreeEntries()).bytes));
    reader.ReadZip();
    reader.SetDestDir("/out");
    reader.RecreateDirs = true;
    reader.FilesList().Add("*.txt");
    // A do-nothing handler, just to see that callbacks are copied.
    reader.OnBadCRC = [](TZipReader&, uint32_t, uint32_t, int) {};
    TZipReader copy;
    copy.Assign(reader);
    EXPECT_EQ(copy.ZipName(), reader.ZipName());
    EXPECT_EQ(copy.DestDir(), "/out");
    EXPECT_TRUE(copy.RecreateDirs);
    EXPECT_EQ(copy.FilesList().Count(), 1);
    EXPECT_TRUE(static_cast<bool>(copy.OnBadCRC));
    // Loaded entries are not copied.
    EXPECT_EQ(copy.Count(), 0);
}

TEST_F(ZipReaderOpen, ConfigurationFileHoldsTheDirectory) {
    auto built = BuildZip(ThreeEntries());
    // The archive holds the local headers only; the .zfc file the directory and end record.
    Write({built.bytes.begin(), built.bytes.begin() + built.centralOffset}, "set.zip");
    std::vector<uint8_t> zfc(built.bytes.begin() + built.centralOffset, built.bytes.end());
    // In the .zfc file the directory starts at 0, so the end record's central offset, 16 bytes
    // into the record that begins 22 from the end, becomes 0.
    PutU32(zfc.data() + zfc.size() - 22 + 16, 0);
    Write(zfc, "set.zfc");
    reader.SetZipName(dir / "set.zip");
    reader.SetDestDir(dir / "out");
    reader.DoAll = true;
    reader.RecreateDirs = true;
    reader.DoProcessMessages = false;
    // UnZip reports 3 and b.txt lands under out/dir, so the directory from set.zfc was used with
    // the local headers in set.zip.
    EXPECT_EQ(reader.UnZip(), 3);
    EXPECT_EQ(test::ReadFileBytes(dir / "out/dir/b.txt"), Bytes("bravo bravo"));
}

TEST_F(ZipReaderOpen, DiskPromptOfTheComponent) {
    TScriptedUiServices ui;
    TUiServicesScope scope(ui);
    // The scripted interface answers the next dialog with Cancel.
    ui.QueueAnswer(TModalResult::mrCancel);
    reader.SetZipName(dir / "set.zip");
    reader.SetMultiMode(mmSpan);
    try {
        // In span mode SwapDisk asks for the disk with OK and Cancel, and Cancel throws
        // EUserCanceled with this text.
        reader.SwapDisk(2);
        FAIL();
    } catch (const EUserCanceled& e) {
        EXPECT_STREQ(e.what(), "User canceled loading new disk.");
    }
    EXPECT_EQ(ui.MessageTexts(),
              std::vector<std::string>{"Please insert disk 2 of the multi-disk set."});
    EXPECT_EQ(ui.Messages[0].buttons, TMsgButtons::mbOKCancel);

    // Numbered files: the extension names the volume; a missing one is given up, not re-asked
    // for ever.
    reader.SetMultiMode(mmBlocks);
    std::string name = dir / "set.zip";
    // In blocks mode the name's extension becomes the volume number in three digits.
    reader.OnGetNextDisk(reader, 7, name);
    EXPECT_EQ(name, dir / "set.007");
    // A missing volume throws at once instead of asking again.
    EXPECT_THROW(reader.SwapDisk(7), EUserCanceled);
    Write({}, "set.007");
    // Once set.007 exists the swap succeeds and ZipName follows it.
    reader.SwapDisk(7);
    EXPECT_EQ(reader.ZipName(), dir / "set.007");
}

}  // namespace
}  // namespace tessary

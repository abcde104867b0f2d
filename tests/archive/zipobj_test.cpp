/*
 * Tests the ZIP record types TZipHeaderInfo and TEndCentral and the signature setting: the bytes
 * of a fresh local header, name splitting and length bookkeeping, reading hand-built central
 * records, the date fix-up, failed reads that leave stream and fields as they were, round trips
 * through a memory stream, OEM name decoding, records continued on a next volume, and the search
 * for the end record near the end of a file. CentralRecord and EndRecordAt place raw little-endian
 * fields at fixed offsets, so the readers are tested against bytes not written by the code under
 * test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "archive/ZipObj.h"
#include "platform/Endian.h"
#include "platform/MemoryStream.h"

namespace tessary {
namespace {

// A 46-byte central record followed by the name: signature, version made by with the host in the
// high byte and 20 in the low, version needed 20, flags, method 8, DOS time, CRC, sizes 100 and
// 200, name length at 28 and local header offset 1234 at 42; all other fields stay 0.
std::vector<uint8_t> CentralRecord(const std::string& storedName, uint8_t hostByte = 0,
                                   uint16_t flags = 0, uint32_t dosTime = 0x58A46000) {
    std::vector<uint8_t> r(46, 0);
    PutU32(r.data(), kStandardCentralSig);
    PutU16(r.data() + 4, static_cast<uint16_t>(hostByte << 8 | 20));
    PutU16(r.data() + 6, 20);
    PutU16(r.data() + 8, flags);
    PutU16(r.data() + 10, 8);
    PutU32(r.data() + 12, dosTime);
    PutU32(r.data() + 16, 0x11223344);
    PutU32(r.data() + 20, 100);
    PutU32(r.data() + 24, 200);
    PutU16(r.data() + 28, static_cast<uint16_t>(storedName.size()));
    PutU32(r.data() + 42, 1234);
    r.resize(46 + storedName.size());
    std::copy(storedName.begin(), storedName.end(), r.begin() + 46);
    return r;
}

TEST(ZipHeaderInfo, FreshLocalHeaderHasTheDefaultBytes) {
    TZipHeaderInfo h;
    TMemoryStream m;
    h.WriteLocal(m);
    // Signature, version 20 (0x14), method 8 at offset 8, CRC 0xFFFFFFFF at 14, and zeros
    // elsewhere, with no name bytes after the 30.
    const std::vector<uint8_t> expected = {0x50, 0x4B, 0x03, 0x04, 0x14, 0,    0,    0,    0x08, 0,
                                           0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0};
    EXPECT_EQ(m.Data(), expected);
}

TEST(ZipHeaderInfo, NameSettersKeepTheLengthInStep) {
    TZipHeaderInfo h;
    // SetDirectory adds the trailing slash.
    h.SetDirectory("a/b");
    EXPECT_EQ(h.Directory(), "a/b/");
    h.SetFileName("c.txt");
    // The length counts directory and file: 4 bytes of "a/b/" plus 5 of "c.txt" make 9.
    EXPECT_EQ(h.FileNameLength, 9);
    TMemoryStream m;
    h.WriteLocal(m);
    EXPECT_EQ(std::string(m.Data().begin() + 30, m.Data().end()), "a/b/c.txt");
    // Clearing the directory drops the length back to the file name's 5.
    h.SetDirectory("");
    EXPECT_EQ(h.Directory(), "");
    EXPECT_EQ(h.FileNameLength, 5);
}

TEST(ZipHeaderInfo, CentralNamesSplitOnEitherSeparator) {
    struct Case {
        std::string stored, dir, file;
    };
    // Both '/' and '\\' split the name and the directory comes back with '/'; a name ending in a
    // separator is all directory with an empty file name.
    for (const Case& c : std::vector<Case>{{"dir/sub/", "dir/sub/", ""},
                                           {"dir\\x.txt", "dir/", "x.txt"},
                                           {"plain", "", "plain"},
                                           {"a/b\\c/d.e", "a/b/c/", "d.e"}}) {
        TMemoryStream m(CentralRecord(c.stored));
        TStream* s = &m;
        TZipHeaderInfo h;
        ASSERT_TRUE(h.ReadCentral(s)) << c.stored;
        EXPECT_EQ(h.Directory(), c.dir) << c.stored;
        EXPECT_EQ(h.FileName(), c.file) << c.stored;
        // FileNameLength stays the stored byte count.
        EXPECT_EQ(h.FileNameLength, c.stored.size());
        // The stream is left right after the record, at 46 plus the name length.
        EXPECT_EQ(m.Position(), 46 + static_cast<int64_t>(c.stored.size()));
    }
}

TEST(ZipHeaderInfo, DatesPassThroughTheFixUp) {
    struct Case {
        uint32_t stored, loaded;
    };
    // Hour 31 cannot occur; the fix-up brings it to 23 and keeps minutes, seconds and the date
    // half 0x21, while a stored 0 comes back with 0x21 in the date half.
    const uint32_t hours31 = (31u << 11) | (10u << 5) | 5u | (0x21u << 16);
    const uint32_t hours23 = (23u << 11) | (10u << 5) | 5u | (0x21u << 16);
    for (const Case& c :
         std::vector<Case>{{0, 0x00210000}, {hours31, hours23}, {0x58A46000, 0x58A46000}}) {
        TMemoryStream m(CentralRecord("x", 0, 0, c.stored));
        TStream* s = &m;
        TZipHeaderInfo h;
        ASSERT_TRUE(h.ReadCentral(s));
        EXPECT_EQ(h.LastModTimeDate, c.loaded);
    }
}

TEST(ZipHeaderInfo, ReadFailuresLeaveStreamAndFieldsUntouched) {
    TZipHeaderInfo local;
    local.SetFileName("f.txt");
    TMemoryStream m;
    local.WriteLocal(m);
    m.SetPosition(0);
    TStream* s = &m;
    TZipHeaderInfo h;
    h.CRC32 = 42;
    // A local header's signature does not match, so ReadCentral fails without moving the stream or
    // changing any field.
    EXPECT_FALSE(h.ReadCentral(s));  // positioned at a local header
    EXPECT_EQ(m.Position(), 0);
    EXPECT_EQ(h.CRC32, 42u);

    auto truncatedName = CentralRecord("name.txt");
    // Three bytes cut from the name make the record incomplete.
    truncatedName.resize(truncatedName.size() - 3);
    TMemoryStream t(truncatedName);
    s = &t;
    EXPECT_FALSE(h.ReadCentral(s));
    EXPECT_EQ(t.Position(), 0);

    // 29 bytes, one short of the 30-byte fixed local header.
    TMemoryStream shortLocal(std::vector<uint8_t>(m.Data().begin(), m.Data().begin() + 29));
    EXPECT_FALSE(h.ReadLocal(shortLocal));
    EXPECT_EQ(shortLocal.Position(), 0);
}

TEST(ZipHeaderInfo, RecordsRoundTrip) {
    TZipHeaderInfo h;
    h.SetDirectory("d/e");
    h.SetFileName("f g.bin");
    h.Flags = 1;
    h.CompressionMethod = 0;
    h.LastModTimeDate = 0x58A46000;
    h.CRC32 = 0xDEADBEEF;
    h.CompressedSize = 1012;
    h.UncompressedSize = 1000;
    h.ExternalAttributes = 0x81A40020;
    h.InternalAttributes = 0;
    h.DiskNumberStart = 3;
    h.SetFileComment("a comment");
    TMemoryStream m;
    // Two bytes in front of the header show that RelativeOffset is the position at which it was
    // written.
    m.Write("xx", 2);
    h.WriteLocal(m);
    EXPECT_EQ(h.RelativeOffset, 2);
    const int64_t centralAt = m.Position();
    h.WriteCentral(m);
    // CentralHeaderSize counts the whole record with its name and comment.
    EXPECT_EQ(m.Size(), centralAt + h.CentralHeaderSize());

    m.SetPosition(2);
    TZipHeaderInfo l;
    ASSERT_TRUE(l.ReadLocal(m));
    EXPECT_EQ(l.FullName(), "d/e/f g.bin");
    EXPECT_EQ(l.RelativeOffset, 2);
    // A local header carries no version-made-by field, so it reads back as 0.
    EXPECT_EQ(l.VersionMadeBy, 0);
    EXPECT_EQ(l.CRC32, 0xDEADBEEF);
    EXPECT_EQ(l.CompressedSize, 1012);

    m.SetPosition(centralAt);
    TStream* s = &m;
    TZipHeaderInfo c;
    ASSERT_TRUE(c.ReadCentral(s));
    EXPECT_EQ(c.CentralOffset, centralAt);
    EXPECT_EQ(c.FullName(), "d/e/f g.bin");
    EXPECT_EQ(c.ExternalAttributes, 0x81A40020u);
    EXPECT_EQ(c.DiskNumberStart, 3);
    EXPECT_EQ(c.RelativeOffset, 2);
    EXPECT_EQ(c.FileCommentLength, 9);
    EXPECT_FALSE(c.FileComment().has_value());  // comments are loaded on demand
}

TEST(ZipHeaderInfo, OemNamesAreDecodedOnlyFromDosHosts) {
    const std::string cp437 = "\x84rger.txt";  // "ärger.txt" in code page 437
    struct Case {
        bool oemConvert;
        uint8_t host;
        uint16_t flags;
        std::string expected;
    };
    // Decoding off, on from host 0, on from host 3, and on with the UTF-8 flag set; only the
    // second decodes the name.
    for (const Case& c : std::vector<Case>{{false, 0, 0, cp437},
                                           {true, 0, 0, "\xC3\xA4rger.txt"},
                                           {true, 3, 0, cp437},
                                           {true, 0, kFlagUtf8Name, cp437}}) {
        TMemoryStream m(CentralRecord(cp437, c.host, c.flags));
        TStream* s = &m;
        TZipHeaderInfo h;
        h.OEMConvert = c.oemConvert;
        ASSERT_TRUE(h.ReadCentral(s));
        EXPECT_EQ(h.FileName(), c.expected);
        EXPECT_EQ(h.FileNameLength, cp437.size());  // the stored length, for record sizes
    }
}

TEST(ZipHeaderInfo, CentralRecordContinuesOnTheNextVolume) {
    const auto rec = CentralRecord("vol.txt");
    // The record is cut after 20 bytes into two streams standing for two volumes.
    TMemoryStream first(std::vector<uint8_t>(rec.begin(), rec.begin() + 20));
    TMemoryStream second(std::vector<uint8_t>(rec.begin() + 20, rec.end()));
    TStream* s = &first;
    int calls = 0;
    TZipHeaderInfo h;
    // Called when the first stream runs out; it swaps in the next, ReadCentral continues from it
    // and leaves s pointing there.
    ASSERT_TRUE(h.ReadCentral(s, [&](TZipHeaderInfo&, TStream*& st) {
        ++calls;
        st = &second;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s, &second);
    EXPECT_EQ(h.FileName(), "vol.txt");
}

TEST(ZipHeaderInfo, AssignCopiesEverythingButTheOemMode) {
    TZipHeaderInfo a;
    a.SetDirectory("x");
    a.SetFileName("y");
    a.CRC32 = 7;
    a.SetFileComment("c");
    a.OEMConvert = true;
    TZipHeaderInfo b;
    // OEMConvert keeps b's default false.
    b.Assign(a);
    EXPECT_EQ(b.FullName(), "x/y");
    // "x/" plus "y" make 3.
    EXPECT_EQ(b.FileNameLength, 3);
    EXPECT_EQ(b.CRC32, 7u);
    ASSERT_TRUE(b.FileComment().has_value());
    EXPECT_EQ(*b.FileComment(), "c");
    EXPECT_FALSE(b.OEMConvert);
}

// A file of 'z' bytes holding an end record at offset: signature, total entries 5 at +10, comment
// length at +20 and the comment from +22.
std::vector<uint8_t> EndRecordAt(size_t fileSize, size_t offset, const std::string& comment) {
    std::vector<uint8_t> f(fileSize, 'z');
    PutU32(f.data() + offset, kStandardEndCentralSig);
    PutU16(f.data() + offset + 10, 5);
    PutU16(f.data() + offset + 20, static_cast<uint16_t>(comment.size()));
    std::copy(comment.begin(), comment.end(), f.begin() + static_cast<std::ptrdiff_t>(offset + 22));
    return f;
}

TEST(EndCentral, FindEndCases) {
    TEndCentral e;
    TMemoryStream empty;
    // An empty stream counts as found, an empty archive; fewer than 22 bytes cannot hold the
    // record and fail.
    EXPECT_TRUE(e.FindEnd(empty));
    TMemoryStream tooShort(std::vector<uint8_t>(21, 0));
    EXPECT_FALSE(e.FindEnd(tooShort));
    // 0x50 bytes throughout, yet no full signature.
    TMemoryStream none(std::vector<uint8_t>(5000, 0x50));
    EXPECT_FALSE(e.FindEnd(none));

    TMemoryStream at78(EndRecordAt(100, 78, ""));
    ASSERT_TRUE(e.FindEnd(at78));
    // A record at 78 in a 100-byte file ends exactly at the end; ZipCommentPos is offset plus 22,
    // giving 100.
    EXPECT_EQ(e.ZipCommentPos, 100);
    EXPECT_EQ(e.TotalEntries, 5);

    // A comment that holds the signature 22 or more bytes before the end: the later one wins.
    auto withFake = EndRecordAt(200, 100, std::string(78, 'c'));
    // The fake signature at 150 lies inside the real comment (122 to 199), 50 bytes before the
    // end; it is found, and its comment would begin at 172.
    PutU32(withFake.data() + 150, kStandardEndCentralSig);
    TMemoryStream fake(withFake);
    ASSERT_TRUE(e.FindEnd(fake));
    EXPECT_EQ(e.ZipCommentPos, 172);

    // The end record is searched for in the last 65557 bytes only.
    TMemoryStream far(EndRecordAt(70000, 100, ""));
    EXPECT_FALSE(e.FindEnd(far));
}

TEST(EndCentral, WriteAndFindRoundTrip) {
    TEndCentral e;
    e.TotalEntries = e.EntriesThisDisk = 2;
    e.CentralSize = 99;
    e.CentralOffset = 1000;
    e.SetComment("hello");
    TMemoryStream m;
    // Ten leading bytes shift every position: the comment starts at 10 plus 22, giving 32.
    m.Write(std::vector<uint8_t>(10, 0).data(), 10);
    e.WriteEnd(m);
    EXPECT_EQ(m.Size(), 10 + e.EndCentralSize());
    TEndCentral r;
    ASSERT_TRUE(r.FindEnd(m));
    EXPECT_EQ(r.TotalEntries, 2);
    EXPECT_EQ(r.CentralOffset, 1000);
    EXPECT_EQ(r.ZipCommentLength, 5);
    EXPECT_EQ(r.ZipCommentPos, 32);
    TEndCentral copy;
    copy.Assign(e);
    EXPECT_EQ(*copy.ZipComment(), "hello");
    EXPECT_EQ(copy.CentralSize, 99u);
}

TEST(Signatures, CustomSignaturesAreUsedAndZeroRestoresTheStandard) {
    // The local header signature is the second argument, as the written header starts with
    // 0x22222222.
    SetSignatures(0x11111111, 0x22222222, 0x33333333);
    TZipHeaderInfo h;
    TMemoryStream m;
    h.WriteLocal(m);
    EXPECT_EQ(GetU32(m.Data().data()), 0x22222222u);
    m.SetPosition(0);
    TZipHeaderInfo r;
    EXPECT_TRUE(r.ReadLocal(m));
    // Zeros restore the standard signatures, after which the header written with the custom one no
    // longer reads.
    SetSignatures(0, 0, 0);
    m.SetPosition(0);
    EXPECT_FALSE(r.ReadLocal(m));
    EXPECT_EQ(LocalSig, kStandardLocalSig);
}

}  // namespace
}  // namespace tessary

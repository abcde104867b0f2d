/*
 * Checks each fixed-size ZIP record type against byte layouts written out by hand. Every case in
 * the Cases table carries four things: a sample with every field set, its expected bytes, its size
 * and signature, and a RoundTrip closure that parses, compares with the sample and writes the
 * bytes again. The table-driven tests feed that closure exact, extended, truncated and corrupted
 * input. Separate tests cover the data descriptor without its signature, values too wide for their
 * on-disk field turning into the Zip64 mark, and method numbers the code does not know.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/ZipRecords.h"
#include "platform/Endian.h"

namespace tessary {
namespace {

using TBytes = std::vector<uint8_t>;

// The records' Bytes give a fixed-size std::array; copying it into a vector lets the round-trip
// result compare directly with Expected.
template <size_t N>
TBytes ToVector(const std::array<uint8_t, N>& bytes) {
    return TBytes(bytes.begin(), bytes.end());
}

// One record kind: a value with every field set, its bytes written by hand, the fixed size and
// the signature its parse expects, and the parse and the writer as the record offers them.
struct TRecordCase {
    // Shown by SCOPED_TRACE, so a failure names the record kind it came from.
    std::string Name;
    // Must hold exactly Size bytes; the first test asserts this before anything else.
    TBytes Expected;
    size_t Size;
    // The value of the first four bytes; the signature test uses it to leave the data descriptor
    // out.
    uint32_t Signature;
    // Parses (checking the value against the sample) and writes the bytes again; nullopt when
    // the parse fails.
    std::function<std::optional<TBytes>(const TBytes&)> RoundTrip;
};

// Each field gets a different value whose bytes differ, so a field written at the wrong offset or
// width changes the output; the hand layout puts 8 in the method field for Deflated.
TLocalHeaderRecord SampleLocal() {
    TLocalHeaderRecord r;
    r.VersionNeeded = 20;
    r.Flags = 0x0809;
    r.Method = TZipMethod::Deflated;
    r.DosDateTime = 0x58A46000;
    r.Crc32 = 0x11223344;
    r.CompressedSize = 0x01020304;
    r.UncompressedSize = 0x05060708;
    r.NameLength = 0x0A0B;
    r.ExtraLength = 0x0C0D;
    return r;
}

// The hand layout puts 99 in the method field for AesMarker, and the external attributes use their
// high half.
TCentralHeaderRecord SampleCentral() {
    TCentralHeaderRecord r;
    r.VersionMadeBy = 0x0314;
    r.VersionNeeded = 45;
    r.Flags = 0x0001;
    r.Method = TZipMethod::AesMarker;
    r.DosDateTime = 0x58A46001;
    r.Crc32 = 0xA1B2C3D4;
    r.CompressedSize = 0x11111111;
    r.UncompressedSize = 0x22222222;
    r.NameLength = 5;
    r.ExtraLength = 6;
    r.CommentLength = 7;
    r.DiskNumberStart = 8;
    r.InternalAttributes = 1;
    r.ExternalAttributes = 0x81A40000;
    r.LocalHeaderOffset = 0x33333333;
    return r;
}

TEndCentralRecord SampleEnd() {
    TEndCentralRecord r;
    r.ThisDisk = 2;
    r.CentralStartDisk = 1;
    r.EntriesThisDisk = 3;
    r.TotalEntries = 0x1234;
    r.CentralSize = 0x00ABCDEF;
    r.CentralOffset = 0x76543210;
    r.CommentLength = 9;
    return r;
}

// ThisDisk is above 16 bits, the counts are above 32 bits and CentralOffset has its top bit set,
// so a field handled too narrow or as signed would not round-trip.
TZip64EndRecord SampleZip64End() {
    TZip64EndRecord r;
    r.VersionMadeBy = 0x032D;
    r.VersionNeeded = 45;
    r.ThisDisk = 0x10000;
    r.CentralStartDisk = 0xFFFF;
    r.EntriesThisDisk = 0x100000000ull;
    r.TotalEntries = 0x100000001ull;
    r.CentralSize = 0x1'0000'0002ull;
    r.CentralOffset = 0x8000'0000'0000'0003ull;
    return r;
}

// Both disk fields exceed 16 bits and the offset exceeds 32 bits, so every field needs its full
// width.
TZip64Locator SampleLocator() {
    TZip64Locator r;
    r.Zip64EndDisk = 0x10001;
    r.Zip64EndOffset = 0x1'2345'6789ull;
    r.TotalDisks = 0x10002;
    return r;
}

// The records' layouts written out field by field, independently of the code under test.
TBytes Le(std::initializer_list<std::pair<uint64_t, int>> fields) {
    TBytes out;
    for (const auto& [value, width] : fields)
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

using TRoundTrip = std::function<std::optional<TBytes>(const TBytes&)>;

// A record of the configurable signatures: parsed and written with the one given.
template <typename Record>
TRoundTrip WithSignature(const Record& sample, uint32_t signature) {
    // The closure holds copies of the sample and signature, so it stays valid after Cases returns.
    // EXPECT_EQ does not stop the test, so a wrong field is reported and the written bytes are
    // still compared.
    return [sample, signature](const TBytes& b) -> std::optional<TBytes> {
        const std::optional<Record> r = Record::Parse(b, signature);
        if (!r) return std::nullopt;
        EXPECT_EQ(*r, sample);
        return ToVector(r->Bytes(signature));
    };
}

// A record of a fixed signature.
template <typename Record>
TRoundTrip Fixed(const Record& sample) {
    // For records whose signature is fixed inside the type, so Parse and Bytes take none.
    return [sample](const TBytes& b) -> std::optional<TBytes> {
        const std::optional<Record> r = Record::Parse(b);
        if (!r) return std::nullopt;
        EXPECT_EQ(*r, sample);
        return ToVector(r->Bytes());
    };
}

// Parse has to be told whether the sizes are 4 or 8 bytes wide; the sample's own flag decides it,
// and this Bytes already returns a vector.
TRoundTrip Descriptor(const TDataDescriptor& sample) {
    return [sample](const TBytes& b) -> std::optional<TBytes> {
        const std::optional<TDataDescriptor> r = TDataDescriptor::Parse(b, sample.Zip64);
        if (!r) return std::nullopt;
        EXPECT_EQ(*r, sample);
        return r->Bytes();
    };
}

// In the Zip64 form both sizes exceed 32 bits and would not fit the narrow fields.
TDataDescriptor SampleDescriptor(bool zip64) {
    TDataDescriptor d;
    d.Zip64 = zip64;
    d.Crc32 = 0xCAFEBABE;
    d.CompressedSize = zip64 ? 0x1'0000'0000ull : 0x12345678;
    d.UncompressedSize = zip64 ? 0x2'0000'0001ull : 0x23456789;
    return d;
}

std::vector<TRecordCase> Cases() {
    // A signature that is not a standard one, to show the local header honours the one it is
    // given.
    constexpr uint32_t kOwnSig = 0x11223355;
    const auto localFields = [](uint32_t signature) {
        return Le({{signature, 4},
                   {20, 2},
                   {0x0809, 2},
                   {8, 2},
                   {0x58A46000, 4},
                   {0x11223344, 4},
                   {0x01020304, 4},
                   {0x05060708, 4},
                   {0x0A0B, 2},
                   {0x0C0D, 2}});
    };
    // Summing the widths gives each record's size: local header 30, central header 46, end record
    // 22, Zip64 end record 56, locator 20, and descriptors of 16 and 24. In the Zip64 end record
    // the 44 after the signature is 56 minus the 12 leading bytes, and no sample sets it, so the
    // writer must supply it.
    return {
        {"local header", localFields(kStandardLocalSig), TLocalHeaderRecord::kSize,
         kStandardLocalSig, WithSignature(SampleLocal(), kStandardLocalSig)},
        {"local header with an own signature", localFields(kOwnSig), TLocalHeaderRecord::kSize,
         kOwnSig, WithSignature(SampleLocal(), kOwnSig)},
        {"central header",
         Le({{kStandardCentralSig, 4},
             {0x0314, 2},
             {45, 2},
             {1, 2},
             {99, 2},
             {0x58A46001, 4},
             {0xA1B2C3D4, 4},
             {0x11111111, 4},
             {0x22222222, 4},
             {5, 2},
             {6, 2},
             {7, 2},
             {8, 2},
             {1, 2},
             {0x81A40000, 4},
             {0x33333333, 4}}),
         TCentralHeaderRecord::kSize, kStandardCentralSig,
         WithSignature(SampleCentral(), kStandardCentralSig)},
        {"end record",
         Le({{kStandardEndCentralSig, 4},
             {2, 2},
             {1, 2},
             {3, 2},
             {0x1234, 2},
             {0x00ABCDEF, 4},
             {0x76543210, 4},
             {9, 2}}),
         TEndCentralRecord::kSize, kStandardEndCentralSig,
         WithSignature(SampleEnd(), kStandardEndCentralSig)},
        {"Zip64 end record",
         Le({{kZip64EndSig, 4},
             {44, 8},
             {0x032D, 2},
             {45, 2},
             {0x10000, 4},
             {0xFFFF, 4},
             {0x100000000ull, 8},
             {0x100000001ull, 8},
             {0x1'0000'0002ull, 8},
             {0x8000'0000'0000'0003ull, 8}}),
         TZip64EndRecord::kSize, kZip64EndSig, Fixed(SampleZip64End())},
        {"Zip64 locator",
         Le({{kZip64LocatorSig, 4}, {0x10001, 4}, {0x1'2345'6789ull, 8}, {0x10002, 4}}),
         TZip64Locator::kSize, kZip64LocatorSig, Fixed(SampleLocator())},
        {"data descriptor",
         Le({{kDataDescriptorSig, 4}, {0xCAFEBABE, 4}, {0x12345678, 4}, {0x23456789, 4}}),
         TDataDescriptor::kSize, kDataDescriptorSig, Descriptor(SampleDescriptor(false))},
        {"Zip64 data descriptor",
         Le({{kDataDescriptorSig, 4},
             {0xCAFEBABE, 4},
             {0x1'0000'0000ull, 8},
             {0x2'0000'0001ull, 8}}),
         TDataDescriptor::kZip64Size, kDataDescriptorSig, Descriptor(SampleDescriptor(true))},
    };
}

TEST(ZipRecords, EachRecordParsesItsLayoutAndWritesTheSameBytes) {
    for (const TRecordCase& c : Cases()) {
        SCOPED_TRACE(c.Name);
        // ASSERT ends the whole test when a hand layout and kSize disagree, since the remaining
        // checks would be meaningless.
        ASSERT_EQ(c.Expected.size(), c.Size);
        EXPECT_EQ(c.RoundTrip(c.Expected), c.Expected);
        // Bytes after the fixed part (a name, a comment) are not the record's.
        TBytes longer = c.Expected;
        // Four trailing bytes: the parse must take only the fixed part, and the rewrite must yield
        // just kSize bytes.
        longer.insert(longer.end(), {'n', 'a', 'm', 'e'});
        EXPECT_EQ(c.RoundTrip(longer), c.Expected);
    }
}

TEST(ZipRecords, TruncatedInputAtEveryLengthFailsWithoutReadingPastIt) {
    for (const TRecordCase& c : Cases()) {
        SCOPED_TRACE(c.Name);
        // Every prefix shorter than the record is tried, from zero bytes up to one short.
        for (size_t n = 0; n < c.Size; ++n) {
            // Exactly n bytes on the heap: a read past them shows under the address sanitizer.
            const TBytes cut(c.Expected.begin(),
                             c.Expected.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_FALSE(c.RoundTrip(cut).has_value()) << n << " bytes";
        }
    }
}

TEST(ZipRecords, AnotherSignatureIsRefused) {
    for (const TRecordCase& c : Cases()) {
        if (c.Signature == kDataDescriptorSig) continue;  // optional there: see below
        SCOPED_TRACE(c.Name);
        // Flipping bit 0x40 in each of the four signature bytes in turn; any single changed byte
        // must fail the parse.
        for (size_t at = 0; at < 4; ++at) {
            TBytes wrong = c.Expected;
            wrong[at] ^= 0x40;
            EXPECT_FALSE(c.RoundTrip(wrong).has_value()) << "byte " << at;
        }
    }
    // The configurable signatures: a record written with one is not read with the other.
    const auto own = SampleLocal().Bytes(0x22222222);
    EXPECT_FALSE(TLocalHeaderRecord::Parse(own, kStandardLocalSig));
    EXPECT_TRUE(TLocalHeaderRecord::Parse(own, 0x22222222));
    // Three bytes cannot hold a four-byte signature, even when they match its start.
    EXPECT_FALSE(HasSignature(std::span(own).first(3), 0x22222222));
}

TEST(ZipRecords, DataDescriptorWithoutItsSignature) {
    for (const bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64);
        TDataDescriptor d;
        d.Signed = false;
        d.Zip64 = zip64;
        d.Crc32 = 0x01020304;
        d.CompressedSize = zip64 ? 0x1'0000'0000ull : 7;
        d.UncompressedSize = 9;
        const TBytes bytes = d.Bytes();
        // Without the signature: the CRC plus two sizes of 4 or of 8 bytes, giving 12 or 20.
        ASSERT_EQ(bytes.size(), zip64 ? 20u : 12u);
        EXPECT_EQ(GetU32(bytes.data()), 0x01020304u);
        EXPECT_EQ(TDataDescriptor::Parse(bytes, zip64), d);
        // Every prefix shorter than the unsigned form must also fail.
        for (size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(TDataDescriptor::Parse(std::span(bytes).first(n), zip64)) << n;
    }
}

// Values wider than their field on disk are written as the Zip64 mark, which the value itself
// then travels beside (extra field, Zip64 end record); parsing gives the mark back.
TEST(ZipRecords, WideValuesAreWrittenAsTheZip64Mark) {
    TCentralHeaderRecord central = SampleCentral();
    // 2^32 needs 33 bits, so it is written as the mark.
    central.CompressedSize = 0x1'0000'0000ull;
    // A value already equal to the mark reads back as the mark.
    central.UncompressedSize = kZip64Mark32;
    central.LocalHeaderOffset = 0x7FFF'FFFF'FFFF'FFFFull;
    // Above 16 bits, so the disk number takes the 16-bit mark.
    central.DiskNumberStart = 0x12345;
    const auto c =
        TCentralHeaderRecord::Parse(central.Bytes(kStandardCentralSig), kStandardCentralSig);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->CompressedSize, kZip64Mark32);
    EXPECT_EQ(c->UncompressedSize, kZip64Mark32);
    EXPECT_EQ(c->LocalHeaderOffset, kZip64Mark32);
    EXPECT_EQ(c->DiskNumberStart, kZip64Mark16);
    EXPECT_EQ(c->Crc32, central.Crc32);  // the neighbours are untouched

    TLocalHeaderRecord local = SampleLocal();
    local.CompressedSize = 0x1'0000'0000ull;
    // Fits 32 bits, so it survives unchanged.
    local.UncompressedSize = 0xFFFF'FFFEull;
    const auto l = TLocalHeaderRecord::Parse(local.Bytes(kStandardLocalSig), kStandardLocalSig);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->CompressedSize, kZip64Mark32);
    EXPECT_EQ(l->UncompressedSize, 0xFFFF'FFFEull);

    TEndCentralRecord end;
    end.ThisDisk = 0x10000;
    // Fits 16 bits, so it survives; the fields either side of it do not.
    end.CentralStartDisk = 0xFFFE;
    end.EntriesThisDisk = 0x10000;
    end.TotalEntries = 0xFFFF;
    end.CentralSize = 0x1'0000'0000ull;
    end.CentralOffset = 0xFFFF'FFFEull;
    const auto e = TEndCentralRecord::Parse(end.Bytes(EndCentralSig), EndCentralSig);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ThisDisk, kZip64Mark16);
    EXPECT_EQ(e->CentralStartDisk, 0xFFFEu);
    EXPECT_EQ(e->EntriesThisDisk, kZip64Mark16);
    EXPECT_EQ(e->TotalEntries, kZip64Mark16);
    EXPECT_EQ(e->CentralSize, kZip64Mark32);
    EXPECT_EQ(e->CentralOffset, 0xFFFF'FFFEull);

    // Parsed as the narrow form, where the 2^32 size cannot fit its 4-byte field.
    TDataDescriptor narrow;
    narrow.CompressedSize = 0x1'0000'0000ull;
    const auto d = TDataDescriptor::Parse(narrow.Bytes(), false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->CompressedSize, kZip64Mark32);
}

TEST(ZipRecords, MethodsKeepTheirNumbers) {
    // An unknown number survives a record as it is.
    TLocalHeaderRecord r = SampleLocal();
    // A number with no named enumerator must pass through the record and the helpers unchanged.
    r.Method = TZipMethod{42};
    const auto back = TLocalHeaderRecord::Parse(r.Bytes(LocalSig), LocalSig);
    ASSERT_TRUE(back);
    EXPECT_EQ(MethodNumber(back->Method), 42);
    EXPECT_FALSE(IsSupportedMethod(back->Method));
    EXPECT_EQ(UnsupportedMethodText(back->Method), "compression method 42 is not supported");
    EXPECT_EQ(CompressionMethodName(TZipMethod::Deflated), "deflate");
    EXPECT_EQ(kMethodDeflated, 8);
    EXPECT_EQ(kMethodAesMarker, 99);
}

}  // namespace
}  // namespace tessary

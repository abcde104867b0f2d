/*
 * Reads and writes the headers of a Zip archive: the per-entry central and local headers, and the
 * end-of-directory record with its optional Zip64 form. TZipHeaderInfo holds one entry.
 * ReadCentral and ReadLocal parse the fixed bytes and read the name. They then peek at the extra
 * field, decode the name, copy the fields in, and finally let a Zip64 extra block overwrite any
 * marked 32-bit values. WriteCentral and WriteLocal go the other way through CentralRecord,
 * LocalRecord and StoredName. TEndCentral finds the end record by scanning backward from the
 * file's end, then looks for a Zip64 end record through its locator; Assign and AssignTo copy
 * either type while keeping comment text and comment length in step.
 */
#include "archive/ZipObj.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "platform/CodePage437.h"
#include "platform/DosTime.h"
#include "platform/Endian.h"

namespace tessary {

namespace {

// Stored names may use either '/' or '\' as separator; in memory both become the native one.
std::string ToNativeSeparators(std::string name) {
    // The string is taken by value, so the caller's copy is left as it was; only backslashes are
    // rewritten.
    std::replace(name.begin(), name.end(), '\\', kPathDelim);
    return name;
}

// The buffer is sized first so Read fills it in place; a zero length succeeds without touching the
// stream, and a short read returns false.
bool ReadName(TStream& stream, uint16_t length, std::string& name) {
    name.assign(length, '\0');
    return length == 0 || stream.Read(name.data(), length) == length;
}

// Reads up to length bytes and puts the stream back where it was; fewer bytes come back when
// the stream ends first.
std::vector<uint8_t> PeekBytes(TStream& stream, uint16_t length) {
    std::vector<uint8_t> bytes(length);
    if (length == 0) return bytes;
    // A negative Read result counts as zero bytes, so nothing is kept and no seek follows.
    const int32_t got = std::max(stream.Read(bytes.data(), length), 0);
    bytes.resize(static_cast<size_t>(got));
    // Seeking back by exactly the bytes read restores the start position even when the stream
    // ended early, so callers can still read the extra field afterwards.
    if (got > 0) stream.Seek(-static_cast<int64_t>(got), TSeekOrigin::soCurrent);
    return bytes;
}

// A size or offset for a record's 64-bit field; the record writes a value that does not fit
// its narrower field on disk as the Zip64 mark, and so a negative one too.
uint64_t Field64(int64_t value) {
    // Example: -1 becomes kZip64Mark32, while 100 stays 100; values at or above the 32-bit limit
    // pass through unchanged for the record to handle.
    return value < 0 ? uint64_t{kZip64Mark32} : static_cast<uint64_t>(value);
}

// Writes a record's fixed part followed by its variable parts.
template <size_t N>
void WriteRecord(TStream& stream, const std::array<uint8_t, N>& fixed,
                 std::initializer_list<std::string_view> parts) {
    // Fixed bytes and every part are gathered into one buffer so the whole record goes out in a
    // single Write.
    std::vector<uint8_t> rec(fixed.begin(), fixed.end());
    for (const std::string_view part : parts)
        rec.insert(rec.end(), part.begin(), part.end());
    stream.Write(rec.data(), static_cast<int32_t>(rec.size()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZipHeaderInfo

void TZipHeaderInfo::Clear() {
    // Resets every field to the defaults of a fresh entry, including the name parts, comment and
    // parsed extra blocks, so no value from an earlier record survives.
    VersionMadeBy = 20;
    VersionNeeded = 20;
    Flags = 0;
    SetMethod(TZipMethod::Deflated);
    LastModTimeDate = 0;
    CRC32 = 0xFFFFFFFF;
    CompressedSize = 0;
    UncompressedSize = 0;
    FileNameLength = 0;
    ExtraFieldLength = 0;
    LocalExtraFieldLength = 0;
    FileCommentLength = 0;
    DiskNumberStart = 0;
    InternalAttributes = 1;
    ExternalAttributes = 0x20;
    RelativeOffset = 0;
    CentralOffset = 0;
    Zip64Local = false;
    Included = false;
    EntryState = 0;
    Selected = false;
    ModTimeUtc.reset();
    UnicodeComment.reset();
    Aes.reset();
    NameRecoded = false;
    fileName_.clear();
    directory_.clear();
    fileComment_.reset();
}

void TZipHeaderInfo::UpdateNameLength() {
    // The stored length is directory plus file name; for example "docs/" and "a.txt" give 10.
    FileNameLength = static_cast<uint16_t>(directory_.size() + fileName_.size());
}

void TZipHeaderInfo::SetFileName(const std::string& name) {
    // An unchanged name skips the recount, so a length taken from a record, which SplitAndSetName
    // leaves alone, survives.
    if (name == fileName_) return;
    fileName_ = name;
    UpdateNameLength();
}

void TZipHeaderInfo::SetDirectory(const std::string& path) {
    std::string value = path;
    // A non-empty directory always ends in kPathDelim, so "docs" becomes "docs" plus the
    // delimiter; an empty path stays empty.
    if (!value.empty() && value.back() != kPathDelim) value += kPathDelim;
    if (value == directory_) return;
    directory_ = std::move(value);
    UpdateNameLength();
}

void TZipHeaderInfo::SetFileComment(std::optional<std::string> text) {
    fileComment_ = std::move(text);
    // No text gives a length of 0.
    FileCommentLength = fileComment_ ? static_cast<uint16_t>(fileComment_->size()) : 0;
}

std::string TZipHeaderInfo::CommentFromStored(const std::string& stored) const {
    // The Unicode comment block replaces the stored comment only when it was built for exactly
    // these stored bytes.
    return UnicodeComment && UnicodeComment->Matches(stored) ? UnicodeComment->Text : stored;
}

void TZipHeaderInfo::SplitAndSetName(const std::string& fullName) {
    // Example: "a/b/c.txt" with '/' as delimiter cuts at 3, so dirLength is 4, the directory is
    // "a/b/" and the file is "c.txt"; with no delimiter the directory is empty.
    const size_t cut = fullName.find_last_of(kPathDelim);
    const size_t dirLength = cut == std::string::npos ? 0 : cut + 1;
    // Set the parts directly: the stored name length stays what the record said.
    directory_ = fullName.substr(0, dirLength);
    fileName_ = fullName.substr(dirLength);
}

void TZipHeaderInfo::ResetForRecord(const std::string& fullName) {
    // Clears state a reused object would carry from an earlier record; FileCommentLength keeps the
    // record's value even though the comment text is dropped.
    CentralOffset = 0;
    SplitAndSetName(fullName);
    fileComment_.reset();
    Included = false;
    Selected = false;
    ModTimeUtc.reset();
    UnicodeComment.reset();
    Aes.reset();
    NameRecoded = false;
}

template <typename Header>
void TZipHeaderInfo::TakeSharedFields(const Header& r) {
    // Holds the fields common to both record types. The DOS date passes through FixDosDateTime,
    // and FileNameLength comes from the record, not from the decoded name.
    VersionNeeded = r.VersionNeeded;
    Flags = r.Flags;
    SetMethod(r.Method);
    LastModTimeDate = FixDosDateTime(r.DosDateTime);
    CRC32 = r.Crc32;
    CompressedSize = static_cast<int64_t>(r.CompressedSize);
    UncompressedSize = static_cast<int64_t>(r.UncompressedSize);
    FileNameLength = r.NameLength;
}

template <typename Header>
void TZipHeaderInfo::GiveSharedFields(Header& r, size_t nameLength) const {
    // Negative sizes go out as the Zip64 mark through Field64; the name length is that of the
    // stored form the caller passes in.
    r.VersionNeeded = VersionNeeded;
    r.Flags = Flags;
    r.Method = Method();
    r.DosDateTime = LastModTimeDate;
    r.Crc32 = CRC32;
    r.CompressedSize = Field64(CompressedSize);
    r.UncompressedSize = Field64(UncompressedSize);
    r.NameLength = static_cast<uint16_t>(nameLength);
}

void TZipHeaderInfo::SetFromCentral(const TCentralHeaderRecord& r, const std::string& fullName) {
    // TakeSharedFields sets FileNameLength before ResetForRecord splits the name, and the split
    // leaves that length as the record gave it.
    VersionMadeBy = r.VersionMadeBy;
    TakeSharedFields(r);
    ExtraFieldLength = r.ExtraLength;
    FileCommentLength = r.CommentLength;
    DiskNumberStart = r.DiskNumberStart;
    InternalAttributes = r.InternalAttributes;
    ExternalAttributes = r.ExternalAttributes;
    RelativeOffset = static_cast<int64_t>(r.LocalHeaderOffset);
    ResetForRecord(fullName);
}

void TZipHeaderInfo::SetFromLocal(const TLocalHeaderRecord& r, const std::string& fullName) {
    // A local header has none of these central-only fields, so they are zeroed.
    VersionMadeBy = 0;
    TakeSharedFields(r);
    LocalExtraFieldLength = r.ExtraLength;
    FileCommentLength = 0;
    DiskNumberStart = 0;
    InternalAttributes = 0;
    ExternalAttributes = 0;
    RelativeOffset = 0;
    ResetForRecord(fullName);
}

TCentralHeaderRecord TZipHeaderInfo::CentralRecord(size_t nameLength) const {
    TCentralHeaderRecord r;
    r.VersionMadeBy = VersionMadeBy;
    GiveSharedFields(r, nameLength);
    r.ExtraLength = ExtraFieldLength;
    r.CommentLength = FileCommentLength;
    r.DiskNumberStart = DiskNumberStart;
    r.InternalAttributes = InternalAttributes;
    r.ExternalAttributes = ExternalAttributes;
    r.LocalHeaderOffset = Field64(RelativeOffset);
    return r;
}

TLocalHeaderRecord TZipHeaderInfo::LocalRecord(size_t nameLength) const {
    TLocalHeaderRecord r;
    GiveSharedFields(r, nameLength);
    // A local header with a Zip64 extra field marks both sizes, whatever they are.
    if (Zip64Local) r.CompressedSize = r.UncompressedSize = kZip64Mark32;
    r.ExtraLength = LocalExtraFieldLength;
    return r;
}

std::string TZipHeaderInfo::ToOem(const std::string& name) const {
    // Stored names go out exactly as held in memory; no code page conversion is made here.
    return name;
}

std::string TZipHeaderInfo::FromOem(const std::string& name) const {
    // With OEMConvert set, the bytes are read as code page 437 and converted to UTF-8.
    return OEMConvert ? Cp437ToUtf8(name) : name;
}

std::string TZipHeaderInfo::DecodeName(const std::string& raw, uint16_t recordFlags, bool oemHost,
                                       TExtraBytes extra) const {
    // A Unicode path block counts only when it was made for exactly these stored bytes: a tool
    // that renamed the entry without knowing the block left it stale.
    if (std::optional<std::string> unicode = MatchingUnicodeText(extra, kExtraUnicodePath, raw))
        return ToNativeSeparators(std::move(*unicode));
    // Without a matching Unicode block, separators are normalized first and the OEM conversion
    // follows.
    std::string name = ToNativeSeparators(raw);
    // A name flagged as UTF-8 stands as it is.
    if (oemHost && (recordFlags & kFlagUtf8Name) == 0) name = FromOem(name);
    return name;
}

void TZipHeaderInfo::TakeExtraBlocks(TExtraBytes extra, bool nameRecoded) {
    // The comment and AES blocks are cleared before their lookups, so a record without them leaves
    // them empty.
    ModTimeUtc = ModTimeFromExtra(extra);
    UnicodeComment.reset();
    if (const std::optional<TExtraBytes> data = FindExtraBlock(extra, kExtraUnicodeComment))
        UnicodeComment = TUnicodeExtra::Parse(*data);
    Aes.reset();
    if (const std::optional<TExtraBytes> data = FindExtraBlock(extra, kExtraAes))
        Aes = TAesExtra::Parse(*data);
    NameRecoded = nameRecoded;
}

bool TZipHeaderInfo::ReadCentral(TStream*& stream, const TNextVolumeFn& nextVolume) {
    // The start position lets a failed parse rewind the stream.
    const int64_t start = stream->Position();
    std::array<uint8_t, TCentralHeaderRecord::kSize> bytes{};
    const auto want = static_cast<int32_t>(bytes.size());
    int32_t got = std::max(stream->Read(bytes.data(), want), 0);
    // Nothing left, or a record begun: it continues on the next volume.
    const bool continues =
        got == 0 || (got < want && HasSignature(std::span(bytes).first(got), CentralSig));
    // nextVolume may replace the stream, since the pointer is passed by reference. Reading then
    // resumes into the rest of the buffer: with 10 bytes already read, it asks for want minus 10
    // more.
    if (continues && nextVolume) {
        nextVolume(*this, stream);
        got += std::max(stream->Read(bytes.data() + got, want - got), 0);
    }
    const std::optional<TCentralHeaderRecord> rec =
        TCentralHeaderRecord::Parse(std::span(bytes).first(got), CentralSig);
    std::string name;
    // Parse fails on too few bytes or a wrong signature; the stream is put back at the record's
    // start.
    if (!rec || !ReadName(*stream, rec->NameLength, name)) {
        stream->Seek(start, TSeekOrigin::soBeginning);
        return false;
    }
    // The extra field is only peeked, not consumed, so the stream stays at its start.
    const std::vector<uint8_t> extra = PeekBytes(*stream, rec->ExtraLength);
    // Only names written by DOS-family hosts are in the OEM code page.
    const std::string fullName =
        DecodeName(name, rec->Flags, IsDosFamilyHost(rec->HostSystem()), extra);
    SetFromCentral(*rec, fullName);
    // NameRecoded is set when decoding changed more than the separators, such as a Unicode path or
    // an OEM conversion.
    TakeExtraBlocks(extra, fullName != ToNativeSeparators(name));
    // CentralOffset is the position this read began on the stream it started with.
    CentralOffset = start;
    // Zip64 values are applied last so they overwrite the marked sizes and offset that
    // SetFromCentral copied.
    ApplyZip64Extra(extra, true);
    return true;
}

bool TZipHeaderInfo::ReadLocal(TStream& stream) {
    const int64_t start = stream.Position();
    std::array<uint8_t, TLocalHeaderRecord::kSize> bytes{};
    const int32_t got = std::max(stream.Read(bytes.data(), static_cast<int32_t>(bytes.size())), 0);
    const std::optional<TLocalHeaderRecord> rec =
        TLocalHeaderRecord::Parse(std::span(bytes).first(got), LocalSig);
    std::string name;
    if (!rec || !ReadName(stream, rec->NameLength, name)) {
        stream.Seek(start, TSeekOrigin::soBeginning);
        return false;
    }
    // A local header has no host byte: its name is taken as the OEM code page.
    const std::vector<uint8_t> extra = PeekBytes(stream, rec->ExtraLength);
    // The host flag is always true for local headers, so a name without the UTF-8 flag goes
    // through FromOem.
    const std::string fullName = DecodeName(name, rec->Flags, true, extra);
    SetFromLocal(*rec, fullName);
    TakeExtraBlocks(extra, fullName != ToNativeSeparators(name));
    // Set after SetFromLocal, which zeroes RelativeOffset.
    RelativeOffset = start;
    // Zip64Local remembers whether a Zip64 block was present, so LocalRecord marks both sizes
    // again when writing.
    Zip64Local = ApplyZip64Extra(extra, false);
    return true;
}

bool TZipHeaderInfo::NeedsZip64Central() const {
    // Example: a 5 GiB file exceeds the 32-bit limit and needs the central Zip64 block; a volume
    // number is checked against the 16-bit limit instead.
    return UncompressedSize >= kZip64Limit32 || CompressedSize >= kZip64Limit32 ||
           RelativeOffset >= kZip64Limit32 || DiskNumberStart >= kZip64Limit16;
}

std::vector<uint8_t> TZipHeaderInfo::Zip64CentralExtra() const {
    // Values are pushed in the order uncompressed size, compressed size, offset, the same order
    // ApplyZip64Extra reads them back.
    std::vector<uint64_t> values;
    if (UncompressedSize >= kZip64Limit32)
        values.push_back(static_cast<uint64_t>(UncompressedSize));
    if (CompressedSize >= kZip64Limit32) values.push_back(static_cast<uint64_t>(CompressedSize));
    if (RelativeOffset >= kZip64Limit32) values.push_back(static_cast<uint64_t>(RelativeOffset));
    // The volume number closes the block with 4 bytes.
    const bool disk = DiskNumberStart >= kZip64Limit16;
    // When no field needs it, an empty vector means no block is written.
    if (values.empty() && !disk) return {};
    return EncodeZip64Extra(values, disk ? std::optional(DiskNumberStart) : std::nullopt);
}

std::vector<uint8_t> TZipHeaderInfo::Zip64LocalExtra() const {
    // The local block always carries both sizes, uncompressed first; negative sizes are written as
    // 0.
    const std::array<uint64_t, 2> sizes = {
        static_cast<uint64_t>(std::max<int64_t>(UncompressedSize, 0)),
        static_cast<uint64_t>(std::max<int64_t>(CompressedSize, 0))};
    return EncodeZip64Extra(sizes);
}

bool TZipHeaderInfo::ApplyZip64Extra(TExtraBytes extra, bool central) {
    // Returns false only when no Zip64 block exists; it returns true even if no field was marked.
    const std::optional<TExtraBytes> block = FindExtraBlock(extra, kExtraZip64);
    if (!block) return false;
    const TExtraBytes d = *block;
    size_t at = 0;
    // Each field is there only when its 32-bit field is marked, in this order; a value that
    // can not be an offset or size (2^63 or more) leaves the field as it was.
    const auto take = [&](int64_t& field) {
        // Only a field holding the mark consumes 8 bytes. When the block is too short, at jumps to
        // its end, so every later field is skipped as well.
        if (field != kZip64Limit32) return;
        if (at + 8 > d.size()) {
            at = d.size();
            return;
        }
        const uint64_t value = GetU64(d.data() + at);
        at += 8;
        if (value <= static_cast<uint64_t>(INT64_MAX)) field = static_cast<int64_t>(value);
    };
    take(UncompressedSize);
    take(CompressedSize);
    if (central) {
        take(RelativeOffset);
        // Volume numbers count in an int: a larger one leaves the field as it was too.
        if (DiskNumberStart == kZip64Limit16 && at + 4 <= d.size()) {
            const uint32_t disk = GetU32(d.data() + at);
            if (disk < INT32_MAX) DiskNumberStart = disk;
        }
    }
    return true;
}

std::string TZipHeaderInfo::StoredName() const {
    std::string name = ToOem(FullName());
    // Native delimiters become '/' in the stored form on platforms where they differ.
    if (kPathDelim != '/') std::replace(name.begin(), name.end(), kPathDelim, '/');
    return name;
}

void TZipHeaderInfo::WriteCentral(TStream& stream) const {
    const std::string name = StoredName();
    // The comment is written only when its length is nonzero and the text exists; otherwise the
    // part is empty.
    const std::string_view comment =
        FileCommentLength > 0 && fileComment_ ? std::string_view(*fileComment_) : "";
    // The record's name length is the stored name's size, not FileNameLength.
    WriteRecord(stream, CentralRecord(name.size()).Bytes(CentralSig), {name, comment});
}

void TZipHeaderInfo::WriteLocal(TStream& stream) {
    // The offset is taken before writing, so the central record written later points at this
    // header; this is why the method is not const.
    RelativeOffset = stream.Position();
    const std::string name = StoredName();
    WriteRecord(stream, LocalRecord(name.size()).Bytes(LocalSig), {name});
}

void TZipHeaderInfo::Assign(const TPersistent& source) {
    // Copying is done by the source's AssignTo; any other source type goes to the base class.
    if (const auto* src = dynamic_cast<const TZipHeaderInfo*>(&source)) {
        src->AssignTo(*this);
        return;
    }
    TPersistent::Assign(source);
}

void TZipHeaderInfo::AssignTo(TPersistent& dest) const {
    auto* d = dynamic_cast<TZipHeaderInfo*>(&dest);
    if (d == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    // Assigning to itself does nothing.
    if (d == this) return;
    // The destination keeps its own OEMConvert setting through the copy.
    const bool keepOem = d->OEMConvert;
    d->VersionMadeBy = VersionMadeBy;
    d->VersionNeeded = VersionNeeded;
    d->Flags = Flags;
    d->CompressionMethod = CompressionMethod;
    d->LastModTimeDate = LastModTimeDate;
    d->CRC32 = CRC32;
    d->CompressedSize = CompressedSize;
    d->UncompressedSize = UncompressedSize;
    d->ExtraFieldLength = ExtraFieldLength;
    d->LocalExtraFieldLength = LocalExtraFieldLength;
    d->DiskNumberStart = DiskNumberStart;
    d->InternalAttributes = InternalAttributes;
    d->ExternalAttributes = ExternalAttributes;
    d->RelativeOffset = RelativeOffset;
    d->CentralOffset = CentralOffset;
    d->Zip64Local = Zip64Local;
    d->Included = Included;
    d->EntryState = EntryState;
    d->Selected = Selected;
    d->ModTimeUtc = ModTimeUtc;
    d->UnicodeComment = UnicodeComment;
    d->Aes = Aes;
    d->NameRecoded = NameRecoded;
    d->fileName_ = fileName_;
    d->directory_ = directory_;
    d->FileNameLength = FileNameLength;
    d->fileComment_.reset();
    d->FileCommentLength = FileCommentLength;
    // The comment text is copied only when its length is nonzero and it exists; otherwise the
    // destination has no text but still carries the length.
    if (FileCommentLength != 0 && fileComment_) d->fileComment_ = fileComment_;
    d->OEMConvert = keepOem;
}

// ---------------------------------------------------------------------------------------------
// TEndCentral

void TEndCentral::Clear() {
    // A Zip64EndPos of -1 means no Zip64 end record was found.
    Signature = EndCentralSig;
    ThisDiskNumber = 0;
    CentralStartDisk = 0;
    EntriesThisDisk = 0;
    TotalEntries = 0;
    CentralSize = 0;
    CentralOffset = 0;
    ZipCommentLength = 0;
    zipComment_.reset();
    ZipCommentPos = 0;
    Modified = false;
    Zip64 = false;
    Zip64EndPos = -1;
}

void TEndCentral::SetComment(const std::string& text) {
    if (text.empty())
        zipComment_.reset();
    else
        zipComment_ = text;
    // The whole text is kept, but the length is capped at 65535, and WriteEnd cuts the comment to
    // that length.
    ZipCommentLength = static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFF));
}

void TEndCentral::ReadZip64End(TStream& stream, int64_t endPos) {
    // Too close to the file's start for a locator to fit before the end record.
    if (endPos < kZip64LocatorSize) return;
    std::array<uint8_t, TZip64Locator::kSize> locatorBytes{};
    stream.Seek(endPos - kZip64LocatorSize, TSeekOrigin::soBeginning);
    const int32_t got = std::max(stream.Read(locatorBytes.data(), kZip64LocatorSize), 0);
    const std::optional<TZip64Locator> locator =
        TZip64Locator::Parse(std::span(locatorBytes).first(got));
    if (!locator) return;
    // The record stands where the locator says; in a file with bytes in front of the archive it
    // stands directly before the locator.
    const int64_t before = endPos - kZip64LocatorSize - kZip64EndFixedSize;
    // An offset above INT64_MAX is clamped so it still goes through the range check.
    const auto named = static_cast<int64_t>(std::min<uint64_t>(locator->Zip64EndOffset, INT64_MAX));
    // The named position is tried first, then the one directly before the locator; a position past
    // before is skipped because a record there would overlap the locator.
    for (const int64_t at : {named, before}) {
        if (at < 0 || at > before) continue;
        std::array<uint8_t, TZip64EndRecord::kSize> bytes{};
        stream.Seek(at, TSeekOrigin::soBeginning);
        const int32_t read = std::max(stream.Read(bytes.data(), kZip64EndFixedSize), 0);
        const std::optional<TZip64EndRecord> rec =
            TZip64EndRecord::Parse(std::span(bytes).first(read));
        if (!rec) continue;
        // A central offset that does not fit int64 ends the search, and the 32-bit values stay in
        // place.
        if (rec->CentralOffset > static_cast<uint64_t>(INT64_MAX)) return;
        ThisDiskNumber = rec->ThisDisk;
        CentralStartDisk = rec->CentralStartDisk;
        EntriesThisDisk = rec->EntriesThisDisk;
        TotalEntries = rec->TotalEntries;
        CentralSize = rec->CentralSize;
        CentralOffset = static_cast<int64_t>(rec->CentralOffset);
        Zip64 = true;
        Zip64EndPos = at;
        return;
    }
}

bool TEndCentral::NeedsZip64() const {
    return TotalEntries > static_cast<uint64_t>(kZip64Limit16) ||
           EntriesThisDisk > static_cast<uint64_t>(kZip64Limit16) ||
           CentralSize >= static_cast<uint64_t>(kZip64Limit32) || CentralOffset >= kZip64Limit32 ||
           ThisDiskNumber >= kZip64Limit16 || CentralStartDisk >= kZip64Limit16;
}

void TEndCentral::WriteZip64End(TStream& stream, int64_t at, uint32_t totalDisks) const {
    TZip64EndRecord rec;
    rec.VersionMadeBy = static_cast<uint16_t>((3 << 8) | kZip64Version);
    rec.VersionNeeded = kZip64Version;
    rec.ThisDisk = ThisDiskNumber;
    rec.CentralStartDisk = CentralStartDisk;
    rec.EntriesThisDisk = EntriesThisDisk;
    rec.TotalEntries = TotalEntries;
    rec.CentralSize = CentralSize;
    rec.CentralOffset = static_cast<uint64_t>(CentralOffset);
    TZip64Locator locator;
    locator.Zip64EndDisk = ThisDiskNumber;
    locator.Zip64EndOffset = static_cast<uint64_t>(at);
    locator.TotalDisks = totalDisks;
    // The locator follows the record directly: one write for both.
    const std::array<uint8_t, TZip64EndRecord::kSize> recBytes = rec.Bytes();
    const std::array<uint8_t, TZip64Locator::kSize> locatorBytes = locator.Bytes();
    std::vector<uint8_t> bytes(recBytes.begin(), recBytes.end());
    bytes.insert(bytes.end(), locatorBytes.begin(), locatorBytes.end());
    stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool TEndCentral::FindEnd(TStream& stream) {
    const int64_t size = stream.Size();
    // Too small for an end record: an empty stream counts as found, any other short stream as not
    // an archive.
    if (size < kEndCentralFixedSize) return size == 0;
    // The fixed part plus the longest comment (0xFFFF) bounds how far back the record can start; a
    // 100-byte file is read whole.
    const auto tail = static_cast<int32_t>(std::min<int64_t>(size, 0xFFFF + kEndCentralFixedSize));
    std::vector<uint8_t> buf(static_cast<size_t>(tail));
    stream.Seek(size - tail, TSeekOrigin::soBeginning);
    if (stream.Read(buf.data(), tail) != tail) return false;
    // Matching the signature's low byte first is a quick filter before the full parse.
    const auto lowByte = static_cast<uint8_t>(EndCentralSig);
    // The scan runs backward from the last place the fixed part fits, so the record nearest the
    // end wins.
    for (int32_t b = tail - kEndCentralFixedSize; b >= 0; --b) {
        if (buf[static_cast<size_t>(b)] != lowByte) continue;
        const std::optional<TEndCentralRecord> rec =
            TEndCentralRecord::Parse(std::span(buf).subspan(static_cast<size_t>(b)), EndCentralSig);
        if (!rec) continue;
        ThisDiskNumber = rec->ThisDisk;
        CentralStartDisk = rec->CentralStartDisk;
        EntriesThisDisk = rec->EntriesThisDisk;
        TotalEntries = rec->TotalEntries;
        CentralSize = rec->CentralSize;
        CentralOffset = static_cast<int64_t>(rec->CentralOffset);
        ZipCommentLength = rec->CommentLength;
        // The comment starts right after the fixed part, at its absolute position size - tail + b
        // + fixed size.
        ZipCommentPos = size - tail + b + kEndCentralFixedSize;
        Zip64 = false;
        Zip64EndPos = -1;
        // The Zip64 search starts from the end record's absolute position and may overwrite the
        // counts, sizes and offset just set.
        ReadZip64End(stream, size - tail + b);
        return true;
    }
    return false;
}

void TEndCentral::WriteEnd(TStream& stream) const {
    TEndCentralRecord rec;
    rec.ThisDisk = ThisDiskNumber;
    rec.CentralStartDisk = CentralStartDisk;
    rec.EntriesThisDisk = EntriesThisDisk;
    rec.TotalEntries = TotalEntries;
    rec.CentralSize = CentralSize;
    // A negative offset is written as the Zip64 mark.
    rec.CentralOffset = Field64(CentralOffset);
    rec.CommentLength = ZipCommentLength;
    std::string_view comment;
    if (ZipCommentLength > 0 && zipComment_)
        comment = std::string_view(*zipComment_).substr(0, ZipCommentLength);
    WriteRecord(stream, rec.Bytes(Signature), {comment});
}

void TEndCentral::Assign(const TPersistent& source) {
    if (const auto* src = dynamic_cast<const TEndCentral*>(&source)) {
        src->AssignTo(*this);
        return;
    }
    TPersistent::Assign(source);
}

void TEndCentral::AssignTo(TPersistent& dest) const {
    auto* d = dynamic_cast<TEndCentral*>(&dest);
    if (d == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    if (d == this) return;
    d->Signature = Signature;
    d->ThisDiskNumber = ThisDiskNumber;
    d->CentralStartDisk = CentralStartDisk;
    d->EntriesThisDisk = EntriesThisDisk;
    d->TotalEntries = TotalEntries;
    d->CentralSize = CentralSize;
    d->CentralOffset = CentralOffset;
    d->ZipCommentLength = ZipCommentLength;
    d->zipComment_.reset();
    if (ZipCommentLength != 0 && zipComment_) {
        d->zipComment_ = zipComment_;
        // The destination's length is recounted from the copied text rather than taken from the
        // source's field.
        d->ZipCommentLength = static_cast<uint16_t>(zipComment_->size());
    }
    d->ZipCommentPos = ZipCommentPos;
    d->Zip64 = Zip64;
    d->Zip64EndPos = Zip64EndPos;
}

}  // namespace tessary

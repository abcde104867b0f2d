#include "archive/ZipObj.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/CodePage437.h"
#include "platform/DosTime.h"
#include "platform/Endian.h"

namespace tessary {

uint32_t CentralSig = kStandardCentralSig;
uint32_t LocalSig = kStandardLocalSig;
uint32_t EndCentralSig = kStandardEndCentralSig;

void SetSignatures(uint32_t central, uint32_t local, uint32_t end) {
    CentralSig = central != 0 ? central : kStandardCentralSig;
    LocalSig = local != 0 ? local : kStandardLocalSig;
    EndCentralSig = end != 0 ? end : kStandardEndCentralSig;
}

namespace {

// Stored names may use either '/' or '\' as separator; in memory both become the native one.
std::string ToNativeSeparators(std::string name) {
    std::replace(name.begin(), name.end(), '\\', kPathDelim);
    return name;
}

bool ReadName(TStream& stream, uint16_t length, std::string& name) {
    name.assign(length, '\0');
    return length == 0 || stream.Read(name.data(), length) == length;
}

// Reads up to length bytes and puts the stream back where it was; fewer bytes come back when
// the stream ends first.
std::vector<uint8_t> PeekBytes(TStream& stream, uint16_t length) {
    std::vector<uint8_t> bytes(length);
    if (length == 0) return bytes;
    const int32_t got = std::max(stream.Read(bytes.data(), length), 0);
    bytes.resize(static_cast<size_t>(got));
    if (got > 0) stream.Seek(-static_cast<int64_t>(got), TSeekOrigin::soCurrent);
    return bytes;
}

// A 32-bit field's value: values that do not fit are written as 0xFFFFFFFF (the Zip64 mark).
uint32_t Field32(int64_t value) {
    return value < 0 || value >= kZip64Limit32 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// A 16-bit volume number field: numbers from 0xFFFF on are written as 0xFFFF (the Zip64 mark).
uint16_t DiskField(uint32_t disk) {
    return static_cast<uint16_t>(std::min<uint32_t>(disk, 0xFFFF));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZipHeaderInfo

void TZipHeaderInfo::Clear() {
    VersionMadeBy = 20;
    VersionNeeded = 20;
    Flags = 0;
    CompressionMethod = 8;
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
    FileNameLength = static_cast<uint16_t>(directory_.size() + fileName_.size());
}

void TZipHeaderInfo::SetFileName(const std::string& name) {
    if (name == fileName_) return;
    fileName_ = name;
    UpdateNameLength();
}

void TZipHeaderInfo::SetDirectory(const std::string& path) {
    std::string value = path;
    if (!value.empty() && value.back() != kPathDelim) value += kPathDelim;
    if (value == directory_) return;
    directory_ = std::move(value);
    UpdateNameLength();
}

void TZipHeaderInfo::SetFileComment(std::optional<std::string> text) {
    fileComment_ = std::move(text);
    FileCommentLength = fileComment_ ? static_cast<uint16_t>(fileComment_->size()) : 0;
}

std::string TZipHeaderInfo::CommentFromStored(const std::string& stored) const {
    return UnicodeComment && UnicodeComment->Matches(stored) ? UnicodeComment->Text : stored;
}

void TZipHeaderInfo::SplitAndSetName(const std::string& fullName) {
    const size_t cut = fullName.find_last_of(kPathDelim);
    const size_t dirLength = cut == std::string::npos ? 0 : cut + 1;
    // Set the parts directly: the stored name length stays what the record said.
    directory_ = fullName.substr(0, dirLength);
    fileName_ = fullName.substr(dirLength);
}

void TZipHeaderInfo::SetFromCentral(const uint8_t* r, const std::string& fullName) {
    VersionMadeBy = GetU16(r + 4);
    VersionNeeded = GetU16(r + 6);
    Flags = GetU16(r + 8);
    CompressionMethod = GetU16(r + 10);
    LastModTimeDate = FixDosDateTime(GetU32(r + 12));
    CRC32 = GetU32(r + 16);
    CompressedSize = GetU32(r + 20);
    UncompressedSize = GetU32(r + 24);
    FileNameLength = GetU16(r + 28);
    ExtraFieldLength = GetU16(r + 30);
    FileCommentLength = GetU16(r + 32);
    DiskNumberStart = GetU16(r + 34);
    InternalAttributes = GetU16(r + 36);
    ExternalAttributes = GetU32(r + 38);
    RelativeOffset = GetU32(r + 42);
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

void TZipHeaderInfo::SetFromLocal(const uint8_t* r, const std::string& fullName) {
    VersionMadeBy = 0;
    VersionNeeded = GetU16(r + 4);
    Flags = GetU16(r + 6);
    CompressionMethod = GetU16(r + 8);
    LastModTimeDate = FixDosDateTime(GetU32(r + 10));
    CRC32 = GetU32(r + 14);
    CompressedSize = GetU32(r + 18);
    UncompressedSize = GetU32(r + 22);
    FileNameLength = GetU16(r + 26);
    LocalExtraFieldLength = GetU16(r + 28);
    FileCommentLength = 0;
    DiskNumberStart = 0;
    InternalAttributes = 0;
    ExternalAttributes = 0;
    RelativeOffset = 0;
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

std::string TZipHeaderInfo::ToOem(const std::string& name) const {
    return name;
}

std::string TZipHeaderInfo::FromOem(const std::string& name) const {
    return OEMConvert ? Cp437ToUtf8(name) : name;
}

std::string TZipHeaderInfo::DecodeName(const std::string& raw, uint16_t recordFlags, bool oemHost,
                                       TExtraBytes extra) const {
    // A Unicode path block counts only when it was made for exactly these stored bytes: a tool
    // that renamed the entry without knowing the block left it stale.
    if (std::optional<std::string> unicode = MatchingUnicodeText(extra, kExtraUnicodePath, raw))
        return ToNativeSeparators(std::move(*unicode));
    std::string name = ToNativeSeparators(raw);
    // A name flagged as UTF-8 stands as it is.
    if (oemHost && (recordFlags & kFlagUtf8Name) == 0) name = FromOem(name);
    return name;
}

void TZipHeaderInfo::TakeExtraBlocks(TExtraBytes extra, bool nameRecoded) {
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
    const int64_t start = stream->Position();
    std::array<uint8_t, kCentralHeaderFixedSize> rec{};
    int32_t got = std::max(stream->Read(rec.data(), kCentralHeaderFixedSize), 0);
    const bool continues =
        got == 0 || (got >= 4 && got < kCentralHeaderFixedSize && GetU32(rec.data()) == CentralSig);
    if (continues && nextVolume) {
        nextVolume(*this, stream);
        got += std::max(stream->Read(rec.data() + got, kCentralHeaderFixedSize - got), 0);
    }
    if (got < kCentralHeaderFixedSize || GetU32(rec.data()) != CentralSig) {
        stream->Seek(start, TSeekOrigin::soBeginning);
        return false;
    }
    std::string name;
    if (!ReadName(*stream, GetU16(rec.data() + 28), name)) {
        stream->Seek(start, TSeekOrigin::soBeginning);
        return false;
    }
    const std::vector<uint8_t> extra = PeekBytes(*stream, GetU16(rec.data() + 30));
    // Only names written by DOS-family hosts are in the OEM code page.
    const std::string fullName =
        DecodeName(name, GetU16(rec.data() + 8), IsDosFamilyHost(rec[5]), extra);
    SetFromCentral(rec.data(), fullName);
    TakeExtraBlocks(extra, fullName != ToNativeSeparators(name));
    CentralOffset = start;
    ApplyZip64Extra(extra, true);
    return true;
}

bool TZipHeaderInfo::ReadLocal(TStream& stream) {
    const int64_t start = stream.Position();
    std::array<uint8_t, kLocalHeaderFixedSize> rec{};
    std::string name;
    if (stream.Read(rec.data(), kLocalHeaderFixedSize) != kLocalHeaderFixedSize ||
        GetU32(rec.data()) != LocalSig || !ReadName(stream, GetU16(rec.data() + 26), name)) {
        stream.Seek(start, TSeekOrigin::soBeginning);
        return false;
    }
    // A local header has no host byte: its name is taken as the OEM code page.
    const std::vector<uint8_t> extra = PeekBytes(stream, GetU16(rec.data() + 28));
    const std::string fullName = DecodeName(name, GetU16(rec.data() + 6), true, extra);
    SetFromLocal(rec.data(), fullName);
    TakeExtraBlocks(extra, fullName != ToNativeSeparators(name));
    RelativeOffset = start;
    Zip64Local = ApplyZip64Extra(extra, false);
    return true;
}

bool TZipHeaderInfo::NeedsZip64Central() const {
    return UncompressedSize >= kZip64Limit32 || CompressedSize >= kZip64Limit32 ||
           RelativeOffset >= kZip64Limit32 || DiskNumberStart >= kZip64Limit16;
}

std::vector<uint8_t> TZipHeaderInfo::Zip64CentralExtra() const {
    std::vector<uint64_t> values;
    if (UncompressedSize >= kZip64Limit32)
        values.push_back(static_cast<uint64_t>(UncompressedSize));
    if (CompressedSize >= kZip64Limit32) values.push_back(static_cast<uint64_t>(CompressedSize));
    if (RelativeOffset >= kZip64Limit32) values.push_back(static_cast<uint64_t>(RelativeOffset));
    const bool disk = DiskNumberStart >= kZip64Limit16;
    if (values.empty() && !disk) return {};
    std::vector<uint8_t> block = EncodeZip64Extra(values);
    if (disk) {
        // The volume number closes the block with 4 bytes; the block's length counts them.
        const size_t at = block.size();
        block.resize(at + 4);
        PutU32(block.data() + at, DiskNumberStart);
        PutU16(block.data() + 2, static_cast<uint16_t>(block.size() - 4));
    }
    return block;
}

std::vector<uint8_t> TZipHeaderInfo::Zip64LocalExtra() const {
    const std::array<uint64_t, 2> sizes = {
        static_cast<uint64_t>(std::max<int64_t>(UncompressedSize, 0)),
        static_cast<uint64_t>(std::max<int64_t>(CompressedSize, 0))};
    return EncodeZip64Extra(sizes);
}

bool TZipHeaderInfo::ApplyZip64Extra(TExtraBytes extra, bool central) {
    const std::optional<TExtraBytes> block = FindExtraBlock(extra, kExtraZip64);
    if (!block) return false;
    const TExtraBytes d = *block;
    size_t at = 0;
    // Each field is there only when its 32-bit field is marked, in this order; a value that
    // can not be an offset or size (2^63 or more) leaves the field as it was.
    const auto take = [&](int64_t& field) {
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
    if (kPathDelim != '/') std::replace(name.begin(), name.end(), kPathDelim, '/');
    return name;
}

void TZipHeaderInfo::WriteCentral(TStream& stream) const {
    const std::string name = StoredName();
    std::vector<uint8_t> rec(kCentralHeaderFixedSize);
    uint8_t* r = rec.data();
    PutU32(r, CentralSig);
    PutU16(r + 4, VersionMadeBy);
    PutU16(r + 6, VersionNeeded);
    PutU16(r + 8, Flags);
    PutU16(r + 10, CompressionMethod);
    PutU32(r + 12, LastModTimeDate);
    PutU32(r + 16, CRC32);
    PutU32(r + 20, Field32(CompressedSize));
    PutU32(r + 24, Field32(UncompressedSize));
    PutU16(r + 28, static_cast<uint16_t>(name.size()));
    PutU16(r + 30, ExtraFieldLength);
    PutU16(r + 32, FileCommentLength);
    PutU16(r + 34, DiskField(DiskNumberStart));
    PutU16(r + 36, InternalAttributes);
    PutU32(r + 38, ExternalAttributes);
    PutU32(r + 42, Field32(RelativeOffset));
    rec.insert(rec.end(), name.begin(), name.end());
    if (FileCommentLength > 0 && fileComment_)
        rec.insert(rec.end(), fileComment_->begin(), fileComment_->end());
    stream.Write(rec.data(), static_cast<int32_t>(rec.size()));
}

void TZipHeaderInfo::WriteLocal(TStream& stream) {
    RelativeOffset = stream.Position();
    const std::string name = StoredName();
    std::vector<uint8_t> rec(kLocalHeaderFixedSize);
    uint8_t* r = rec.data();
    PutU32(r, LocalSig);
    PutU16(r + 4, VersionNeeded);
    PutU16(r + 6, Flags);
    PutU16(r + 8, CompressionMethod);
    PutU32(r + 10, LastModTimeDate);
    PutU32(r + 14, CRC32);
    PutU32(r + 18, Zip64Local ? 0xFFFFFFFFu : Field32(CompressedSize));
    PutU32(r + 22, Zip64Local ? 0xFFFFFFFFu : Field32(UncompressedSize));
    PutU16(r + 26, static_cast<uint16_t>(name.size()));
    PutU16(r + 28, LocalExtraFieldLength);
    rec.insert(rec.end(), name.begin(), name.end());
    stream.Write(rec.data(), static_cast<int32_t>(rec.size()));
}

void TZipHeaderInfo::Assign(const TPersistent& source) {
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
    if (d == this) return;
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
    if (FileCommentLength != 0 && fileComment_) d->fileComment_ = fileComment_;
    d->OEMConvert = keepOem;
}

// ---------------------------------------------------------------------------------------------
// TEndCentral

void TEndCentral::Clear() {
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
    ZipCommentLength = static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFF));
}

void TEndCentral::ReadZip64End(TStream& stream, int64_t endPos) {
    if (endPos < kZip64LocatorSize) return;
    uint8_t locator[kZip64LocatorSize];
    stream.Seek(endPos - kZip64LocatorSize, TSeekOrigin::soBeginning);
    if (stream.Read(locator, kZip64LocatorSize) != kZip64LocatorSize ||
        GetU32(locator) != kZip64LocatorSig) {
        return;
    }
    const uint64_t named = GetU64(locator + 8);
    // The record stands where the locator says; in a file with bytes in front of the archive it
    // stands directly before the locator.
    const int64_t before = endPos - kZip64LocatorSize - kZip64EndFixedSize;
    for (const int64_t at : {static_cast<int64_t>(std::min<uint64_t>(named, INT64_MAX)), before}) {
        if (at < 0 || at > endPos - kZip64LocatorSize - kZip64EndFixedSize) continue;
        uint8_t r[kZip64EndFixedSize];
        stream.Seek(at, TSeekOrigin::soBeginning);
        if (stream.Read(r, kZip64EndFixedSize) != kZip64EndFixedSize || GetU32(r) != kZip64EndSig) {
            continue;
        }
        const uint64_t offset = GetU64(r + 48);
        if (offset > static_cast<uint64_t>(INT64_MAX)) return;
        ThisDiskNumber = GetU32(r + 16);
        CentralStartDisk = GetU32(r + 20);
        EntriesThisDisk = GetU64(r + 24);
        TotalEntries = GetU64(r + 32);
        CentralSize = GetU64(r + 40);
        CentralOffset = static_cast<int64_t>(offset);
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
    std::vector<uint8_t> rec(kZip64EndFixedSize + kZip64LocatorSize);
    uint8_t* r = rec.data();
    PutU32(r, kZip64EndSig);
    PutU64(r + 4, kZip64EndFixedSize - 12);  // the size of the rest of the record
    PutU16(r + 12, static_cast<uint16_t>((3 << 8) | kZip64Version));
    PutU16(r + 14, kZip64Version);
    PutU32(r + 16, ThisDiskNumber);
    PutU32(r + 20, CentralStartDisk);
    PutU64(r + 24, EntriesThisDisk);
    PutU64(r + 32, TotalEntries);
    PutU64(r + 40, CentralSize);
    PutU64(r + 48, static_cast<uint64_t>(CentralOffset));
    uint8_t* l = r + kZip64EndFixedSize;
    PutU32(l, kZip64LocatorSig);
    PutU32(l + 4, ThisDiskNumber);
    PutU64(l + 8, static_cast<uint64_t>(at));
    PutU32(l + 16, totalDisks);
    stream.Write(rec.data(), static_cast<int32_t>(rec.size()));
}

bool TEndCentral::FindEnd(TStream& stream) {
    const int64_t size = stream.Size();
    if (size < kEndCentralFixedSize) return size == 0;
    const auto tail = static_cast<int32_t>(std::min<int64_t>(size, 0xFFFF + kEndCentralFixedSize));
    std::vector<uint8_t> buf(static_cast<size_t>(tail));
    stream.Seek(size - tail, TSeekOrigin::soBeginning);
    if (stream.Read(buf.data(), tail) != tail) return false;
    const auto lowByte = static_cast<uint8_t>(EndCentralSig);
    for (int32_t b = tail - kEndCentralFixedSize; b >= 0; --b) {
        const uint8_t* p = buf.data() + b;
        if (p[0] != lowByte || GetU32(p) != EndCentralSig) continue;
        ThisDiskNumber = GetU16(p + 4);
        CentralStartDisk = GetU16(p + 6);
        EntriesThisDisk = GetU16(p + 8);
        TotalEntries = GetU16(p + 10);
        CentralSize = GetU32(p + 12);
        CentralOffset = GetU32(p + 16);
        ZipCommentLength = GetU16(p + 20);
        ZipCommentPos = size - tail + b + kEndCentralFixedSize;
        Zip64 = false;
        Zip64EndPos = -1;
        ReadZip64End(stream, size - tail + b);
        return true;
    }
    return false;
}

void TEndCentral::WriteEnd(TStream& stream) const {
    std::vector<uint8_t> rec(kEndCentralFixedSize);
    uint8_t* r = rec.data();
    PutU32(r, Signature);
    PutU16(r + 4, DiskField(ThisDiskNumber));
    PutU16(r + 6, DiskField(CentralStartDisk));
    PutU16(r + 8, static_cast<uint16_t>(std::min<uint64_t>(EntriesThisDisk, 0xFFFF)));
    PutU16(r + 10, static_cast<uint16_t>(std::min<uint64_t>(TotalEntries, 0xFFFF)));
    PutU32(r + 12, static_cast<uint32_t>(std::min<uint64_t>(CentralSize, 0xFFFFFFFF)));
    PutU32(r + 16, Field32(CentralOffset));
    PutU16(r + 20, ZipCommentLength);
    if (ZipCommentLength > 0 && zipComment_) {
        const std::string& c = *zipComment_;
        rec.insert(
            rec.end(), c.begin(),
            c.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(c.size(), ZipCommentLength)));
    }
    stream.Write(rec.data(), static_cast<int32_t>(rec.size()));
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
        d->ZipCommentLength = static_cast<uint16_t>(zipComment_->size());
    }
    d->ZipCommentPos = ZipCommentPos;
    d->Zip64 = Zip64;
    d->Zip64EndPos = Zip64EndPos;
}

}  // namespace tessary

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/CompressionMethods.h"
#include "archive/ExtraFields.h"
#include "archive/ZipRecords.h"
#include "platform/Persistent.h"
#include "platform/Stream.h"

namespace tessary {

// The fixed sizes of the records (ZipRecords.h), as the rest of the engine counts them.
inline constexpr int kLocalHeaderFixedSize = static_cast<int>(TLocalHeaderRecord::kSize);
inline constexpr int kCentralHeaderFixedSize = static_cast<int>(TCentralHeaderRecord::kSize);
inline constexpr int kEndCentralFixedSize = static_cast<int>(TEndCentralRecord::kSize);
// The in-memory path separator (the native one); stored names always use '/'.
inline constexpr char kPathDelim = '/';

// General-purpose flag bits.
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8Name = 0x0800;
// The version needed to extract an AES entry (method kMethodAesMarker, AE-1/AE-2).
inline constexpr uint16_t kAesVersionNeeded = 51;

// Host systems (high byte of VersionMadeBy) whose names are in the DOS code page 437 unless
// flagged as UTF-8: FAT, HPFS, NTFS and VFAT.
inline constexpr uint8_t kHostFat = 0;
inline constexpr uint8_t kHostHpfs = 6;
inline constexpr uint8_t kHostNtfs = 11;
inline constexpr uint8_t kHostVfat = 14;
constexpr bool IsDosFamilyHost(uint8_t host) {
    return host == kHostFat || host == kHostHpfs || host == kHostNtfs || host == kHostVfat;
}

// Zip64: the end record and its locator (the extra field is in ExtraFields.h). A 32-bit size
// or offset of 0xFFFFFFFF (a 16-bit count or disk number of 0xFFFF) says that the real value is
// in the Zip64 extra field or end record.
inline constexpr int kZip64EndFixedSize = static_cast<int>(TZip64EndRecord::kSize);
inline constexpr int kZip64LocatorSize = static_cast<int>(TZip64Locator::kSize);
inline constexpr int kZip64LocalExtraSize = 20;  // tag, length, both sizes
inline constexpr int64_t kZip64Limit32 = 0xFFFFFFFF;
inline constexpr int64_t kZip64Limit16 = 0xFFFF;
inline constexpr uint16_t kZip64Version = 45;  // version needed to extract a Zip64 entry

class TZipHeaderInfo;
// Replaces the stream by the next volume's stream when a central record continues there.
using TNextVolumeFn = std::function<void(TZipHeaderInfo& header, TStream*& stream)>;

// One archive entry: the fields of its local header and central record, and its stored path
// split into Directory (empty or ending with the separator) and FileName.
class TZipHeaderInfo : public TPersistent {
  public:
    TZipHeaderInfo() { Clear(); }

    uint16_t VersionMadeBy;
    uint16_t VersionNeeded;
    uint16_t Flags;
    uint16_t CompressionMethod;
    uint32_t LastModTimeDate;
    uint32_t CRC32;
    int64_t CompressedSize;
    int64_t UncompressedSize;
    uint16_t FileNameLength;
    uint16_t ExtraFieldLength;
    uint16_t LocalExtraFieldLength;
    uint16_t FileCommentLength;
    // The volume of the local header; values from 0xFFFF on are stored in the Zip64 extra field.
    uint32_t DiskNumberStart;
    uint16_t InternalAttributes;
    uint32_t ExternalAttributes;
    int64_t RelativeOffset;
    int64_t CentralOffset;
    // The local header carries a Zip64 extra field with both sizes (its size fields hold
    // 0xFFFFFFFF); set by ReadLocal when it finds one and by the writer when the entry needs it.
    bool Zip64Local = false;
    bool Included;
    uint8_t EntryState;
    bool Selected;
    bool OEMConvert = false;
    // Read from the extra field with the record: the modification time in UTC (NTFS or extended
    // timestamp block), and the Unicode comment block, applied when the comment is read.
    std::optional<TUtcTime> ModTimeUtc;
    std::optional<TUnicodeExtra> UnicodeComment;
    // The AES block (0x9901) of the extra field, read with the record; the writer sets it for
    // the AES entries it makes.
    std::optional<TAesExtra> Aes;
    // The name in memory is not the stored bytes: it was decoded from code page 437 or taken
    // from a Unicode path block.
    bool NameRecoded = false;

    void Clear();

    const std::string& FileName() const { return fileName_; }
    void SetFileName(const std::string& name);
    const std::string& Directory() const { return directory_; }
    void SetDirectory(const std::string& path);
    std::string FullName() const { return directory_ + fileName_; }
    const std::optional<std::string>& FileComment() const { return fileComment_; }
    void SetFileComment(std::optional<std::string> text);
    // The comment to show for the stored comment bytes: the Unicode comment block's text when it
    // was made for exactly these bytes, otherwise the bytes as they are.
    std::string CommentFromStored(const std::string& stored) const;

    // CompressionMethod as its enumeration.
    TZipMethod Method() const { return TZipMethod{CompressionMethod}; }
    void SetMethod(TZipMethod method) { CompressionMethod = MethodNumber(method); }

    bool Encrypted() const { return (Flags & kFlagEncrypted) != 0; }
    // An AES entry: method 99, its real method in the AES block.
    bool IsAes() const { return Method() == TZipMethod::AesMarker; }
    // The method of the data inside: the AES block's for an AES entry with a usable block
    // (otherwise 99, which no decoder takes), else the method field.
    TZipMethod DataZipMethod() const {
        return IsAes() && Aes && Aes->Valid() ? TZipMethod{Aes->Method} : Method();
    }
    // The same as the raw number.
    uint16_t DataMethod() const { return MethodNumber(DataZipMethod()); }
    bool HasDataDescriptor() const { return (Flags & kFlagDataDescriptor) != 0; }
    bool HasComment() const { return FileCommentLength > 0; }
    int32_t LocalHeaderSize() const {
        return kLocalHeaderFixedSize + FileNameLength + LocalExtraFieldLength;
    }
    int32_t CentralHeaderSize() const {
        return kCentralHeaderFixedSize + FileNameLength + ExtraFieldLength + FileCommentLength;
    }

    // True when the central record needs the Zip64 extra field (a size or the offset does not
    // fit its 32-bit field, or the volume number its 16-bit field).
    bool NeedsZip64Central() const;
    // The Zip64 extra field of the central record (the fields that do not fit, in the fixed
    // order), empty when none is needed.
    std::vector<uint8_t> Zip64CentralExtra() const;
    // The Zip64 extra field of the local header: both sizes.
    std::vector<uint8_t> Zip64LocalExtra() const;
    // Takes the values whose 32-bit field holds 0xFFFFFFFF (0xFFFF for the disk) from a Zip64
    // extra field found in `extra`; the local header has no offset and no disk field. Returns
    // true when a Zip64 extra field was present.
    bool ApplyZip64Extra(TExtraBytes extra, bool central);

    // Takes the fields of a record read and the decoded name; what the extra field tells comes
    // after (ReadCentral, ReadLocal).
    void SetFromCentral(const TCentralHeaderRecord& record, const std::string& fullName);
    void SetFromLocal(const TLocalHeaderRecord& record, const std::string& fullName);
    // The records as WriteCentral and WriteLocal write them, for a stored name of nameLength
    // bytes.
    TCentralHeaderRecord CentralRecord(size_t nameLength) const;
    TLocalHeaderRecord LocalRecord(size_t nameLength) const;
    // Reads one record at the stream's position. On failure the stream is put back and the
    // fields stay unchanged. ReadCentral leaves the stream after the name. The extra field that
    // follows is read too (and the stream put back after the name): a Unicode path block made
    // for the stored name gives the name, and the time and comment blocks are kept.
    bool ReadCentral(TStream*& stream, const TNextVolumeFn& nextVolume = {});
    bool ReadLocal(TStream& stream);
    void WriteCentral(TStream& stream) const;
    // Records the stream position in RelativeOffset, then writes the header and the name.
    void WriteLocal(TStream& stream);
    // The name as stored: separators as '/', converted to the OEM code page when asked.
    std::string StoredName() const;

    // Code-page conversion of names. On this platform names are stored as they are when written;
    // FromOem decodes code page 437 when OEMConvert is set.
    std::string ToOem(const std::string& name) const;
    std::string FromOem(const std::string& name) const;

    void Assign(const TPersistent& source) override;

  protected:
    void AssignTo(TPersistent& dest) const override;

  private:
    void SplitAndSetName(const std::string& fullName);
    std::string DecodeName(const std::string& raw, uint16_t recordFlags, bool oemHost,
                           TExtraBytes extra) const;
    // Keeps what the extra field tells beyond the record, after SetFromCentral or SetFromLocal.
    void TakeExtraBlocks(TExtraBytes extra, bool nameRecoded);
    // The fields the local and the central header share, from a record read and into one to
    // write.
    template <typename Header>
    void TakeSharedFields(const Header& record);
    template <typename Header>
    void GiveSharedFields(Header& record, size_t nameLength) const;
    // Resets what a record read does not give: the comment, the marks and the extra blocks.
    void ResetForRecord(const std::string& fullName);
    void UpdateNameLength();

    std::string fileName_;
    std::string directory_;
    std::optional<std::string> fileComment_;
};

// The end-of-central-directory record.
class TEndCentral : public TPersistent {
  public:
    TEndCentral() { Clear(); }

    uint32_t Signature;
    // Volume numbers from 0xFFFF on are stored in the Zip64 end record only.
    uint32_t ThisDiskNumber;
    uint32_t CentralStartDisk;
    uint64_t EntriesThisDisk;
    uint64_t TotalEntries;
    uint64_t CentralSize;
    int64_t CentralOffset;
    uint16_t ZipCommentLength;
    int64_t ZipCommentPos;
    bool Modified;
    // Set by FindEnd when a Zip64 end record (found through its locator) gave the values, with
    // the file offset at which that record stands; -1 when there is none.
    bool Zip64 = false;
    int64_t Zip64EndPos = -1;

    void Clear();
    const std::optional<std::string>& ZipComment() const { return zipComment_; }
    void SetComment(const std::string& text);
    bool HasComment() const { return ZipCommentLength > 0; }
    int32_t EndCentralSize() const { return kEndCentralFixedSize + ZipCommentLength; }

    // Finds the last end record in the final 64 KiB + 22 bytes of the stream and loads its
    // fields (not the comment). An empty stream counts as an empty archive.
    // A Zip64 end record named by a locator directly before the end record gives the counts,
    // the directory's size and offset and the disk numbers.
    bool FindEnd(TStream& stream);
    // True when a count, the directory's size, its offset or a volume number does not fit the
    // end record.
    bool NeedsZip64() const;
    // Writes the Zip64 end record and its locator after it; position is the record's offset in
    // its volume, where the stream stands. The end record follows (WriteEnd). totalDisks is the
    // number of volumes of the archive.
    void WriteZip64End(TStream& stream, int64_t position, uint32_t totalDisks) const;
    // Values that do not fit their field are written as 0xFFFF / 0xFFFFFFFF.
    void WriteEnd(TStream& stream) const;

    void Assign(const TPersistent& source) override;

  protected:
    void AssignTo(TPersistent& dest) const override;

  private:
    // Loads the Zip64 end record when its locator stands before the end record at endPos.
    void ReadZip64End(TStream& stream, int64_t endPos);

    std::optional<std::string> zipComment_;
};

}  // namespace tessary

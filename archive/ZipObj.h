#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "archive/ExtraFields.h"
#include "platform/Persistent.h"
#include "platform/Stream.h"

namespace tessary {

// Record signatures. Reads compare with and writes use these variables, never literals, so that
// an application can give its archives signatures of its own.
extern uint32_t CentralSig;
extern uint32_t LocalSig;
extern uint32_t EndCentralSig;
inline constexpr uint32_t kStandardCentralSig = 0x02014B50;
inline constexpr uint32_t kStandardLocalSig = 0x04034B50;
inline constexpr uint32_t kStandardEndCentralSig = 0x06054B50;
// Sets the three signatures; 0 selects the standard value.
void SetSignatures(uint32_t central, uint32_t local, uint32_t end);

inline constexpr int kLocalHeaderFixedSize = 30;
inline constexpr int kCentralHeaderFixedSize = 46;
inline constexpr int kEndCentralFixedSize = 22;
// The in-memory path separator (the native one); stored names always use '/'.
inline constexpr char kPathDelim = '/';

// General-purpose flag bits.
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUtf8Name = 0x0800;

// Host systems (high byte of VersionMadeBy) whose names are in the DOS code page 437 unless
// flagged as UTF-8: FAT, HPFS, NTFS and VFAT.
inline constexpr uint8_t kHostFat = 0;
inline constexpr uint8_t kHostHpfs = 6;
inline constexpr uint8_t kHostNtfs = 11;
inline constexpr uint8_t kHostVfat = 14;
constexpr bool IsDosFamilyHost(uint8_t host) {
    return host == kHostFat || host == kHostHpfs || host == kHostNtfs || host == kHostVfat;
}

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
    int32_t CompressedSize;
    int32_t UncompressedSize;
    uint16_t FileNameLength;
    uint16_t ExtraFieldLength;
    uint16_t LocalExtraFieldLength;
    uint16_t FileCommentLength;
    uint16_t DiskNumberStart;
    uint16_t InternalAttributes;
    uint32_t ExternalAttributes;
    int32_t RelativeOffset;
    int32_t CentralOffset;
    bool Included;
    uint8_t EntryState;
    bool Selected;
    bool OEMConvert = false;
    // Read from the extra field with the record: the modification time in UTC (NTFS or extended
    // timestamp block), and the Unicode comment block, applied when the comment is read.
    std::optional<TUtcTime> ModTimeUtc;
    std::optional<TUnicodeExtra> UnicodeComment;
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

    bool Encrypted() const { return (Flags & kFlagEncrypted) != 0; }
    bool HasDataDescriptor() const { return (Flags & kFlagDataDescriptor) != 0; }
    bool HasComment() const { return FileCommentLength > 0; }
    int32_t LocalHeaderSize() const {
        return kLocalHeaderFixedSize + FileNameLength + LocalExtraFieldLength;
    }
    int32_t CentralHeaderSize() const {
        return kCentralHeaderFixedSize + FileNameLength + ExtraFieldLength + FileCommentLength;
    }

    void SetFromCentral(const uint8_t* record46, const std::string& fullName);
    void SetFromLocal(const uint8_t* record30, const std::string& fullName);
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
    uint16_t ThisDiskNumber;
    uint16_t CentralStartDisk;
    uint16_t EntriesThisDisk;
    uint16_t TotalEntries;
    uint32_t CentralSize;
    int32_t CentralOffset;
    uint16_t ZipCommentLength;
    int32_t ZipCommentPos;
    bool Modified;

    void Clear();
    const std::optional<std::string>& ZipComment() const { return zipComment_; }
    void SetComment(const std::string& text);
    bool HasComment() const { return ZipCommentLength > 0; }
    int32_t EndCentralSize() const { return kEndCentralFixedSize + ZipCommentLength; }

    // Finds the last end record in the final 64 KiB + 22 bytes of the stream and loads its
    // fields (not the comment). An empty stream counts as an empty archive.
    bool FindEnd(TStream& stream);
    void WriteEnd(TStream& stream) const;

    void Assign(const TPersistent& source) override;

  protected:
    void AssignTo(TPersistent& dest) const override;

  private:
    std::optional<std::string> zipComment_;
};

}  // namespace tessary

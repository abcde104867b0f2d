#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/CompressionMethods.h"

namespace tessary {

// The fixed parts of the archive's on-disk records as value structs: each with its signature
// and its fixed size, a parse from bytes that never reads past what it is given and returns
// nothing when the bytes are too few or the signature differs, and its bytes to write. Names,
// extra fields and comments follow the fixed parts; the records carry their lengths only.
//
// Sizes and offsets are held in 64 bits. Where the record's field is narrower, a value that
// does not fit is written as the field's Zip64 mark (all bits set) and travels in the Zip64
// extra field or end record; parsing gives the field as stored, the mark included.

// Record signatures. The local header, central header and end record signatures are variables,
// set through SetSignatures, so that an application can give its archives signatures of its own:
// the parse and the bytes of those records take the signature to use.
extern uint32_t CentralSig;
extern uint32_t LocalSig;
extern uint32_t EndCentralSig;
inline constexpr uint32_t kStandardCentralSig = 0x02014B50;
inline constexpr uint32_t kStandardLocalSig = 0x04034B50;
inline constexpr uint32_t kStandardEndCentralSig = 0x06054B50;
// Sets the three signatures; 0 selects the standard value.
void SetSignatures(uint32_t central, uint32_t local, uint32_t end);

inline constexpr uint32_t kZip64EndSig = 0x06064B50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064B50;
inline constexpr uint32_t kDataDescriptorSig = 0x08074B50;

// The marks of a value held elsewhere (Zip64): all bits of a 32-bit or a 16-bit field set.
inline constexpr uint32_t kZip64Mark32 = 0xFFFFFFFF;
inline constexpr uint16_t kZip64Mark16 = 0xFFFF;

// True when bytes begin with the four bytes of signature.
bool HasSignature(std::span<const uint8_t> bytes, uint32_t signature);

// The local file header: fixed part, then the name and the extra field, then the data.
struct TLocalHeaderRecord {
    static constexpr size_t kSize = 30;

    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    TZipMethod Method = TZipMethod::Stored;
    uint32_t DosDateTime = 0;
    uint32_t Crc32 = 0;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint16_t NameLength = 0;
    uint16_t ExtraLength = 0;

    // The header's size with its name and extra field: where the data begins.
    int64_t TotalSize() const { return int64_t{kSize} + NameLength + ExtraLength; }

    static std::optional<TLocalHeaderRecord> Parse(std::span<const uint8_t> bytes,
                                                   uint32_t signature);
    std::array<uint8_t, kSize> Bytes(uint32_t signature) const;
    bool operator==(const TLocalHeaderRecord&) const = default;
};

// The central directory header: fixed part, then the name, the extra field and the comment.
struct TCentralHeaderRecord {
    static constexpr size_t kSize = 46;

    uint16_t VersionMadeBy = 0;  // high byte: the host system
    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    TZipMethod Method = TZipMethod::Stored;
    uint32_t DosDateTime = 0;
    uint32_t Crc32 = 0;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint16_t NameLength = 0;
    uint16_t ExtraLength = 0;
    uint16_t CommentLength = 0;
    uint32_t DiskNumberStart = 0;  // 16 bits on disk
    uint16_t InternalAttributes = 0;
    uint32_t ExternalAttributes = 0;
    uint64_t LocalHeaderOffset = 0;

    uint8_t HostSystem() const { return static_cast<uint8_t>(VersionMadeBy >> 8); }
    // The record's size with its name, extra field and comment.
    int64_t TotalSize() const { return int64_t{kSize} + NameLength + ExtraLength + CommentLength; }

    static std::optional<TCentralHeaderRecord> Parse(std::span<const uint8_t> bytes,
                                                     uint32_t signature);
    std::array<uint8_t, kSize> Bytes(uint32_t signature) const;
    bool operator==(const TCentralHeaderRecord&) const = default;
};

// The end of the central directory: fixed part, then the archive comment.
struct TEndCentralRecord {
    static constexpr size_t kSize = 22;

    uint32_t ThisDisk = 0;          // 16 bits on disk
    uint32_t CentralStartDisk = 0;  // 16 bits on disk
    uint64_t EntriesThisDisk = 0;   // 16 bits on disk
    uint64_t TotalEntries = 0;      // 16 bits on disk
    uint64_t CentralSize = 0;       // 32 bits on disk
    uint64_t CentralOffset = 0;     // 32 bits on disk
    uint16_t CommentLength = 0;

    static std::optional<TEndCentralRecord> Parse(std::span<const uint8_t> bytes,
                                                  uint32_t signature);
    std::array<uint8_t, kSize> Bytes(uint32_t signature) const;
    bool operator==(const TEndCentralRecord&) const = default;
};

// The Zip64 end of central directory record, named by its locator; its fields are never marked.
// An extensible data sector may follow the fixed part (RecordSize counts it).
struct TZip64EndRecord {
    static constexpr uint32_t kSignature = kZip64EndSig;
    static constexpr size_t kSize = 56;
    // The part of the record that RecordSize does not count: the signature and the size field.
    static constexpr size_t kLeadSize = 12;

    uint64_t RecordSize = kSize - kLeadSize;
    uint16_t VersionMadeBy = 0;
    uint16_t VersionNeeded = 0;
    uint32_t ThisDisk = 0;
    uint32_t CentralStartDisk = 0;
    uint64_t EntriesThisDisk = 0;
    uint64_t TotalEntries = 0;
    uint64_t CentralSize = 0;
    uint64_t CentralOffset = 0;

    static std::optional<TZip64EndRecord> Parse(std::span<const uint8_t> bytes);
    std::array<uint8_t, kSize> Bytes() const;
    bool operator==(const TZip64EndRecord&) const = default;
};

// The Zip64 end of central directory locator, directly before the end record.
struct TZip64Locator {
    static constexpr uint32_t kSignature = kZip64LocatorSig;
    static constexpr size_t kSize = 20;

    uint32_t Zip64EndDisk = 0;
    uint64_t Zip64EndOffset = 0;
    uint32_t TotalDisks = 0;

    static std::optional<TZip64Locator> Parse(std::span<const uint8_t> bytes);
    std::array<uint8_t, kSize> Bytes() const;
    bool operator==(const TZip64Locator&) const = default;
};

// The data descriptor after an entry's data (general-purpose flag bit 3): CRC and sizes, the
// sizes 8 bytes each in a Zip64 entry's descriptor. Its signature is optional on disk.
struct TDataDescriptor {
    static constexpr uint32_t kSignature = kDataDescriptorSig;
    static constexpr size_t kSize = 16;       // with the signature, 4-byte sizes
    static constexpr size_t kZip64Size = 24;  // with the signature, 8-byte sizes

    bool Signed = true;
    bool Zip64 = false;
    uint32_t Crc32 = 0;
    uint64_t CompressedSize = 0;    // 32 bits on disk unless Zip64
    uint64_t UncompressedSize = 0;  // 32 bits on disk unless Zip64

    // The descriptor's size on disk.
    size_t Size() const { return (Zip64 ? kZip64Size : kSize) - (Signed ? 0 : 4); }

    // Bytes that begin with the signature give a signed descriptor, others one without it.
    static std::optional<TDataDescriptor> Parse(std::span<const uint8_t> bytes, bool zip64);
    std::vector<uint8_t> Bytes() const;
    bool operator==(const TDataDescriptor&) const = default;
};

}  // namespace tessary

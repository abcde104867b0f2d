#pragma once

// The extra-field blocks this library reads or writes besides the fixed records: Zip64 sizes
// and offsets, Unicode path and comment, extended timestamp and NTFS times. An extra field is a run
// of blocks, each a 2-byte tag, a 2-byte data length and the data; every parser here stays inside
// the bytes it is given, whatever they hold.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileTime.h"

namespace tessary {

inline constexpr uint16_t kExtraZip64 = 0x0001;
inline constexpr uint16_t kExtraNtfs = 0x000A;
inline constexpr uint16_t kExtraExtendedTime = 0x5455;
inline constexpr uint16_t kExtraUnicodeComment = 0x6375;
inline constexpr uint16_t kExtraUnicodePath = 0x7075;
inline constexpr uint16_t kExtraAes = 0x9901;
inline constexpr size_t kExtraBlockHeaderSize = 4;

using TExtraBytes = std::span<const uint8_t>;

// The data of the first block with the tag, when one lies wholly inside the field. A block that
// runs past the end ends the search.
std::optional<TExtraBytes> FindExtraBlock(TExtraBytes field, uint16_t tag);
// The field without its blocks of the tag; a damaged tail (a block running past the end) is kept
// as it stands.
std::vector<uint8_t> RemoveExtraBlocks(TExtraBytes field, uint16_t tag);

// Zip64 extended information (0x0001): 8-byte values for the fields whose 32-bit value is marked
// 0xFFFFFFFF, in the order uncompressed size, compressed size, local header offset, then a 4-byte
// disk number. The whole block (tag, length, values) for the values given, and the disk number
// when one is given.
std::vector<uint8_t> EncodeZip64Extra(std::span<const uint64_t> values,
                                      std::optional<uint32_t> disk = std::nullopt);

// Unicode path (0x7075) and comment (0x6375) blocks: a version byte (1), the CRC-32 of the
// header's own name or comment bytes, and the text in UTF-8.
struct TUnicodeExtra {
    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kFixedSize = 5;
    uint8_t Version = kVersion;
    uint32_t StoredCrc = 0;  // CRC-32 of the bytes the text stands for
    std::string Text;

    static std::optional<TUnicodeExtra> Parse(TExtraBytes data);
    // True when the block is of a known version and was made for exactly these stored bytes.
    bool Matches(std::string_view stored) const;
};

// The text of a Unicode block with the tag that matches the stored bytes, if any.
std::optional<std::string> MatchingUnicodeText(TExtraBytes field, uint16_t tag,
                                               std::string_view stored);

// Extended timestamp (0x5455): a flag byte, then the times it announces as 32-bit Unix seconds
// in the order modification, access, creation. A central block holds at most the modification
// time whatever its flags say.
struct TExtendedTimeExtra {
    static constexpr uint8_t kHasModTime = 0x01;
    uint8_t Flags = 0;
    std::optional<uint32_t> ModTime;  // seconds since 1970, UTC

    static std::optional<TExtendedTimeExtra> Parse(TExtraBytes data);
    // The whole block (tag, length, flags, modification time) as written for both headers.
    static std::vector<uint8_t> Encode(uint32_t modTime);
    static constexpr size_t kEncodedSize = kExtraBlockHeaderSize + 5;
};

// NTFS times (0x000A): 4 reserved bytes, then attributes (tag, size, data); attribute 1 holds
// the modification, access and creation times as 100-ns ticks since 1601-01-01, UTC.
struct TNtfsExtra {
    static constexpr uint16_t kTimesAttribute = 1;
    static constexpr size_t kTimesSize = 24;
    uint64_t ModTicks = 0;

    static std::optional<TNtfsExtra> Parse(TExtraBytes data);
    // The modification time; none for a zero value or one outside the years 1601 to 9999.
    std::optional<TUtcTime> ModTime() const;
};

// AES encryption (0x9901), in the AE-1/AE-2 format: a 2-byte version (1 = AE-1, 2 = AE-2, whose
// CRC field is 0 and is not checked), the vendor "AE", the key length (1, 2, 3 = 128, 192, 256
// bits) and the compression method of the data inside. The entry's own method field holds 99.
struct TAesExtra {
    static constexpr uint16_t kVendor = 0x4541;  // "AE", little-endian
    static constexpr size_t kDataSize = 7;
    static constexpr size_t kEncodedSize = kExtraBlockHeaderSize + kDataSize;
    uint16_t Version = 2;
    uint8_t Strength = 3;
    uint16_t Method = 0;

    // The block's values; none when it is too short or of another vendor.
    static std::optional<TAesExtra> Parse(TExtraBytes data);
    // A version and a key length this library reads.
    bool Valid() const { return (Version == 1 || Version == 2) && Strength >= 1 && Strength <= 3; }
    // The whole block (tag, length, values).
    std::vector<uint8_t> Encode() const;
    bool operator==(const TAesExtra&) const = default;
};

// The modification time an extra field gives, from the NTFS block (the finer) or else the
// extended timestamp; none when neither holds a usable one.
std::optional<TUtcTime> ModTimeFromExtra(TExtraBytes field);

}  // namespace tessary

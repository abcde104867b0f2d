/*
 * Finds, strips and builds the blocks of a ZIP extra field and reads the Unicode text,
 * modification times and AES settings they carry. FindExtraBlock is the shared walker:
 * MatchingUnicodeText and ModTimeFromExtra locate a block with it and hand its data to a type's
 * Parse, and TNtfsExtra::Parse reuses it on the attribute list inside the NTFS block, which has
 * the same tag and length layout. Parsers return nullopt when a block is too short, and Encode
 * methods write the whole block, header included, little-endian.
 */
#include "archive/ExtraFields.h"

#include "archive/Crc32.h"
#include "platform/Endian.h"

namespace tessary {

namespace {

// Ticks of 100 ns from 1601-01-01 to 1970-01-01.
constexpr uint64_t kTicksTo1970 = 116444736000000000ull;
// 100-ns ticks in one second, used to split NTFS ticks into whole seconds and a remainder.
constexpr uint64_t kTicksPerSecond = 10000000ull;
// 10000-01-01 in Unix seconds: later NTFS values are taken for damage.
constexpr int64_t kYear10000 = 253402300800LL;

}  // namespace

// The walk stops when fewer than 4 bytes remain or a block's length runs past the end. Because at
// never exceeds the size, the subtraction cannot wrap. For example, a 10-byte field whose first
// block claims 8 data bytes has only 6 after its header, so the search ends with nothing.
std::optional<TExtraBytes> FindExtraBlock(TExtraBytes field, uint16_t tag) {
    size_t at = 0;
    while (field.size() - at >= kExtraBlockHeaderSize) {
        const uint16_t blockTag = GetU16(field.data() + at);
        const size_t length = GetU16(field.data() + at + 2);
        at += kExtraBlockHeaderSize;
        if (length > field.size() - at) break;
        if (blockTag == tag) return field.subspan(at, length);
        at += length;
    }
    return std::nullopt;
}

std::vector<uint8_t> RemoveExtraBlocks(TExtraBytes field, uint16_t tag) {
    std::vector<uint8_t> out;
    size_t at = 0;
    // The same walk as FindExtraBlock; the loop condition keeps at + 4 within the size, so the
    // subtraction below cannot wrap.
    while (field.size() - at >= kExtraBlockHeaderSize) {
        const size_t length = GetU16(field.data() + at + 2);
        if (length > field.size() - at - kExtraBlockHeaderSize) break;
        const TExtraBytes block = field.subspan(at, kExtraBlockHeaderSize + length);
        if (GetU16(block.data()) != tag) out.insert(out.end(), block.begin(), block.end());
        at += block.size();
    }
    // Whatever the walk stopped on, a short remainder or a block running past the end, is copied
    // unchanged.
    const TExtraBytes tail = field.subspan(at);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<uint8_t> EncodeZip64Extra(std::span<const uint64_t> values,
                                      std::optional<uint32_t> disk) {
    // Eight bytes per value plus four for a disk number; two values and a disk give 20 data bytes
    // and a 24-byte block.
    const size_t dataSize = 8 * values.size() + (disk ? 4 : 0);
    std::vector<uint8_t> block(kExtraBlockHeaderSize + dataSize);
    PutU16(block.data(), kExtraZip64);
    PutU16(block.data() + 2, static_cast<uint16_t>(dataSize));
    uint8_t* p = block.data() + kExtraBlockHeaderSize;
    for (const uint64_t value : values) {
        PutU64(p, value);
        p += 8;
    }
    if (disk) PutU32(p, *disk);
    return block;
}

// Byte 0 is the version, bytes 1 to 4 the CRC and the rest the text. The version is not checked
// here; Matches does that.
std::optional<TUnicodeExtra> TUnicodeExtra::Parse(TExtraBytes data) {
    if (data.size() < kFixedSize) return std::nullopt;
    TUnicodeExtra block;
    block.Version = data[0];
    block.StoredCrc = GetU32(data.data() + 1);
    block.Text.assign(reinterpret_cast<const char*>(data.data()) + kFixedSize,
                      data.size() - kFixedSize);
    return block;
}

// A block whose CRC differs from the CRC-32 of the header's own bytes is not used, so the text is
// only taken for the bytes it was made from.
bool TUnicodeExtra::Matches(std::string_view stored) const {
    return Version == kVersion && StoredCrc == Crc32Of(stored.data(), stored.size());
}

std::optional<std::string> MatchingUnicodeText(TExtraBytes field, uint16_t tag,
                                               std::string_view stored) {
    const std::optional<TExtraBytes> data = FindExtraBlock(field, tag);
    if (!data) return std::nullopt;
    std::optional<TUnicodeExtra> block = TUnicodeExtra::Parse(*data);
    if (!block || !block->Matches(stored)) return std::nullopt;
    return std::move(block->Text);
}

// A block with the flag set but fewer than 5 bytes still parses, with no ModTime.
std::optional<TExtendedTimeExtra> TExtendedTimeExtra::Parse(TExtraBytes data) {
    if (data.empty()) return std::nullopt;
    TExtendedTimeExtra block;
    block.Flags = data[0];
    if ((block.Flags & kHasModTime) != 0 && data.size() >= 5)
        block.ModTime = GetU32(data.data() + 1);
    return block;
}

// Bytes 0 to 3 are the header with a data length of 5, byte 4 the flags and bytes 5 to 8 the time.
std::vector<uint8_t> TExtendedTimeExtra::Encode(uint32_t modTime) {
    std::vector<uint8_t> block(kEncodedSize);
    PutU16(block.data(), kExtraExtendedTime);
    PutU16(block.data() + 2, static_cast<uint16_t>(kEncodedSize - kExtraBlockHeaderSize));
    block[4] = kHasModTime;
    PutU32(block.data() + 5, modTime);
    return block;
}

// The first 8 bytes of the times attribute are the modification time; the access and creation
// times after them are not read.
std::optional<TNtfsExtra> TNtfsExtra::Parse(TExtraBytes data) {
    constexpr size_t kReserved = 4;
    if (data.size() < kReserved) return std::nullopt;
    const TExtraBytes attributes = data.subspan(kReserved);
    const std::optional<TExtraBytes> times = FindExtraBlock(attributes, kTimesAttribute);
    if (!times || times->size() < kTimesSize) return std::nullopt;
    TNtfsExtra block;
    block.ModTicks = GetU64(times->data());
    return block;
}

std::optional<TUtcTime> TNtfsExtra::ModTime() const {
    // A zero tick count is taken as no time.
    if (ModTicks == 0) return std::nullopt;
    // Signed arithmetic from here: times before 1970 are negative seconds.
    const int64_t wholeSeconds = static_cast<int64_t>(ModTicks / kTicksPerSecond) -
                                 static_cast<int64_t>(kTicksTo1970 / kTicksPerSecond);
    // Values at or past the year 10000 are rejected; an int64 holds every uint64 tick count
    // divided by 10^7.
    if (wholeSeconds >= kYear10000) return std::nullopt;
    return TUtcTime{wholeSeconds, static_cast<uint32_t>(ModTicks % kTicksPerSecond) * 100u};
}

// Bytes 0 and 1 are the version, 2 and 3 the vendor, 4 the strength and 5 and 6 the method; Valid
// is left to the caller.
std::optional<TAesExtra> TAesExtra::Parse(TExtraBytes data) {
    if (data.size() < kDataSize || GetU16(data.data() + 2) != kVendor) return std::nullopt;
    TAesExtra block;
    block.Version = GetU16(data.data());
    block.Strength = data[4];
    block.Method = GetU16(data.data() + 5);
    return block;
}

// Bytes 4 and 5 hold the version, 6 and 7 the vendor, byte 8 the strength and bytes 9 and 10 the
// method.
std::vector<uint8_t> TAesExtra::Encode() const {
    std::vector<uint8_t> block(kEncodedSize);
    PutU16(block.data(), kExtraAes);
    PutU16(block.data() + 2, static_cast<uint16_t>(kDataSize));
    PutU16(block.data() + 4, Version);
    PutU16(block.data() + 6, kVendor);
    block[8] = Strength;
    PutU16(block.data() + 9, Method);
    return block;
}

// A missing, malformed, zero or out-of-range NTFS time falls through to the extended timestamp,
// whose unsigned seconds give times from 1970 on with no fraction.
std::optional<TUtcTime> ModTimeFromExtra(TExtraBytes field) {
    if (const auto ntfs = FindExtraBlock(field, kExtraNtfs)) {
        if (const auto block = TNtfsExtra::Parse(*ntfs)) {
            if (const auto time = block->ModTime()) return time;
        }
    }
    if (const auto ut = FindExtraBlock(field, kExtraExtendedTime)) {
        if (const auto block = TExtendedTimeExtra::Parse(*ut); block && block->ModTime)
            return TUtcTime{static_cast<int64_t>(*block->ModTime), 0};
    }
    return std::nullopt;
}

}  // namespace tessary

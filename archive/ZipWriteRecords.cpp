// The local and central header records of the entries a Zip call writes.

#include "archive/ZipWriteRecords.h"

#include <algorithm>

#include "archive/ExtraFields.h"
#include "archive/ZipWriteOutput.h"
#include "archive/ZipWriter.h"
#include "platform/Endian.h"
#include "platform/MemoryStream.h"

namespace tessary {

bool HasHighByte(const std::string& name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 127; });
}

TEntryRecords::TEntryRecords(const TZipWriter& writer) : writer_(writer) {}

void TEntryRecords::Carry(const TZipHeaderInfo& entry, std::vector<uint8_t> centralExtra) {
    carried_[&entry] = std::move(centralExtra);
}

std::vector<uint8_t> TEntryRecords::NewEntryExtra(const TZipHeaderInfo& header) const {
    std::vector<uint8_t> extra;
    if (writer_.AddExtendedTimestamp && header.ModTimeUtc)
        extra = TExtendedTimeExtra::Encode(static_cast<uint32_t>(header.ModTimeUtc->Seconds));
    if (header.Aes) {
        const std::vector<uint8_t> aes = header.Aes->Encode();
        extra.insert(extra.end(), aes.begin(), aes.end());
    }
    return extra;
}

std::vector<uint8_t> TEntryRecords::LocalHeaderBytes(TZipHeaderInfo& header) const {
    const int64_t offset = header.RelativeOffset;
    TMemoryStream record;
    header.WriteLocal(record);  // takes the record's position as the header's
    header.RelativeOffset = offset;
    std::vector<uint8_t> bytes = std::move(record.Data());
    // The Zip64 block comes first; LocalExtraFieldLength counts it and the blocks after it.
    if (header.Zip64Local) {
        const std::vector<uint8_t> zip64 = header.Zip64LocalExtra();
        bytes.insert(bytes.end(), zip64.begin(), zip64.end());
    }
    if (carried_.count(&header) == 0) {
        const std::vector<uint8_t> extra = NewEntryExtra(header);
        bytes.insert(bytes.end(), extra.begin(), extra.end());
    }
    return bytes;
}

std::vector<uint8_t> TEntryRecords::CentralRecordBytes(TZipHeaderInfo& entry) const {
    // A size, offset or volume number that does not fit its field goes into a Zip64 extra
    // field, which comes first; an old Zip64 extra field carried over is replaced by it.
    std::vector<uint8_t> extra = entry.Zip64CentralExtra();
    if (!extra.empty()) {
        entry.VersionNeeded = std::max(entry.VersionNeeded, kZip64Version);
        if ((entry.VersionMadeBy & 0xFF) < kZip64Version)
            entry.VersionMadeBy =
                static_cast<uint16_t>((entry.VersionMadeBy & 0xFF00) | kZip64Version);
    }
    // Then an entry carried over keeps its other blocks; a new entry gets the blocks this
    // writer makes.
    const auto it = carried_.find(&entry);
    const std::vector<uint8_t> rest =
        it != carried_.end() ? RemoveExtraBlocks(it->second, kExtraZip64) : NewEntryExtra(entry);
    if (extra.size() + rest.size() <= 0xFFFF) extra.insert(extra.end(), rest.begin(), rest.end());
    entry.ExtraFieldLength = static_cast<uint16_t>(extra.size());
    TMemoryStream record;
    entry.WriteCentral(record);
    std::vector<uint8_t> bytes = std::move(record.Data());
    if (!extra.empty()) {
        // Fixed part and name, then the extra field, then the comment.
        const size_t nameEnd = kCentralHeaderFixedSize + GetU16(bytes.data() + 28);
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(nameEnd), extra.begin(),
                     extra.end());
    }
    return bytes;
}

std::vector<uint8_t> TEntryRecords::PlaceLocalHeader(TZipHeaderInfo& header,
                                                     int64_t position) const {
    if (position >= kZip64Limit32 || header.DiskNumberStart >= kZip64Limit16) {
        // The offset or the volume goes into the central record's Zip64 extra field.
        header.VersionNeeded = std::max(header.VersionNeeded, kZip64Version);
    }
    header.RelativeOffset = position;
    return LocalHeaderBytes(header);
}

void TEntryRecords::WriteLocalHeader(TZipHeaderInfo& header, TZipOutput& output) const {
    const std::vector<uint8_t> record = PlaceLocalHeader(header, output.Position());
    output.Write(record.data(), static_cast<int32_t>(record.size()));
}

void TEntryRecords::RewriteLocalHeader(TZipHeaderInfo& header, TZipOutput& output) const {
    output.Rewrite(header.RelativeOffset, LocalHeaderBytes(header));
}

}  // namespace tessary

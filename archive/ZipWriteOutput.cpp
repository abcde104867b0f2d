// The output of a Zip call: every byte written through one routine that raises when the output
// takes fewer, the single archive file written behind, and the local and central header records
// as this writer makes them.

#include <algorithm>

#include "archive/ExtraFields.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipWrite.h"
#include "platform/Endian.h"
#include "platform/Fs.h"
#include "platform/MemoryStream.h"

namespace tessary {

void TZipWrite::WriteOut(const void* data, int32_t count) {
    if (count <= 0) return;
    // A file's data in multi-volume output goes to its spill file first.
    TLFNFileStream& sink = spill_ ? spill_->Stream() : *out_;
    const int32_t n = sink.Write(data, count);
    if (n != count || sink.File().LastError() != 0) throw ENotEnoughRoom(kNoRoom);
}

void TZipWrite::CreateSingleOutput(bool exclusive) {
    out_ = std::make_unique<TLFNFileStream>(
        outFileName_, fmCreate, w_.FlushFilesOnClose, kBehindBufferSize,
        TFileStream::NoFollow | (exclusive ? TFileStream::Exclusive : TFileStream::None));
    outCreated_ = true;
    // Only a sign for others: the archive is written whether or not the lock is taken.
    static_cast<void>(sys::LockSharedNoWait(out_->FileHandle()));
    out_->File().EnableWriteBehind();
}

void TZipWrite::FlushOut() {
    if (out_->Mode() == TS_BufferStream::TBufferMode::Writing && !out_->FlushBuffer())
        throw ENotEnoughRoom(kNoRoom);
    if (out_->File().LastError() != 0) throw ENotEnoughRoom(kNoRoom);
}

void TZipWrite::FinishOut() {
    FlushOut();
    out_->File().FinishWrites();
    if (out_->File().LastError() != 0) throw ENotEnoughRoom(kNoRoom);
}

std::vector<uint8_t> TZipWrite::NewEntryExtra(const TZipHeaderInfo& header) const {
    std::vector<uint8_t> extra;
    if (w_.AddExtendedTimestamp && header.ModTimeUtc)
        extra = TExtendedTimeExtra::Encode(static_cast<uint32_t>(header.ModTimeUtc->Seconds));
    if (header.Aes) {
        const std::vector<uint8_t> aes = header.Aes->Encode();
        extra.insert(extra.end(), aes.begin(), aes.end());
    }
    return extra;
}

std::vector<uint8_t> TZipWrite::LocalHeaderBytes(TZipHeaderInfo& header) const {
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

void TZipWrite::WriteLocalHeader(TZipHeaderInfo& header) {
    const int64_t position = out_->Position();
    if (position >= kZip64Limit32 || header.DiskNumberStart >= kZip64Limit16) {
        // The offset or the volume goes into the central record's Zip64 extra field.
        header.VersionNeeded = std::max(header.VersionNeeded, kZip64Version);
    }
    header.RelativeOffset = position;
    const std::vector<uint8_t> record = LocalHeaderBytes(header);
    WriteOut(record.data(), static_cast<int32_t>(record.size()));
}

void TZipWrite::RewriteLocalHeader(TZipHeaderInfo& header) {
    const int64_t offset = header.RelativeOffset;
    const std::vector<uint8_t> record = LocalHeaderBytes(header);
    const auto size = static_cast<int32_t>(record.size());
    // A header still in the output buffer is changed there; otherwise the output goes back.
    if (out_->Overwrite(offset, record.data(), size)) return;
    FlushOut();
    const int64_t end = out_->Position();
    out_->Seek(offset, TSeekOrigin::soBeginning);
    WriteOut(record.data(), size);
    FlushOut();
    out_->Seek(end, TSeekOrigin::soBeginning);
}

std::vector<uint8_t> TZipWrite::CentralRecordBytes(TZipHeaderInfo& entry) const {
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

}  // namespace tessary

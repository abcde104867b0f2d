// The merge of a Zip call with the archive it updates: the entries kept or replaced, the copying
// of kept entries and the replacement of the old file.

#include "archive/ZipWriteMerge.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "archive/Crc32.h"
#include "archive/ExtraFields.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipRecords.h"
#include "archive/ZipWriteDirectory.h"
#include "archive/ZipWriteEntry.h"
#include "archive/ZipWriteOutput.h"
#include "archive/ZipWriteRecords.h"
#include "archive/ZipWriter.h"
#include "fsutil/FileUtil.h"
#include "platform/Fs.h"
#include "platform/Path.h"
#include "platform/TempFile.h"

namespace tessary {

namespace {

[[noreturn]] void BadArchive() {
    throw EBadZipFile("Not a valid zip file!");
}

}  // namespace

TUpdateMerge::TUpdateMerge(TZipWriter& writer, TZipOutput& output, TEntryRecords& records,
                           TNewDirectory& directory, TEntryPacker& packer, TStrings* disposeList)
    : w_(writer),
      output_(output),
      records_(records),
      directory_(directory),
      packer_(packer),
      disposeList_(disposeList),
      buffer_(std::make_unique<uint8_t[]>(kBlockSize)) {}

TUpdateMerge::~TUpdateMerge() = default;

void TUpdateMerge::CreateOutput(mode_t oldMode) {
    output_.CreateInTemporary(UniqueTempName(w_.TempDirectory()));
    // The rebuilt archive gets the permissions of the one it replaces.
    oldMode_ = S_ISREG(oldMode) ? (oldMode & 07777) : 0;
    if (oldMode_ != 0) static_cast<void>(sys::FChangeMode(output_.FileHandle(), oldMode_));
}

void TUpdateMerge::MergeExistingEntries() {
    const int32_t count = w_.FEntries ? w_.FEntries->Count() : 0;
    for (int32_t i = 0; i < count; ++i) {
        const TZipHeaderInfo& old = *w_.FEntries->Entry(i);
        auto h = std::make_unique<TZipHeaderInfo>();
        h->OEMConvert = w_.OEMConvert;
        h->Assign(old);
        if (h->FileCommentLength > 0 && !h->FileComment()) h->SetFileComment(w_.FileComment(i));

        bool keep = true;
        bool matched = false;
        const int lines = w_.FilesList().Count();
        for (int j = 0; j < lines; ++j) {
            const std::string line = w_.FilesList()[j];
            if (!w_.MatchesEntry(line, *h)) continue;
            matched = true;
            if (w_.ZipAction != TZipAction::zaReplace && w_.FileDateTime(i) >= FileDate(line)) {
                if (disposeList_) disposeList_->Add(line);
                w_.FilesList().Delete(j);
                break;
            }
            if (w_.OnUpdate) w_.OnUpdate(w_, TUpdateAction::uaReplacing, i);
            // Should nothing be written in its place, the old entry stays, unless its name has
            // been taken meanwhile.
            keep = !packer_.PackLine(j) && !directory_.NameTaken(*h);
            w_.FilesList().Delete(j);
            break;
        }
        if (!keep) continue;
        if (matched && w_.OnUpdate) w_.OnUpdate(w_, TUpdateAction::uaKeeping, i);
        CopyExistingEntry(*h, old);
        directory_.AddCarried(std::move(h));
    }
}

void TUpdateMerge::ReadExact(int64_t position, void* buffer, int64_t count) {
    if (position < 0 || count < 0) BadArchive();
    if (count == 0) return;
    w_.FZipStream->Seek(position, TSeekOrigin::soBeginning);
    if (w_.FZipStream->Read(buffer, static_cast<int32_t>(count)) != count) BadArchive();
}

void TUpdateMerge::CopyExistingEntry(TZipHeaderInfo& entry, const TZipHeaderInfo& old) {
    // The old local header tells where the data begins and how long its extra field is.
    std::array<uint8_t, TLocalHeaderRecord::kSize> localBytes{};
    ReadExact(old.RelativeOffset, localBytes.data(), localBytes.size());
    const std::optional<TLocalHeaderRecord> local = TLocalHeaderRecord::Parse(localBytes, LocalSig);
    if (!local) BadArchive();
    const uint16_t oldNameLength = local->NameLength;
    const uint16_t localExtra = local->ExtraLength;
    if (entry.CompressedSize < 0) BadArchive();
    const int64_t dataStart = old.RelativeOffset + kLocalHeaderFixedSize + oldNameLength;

    // The central extra field is carried over as it stands.
    std::vector<uint8_t> centralExtra(old.ExtraFieldLength);
    ReadExact(old.CentralOffset + kCentralHeaderFixedSize + old.FileNameLength, centralExtra.data(),
              old.ExtraFieldLength);

    // A name decoded from the OEM code page or taken from a Unicode path block is UTF-8 now,
    // and is written as such.
    if (entry.NameRecoded && HasHighByte(entry.FullName())) entry.Flags |= kFlagUtf8Name;
    // The record read gave the stored length of the old bytes; the new header holds the name
    // as it is written now.
    entry.FileNameLength = static_cast<uint16_t>(entry.StoredName().size());

    // The old local extra field is carried over without its Zip64 extra field; the header gets
    // one of its own when its sizes do not fit 32 bits (or the old header had one, whose sizes
    // the data descriptor then follows).
    std::vector<uint8_t> oldLocalExtra(localExtra);
    ReadExact(dataStart, oldLocalExtra.data(), localExtra);
    const bool oldZip64 = FindExtraBlock(oldLocalExtra, kExtraZip64).has_value();
    const std::vector<uint8_t> localRest = RemoveExtraBlocks(oldLocalExtra, kExtraZip64);
    entry.Zip64Local = entry.CompressedSize >= kZip64Limit32 ||
                       entry.UncompressedSize >= kZip64Limit32 ||
                       (oldZip64 && entry.HasDataDescriptor());
    const size_t newLocalExtra = localRest.size() + (entry.Zip64Local ? kZip64LocalExtraSize : 0);
    if (newLocalExtra > 0xFFFF) BadArchive();
    entry.LocalExtraFieldLength = static_cast<uint16_t>(newLocalExtra);
    if (entry.Zip64Local) entry.VersionNeeded = std::max(entry.VersionNeeded, kZip64Version);
    records_.Carry(entry, std::move(centralExtra));
    records_.WriteLocalHeader(entry, output_);
    output_.Write(localRest.data(), static_cast<int32_t>(localRest.size()));
    w_.FZipStream->Seek(dataStart + localExtra, TSeekOrigin::soBeginning);
    uint32_t crc = 0xFFFFFFFFu;
    CopyBytes(*w_.FZipStream, entry.CompressedSize, crc);
    if (entry.HasDataDescriptor()) {
        // The flag stays (an encrypted entry's check byte depends on it), so the descriptor
        // that readers then expect after the data follows it, with the central record's values.
        // A Zip64 entry's descriptor has 8-byte sizes.
        TDataDescriptor descriptor;
        descriptor.Zip64 = entry.Zip64Local;
        descriptor.Crc32 = entry.CRC32;
        descriptor.CompressedSize = static_cast<uint64_t>(entry.CompressedSize);
        descriptor.UncompressedSize = static_cast<uint64_t>(entry.UncompressedSize);
        const std::vector<uint8_t> bytes = descriptor.Bytes();
        output_.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    }

    TZipEntryCheck check;
    check.StoredName = entry.FullName();
    check.Folder = entry.FileName().empty();
    check.Copied = true;
    check.HeaderOffset = entry.RelativeOffset;
    check.DataOffset = entry.RelativeOffset + entry.LocalHeaderSize();
    check.StoredSize = entry.CompressedSize;
    check.PrepassCRC = entry.CRC32;
    check.ReadCRC = entry.CRC32;
    check.StoredCRC = ~crc;
    directory_.AddCheck(std::move(check));
}

void TUpdateMerge::CopyBytes(TStream& from, int64_t count, uint32_t& crc) {
    while (count > 0) {
        const auto chunk = static_cast<int32_t>(std::min<int64_t>(count, kBlockSize));
        if (from.Read(buffer_.get(), chunk) != chunk) BadArchive();
        crc = UpdateCRC32(crc, buffer_.get(), static_cast<size_t>(chunk));
        output_.Write(buffer_.get(), chunk);
        count -= chunk;
    }
}

void TUpdateMerge::ReplaceArchive() {
    const std::string target = w_.ZipName();
    w_.ClearZip();
    w_.TZipReader::SetZipName(target);
    // The new archive takes the old one's place in one step, so that one complete archive is
    // always there under the name; the old one is never deleted first.
    if (RenameOver(output_.FileName(), target)) return;
    // Another file system: copy next to the archive first, then rename over it.
    const std::string folder =
        FolderWithDelim(target).empty() ? std::string(".") : FolderWithDelim(target);
    const std::string nearby = UniqueTempName(folder);
    try {
        MoveOrCopyFile(output_.FileName(), nearby);
        if (oldMode_ != 0) (void)sys::ChangeMode(nearby, oldMode_);
        if (!RenameOver(nearby, target))
            throw EWriteError("Could not replace " + target + " by the updated archive");
    } catch (...) {
        static_cast<void>(sys::Unlink(nearby));
        throw;
    }
    static_cast<void>(sys::Unlink(output_.FileName()));
}

}  // namespace tessary

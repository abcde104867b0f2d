// Updating an existing archive: the lookup of a path among the existing entries, the entries
// kept or replaced, the copying of kept entries and the replacement of the old file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "archive/Crc32.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipWriter.h"
#include "fsutil/FileUtil.h"
#include "platform/Endian.h"
#include "platform/Fs.h"
#include "platform/Path.h"
#include "platform/TempFile.h"

namespace tessary {

namespace {

bool HasHighByte(const std::string& s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 127; });
}

[[noreturn]] void BadArchive() {
    throw EBadZipFile("Not a valid zip file!");
}

}  // namespace

std::string TZipWriter::TempDirectory() const {
    return ::tessary::TempDirectory(TempPath);
}

std::string TZipWriter::LookupDirectory(const std::string& path) const {
    if (!storePaths_) return "";
    std::string d = FolderWithDelim(path);
    if (relativePaths_)
        d.erase(0, std::min(RootDir().size(), d.size()));
    else if (!storeVolumes_ && !d.empty() && d[0] == PathDelim)
        d.erase(0, 1);  // no drive part here: only the separator that would follow it
    return d;
}

bool TZipWriter::MatchesEntry(const std::string& line, const TZipHeaderInfo& entry) const {
    std::string path = line;
    if (OEMConvert) OemRecode(path);
    // Letter case counts: on this system names that differ in case are different files.
    return LookupDirectory(path) + NameOf(path) == entry.FullName();
}

bool TZipWriter::HasExistingEntry(const std::string& path) const {
    std::string p = path;
    if (OEMConvert) OemRecode(p);
    return existingNames_.count(LookupDirectory(p) + NameOf(p)) != 0;
}

void TZipWriter::MergeExistingEntries() {
    const int32_t count = FEntries ? FEntries->Count() : 0;
    for (int32_t i = 0; i < count; ++i) {
        const TZipHeaderInfo& old = *FEntries->Entry(i);
        auto h = std::make_unique<TZipHeaderInfo>();
        h->OEMConvert = OEMConvert;
        h->Assign(old);
        if (h->FileCommentLength > 0 && !h->FileComment()) h->SetFileComment(FileComment(i));

        bool keep = true;
        bool matched = false;
        const int lines = FilesList().Count();
        for (int j = 0; j < lines; ++j) {
            const std::string line = FilesList()[j];
            if (!MatchesEntry(line, *h)) continue;
            matched = true;
            if (ZipAction != TZipAction::zaReplace && FileDateTime(i) >= FileDate(line)) {
                if (FDisposeList) FDisposeList->Add(line);
                FilesList().Delete(j);
                break;
            }
            if (OnUpdate) OnUpdate(*this, TUpdateAction::uaReplacing, i);
            FZipHeader = std::make_unique<TZipHeaderInfo>();
            FZipHeader->OEMConvert = OEMConvert;
            if (ZipOneFile(line)) {
                RegisterEntry(j);
                keep = false;
            } else {
                FZipHeader.reset();
                // Nothing was written in its place: the old entry stays, unless its name has
                // been taken meanwhile.
                keep = !NameTaken(*h);
            }
            FilesList().Delete(j);
            break;
        }
        if (!keep) continue;
        if (matched && OnUpdate) OnUpdate(*this, TUpdateAction::uaKeeping, i);
        CopyExistingEntry(*h, old);
        ++FNewEndCentral->TotalEntries;
        ++FNewEndCentral->EntriesThisDisk;
        AddEntry(std::move(h));
    }
    FZipHeader.reset();
}

void TZipWriter::ReadExact(int64_t position, void* buffer, int64_t count) {
    if (position < 0 || count < 0) BadArchive();
    if (count == 0) return;
    FZipStream->Seek(position, TSeekOrigin::soBeginning);
    if (FZipStream->Read(buffer, static_cast<int32_t>(count)) != count) BadArchive();
}

void TZipWriter::CopyExistingEntry(TZipHeaderInfo& entry, const TZipHeaderInfo& old) {
    // The old local header tells where the data begins and how long its extra field is.
    uint8_t local[kLocalHeaderFixedSize];
    ReadExact(old.RelativeOffset, local, sizeof local);
    if (GetU32(local) != LocalSig) BadArchive();
    const uint16_t oldNameLength = GetU16(local + 26);
    const uint16_t localExtra = GetU16(local + 28);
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
    carried_[&entry] = std::move(centralExtra);
    WriteLocalHeader(entry);
    WriteOut(localRest.data(), static_cast<int32_t>(localRest.size()));
    FZipStream->Seek(dataStart + localExtra, TSeekOrigin::soBeginning);
    uint32_t crc = 0xFFFFFFFFu;
    CopyBytes(*FZipStream, entry.CompressedSize, crc);
    if (entry.HasDataDescriptor()) {
        // The flag stays (an encrypted entry's check byte depends on it), so the descriptor
        // that readers then expect after the data follows it, with the central record's values.
        // A Zip64 entry's descriptor has 8-byte sizes.
        uint8_t descriptor[24];
        PutU32(descriptor, 0x08074B50u);
        PutU32(descriptor + 4, entry.CRC32);
        int32_t length = 16;
        if (entry.Zip64Local) {
            const auto compressed = static_cast<uint64_t>(entry.CompressedSize);
            const auto uncompressed = static_cast<uint64_t>(entry.UncompressedSize);
            PutU32(descriptor + 8, static_cast<uint32_t>(compressed));
            PutU32(descriptor + 12, static_cast<uint32_t>(compressed >> 32));
            PutU32(descriptor + 16, static_cast<uint32_t>(uncompressed));
            PutU32(descriptor + 20, static_cast<uint32_t>(uncompressed >> 32));
            length = 24;
        } else {
            PutU32(descriptor + 8, static_cast<uint32_t>(entry.CompressedSize));
            PutU32(descriptor + 12, static_cast<uint32_t>(entry.UncompressedSize));
        }
        WriteOut(descriptor, length);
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
    newChecks_.push_back(std::move(check));
}

void TZipWriter::CopyBytes(TStream& from, int64_t count, uint32_t& crc) {
    while (count > 0) {
        const auto chunk = static_cast<int32_t>(std::min<int64_t>(count, kBlockSize));
        if (from.Read(ioBuffer_.get(), chunk) != chunk) BadArchive();
        crc = UpdateCRC32(crc, ioBuffer_.get(), static_cast<size_t>(chunk));
        WriteOut(ioBuffer_.get(), chunk);
        count -= chunk;
    }
}

void TZipWriter::ReplaceArchive() {
    const std::string target = ZipName();
    ClearZip();
    TZipReader::SetZipName(target);
    // The new archive takes the old one's place in one step, so that one complete archive is
    // always there under the name; the old one is never deleted first.
    if (RenameOver(FOutFileName, target)) return;
    // Another file system: copy next to the archive first, then rename over it.
    const std::string folder =
        FolderWithDelim(target).empty() ? std::string(".") : FolderWithDelim(target);
    const std::string nearby = UniqueTempName(folder);
    try {
        MoveOrCopyFile(FOutFileName, nearby);
        if (oldMode_ != 0) (void)sys::ChangeMode(nearby, oldMode_);
        if (!RenameOver(nearby, target))
            throw EWriteError("Could not replace " + target + " by the updated archive");
    } catch (...) {
        std::remove(nearby.c_str());
        throw;
    }
    std::remove(FOutFileName.c_str());
}

}  // namespace tessary

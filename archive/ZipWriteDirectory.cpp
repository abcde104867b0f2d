// The directory of the archive a Zip call writes, and its central and end records.

#include "archive/ZipWriteDirectory.h"

#include "archive/Cntn.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipWriteOutput.h"
#include "archive/ZipWriteRecords.h"
#include "archive/ZipWriteVolumes.h"
#include "platform/MemoryStream.h"

namespace tessary {

TNewDirectory::TNewDirectory()
    : entries_(std::make_unique<TSortedZip>(dupError)),
      // Names that differ in letter case only are accepted here; exact duplicates are refused
      // through writtenNames_.
      nameIndex_(std::make_unique<TSortedZip>(dupAccept)) {
    entries_->SortMode = ByNone;
    entries_->OwnsObjects = true;
    nameIndex_->SortMode = ByName;
    nameIndex_->OwnsObjects = false;
}

TNewDirectory::~TNewDirectory() = default;

void TNewDirectory::StartFrom(const TEndCentral& old) {
    endRecord_.Assign(old);
    endRecord_.EntriesThisDisk = 0;
    endRecord_.TotalEntries = 0;
    endRecord_.Modified = false;
}

void TNewDirectory::AddNew(std::unique_ptr<TZipHeaderInfo> entry) {
    ++newCount_;
    Add(std::move(entry));
}

void TNewDirectory::AddCarried(std::unique_ptr<TZipHeaderInfo> entry) {
    Add(std::move(entry));
}

void TNewDirectory::Add(std::unique_ptr<TZipHeaderInfo> entry) {
    ++endRecord_.TotalEntries;
    ++endRecord_.EntriesThisDisk;
    TZipHeaderInfo* raw = entry.get();
    const std::string name = raw->FullName();
    if (writtenNames_.count(name) != 0) throw EListError("Duplicate Object index");
    entries_->AddOwned(std::move(entry));
    writtenNames_.insert(name);
    nameIndex_->Add(raw);
}

bool TNewDirectory::NameTaken(const TZipHeaderInfo& header) const {
    const std::string name = header.FullName();
    return writtenNames_.count(name) != 0 || pendingNames_.count(name) != 0;
}

void TNewDirectory::Write(TZipOutput& output, const TEntryRecords& records,
                          TVolumeWriter& volumes) {
    endRecord_.CentralOffset = output.Position();
    endRecord_.CentralStartDisk = static_cast<uint32_t>(volumes.Disk());
    int64_t size = 0;  // over all volumes
    for (int32_t i = 0; i < entries_->Count(); ++i) {
        TZipHeaderInfo& entry = *entries_->Entry(i);
        const std::vector<uint8_t> bytes = records.CentralRecordBytes(entry);
        volumes.MakeRoom(static_cast<int64_t>(bytes.size()), false);
        if (i == 0) {
            endRecord_.CentralOffset = output.Position();
            endRecord_.CentralStartDisk = static_cast<uint32_t>(volumes.Disk());
        }
        // The directory the component keeps afterwards points at the new records.
        entry.CentralOffset = output.Position();
        output.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
        size += static_cast<int64_t>(bytes.size());
    }
    endRecord_.CentralSize = static_cast<uint64_t>(size);
    // The end records are never split: the Zip64 end record and its locator, when needed, stand
    // with the end record on the last volume. A volume started for them has a number of its
    // own, which may itself need the Zip64 records.
    const auto endBytes = [&] {
        endRecord_.ThisDiskNumber = static_cast<uint32_t>(volumes.Disk());
        return int64_t{endRecord_.EndCentralSize()} +
               (endRecord_.NeedsZip64() ? kZip64EndFixedSize + kZip64LocatorSize : 0);
    };
    const int64_t plain = endBytes();
    volumes.MakeRoom(plain, false);
    if (endBytes() > plain) volumes.MakeRoom(endBytes(), false);
    const auto disk = static_cast<uint32_t>(volumes.Disk());
    endRecord_.ThisDiskNumber = disk;
    if (endRecord_.NeedsZip64()) {
        TMemoryStream zip64;
        endRecord_.WriteZip64End(zip64, output.Position(), disk + 1);
        output.Write(zip64.Data().data(), static_cast<int32_t>(zip64.Data().size()));
    }
    TMemoryStream end;
    endRecord_.WriteEnd(end);
    output.Write(end.Data().data(), static_cast<int32_t>(end.Data().size()));
    volumes.LabelLastVolume();
}

}  // namespace tessary

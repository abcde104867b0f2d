// One Zip call: the output opened, the new entries written (after the entries of the archive
// being updated), the central directory and end records, and the outcome handed to the component
// or cleaned up.

#include "archive/ZipWrite.h"

#include <algorithm>
#include <deque>

#include "archive/PackPipeline.h"
#include "archive/ZipExceptions.h"
#include "platform/Fs.h"
#include "platform/MemoryStream.h"
#include "platform/TempFile.h"

namespace tessary {

TZipWrite::TZipWrite(TZipWriter& writer, TZipSortMode savedSort, TUiServices& ui)
    : w_(writer), ui_(ui), savedSort_(savedSort) {}

TZipWrite::~TZipWrite() = default;

int TZipWrite::Run() {
    if (w_.Dispose) disposeList_ = std::make_unique<TStrings>();
    if (w_.FilesList().Count() > 0) ExpandFilesList();
    w_.PrepareMultiVolume();
    try {
        OpenOutput();
        WriteNewFiles();
        WriteCentralDirectory();
        FinishOut();
        // An update is renamed into place and a disposal deletes the sources: in both cases the
        // new archive must be on the disk first.
        if ((updating_ || disposeList_) && !out_->Commit()) throw ENotEnoughRoom(kNoRoom);
    } catch (...) {
        FailureCleanup();
        throw;
    }
    out_.reset();
    FinishSuccess();
    return result_;
}

void TZipWrite::LetEventsRun() {
    if (w_.DoProcessMessages) w_.ProcessMessages();
}

bool TZipWrite::HasHighByte(const std::string& s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 127; });
}

int64_t TZipWrite::ArchiveStampOf(const std::string& path) {
    try {
        TFileStream file(path, fmOpenRead | fmShareDenyNone);
        return TZipWriter::ArchiveStamp(file);
    } catch (const EStreamError&) {
        return 0;
    }
}

void TZipWrite::OpenOutput() {
    struct stat st {};
    // Multi-volume output always writes a new archive.
    const bool exists = !MultiVolume() && !sys::LStat(w_.ZipName(), st);
    ioBuffer_ = std::make_unique<uint8_t[]>(kBlockSize);
    // A new archive takes the comment the component holds when it was changed.
    newEndCentral_ = std::make_unique<TEndCentral>();
    if (!exists && w_.FEndCentral.Modified) CarryEndRecord();
    newEntries_ = std::make_unique<TSortedZip>(dupError);
    newEntries_->SortMode = ByNone;
    newEntries_->OwnsObjects = true;
    // Names that differ in letter case only are accepted here; exact duplicates are refused
    // through writtenNames_.
    nameIndex_ = std::make_unique<TSortedZip>(dupAccept);
    nameIndex_->SortMode = ByName;
    nameIndex_->OwnsObjects = false;

    if (!exists) {
        updating_ = false;
        outFileName_ = w_.ZipName();
        outCreated_ = false;
        if (MultiVolume()) {
            CreateFirstVolume();
            return;
        }
        CreateSingleOutput(true);
        return;
    }
    updating_ = true;
    outFileName_ = UniqueTempName(w_.TempDirectory());
    outCreated_ = true;  // the temporary file exists already: removed should opening it fail
    CreateSingleOutput(false);
    // The rebuilt archive gets the permissions of the one it replaces.
    oldMode_ = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0;
    if (oldMode_ != 0) static_cast<void>(sys::FChangeMode(out_->FileHandle(), oldMode_));
    w_.OpenZip();
    // The old archive's comment is carried over whether or not its directory was loaded before.
    CarryEndRecord();
    MergeExistingEntries();
}

void TZipWrite::CarryEndRecord() {
    if (w_.FEndCentral.HasComment() && !w_.FEndCentral.ZipComment())
        static_cast<void>(w_.ZipComment());
    newEndCentral_->Assign(w_.FEndCentral);
    newEndCentral_->EntriesThisDisk = 0;
    newEndCentral_->TotalEntries = 0;
    newEndCentral_->Modified = false;
}

void TZipWrite::WriteNewFiles() {
    if (w_.FilesList().Count() == 0) return;
    bool stopNow = false;
    if (w_.OnStartZipInfo)
        w_.OnStartZipInfo(w_, w_.FilesList().Count(), totalBytes_, *newEndCentral_, stopNow);
    if (stopNow) throw EUserCanceled("User canceled Zip operation");
    // Every byte is counted when read from its source and again when copied from the spill file.
    if (MultiVolume()) totalBytes_ *= 2;
    // A set of volumes is written one entry after the other (each entry's size decides where
    // the next begins), and an encryption handler runs on the caller's thread.
    const unsigned threads = w_.EffectiveThreads();
    if (threads > 1 && !MultiVolume() && !(w_.OnEncrypt && !w_.Password.empty())) {
        WriteNewFilesInParallel(threads);
        return;
    }
    const int count = w_.FilesList().Count();
    for (int i = 0; i < count; ++i) {
        zipHeader_ = std::make_unique<TZipHeaderInfo>();
        zipHeader_->OEMConvert = w_.OEMConvert;
        if (ZipOneFile(w_.FilesList()[i]))
            RegisterEntry(i);
        else
            zipHeader_.reset();
    }
}

void TZipWrite::WriteNewFilesInParallel(unsigned threads) {
    TPackPipeline pipeline(threads - 1, TZipWriter::kPackMemoryBudget);
    std::deque<TEntryPlan> plans;  // beside the pipeline's jobs, in the same order
    const int count = w_.FilesList().Count();
    int next = 0;
    while (next < count || pipeline.Pending() > 0) {
        // Entries are prepared ahead, so that the workers have entries to pack.
        while (next < count && pipeline.MayTakeMore()) {
            zipHeader_ = std::make_unique<TZipHeaderInfo>();
            zipHeader_->OEMConvert = w_.OEMConvert;
            TEntryPlan plan;
            std::unique_ptr<TPackJob> job = PrepareEntry(w_.FilesList()[next], plan);
            if (job) {
                // The name is taken now; the entry joins the directory when it is written.
                pendingNames_.insert(zipHeader_->FullName());
                plan.Owned = std::move(zipHeader_);
                plan.Line = next;
                plans.push_back(std::move(plan));
                pipeline.Submit(std::move(job));
            } else {
                zipHeader_.reset();
            }
            ++next;
        }
        if (pipeline.Pending() == 0) continue;
        const TPackPipeline::TClaim claim = pipeline.ClaimOldest(next < count);
        if (claim == TPackPipeline::TClaim::PrepareMore) continue;
        TEntryPlan& plan = plans.front();
        ConcludeEntry(plan, pipeline.Oldest(), claim == TPackPipeline::TClaim::RunHere);
        pipeline.PopOldest();
        pendingNames_.erase(plan.Owned->FullName());
        zipHeader_ = std::move(plan.Owned);
        RegisterEntry(plan.Line);
        plans.pop_front();
    }
}

void TZipWrite::RegisterEntry(int lineIndex) {
    ++result_;
    ++newEndCentral_->TotalEntries;
    ++newEndCentral_->EntriesThisDisk;
    AddEntry(std::move(zipHeader_));
    if (disposeList_ && lineIndex >= 0) disposeList_->Add(w_.FilesList()[lineIndex]);
}

void TZipWrite::AddEntry(std::unique_ptr<TZipHeaderInfo> entry) {
    TZipHeaderInfo* raw = entry.get();
    const std::string name = raw->FullName();
    if (writtenNames_.count(name) != 0) throw EListError("Duplicate Object index");
    newEntries_->AddOwned(std::move(entry));
    writtenNames_.insert(name);
    nameIndex_->Add(raw);
}

bool TZipWrite::NameTaken(const TZipHeaderInfo& header) const {
    const std::string name = header.FullName();
    return writtenNames_.count(name) != 0 || pendingNames_.count(name) != 0;
}

void TZipWrite::FailureCleanup() {
    spill_.reset();
    nameIndex_.reset();
    newEntries_.reset();
    ioBuffer_.reset();
    out_.reset();
    if (MultiVolume()) {
        // Every volume this Zip wrote goes, not only the current one.
        volumes_.RemoveAll();
    } else if (outCreated_ && !outFileName_.empty()) {
        static_cast<void>(sys::Unlink(outFileName_));
    }
    w_.FCurrentDisk = disk_;
    outCreated_ = false;
    outFileName_.clear();
    updating_ = false;
}

void TZipWrite::FinishSuccess() {
    ioBuffer_.reset();
    const std::string name = w_.ZipName();
    if (updating_) {
        // Close the old archive before it is replaced; the new one is still only the temporary
        // file, so a failure from here on leaves the old archive as it was.
        try {
            ReplaceArchive();
        } catch (...) {
            static_cast<void>(sys::Unlink(outFileName_));
            w_.ClearZip();
            w_.TZipReader::SetZipName(name);
            throw;
        }
    }
    if (MultiVolume()) FinishVolumes();
    outCreated_ = false;
    outFileName_.clear();
    updating_ = false;
    if (disposeList_) DisposeFiles();

    // The component now holds the new archive's directory.
    w_.FEndCentral.Assign(*newEndCentral_);
    w_.FEndCentral.Modified = false;
    w_.FSortedView.reset();
    w_.FEntries = std::move(newEntries_);
    w_.SortMode = ByNone;
    w_.FArchiveDate = ArchiveStampOf(w_.ZipName());
    if (savedSort_ == ByName) {
        w_.FSortedView = std::move(nameIndex_);
        w_.SortMode = ByName;
    } else {
        w_.Sort(savedSort_);
    }
    w_.FCurrentDisk = disk_;
    w_.FNumDisks = disk_ + 1;
    w_.entryChecks_ = std::move(newChecks_);
    newChecks_.clear();
    if (w_.OnTotalPercentDone) w_.OnTotalPercentDone(w_, 100);
    if (MultiVolume()) WriteConfigurationAfterZip();
}

void TZipWrite::DisposeFiles() {
    for (const std::string& path : *disposeList_) {
        bool skip = false;
        if (w_.OnDisposeFile) w_.OnDisposeFile(w_, path, skip);
        // Only files are deleted; a folder line fails quietly.
        if (!skip) static_cast<void>(sys::Unlink(path));
    }
    disposeList_.reset();
}

void TZipWrite::WriteCentralDirectory() {
    newEndCentral_->CentralOffset = out_->Position();
    newEndCentral_->CentralStartDisk = static_cast<uint32_t>(disk_);
    int64_t size = 0;  // over all volumes
    for (int32_t i = 0; i < newEntries_->Count(); ++i) {
        TZipHeaderInfo& entry = *newEntries_->Entry(i);
        const std::vector<uint8_t> bytes = CentralRecordBytes(entry);
        // A central record is never split over volumes.
        MakeRoom(static_cast<int64_t>(bytes.size()), false);
        if (i == 0) {
            newEndCentral_->CentralOffset = out_->Position();
            newEndCentral_->CentralStartDisk = static_cast<uint32_t>(disk_);
        }
        // The directory the component keeps afterwards points at the new records.
        entry.CentralOffset = out_->Position();
        WriteOut(bytes.data(), static_cast<int32_t>(bytes.size()));
        size += static_cast<int64_t>(bytes.size());
    }
    newEndCentral_->CentralSize = static_cast<uint64_t>(size);
    // The end records are never split: the Zip64 end record and its locator, when needed, stand
    // with the end record on the last volume. A volume started for them has a number of its
    // own, which may itself need the Zip64 records.
    const auto endBytes = [&] {
        newEndCentral_->ThisDiskNumber = static_cast<uint32_t>(disk_);
        return int64_t{newEndCentral_->EndCentralSize()} +
               (newEndCentral_->NeedsZip64() ? kZip64EndFixedSize + kZip64LocatorSize : 0);
    };
    const int64_t plain = endBytes();
    MakeRoom(plain, false);
    if (endBytes() > plain) MakeRoom(endBytes(), false);
    newEndCentral_->ThisDiskNumber = static_cast<uint32_t>(disk_);
    if (newEndCentral_->NeedsZip64()) {
        TMemoryStream zip64;
        newEndCentral_->WriteZip64End(zip64, out_->Position(), static_cast<uint32_t>(disk_) + 1);
        WriteOut(zip64.Data().data(), static_cast<int32_t>(zip64.Data().size()));
    }
    TMemoryStream end;
    newEndCentral_->WriteEnd(end);
    WriteOut(end.Data().data(), static_cast<int32_t>(end.Data().size()));
    if (zipMode_ == mmSpan) WriteDiskLabel();
}

}  // namespace tessary

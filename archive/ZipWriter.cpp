#include "archive/ZipWriter.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>
#include <cctype>
#include <cstdio>
#include <deque>

#include "archive/Deflate.h"
#include "archive/ExtraFields.h"
#include "archive/MultiVolumeNames.h"
#include "archive/PackPipeline.h"
#include "archive/ZipExceptions.h"
#include "fsutil/FileUtil.h"
#include "fsutil/WildcardMatch.h"
#include "platform/DosTime.h"
#include "platform/Endian.h"
#include "platform/MemoryStream.h"
#include "platform/TempFile.h"
#include "platform/TextUtil.h"

namespace tessary {

namespace {

const char* const kNoRoom = "Not enough room to write archive";

// The name with leading and trailing blanks and control characters removed.
std::string Trimmed(const std::string& s) {
    size_t first = 0;
    size_t last = s.size();
    while (first < last && static_cast<unsigned char>(s[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(s[last - 1]) <= ' ')
        --last;
    return s.substr(first, last - first);
}

bool PatternMatches(const TStrings& patterns, const std::string& path, bool wholePathAllowed) {
    const size_t cut = path.find_last_of(PathDelim);
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    for (const std::string& pattern : patterns) {
        const bool whole = wholePathAllowed && pattern.find(PathDelim) != std::string::npos;
        if (WildcardMatch(LowerCase(pattern), LowerCase(whole ? path : name))) return true;
    }
    return false;
}

}  // namespace

int64_t TZipWriter::StampOf(const std::string& path) {
    try {
        TFileStream file(path, fmOpenRead | fmShareDenyNone);
        return ArchiveStamp(file);
    } catch (const EStreamError&) {
        return 0;
    }
}

TZipWriter::TZipWriter() : multiZipInfo_(std::make_unique<TMultiZipInfo>()) {}

TZipWriter::~TZipWriter() = default;

void TZipWriter::Assign(const TPersistent& source) {
    const auto* src = dynamic_cast<const TZipWriter*>(&source);
    TZipReader::Assign(source);
    if (src == nullptr || src == this) return;
    PackLevel = src->PackLevel;
    Recurse = src->Recurse;
    Dispose = src->Dispose;
    storePaths_ = src->storePaths_;
    relativePaths_ = src->relativePaths_;
    storeVolumes_ = src->storeVolumes_;
    ZipAction = src->ZipAction;
    multiZipInfo_->Assign(*src->multiZipInfo_);
    Store83Names = src->Store83Names;
    TempPath = src->TempPath;
    SkipIfArchiveBitNotSet = src->SkipIfArchiveBitNotSet;
    ResetArchiveBitOnZip = src->ResetArchiveBitOnZip;
    excludeList_.Assign(src->excludeList_);
    noCompressList_.Assign(src->noCompressList_);
    AddDirEntriesOnRecurse = src->AddDirEntriesOnRecurse;
    AddExtendedTimestamp = src->AddExtendedTimestamp;
    encryption_ = src->encryption_;
    OnStartZip = src->OnStartZip;
    OnStartZipInfo = src->OnStartZipInfo;
    OnEndZip = src->OnEndZip;
    OnDisposeFile = src->OnDisposeFile;
    OnDeleteEntry = src->OnDeleteEntry;
    OnNoSuchFile = src->OnNoSuchFile;
    OnZipComplete = src->OnZipComplete;
    OnUpdate = src->OnUpdate;
    // OnPrepareNextDisk, OnRecursingFile and OnEncrypt stay as they are.
}

void TZipWriter::Loaded() {
    TZipReader::Loaded();
    SetCheckDiskLabels(multiZipInfo_->CheckDiskLabels);
    SetMultiMode(multiZipInfo_->MultiMode);
}

void TZipWriter::SetZipName(const std::string& value) {
    // File names differ by letter case here, so only an identical name counts as the same.
    if (value == ZipName()) return;
    TZipReader::SetZipName(value);
}

bool TZipWriter::GetCheckDiskLabels() const {
    return multiZipInfo_->CheckDiskLabels;
}

void TZipWriter::SetCheckDiskLabels(bool value) {
    multiZipInfo_->CheckDiskLabels = value;
    TZipReader::SetCheckDiskLabels(value);
}

TMultiMode TZipWriter::GetMultiMode() const {
    return multiZipInfo_ ? multiZipInfo_->MultiMode : TZipReader::GetMultiMode();
}

void TZipWriter::SetMultiMode(TMultiMode value) {
    if (!multiZipInfo_) return;
    multiZipInfo_->MultiMode = value;
    TZipReader::SetMultiMode(value);
}

void TZipWriter::SetStorePaths(bool value) {
    if (value == storePaths_) return;
    storePaths_ = value;
    if (!value) {
        storeVolumes_ = false;
        relativePaths_ = false;
    }
}

void TZipWriter::SetStoreVolumes(bool value) {
    if (value == storeVolumes_) return;
    storeVolumes_ = value;
    if (value) storePaths_ = true;
}

void TZipWriter::SetRelativePaths(bool value) {
    if (value == relativePaths_) return;
    relativePaths_ = value;
    if (value) {
        storePaths_ = true;
        Recurse = true;
    }
}

bool TZipWriter::IsExcluded(const std::string& path) const {
    return PatternMatches(excludeList_, path, true);
}

bool TZipWriter::IsNoCompress(const std::string& name) const {
    return PatternMatches(noCompressList_, name, false);
}

// ---------------------------------------------------------------------------------------------
// Zip

int TZipWriter::Zip() {
    if (Trimmed(ZipName()).empty()) {
        if (OnZipComplete) OnZipComplete(*this, 0);
        return 0;
    }
    FBusy = true;
    FResult = 0;
    FCurrentDisk = 0;
    const TZipSortMode savedSort = SortMode;
    const bool savedKeep = KeepZipOpen;
    KeepZipOpen = true;
    FSortedView.reset();
    SortMode = ByNone;
    if (Dispose) FDisposeList = std::make_unique<TStrings>();
    newChecks_.clear();
    writtenNames_.clear();
    pendingNames_.clear();
    carried_.clear();

    // Restores what Zip changed whatever the outcome.
    auto finishAlways = [&] {
        SortMode = savedSort;
        if (FEntries && savedSort != ByNone && !FSortedView) {
            // After a failure the view is rebuilt for the order asked for.
            try {
                Sort(savedSort);
            } catch (const std::exception&) {
                SortMode = savedSort;
            }
        }
        KeepZipOpen = savedKeep;
        FNameIndex.reset();
        FNewEntries.reset();
        FNewEndCentral.reset();
        FZipHeader.reset();
        ioBuffer_.reset();
        FSpillStream.reset();
        FDisposeList.reset();
        carried_.clear();
        zipMode_ = mmNone;
        volumes_.Clear();
        CloseZip();
        FBusy = false;
        FilesList().Clear();
    };

    try {
        if (FilesList().Count() > 0) ExpandFilesList();
        PrepareMultiVolume();
        try {
            OpenOutput();
            WriteNewFiles();
            WriteCentralDirectory();
            FinishOut();
            // An update is renamed into place and a disposal deletes the sources: in both cases
            // the new archive must be on the disk first.
            if ((FUpdating || FDisposeList) && !FOutStream->Commit()) throw ENotEnoughRoom(kNoRoom);
        } catch (...) {
            FailureCleanup();
            throw;
        }
        FOutStream.reset();
        FinishSuccess(savedSort);
    } catch (...) {
        finishAlways();
        throw;
    }
    finishAlways();
    if (OnZipComplete) OnZipComplete(*this, FResult);
    return FResult;
}

void TZipWriter::OpenOutput() {
    struct stat st {};
    // Multi-volume output always writes a new archive.
    const bool exists = !MultiVolume() && ::lstat(ZipName().c_str(), &st) == 0;
    ioBuffer_ = std::make_unique<uint8_t[]>(kBlockSize);
    // A new archive takes the comment the component holds when it was changed.
    FNewEndCentral = std::make_unique<TEndCentral>();
    if (!exists && FEndCentral.Modified) CarryEndRecord();
    FNewEntries = std::make_unique<TSortedZip>(dupError);
    FNewEntries->SortMode = ByNone;
    FNewEntries->OwnsObjects = true;
    // Names that differ in letter case only are accepted here; exact duplicates are refused
    // through writtenNames_.
    FNameIndex = std::make_unique<TSortedZip>(dupAccept);
    FNameIndex->SortMode = ByName;
    FNameIndex->OwnsObjects = false;

    if (!exists) {
        FUpdating = false;
        FOutFileName = ZipName();
        outCreated_ = false;
        if (MultiVolume()) {
            CreateFirstVolume();
            return;
        }
        CreateSingleOutput(true);
        return;
    }
    FUpdating = true;
    FOutFileName = UniqueTempName(TempDirectory());
    outCreated_ = true;  // the temporary file exists already: removed should opening it fail
    CreateSingleOutput(false);
    // The rebuilt archive gets the permissions of the one it replaces.
    oldMode_ = S_ISREG(st.st_mode) ? (st.st_mode & 07777) : 0;
    if (oldMode_ != 0) ::fchmod(FOutStream->FileHandle(), oldMode_);
    OpenZip();
    // The old archive's comment is carried over whether or not its directory was loaded before.
    CarryEndRecord();
    MergeExistingEntries();
}

void TZipWriter::CarryEndRecord() {
    if (FEndCentral.HasComment() && !FEndCentral.ZipComment()) static_cast<void>(ZipComment());
    FNewEndCentral->Assign(FEndCentral);
    FNewEndCentral->EntriesThisDisk = 0;
    FNewEndCentral->TotalEntries = 0;
    FNewEndCentral->Modified = false;
}

void TZipWriter::WriteNewFiles() {
    if (FilesList().Count() == 0) return;
    bool stopNow = false;
    if (OnStartZipInfo)
        OnStartZipInfo(*this, FilesList().Count(), FTotalBytes, *FNewEndCentral, stopNow);
    if (stopNow) throw EUserCanceled("User canceled Zip operation");
    // Every byte is counted when read from its source and again when copied from the spill file.
    if (MultiVolume()) FTotalBytes *= 2;
    // A set of volumes is written one entry after the other (each entry's size decides where
    // the next begins), and an encryption handler runs on the caller's thread.
    const unsigned threads = EffectiveThreads();
    if (threads > 1 && !MultiVolume() && !(OnEncrypt && !Password.empty())) {
        WriteNewFilesInParallel(threads);
        return;
    }
    const int count = FilesList().Count();
    for (int i = 0; i < count; ++i) {
        FZipHeader = std::make_unique<TZipHeaderInfo>();
        FZipHeader->OEMConvert = OEMConvert;
        if (ZipOneFile(FilesList()[i]))
            RegisterEntry(i);
        else
            FZipHeader.reset();
    }
}

void TZipWriter::WriteNewFilesInParallel(unsigned threads) {
    TPackPipeline pipeline(threads - 1, kPackMemoryBudget);
    std::deque<TEntryPlan> plans;  // beside the pipeline's jobs, in the same order
    const int count = FilesList().Count();
    int next = 0;
    while (next < count || pipeline.Pending() > 0) {
        // Entries are prepared ahead, so that the workers have entries to pack.
        while (next < count && pipeline.Pending() < pipeline.Capacity()) {
            FZipHeader = std::make_unique<TZipHeaderInfo>();
            FZipHeader->OEMConvert = OEMConvert;
            TEntryPlan plan;
            std::unique_ptr<TPackJob> job = PrepareEntry(FilesList()[next], plan);
            if (job) {
                // The name is taken now; the entry joins the directory when it is written.
                pendingNames_.insert(FZipHeader->FullName());
                plan.Owned = std::move(FZipHeader);
                plan.Line = next;
                plans.push_back(std::move(plan));
                pipeline.Submit(std::move(job));
            } else {
                FZipHeader.reset();
            }
            ++next;
        }
        if (pipeline.Pending() == 0) continue;
        const bool runHere = pipeline.ClaimOldest();
        TEntryPlan& plan = plans.front();
        ConcludeEntry(plan, pipeline.Oldest(), runHere);
        pipeline.PopOldest();
        pendingNames_.erase(plan.Owned->FullName());
        FZipHeader = std::move(plan.Owned);
        RegisterEntry(plan.Line);
        plans.pop_front();
    }
}

void TZipWriter::RegisterEntry(int lineIndex) {
    ++FResult;
    ++FNewEndCentral->TotalEntries;
    ++FNewEndCentral->EntriesThisDisk;
    AddEntry(std::move(FZipHeader));
    if (FDisposeList && lineIndex >= 0) FDisposeList->Add(FilesList()[lineIndex]);
}

void TZipWriter::AddEntry(std::unique_ptr<TZipHeaderInfo> entry) {
    TZipHeaderInfo* raw = entry.get();
    const std::string name = raw->FullName();
    if (writtenNames_.count(name) != 0) throw EListError("Duplicate Object index");
    FNewEntries->AddOwned(std::move(entry));
    writtenNames_.insert(name);
    FNameIndex->Add(raw);
}

bool TZipWriter::NameTaken(const TZipHeaderInfo& header) const {
    const std::string name = header.FullName();
    return writtenNames_.count(name) != 0 || pendingNames_.count(name) != 0;
}

void TZipWriter::FailureCleanup() {
    FSpillStream.reset();
    FNameIndex.reset();
    FNewEntries.reset();
    ioBuffer_.reset();
    FOutStream.reset();
    if (MultiVolume()) {
        // Every volume this Zip wrote goes, not only the current one.
        volumes_.RemoveAll();
    } else if (outCreated_ && !FOutFileName.empty()) {
        std::remove(FOutFileName.c_str());
    }
    outCreated_ = false;
    FOutFileName.clear();
    FUpdating = false;
}

void TZipWriter::FinishSuccess(TZipSortMode savedSort) {
    ioBuffer_.reset();
    const std::string name = ZipName();
    if (FUpdating) {
        // Close the old archive before it is replaced; the new one is still only the temporary
        // file, so a failure from here on leaves the old archive as it was.
        try {
            ReplaceArchive();
        } catch (...) {
            std::remove(FOutFileName.c_str());
            ClearZip();
            TZipReader::SetZipName(name);
            throw;
        }
    }
    if (MultiVolume()) FinishVolumes();
    outCreated_ = false;
    FOutFileName.clear();
    FUpdating = false;
    if (FDisposeList) DisposeFiles();

    // The component now holds the new archive's directory.
    FEndCentral.Assign(*FNewEndCentral);
    FEndCentral.Modified = false;
    FSortedView.reset();
    FEntries = std::move(FNewEntries);
    SortMode = ByNone;
    FArchiveDate = StampOf(ZipName());
    if (savedSort == ByName) {
        FSortedView = std::move(FNameIndex);
        SortMode = ByName;
    } else {
        Sort(savedSort);
    }
    FNumDisks = FCurrentDisk + 1;
    entryChecks_ = std::move(newChecks_);
    newChecks_.clear();
    if (OnTotalPercentDone) OnTotalPercentDone(*this, 100);
    if (MultiVolume()) WriteConfigurationAfterZip();
}

void TZipWriter::DisposeFiles() {
    for (const std::string& path : *FDisposeList) {
        bool skip = false;
        if (OnDisposeFile) OnDisposeFile(*this, path, skip);
        // Only files are deleted; a folder line fails quietly.
        if (!skip) ::unlink(path.c_str());
    }
    FDisposeList.reset();
}

// ---------------------------------------------------------------------------------------------
// Output

void TZipWriter::WriteOut(const void* data, int32_t count) {
    if (count <= 0) return;
    // A file's data in multi-volume output goes to its spill file first.
    TLFNFileStream& sink = FSpillStream ? FSpillStream->Stream() : *FOutStream;
    const int32_t n = sink.Write(data, count);
    if (n != count || sink.File().LastError() != 0) throw ENotEnoughRoom(kNoRoom);
}

void TZipWriter::CreateSingleOutput(bool exclusive) {
    FOutStream = std::make_unique<TLFNFileStream>(
        FOutFileName, fmCreate, FlushFilesOnClose, kBehindBufferSize,
        TFileStream::NoFollow | (exclusive ? TFileStream::Exclusive : TFileStream::None));
    outCreated_ = true;
    ::flock(FOutStream->FileHandle(), LOCK_SH | LOCK_NB);
    FOutStream->File().EnableWriteBehind();
}

void TZipWriter::FlushOut() {
    if (FOutStream->Mode() == TS_BufferStream::TBufferMode::Writing && !FOutStream->FlushBuffer())
        throw ENotEnoughRoom(kNoRoom);
    if (FOutStream->File().LastError() != 0) throw ENotEnoughRoom(kNoRoom);
}

void TZipWriter::FinishOut() {
    FlushOut();
    FOutStream->File().FinishWrites();
    if (FOutStream->File().LastError() != 0) throw ENotEnoughRoom(kNoRoom);
}

std::vector<uint8_t> TZipWriter::NewEntryExtra(const TZipHeaderInfo& header) const {
    std::vector<uint8_t> extra;
    if (AddExtendedTimestamp && header.ModTimeUtc)
        extra = TExtendedTimeExtra::Encode(static_cast<uint32_t>(header.ModTimeUtc->Seconds));
    if (header.Aes) {
        const std::vector<uint8_t> aes = header.Aes->Encode();
        extra.insert(extra.end(), aes.begin(), aes.end());
    }
    return extra;
}

std::vector<uint8_t> TZipWriter::LocalHeaderBytes(TZipHeaderInfo& header) const {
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

void TZipWriter::WriteLocalHeader(TZipHeaderInfo& header) {
    const int64_t position = FOutStream->Position();
    if (position >= kZip64Limit32 || header.DiskNumberStart >= kZip64Limit16) {
        // The offset or the volume goes into the central record's Zip64 extra field.
        header.VersionNeeded = std::max(header.VersionNeeded, kZip64Version);
    }
    header.RelativeOffset = position;
    const std::vector<uint8_t> record = LocalHeaderBytes(header);
    WriteOut(record.data(), static_cast<int32_t>(record.size()));
}

void TZipWriter::RewriteLocalHeader(TZipHeaderInfo& header) {
    const int64_t offset = header.RelativeOffset;
    const std::vector<uint8_t> record = LocalHeaderBytes(header);
    const auto size = static_cast<int32_t>(record.size());
    // A header still in the output buffer is changed there; otherwise the output goes back.
    if (FOutStream->Overwrite(offset, record.data(), size)) return;
    FlushOut();
    const int64_t end = FOutStream->Position();
    FOutStream->Seek(offset, TSeekOrigin::soBeginning);
    WriteOut(record.data(), size);
    FlushOut();
    FOutStream->Seek(end, TSeekOrigin::soBeginning);
}

std::vector<uint8_t> TZipWriter::CentralRecordBytes(TZipHeaderInfo& entry) const {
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

void TZipWriter::WriteCentralDirectory() {
    FNewEndCentral->CentralOffset = FOutStream->Position();
    FNewEndCentral->CentralStartDisk = static_cast<uint32_t>(FCurrentDisk);
    int64_t size = 0;  // over all volumes
    for (int32_t i = 0; i < FNewEntries->Count(); ++i) {
        TZipHeaderInfo& entry = *FNewEntries->Entry(i);
        const std::vector<uint8_t> bytes = CentralRecordBytes(entry);
        // A central record is never split over volumes.
        MakeRoom(static_cast<int64_t>(bytes.size()), false);
        if (i == 0) {
            FNewEndCentral->CentralOffset = FOutStream->Position();
            FNewEndCentral->CentralStartDisk = static_cast<uint32_t>(FCurrentDisk);
        }
        // The directory the component keeps afterwards points at the new records.
        entry.CentralOffset = FOutStream->Position();
        WriteOut(bytes.data(), static_cast<int32_t>(bytes.size()));
        size += static_cast<int64_t>(bytes.size());
    }
    FNewEndCentral->CentralSize = static_cast<uint64_t>(size);
    // The end records are never split: the Zip64 end record and its locator, when needed, stand
    // with the end record on the last volume. A volume started for them has a number of its
    // own, which may itself need the Zip64 records.
    const auto endBytes = [&] {
        FNewEndCentral->ThisDiskNumber = static_cast<uint32_t>(FCurrentDisk);
        return int64_t{FNewEndCentral->EndCentralSize()} +
               (FNewEndCentral->NeedsZip64() ? kZip64EndFixedSize + kZip64LocatorSize : 0);
    };
    const int64_t plain = endBytes();
    MakeRoom(plain, false);
    if (endBytes() > plain) MakeRoom(endBytes(), false);
    FNewEndCentral->ThisDiskNumber = static_cast<uint32_t>(FCurrentDisk);
    if (FNewEndCentral->NeedsZip64()) {
        TMemoryStream zip64;
        FNewEndCentral->WriteZip64End(zip64, FOutStream->Position(),
                                      static_cast<uint32_t>(FCurrentDisk) + 1);
        WriteOut(zip64.Data().data(), static_cast<int32_t>(zip64.Data().size()));
    }
    TMemoryStream end;
    FNewEndCentral->WriteEnd(end);
    WriteOut(end.Data().data(), static_cast<int32_t>(end.Data().size()));
    if (zipMode_ == mmSpan) WriteDiskLabel();
}

}  // namespace tessary

/*
 * Holds the writing component's settings and runs its Zip call. The path setters keep the options
 * consistent: storing volumes or relative paths turns path storing on, and turning path storing
 * off clears both. Zip saves the sort mode and KeepZipOpen, then runs a TZipWrite job. The job is
 * published in job_ so that the block-transfer and multi-volume callbacks can reach it. Afterwards
 * Zip restores those settings, closes the archive and clears the file list, whether the job
 * succeeded or threw. The stored-name helpers turn a source path into the directory an entry
 * records, and match list lines against entries.
 */
#include "archive/ZipWriter.h"

#include <algorithm>
#include <exception>

#include "archive/ZipWrite.h"
#include "fsutil/WildcardMatch.h"
#include "platform/AbsentFeatures.h"
#include "platform/DiskSpace.h"
#include "platform/Path.h"
#include "platform/TempFile.h"
#include "platform/TextUtil.h"

namespace tessary {

namespace {

// The name with leading and trailing blanks and control characters removed.
std::string Trimmed(const std::string& s) {
    // Every byte up to and including the space character counts as a blank, so tabs and other
    // control characters are trimmed too; a name made only of such bytes gives an empty string.
    size_t first = 0;
    size_t last = s.size();
    while (first < last && static_cast<unsigned char>(s[first]) <= ' ')
        ++first;
    while (last > first && static_cast<unsigned char>(s[last - 1]) <= ' ')
        --last;
    return s.substr(first, last - first);
}

bool PatternMatches(const TStrings& patterns, const std::string& path, bool wholePathAllowed) {
    const std::string name = NameOf(path);
    for (const std::string& pattern : patterns) {
        // A pattern holding a separator is matched against the whole path when that is allowed,
        // otherwise against the final name only. Both sides are lowercased, so "*.TXT" matches
        // "notes.txt".
        const bool whole = wholePathAllowed && pattern.find(PathDelim) != std::string::npos;
        if (WildcardMatch(LowerCase(pattern), LowerCase(whole ? path : name))) return true;
    }
    return false;
}

}  // namespace

TZipWriter::TZipWriter() : multiZipInfo_(std::make_unique<TMultiZipInfo>()) {}

TZipWriter::~TZipWriter() = default;

void TZipWriter::Assign(const TPersistent& source) {
    const auto* src = dynamic_cast<const TZipWriter*>(&source);
    TZipReader::Assign(source);
    // The base settings are copied first; when the source is another type or this same component,
    // nothing else is copied.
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
    // Falls back to the reader's mode whenever multiZipInfo_ is absent.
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
    // Volumes and relative paths both need stored paths, so clearing path storage clears them;
    // their own setters turn it back on.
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
    // Relative paths need stored paths and recursion, so both are switched on; turning relative
    // paths off leaves them unchanged.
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
    // A name made only of blanks writes nothing, but it still raises OnZipComplete with 0.
    if (Trimmed(ZipName()).empty()) {
        if (OnZipComplete) OnZipComplete(*this, 0);
        return 0;
    }
    FBusy = true;
    FCurrentDisk = 0;
    const TZipSortMode savedSort = SortMode;
    const bool savedKeep = KeepZipOpen;
    // The archive stays open for the whole job; finishAlways puts the caller's setting back.
    KeepZipOpen = true;
    FSortedView.reset();
    // The sorted view is dropped and sorting is off during the call; the job receives the saved
    // mode instead.
    SortMode = ByNone;

    // Restores what Zip changed whatever the outcome, once the call's own state is gone.
    auto finishAlways = [&] {
        SortMode = savedSort;
        // Only a missing view is rebuilt. A sort failure is swallowed so that the rest of the
        // cleanup still runs.
        if (FEntries && savedSort != ByNone && !FSortedView) {
            // After a failure the view is rebuilt for the order asked for.
            try {
                Sort(savedSort);
            } catch (const std::exception&) {
                SortMode = savedSort;
            }
        }
        KeepZipOpen = savedKeep;
        CloseZip();
        FBusy = false;
        FilesList().Clear();
    };

    int result = 0;
    try {
        TZipWrite job(*this, savedSort, UserInterface());
        // Declared after job, so it is destroyed first: job_ becomes null before the job itself is
        // gone, even when Run throws.
        struct TRunning {
            TZipWrite*& slot;
            ~TRunning() { slot = nullptr; }
        } running{job_};
        job_ = &job;
        result = job.Run();
    } catch (...) {
        finishAlways();
        throw;
    }
    finishAlways();
    if (OnZipComplete) OnZipComplete(*this, result);
    return result;
}

void TZipWriter::PrepareMultiVolume() {
    if (job_ != nullptr) job_->PrepareMultiVolume();
}

int64_t TZipWriter::VolumeFreeSpace(const std::string& volumeName) const {
    // Free space is measured on the folder that holds the volume, not on the volume file itself.
    return DiskFree(ParentOf(volumeName));
}

int32_t TZipWriter::ReadSourceBlock(uint8_t* buffer, int32_t size) {
    return job_ != nullptr ? job_->ReadSourceBlock(buffer, size) : 0;
}

int32_t TZipWriter::WriteArchiveBlock(uint8_t* buffer, int32_t size, int32_t count) {
    // Nothing is written, and 0 is returned, when size times count is zero or negative or when no
    // job is running.
    const int32_t n = size * count;
    if (n <= 0 || job_ == nullptr) return 0;
    return job_->WriteArchiveBlock(buffer, n);
}

// ---------------------------------------------------------------------------------------------
// Stored names

std::string TZipWriter::TempDirectory() const {
    return ::tessary::TempDirectory(TempPath);
}

std::string TZipWriter::MakeStoredDirectory(const std::string& path,
                                            const std::string& root) const {
    if (!storePaths_) return "";
    std::string d = FolderOf(path) + PathDelim;
    // When the folder already ends in a separator, the added one is removed, so "x//" becomes
    // "x/".
    if (d.size() >= 2 && d[d.size() - 2] == PathDelim) d.pop_back();
    // Under relative paths the root prefix is cut off, and a folder equal to the root gives an
    // empty directory. Example: root "/data/" with folder "/data/docs/" gives "docs/".
    if (!root.empty() && relativePaths_ && d.compare(0, root.size(), root) == 0)
        d = d.size() == root.size() ? std::string() : d.substr(root.size());
    // There is no drive part on this system; only the leading separator goes.
    if (!storeVolumes_ && !d.empty() && d[0] == PathDelim) d.erase(0, 1);
    return d;
}

std::string TZipWriter::LookupDirectory(const std::string& path) const {
    if (!storePaths_) return "";
    std::string d = FolderWithDelim(path);
    // The first RootDir().size() characters are removed without being compared with the root, and
    // at most the whole directory is removed.
    if (relativePaths_)
        d.erase(0, std::min(RootDir().size(), d.size()));
    else if (!storeVolumes_ && !d.empty() && d[0] == PathDelim)
        d.erase(0, 1);  // no drive part here: only the separator that would follow it
    return d;
}

bool TZipWriter::MatchesEntry(const std::string& line, const TZipHeaderInfo& entry) const {
    std::string path = line;
    // OEM recoding is applied to a copy of the line. The line is then rebuilt as directory plus
    // name, the form an entry stores, and compared with the entry's full name.
    if (OEMConvert) OemRecode(path);
    // Letter case counts: on this system names that differ in case are different files.
    return LookupDirectory(path) + NameOf(path) == entry.FullName();
}

}  // namespace tessary

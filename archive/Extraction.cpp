#include "archive/Extraction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "archive/CompressionMethods.h"
#include "archive/EntryJob.h"
#include "archive/ExtractContext.h"
#include "archive/ExtractOutput.h"
#include "archive/ExtractPath.h"
#include "archive/ExtractPipeline.h"
#include "fsutil/FileUtil.h"
#include "fsutil/Percent.h"
#include "fsutil/WildcardMatch.h"
#include "platform/FileAttributes.h"
#include "platform/FileTime.h"
#include "platform/Fs.h"
#include "platform/OwnedTemp.h"
#include "platform/Path.h"
#include "platform/TextUtil.h"
#include "platform/UiServices.h"

namespace tessary {

namespace {

// The folder of a path without its trailing separator ("." for the current folder).
std::string FolderForListing(const std::string& folder) {
    return folder.empty() ? "." : WithoutTrailingSlashes(folder);
}

int Depth(const std::string& path) {
    return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

// Puts a flag back to its value when it goes out of scope.
struct TFinallyRestore {
    bool& flag;
    bool value;
    ~TFinallyRestore() { flag = value; }
};

// An entry made on a Unix system from something other than a file or folder (a symbolic link,
// a device): it is written as a plain file holding its stored bytes, and the permissions of the
// link (usually 0777) are not given to that file.
bool IsSpecialUnixEntry(const TZipHeaderInfo& h) {
    const uint32_t type = (h.ExternalAttributes >> 16) & 0170000u;
    return (h.VersionMadeBy >> 8) == HostUnix && type != 0 && type != 0100000u && type != 0040000u;
}

// The entry's modification time as a date-time value, the current time when it has none.
TDateTime EntryTime(const TZipHeaderInfo& h) {
    if (h.ModTimeUtc) return static_cast<TDateTime>(h.ModTimeUtc->Seconds);
    TDateTime result = 0;
    return TryDosDateTimeToTime(h.LastModTimeDate, result) ? result : std::time(nullptr);
}

constexpr int32_t kShortStep = 512;

// Moves the archive forward by count bytes by reading them. Between neighbouring entries, and
// over a local header's name and extra field, the bytes normally sit in what the buffered
// archive stream has already read ahead: reading keeps those bytes where a seek would drop them
// and read them again. Returns false when the step is long or the archive ends first; the
// caller then seeks, as always.
bool StepForward(TStream& archive, int64_t count) {
    std::array<uint8_t, kShortStep> scratch;
    if (count < 0 || count > kShortStep) return false;
    const auto n = static_cast<int32_t>(count);
    return archive.Read(scratch.data(), n) == n;
}

// Positions the archive at offset, stepping over a short gap ahead by reading.
void MoveTo(TStream& archive, int64_t offset) {
    const int64_t position = archive.Position();
    if (offset == position || (offset > position && StepForward(archive, offset - position))) {
        return;
    }
    archive.Seek(offset, TSeekOrigin::soBeginning);
}

// Why an entry whose name could leave the destination folder is refused.
std::string OutsideDetail(const TZipHeaderInfo& h) {
    return h.FullName() + " would be written outside the destination folder";
}

}  // namespace

TExtraction::TExtraction(TZipReader& reader, TExtractionArchive archive, TUiServices& ui,
                         bool testing)
    : reader_(reader), archive_(std::move(archive)), ui_(ui), testing_(testing) {}

TExtraction::~TExtraction() = default;

void TExtraction::Run() {
    const bool keepOpen = reader_.KeepZipOpen;
    reader_.KeepZipOpen = true;
    bool resorted = false;
    const TZipSortMode oldMode = reader_.SortMode;
    auto finish = [&]() {
        FinishFolders();
        reader_.FilesList().Clear();
        if (resorted) reader_.Sort(oldMode);
        const TFinallyRestore restore{reader_.KeepZipOpen, keepOpen};
        if (reader_.OnUnZipComplete) reader_.OnUnZipComplete(reader_, outcome_.Extracted);
    };
    try {
        ExtractSelected(resorted);
    } catch (...) {
        try {
            finish();
        } catch (...) {  // the first failure is the one to report
        }
        throw;
    }
    finish();
}

int TExtraction::SelectEntries(int& included) {
    totalBytes_ = 0;
    bytesDone_ = 0;
    int filesToDo = reader_.Count();
    included = 0;
    for (int i = 0; i < reader_.Count(); ++i) {
        TZipHeaderInfo& entry = archive_.Entry(i);
        entry.Included = reader_.DoAll;
        if (entry.FileName().empty() && !reader_.RecreateDirs) {
            entry.Included = false;
            --filesToDo;
            continue;
        }
        const std::string path = LowerCase(entry.FullName());
        for (const std::string& line : reader_.FilesList()) {
            if (entry.Included) break;
            if (WildcardMatch(LowerCase(line), path)) entry.Included = true;
        }
        if (entry.Included) {
            totalBytes_ += std::max<int64_t>(entry.UncompressedSize, 0);
            ++included;
        } else {
            --filesToDo;
        }
    }
    return filesToDo;
}

void TExtraction::ExtractSelected(bool& resorted) {
    const std::string& destDir = reader_.DestDir();
    if (!testing_ && !destDir.empty() && !IsFolder(destDir)) MakeDirs(destDir);
    if (reader_.NumDisks() > 1 && reader_.SortMode != ByNone) {
        resorted = true;
        reader_.Sort(ByNone);
    }
    int included = 0;
    const int filesToDo = SelectEntries(included);

    bool stopNow = false;
    if (reader_.OnStartUnZipInfo) {
        reader_.OnStartUnZipInfo(reader_, filesToDo, totalBytes_, stopNow);
    }
    if (filesToDo > 0 && !stopNow) {
        outcome_.Selected = reader_.DoAll ? reader_.Count() : included;
        pipeline_ = MakePipeline();
        try {
            for (int i = 0; i < reader_.Count(); ++i) {
                if (!reader_.DoAll && !archive_.Entry(i).Included) continue;
                bool retry = false;
                do {
                    ExtractEntry(i, false, retry);
                } while (retry);
                if (pipeline_) ConcludeFinished(false);
            }
            if (pipeline_) ConcludeFinished(true);
        } catch (...) {
            if (pipeline_) AbandonPipeline();
            pipeline_.reset();
            throw;
        }
        // The workers end before the folders are finished and the archive is closed.
        pipeline_.reset();
    }
    outcome_.Completed = !stopNow;
}

std::unique_ptr<TExtractPipeline> TExtraction::MakePipeline() const {
    // Entries of a set of volumes are read one volume after the other, and a decipher handler
    // runs on the caller's thread: both stay with the one-by-one path.
    const unsigned threads = EffectiveThreadCount(reader_.Threads());
    if (threads <= 1 || reader_.NumDisks() > 1 || reader_.OnDecrypt || !archive_.Stream) {
        return nullptr;
    }
    // The caller's thread is one of them: it prepares the entries and takes jobs in hand
    // whenever the pipeline is full.
    return std::make_unique<TExtractPipeline>(ArchiveStream().FileHandle(), threads - 1);
}

void TExtraction::ProcessMessages() const {
    if (reader_.DoProcessMessages) ui_.ProcessMessages();
}
void TExtraction::ReportBlock(int64_t limit, int64_t written, int32_t count) {
    if (reader_.OnFilePercentDone)
        reader_.OnFilePercentDone(reader_, static_cast<int>(Percent64(limit, written)));
    if (reader_.OnTotalPercentDone) {
        bytesDone_ += count;
        reader_.OnTotalPercentDone(reader_, static_cast<int>(Percent64(totalBytes_, bytesDone_)));
    }
}

void TExtraction::ReportNewBlocks(TEntryJob& job) {
    if (!job.TrackBlocks) return;
    for (const auto& [written, count] : job.NewBlocks())
        ReportBlock(job.Limit, written, count);
}

void TExtraction::ConcludeFinished(bool all) {
    TExtractPipeline& pipeline = *pipeline_;
    // Jobs are concluded in order; the first failure that ends the extraction is raised once
    // every job under way has been concluded, so that none is left half reported.
    std::exception_ptr failure;
    const auto conclude = [&](std::unique_ptr<TEntryJob> job) {
        bool retry = false;
        try {
            if (failure) {
                ConcludeAfterFailure(*job);
                return;
            }
            ConcludeEntry(*job, retry);
            if (!retry) return;
            // Another password: the entry runs again once the others are done.
            const int index = job->Index;
            job.reset();
            ConcludeFinished(true);
            do {
                ExtractEntry(index, true, retry);
            } while (retry);
        } catch (...) {
            if (!failure) failure = std::current_exception();
            pipeline.StopRunning();
        }
    };
    // The oldest job's blocks, reported as they come also while this thread writes them.
    const TExtractPipeline::TReportBlocks report = [this](TEntryJob& job) { ReportNewBlocks(job); };
    // Keep the pipeline full, but no fuller: the caller prepares the next job meanwhile.
    while (pipeline.Pending() > 0) {
        const bool mustWait = all || failure || pipeline.Pending() >= pipeline.Capacity();
        std::unique_ptr<TEntryJob> job =
            pipeline.TakeFinished(std::chrono::milliseconds(mustWait ? 50 : 0),
                                  failure ? TExtractPipeline::TReportBlocks() : report);
        if (std::exception_ptr raised = pipeline.TakeReportFailure()) {
            // A handler ended the extraction while this thread wrote the entry.
            if (!failure) failure = raised;
            pipeline.DropWaiting();
        }
        try {
            // The oldest job's blocks are reported as they come, the others' once it is done.
            TEntryJob* oldest = job ? job.get() : pipeline.Oldest();
            if (oldest && !failure) ReportNewBlocks(*oldest);
            // The window is kept alive as often as one entry after the other would.
            if (job || mustWait) ProcessMessages();
        } catch (...) {  // a handler ended the extraction (a cancel, say)
            if (!failure) failure = std::current_exception();
            pipeline.DropWaiting();
            pipeline.StopRunning();
        }
        if (job) {
            conclude(std::move(job));
            continue;
        }
        if (!mustWait) break;
    }
    if (failure) std::rethrow_exception(failure);
}

void TExtraction::AbandonPipeline() {
    TExtractPipeline& pipeline = *pipeline_;
    // Jobs nobody started are dropped, the others stop at their next block; a file that came
    // back is reported, so that the caller knows of every file the extraction made.
    pipeline.DropWaiting();
    pipeline.StopRunning();
    while (pipeline.Pending() > 0) {
        std::unique_ptr<TEntryJob> job = pipeline.TakeFinished(std::chrono::milliseconds(50));
        if (!job) continue;
        try {
            ConcludeAfterFailure(*job);
        } catch (...) {  // the extraction already ends with the first failure
        }
    }
}

void TExtraction::SkipEntry(const TZipHeaderInfo& h, TSkipReason reason, const std::string& name,
                            int index) {
    if (reader_.OnSkippingFile) {
        bool retry = false;
        reader_.OnSkippingFile(reader_, reason, name, index, retry);
    }
    totalBytes_ -= std::max<int64_t>(h.UncompressedSize, 0);
    ++outcome_.Skipped;
}

void TExtraction::AddProblem(const TZipHeaderInfo& h, TExtractProblemKind kind,
                             std::string detail) {
    outcome_.Problems.push_back({h.FullName(), kind, std::move(detail)});
}

void TExtraction::GiveUpEntry(const TZipHeaderInfo& h, TSkipReason reason, const std::string& name,
                              int index, TExtractProblemKind kind, std::string detail) {
    AddProblem(h, kind, std::move(detail));
    SkipEntry(h, reason, name, index);
}

void TExtraction::AddDataProblem(const TZipHeaderInfo& h, const TExtractOutput& output,
                                 int64_t written, bool crcMatches, const std::string& fName) {
    const int error = output.WriteError();
    if (error == ENOSPC || error == EDQUOT) {
        AddProblem(h, TExtractProblemKind::DiskFull, "disk full while writing " + fName);
        return;
    }
    if (error != 0) {
        AddProblem(h, TExtractProblemKind::WriteError,
                   fName + " can not be written: " + std::strerror(error));
        return;
    }
    const std::string name = h.FullName();
    const int64_t stored = h.UncompressedSize;
    if (written < 0 || written != stored) {
        const std::string found = written < 0 ? "more" : std::to_string(written);
        AddProblem(h, TExtractProblemKind::SizeMismatch,
                   name + " is damaged: size mismatch (stored " + std::to_string(stored) +
                       ", found " + found + ")");
        return;
    }
    if (!crcMatches) AddProblem(h, TExtractProblemKind::BadCrc, name + " is damaged: bad CRC");
}

bool TExtraction::IsOpenArchive(const std::string& path, const struct stat* named) const {
    if (path == reader_.ZipName()) return true;
    // A name that does not exist (the usual case) leads nowhere either.
    if (!archive_.Stream || named == nullptr) return false;
    struct stat st = *named;
    struct stat archive {};
    if (sys::FStat(ArchiveStream().FileHandle(), archive)) return false;
    const auto same = [&archive](const struct stat& s) {
        return s.st_dev == archive.st_dev && s.st_ino == archive.st_ino;
    };
    // The name itself, and what it leads to when it is a link.
    return same(st) || (S_ISLNK(st.st_mode) && !sys::Stat(path, st) && same(st));
}

bool TExtraction::MayReplace(const TZipHeaderInfo& h, int index, std::string& fName) {
    const TDateTime entryTime = EntryTime(h);
    bool overWrite = false;
    std::string detail;
    switch (reader_.OverwriteMode) {
        case TUZOverwriteMode::Always:
            return true;
        case TUZOverwriteMode::Prompt:
            if (reader_.OnPromptForOverwrite) {
                reader_.OnPromptForOverwrite(reader_, overWrite, index, fName);
            } else {
                overWrite = ui_.ShowMessageBox("Replace existing file " + h.FileName() + "?",
                                               "File Exists Alert",
                                               TMsgButtons::mbYesNo) == TModalResult::mrYes;
            }
            detail = "you chose not to replace " + fName;
            break;
        case TUZOverwriteMode::ifNewer:
            overWrite = entryTime > FileDate(fName);
            detail = fName + " is kept: it is not older than the archive's copy";
            break;
        case TUZOverwriteMode::ifOlder:
            overWrite = entryTime < FileDate(fName);
            detail = fName + " is kept: it is not newer than the archive's copy";
            break;
        case TUZOverwriteMode::Never:
            detail = fName + " exists and is never replaced";
            break;
    }
    if (!overWrite) {
        GiveUpEntry(h, srNoOverwrite, fName, index, TExtractProblemKind::NotReplaced, detail);
    }
    return overWrite;
}

void TExtraction::FinishFolders() {
    // Debris of killed runs goes first, as removing it changes the folders' times.
    for (const std::string& folder : writtenFolders_) {
        RemoveStaleTemporaries(FolderForListing(folder));
    }
    writtenFolders_.clear();
    // Deepest first: a folder's time is set once nothing more is made inside it.
    std::stable_sort(pendingFolders_.begin(), pendingFolders_.end(),
                     [](const TPendingFolder& a, const TPendingFolder& b) {
                         return Depth(a.Path) > Depth(b.Path);
                     });
    for (const TPendingFolder& folder : pendingFolders_) {
        RestoreAttributes(folder.Path, folder.Attributes, folder.Host);
        SetModifiedTime(folder.Path, folder.ModTimeUtc, folder.DosDateTime);
    }
    pendingFolders_.clear();
}

void TExtraction::Settle() {
    if (!pipeline_ || pipeline_->Pending() == 0) return;
    ConcludeFinished(true);
}

void TExtraction::SettleBefore(const std::string& path) {
    if (!pipeline_ || pipeline_->Pending() == 0) return;
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (pipeline_->Writes(path.substr(0, slash))) return Settle();
    }
    if (pipeline_->Writes(path)) Settle();
}

void TExtraction::SettleAndGiveUp(const TZipHeaderInfo& h, TSkipReason reason,
                                  const std::string& name, int index, TExtractProblemKind kind,
                                  std::string detail) {
    Settle();
    GiveUpEntry(h, reason, name, index, kind, std::move(detail));
}

void TExtraction::ExtractFolderEntry(const TZipHeaderInfo& h,
                                     const std::optional<std::string>& folder, int index) {
    if (testing_) {
        ++outcome_.Extracted;
        return;
    }
    if (reader_.RecreateDirs && !folder) {
        SettleAndGiveUp(h, srCreateError, JoinPath(reader_.DestDir(), h.FullName()), index,
                        TExtractProblemKind::CreateError, OutsideDetail(h));
        return;
    }
    if (reader_.RecreateDirs) SettleBefore(JoinPath(reader_.DestDir(), *folder));
    if (reader_.RecreateDirs && !folders_.Open(reader_.DestDir(), *folder)) {
        const std::string path = JoinPath(reader_.DestDir(), *folder);
        SettleAndGiveUp(h, srCreateError, path, index, TExtractProblemKind::CreateError,
                        "the folder " + path + " can not be created");
        return;
    }
    // The folder's own mode and time wait until its contents are written.
    if (reader_.RecreateDirs && reader_.RetainAttributes && !folder->empty() &&
        !IsSpecialUnixEntry(h)) {
        pendingFolders_.push_back({FolderForListing(JoinPath(reader_.DestDir(), *folder)),
                                   h.ExternalAttributes, static_cast<uint8_t>(h.VersionMadeBy >> 8),
                                   h.LastModTimeDate, h.ModTimeUtc});
    }
    ++outcome_.Extracted;
}

void TExtraction::ExtractEntry(int index, bool oneByOne, bool& retry) {
    retry = false;
    TExtractPipeline* const pipeline = oneByOne ? nullptr : pipeline_.get();
    // A copy: the handlers of the entries concluded meanwhile may change the directory.
    TZipHeaderInfo h;
    h.OEMConvert = reader_.OEMConvert;
    h.Assign(archive_.Entry(index));
    const auto giveUp = [&](TSkipReason reason, const std::string& name, int at,
                            TExtractProblemKind kind, std::string detail) {
        SettleAndGiveUp(h, reason, name, at, kind, std::move(detail));
    };

    // Where the entry goes; a name that could leave the destination folder is refused.
    const std::optional<std::string> folder =
        EntryFolder(h.Directory(), reader_.RootDir(), reader_.RecreateDirs);
    if (h.FileName().empty()) {
        ExtractFolderEntry(h, folder, index);
        return;
    }
    if (!folder || !IsSafeEntryFileName(h.FileName())) {
        giveUp(srCreateError, JoinPath(reader_.DestDir(), h.FullName()), index,
               TExtractProblemKind::CreateError, OutsideDetail(h));
        return;
    }
    const std::string original = JoinPath(reader_.DestDir(), *folder + h.FileName());

    // The local header gives the start of the data.
    if (reader_.NumDisks() > 1 && static_cast<int>(h.DiskNumberStart) != archive_.CurrentDisk)
        reader_.SwapDisk(static_cast<int>(h.DiskNumberStart) + 1);
    std::array<uint8_t, TLocalHeaderRecord::kSize> bytes{};
    MoveTo(ArchiveStream(), h.RelativeOffset);
    const std::optional<TLocalHeaderRecord> local =
        ArchiveStream().Read(bytes.data(), kLocalHeaderFixedSize) == kLocalHeaderFixedSize
            ? TLocalHeaderRecord::Parse(bytes, LocalSig)
            : std::nullopt;
    if (!local) {
        giveUp(srCreateError, original, index, TExtractProblemKind::Unreadable,
               h.FullName() + ": its local header can not be read");
        return;
    }
    const int32_t localFields = local->NameLength + local->ExtraLength;
    int64_t dataStart = h.RelativeOffset + local->TotalSize();
    StepForward(ArchiveStream(), localFields);
    int64_t compressed = h.CompressedSize;

    std::string fName = original;
    bool skip = false;
    if (reader_.OnStartUnZip) reader_.OnStartUnZip(reader_, index, fName, skip);
    if (skip) {
        ++outcome_.Skipped;
        return;
    }
    // Two entries for one target: the first is done before the second looks at it.
    if (pipeline && pipeline->Writes(fName)) Settle();
    // Nothing is written for a method the reader does not decode: the entry fails, named. An
    // AES entry's data has its method in the AES block.
    const uint16_t method = h.DataMethod();
    if (!IsSupportedMethod(method)) {
        Settle();
        AddProblem(h, TExtractProblemKind::Unsupported,
                   h.FullName() + ": " + UnsupportedMethodText(method));
        totalBytes_ -= static_cast<uint32_t>(h.UncompressedSize);
        ++outcome_.Failed;
        return;
    }
    // One status of the target serves the checks below.
    struct stat st {};
    bool exists = false;
    TExtractOutput::TPlace place{FolderWithDelim(fName), nullptr, {}};
    if (!testing_) {
        const bool ownName = fName == original;
        SettleBefore(FolderWithDelim(fName));
        if (ownName) {
            // The entry's own folder is held open: its file is made and named there.
            place.Held = folders_.Open(reader_.DestDir(), *folder);
            if (!place.Held) {
                giveUp(srCreateError, fName, index, TExtractProblemKind::CreateError,
                       "the folder of " + fName + " can not be created");
                return;
            }
            place.Name = h.FileName();
            exists = !place.Held->StatChild(place.Name, st);
        } else {
            if (!place.Folder.empty() && !IsFolder(place.Folder)) MakeDirs(place.Folder);
            exists = !sys::LStat(fName, st);
        }
        // The archive being read is never replaced by one of its entries, whatever the answers.
        if (IsOpenArchive(fName, exists ? &st : nullptr)) {
            giveUp(srCreateError, fName, index, TExtractProblemKind::CreateError,
                   fName + " is the archive being read and is not replaced");
            return;
        }
    }

    std::optional<TAesEntry> aes;
    TZipCipher cipher;  // keyed by the password, past the encryption header
    // An AES password is checked here when a question may follow or the entries go one by one;
    // otherwise the job derives the keys on its thread and a wrong password is answered in its
    // turn.
    const bool checkAesHere = !pipeline || exists;
    if (!OpenEncryption(h, index, checkAesHere, dataStart, compressed, aes, cipher)) return;

    if (exists) Settle();
    if (exists && !MayReplace(h, index, fName)) return;
    // A folder cannot be replaced by a file, and a read-only file only when that is allowed.
    if (exists && S_ISDIR(st.st_mode)) {
        giveUp(srCreateError, fName, index, TExtractProblemKind::CreateError,
               fName + " is a folder and is not replaced");
        return;
    }
    if (exists && !reader_.ReplaceReadOnly && (FileGetAttr(fName) & faReadOnly) != 0 &&
        !S_ISLNK(st.st_mode)) {
        giveUp(srCreateError, fName, index, TExtractProblemKind::CreateError,
               fName + " is read-only and is not replaced");
        return;
    }

    auto job = std::make_unique<TEntryJob>();
    job->RestoreMode = reader_.RetainAttributes && !IsSpecialUnixEntry(h);
    job->ExternalAttributes = h.ExternalAttributes;
    job->Host = static_cast<uint8_t>(h.VersionMadeBy >> 8);
    const uint32_t mode = job->RestoreMode ? CreationMode(h.ExternalAttributes, job->Host) : 0666;
    if (testing_) {
        job->Output.CreateSink();
    } else if (!job->Output.Create(
                   place, exists ? TExtractOutput::TTarget::Existing : TExtractOutput::TTarget::New,
                   reader_.FlushFilesOnClose, archive_.BufferSize, mode)) {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT) {
            giveUp(srCreateError, fName, index, TExtractProblemKind::DiskFull,
                   "disk full while writing " + fName);
        } else {
            giveUp(srCreateError, fName, index, TExtractProblemKind::CreateError,
                   fName + " can not be created: " + std::strerror(error));
        }
        return;
    }
    if (!testing_) writtenFolders_.insert(FolderWithDelim(fName));
    job->Index = index;
    job->Target = fName;
    job->DataStart = dataStart;
    job->Compressed = compressed;
    job->Limit = std::max<int64_t>(h.UncompressedSize, 0);
    job->Method = method;
    job->Flags = h.Flags;
    job->StoredCrc = h.CRC32;
    job->Encrypted = h.Encrypted() && !aes;
    job->Cipher = cipher;
    if (aes) {
        job->Aes = std::move(aes);
        job->Password = reader_.Password;
    }
    job->DosTime = h.LastModTimeDate;
    job->ModTimeUtc = h.ModTimeUtc;
    if (pipeline) {
        job->TrackBlocks = reader_.OnFilePercentDone || reader_.OnTotalPercentDone;
        pipeline->Submit(std::move(job));
        return;
    }
    RunHere(*job);
    ConcludeEntry(*job, retry);
}

bool TExtraction::OpenEncryption(const TZipHeaderInfo& h, int index, bool checkAesHere,
                                 int64_t& dataStart, int64_t& compressed,
                                 std::optional<TAesEntry>& aes, TZipCipher& cipher) {
    if (h.IsAes()) {
        aes = ReadAesStart(h, dataStart, compressed);
        if (!aes) {
            SettleAndGiveUp(h, srCreateError, h.FullName(), index, TExtractProblemKind::Unreadable,
                            h.FullName() + " is damaged: it is too short for its encryption");
            return false;
        }
        if (!checkAesHere) return true;
        while (!aes->Open(reader_.Password)) {
            Settle();
            if (!AskNewPassword(index)) {
                SettleAndGiveUp(h, srBadPassword, h.FullName(), index,
                                TExtractProblemKind::BadPassword, "wrong archive password");
                return false;
            }
        }
        return true;
    }
    if (!h.Encrypted()) return true;
    const uint8_t check = TZipCipher::CheckByte(h.Flags, h.CRC32, h.LastModTimeDate);
    for (;;) {
        std::array<uint8_t, TZipCipher::kHeaderSize> header{};
        ArchiveStream().Seek(dataStart, TSeekOrigin::soBeginning);
        ReadArchive(header.data(), static_cast<int32_t>(header.size()));
        if (cipher.DecryptHeader(reader_.Password, header.data()) == check) break;
        std::string newPassword = reader_.Password;
        Settle();
        if (reader_.OnBadPassword) reader_.OnBadPassword(reader_, index, newPassword);
        if (!reader_.OnBadPassword || newPassword == reader_.Password) {
            SettleAndGiveUp(h, srBadPassword, h.FullName(), index, TExtractProblemKind::BadPassword,
                            "wrong archive password");
            return false;
        }
        reader_.Password = newPassword;
    }
    dataStart += TZipCipher::kHeaderSize;
    compressed -= TZipCipher::kHeaderSize;
    return true;
}

void TExtraction::RunHere(TEntryJob& job) {
    // The archive is read through its stream, on to the next volume of a set when one ends,
    // and the caller's handlers see every block.
    class TVolumeRange final : public TEntryRange {
      public:
        explicit TVolumeRange(TExtraction& extraction) : extraction_(extraction) {}
        void Read(uint8_t* buffer, int32_t count) override {
            extraction_.ProcessMessages();
            extraction_.ReadArchive(buffer, count);
        }

      private:
        TExtraction& extraction_;
    } range(*this);
    TExtractContext::TDecipher decipher;
    if (job.Encrypted && reader_.OnDecrypt && job.Method != kMethodStored) {
        decipher = [this](uint8_t* buffer, int32_t count) {
            reader_.OnDecrypt(reader_, buffer, count, reader_.Password);
        };
    } else if (job.Encrypted) {
        decipher = [&job](uint8_t* buffer, int32_t count) {
            job.Cipher.DecryptBuffer(buffer, static_cast<size_t>(count));
        };
    }
    const auto blockWritten = [this, &job](int64_t written, int32_t count) {
        ReportBlock(job.Limit, written, count);
    };
    ArchiveStream().Seek(job.DataStart, TSeekOrigin::soBeginning);
    RunEntryJob(job, context_, range, std::move(decipher), blockWritten);
}

void TExtraction::ReadArchive(uint8_t* buffer, int32_t count) {
    int32_t got = std::max(ArchiveStream().Read(buffer, count), 0);
    while (got < count) {
        // The data goes on at the start of the next volume of a set.
        if (reader_.NumDisks() <= 1 || !reader_.OnGetNextDisk ||
            archive_.CurrentDisk + 1 >= reader_.NumDisks()) {
            throw EFatalUnzipError("Premature end of file reached");
        }
        reader_.SwapDisk(archive_.CurrentDisk + 2);
        got += std::max(ArchiveStream().Read(buffer + got, count - got), 0);
    }
}

void TExtraction::ConcludeAfterFailure(TEntryJob& job) {
    // The extraction ends with an earlier failure; a file that came back still counts.
    if (!job.Committed) return;
    if (reader_.OnEndUnZip) reader_.OnEndUnZip(reader_, job.Index, job.Target);
    ++outcome_.Extracted;
}

void TExtraction::ConcludeEntry(TEntryJob& job, bool& retry) {
    retry = false;
    const int index = job.Index;
    const std::string& fName = job.Target;
    TZipHeaderInfo h;
    h.OEMConvert = reader_.OEMConvert;
    h.Assign(archive_.Entry(index));
    if (job.OutOfMemory) {
        ui_.ShowMessageBox("*** inflate out of memory ***", "Error", TMsgButtons::mbOK,
                           TMsgIcon::miError);
    }
    if (job.WriteFailed) {
        AddDataProblem(h, job.Output, job.Written, false, fName);
        throw ECantWriteUCF("Cant write uncompressed file");
    }
    if (job.Error) std::rethrow_exception(job.Error);
    if (job.BadPassword) {
        // The job tried the password of its time; a newer one, or the handler's, is tried anew.
        if (job.Password != reader_.Password || AskNewPassword(index)) {
            retry = true;
            return;
        }
        GiveUpEntry(h, srBadPassword, h.FullName(), index, TExtractProblemKind::BadPassword,
                    "wrong archive password");
        return;
    }
    if (job.Committed) {
        if (reader_.OnEndUnZip) reader_.OnEndUnZip(reader_, index, fName);
        ++outcome_.Extracted;
        return;
    }
    if (job.DataSound()) {
        // A new file never replaces what another program put under its name meanwhile.
        GiveUpEntry(h, srCreateError, fName, index, TExtractProblemKind::CreateError,
                    job.CommitError == EEXIST
                        ? fName + " appeared while it was extracted and is not replaced"
                        : fName + " can not be created: " + std::strerror(job.CommitError));
        return;
    }

    // The data did not come out right: the file was dropped and the target left as it was.
    const int64_t written = job.Decoded ? job.Written : -1;
    const bool crcMatches = job.CrcMatches();
    if (job.Aes) {
        // The password opened the entry (its verifier matched): its data is damaged.
        if (!job.Authentic && job.Output.WriteError() == 0) {
            AddProblem(h, TExtractProblemKind::AuthFailed,
                       h.FullName() + " is damaged: authentication failed");
        } else {
            AddDataProblem(h, job.Output, written, crcMatches, fName);
        }
        if (reader_.OnBadCRC) reader_.OnBadCRC(reader_, job.Crc, h.CRC32, index);
    } else if (h.Encrypted()) {
        std::string newPassword = reader_.Password;
        if (reader_.OnBadPassword) {
            reader_.OnBadPassword(reader_, index, newPassword);
            if (newPassword != reader_.Password) {
                reader_.Password = newPassword;
                retry = true;
            }
        }
        if (!retry) {
            AddDataProblem(h, job.Output, written, crcMatches, fName);
            if (reader_.OnSkippingFile) {
                bool ignored = false;
                reader_.OnSkippingFile(reader_, srBadPassword, h.FullName(), index, ignored);
            }
        }
    } else {
        AddDataProblem(h, job.Output, written, crcMatches, fName);
        if (reader_.OnBadCRC) reader_.OnBadCRC(reader_, job.Crc, h.CRC32, index);
    }
    if (!retry) ++outcome_.Failed;
}

}  // namespace tessary

// Extraction of the selected entries of the open archive (TZipReader::UnZip and its steps).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "archive/CompressionMethods.h"
#include "archive/EntryJob.h"
#include "archive/ExtractContext.h"
#include "archive/ExtractOutput.h"
#include "archive/ExtractPath.h"
#include "archive/ExtractPipeline.h"
#include "archive/ZipReader.h"
#include "fsutil/FileUtil.h"
#include "fsutil/Percent.h"
#include "fsutil/WildcardMatch.h"
#include "platform/Endian.h"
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

// Gives a written file or folder the entry's modification time: the UTC time from the extra
// field when there is one, otherwise the DOS time as a local time. The access time is left.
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

}  // namespace

int TZipReader::UnZip() {
    if (destDir_ == "?") return 0;
    return RunExtraction(false);
}

int TZipReader::Test() {
    return RunExtraction(true);
}

int TZipReader::RunExtraction(bool testing) {
    FBusy = true;
    FTesting = testing;
    FSelectedCount = FExtractedCount = FSkippedCount = FFailedCount = 0;
    FCompleted = false;
    FProblems.clear();
    FPendingFolders.clear();
    FWrittenFolders.clear();
    try {
        ReadZip();
        OpenZip();
        Extract();
        CloseZip();
    } catch (...) {
        FBusy = false;
        FTesting = false;
        throw;
    }
    FBusy = false;
    FTesting = false;
    return FExtractedCount;
}

void TZipReader::Extract() {
    const bool keepOpen = KeepZipOpen;
    KeepZipOpen = true;
    bool resorted = false;
    const TZipSortMode oldMode = SortMode;
    auto finish = [&]() {
        FinishFolders();
        filesList_.Clear();
        if (resorted) Sort(oldMode);
        const TFinallyRestore restore{KeepZipOpen, keepOpen};
        if (OnUnZipComplete) OnUnZipComplete(*this, FExtractedCount);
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

void TZipReader::ExtractSelected(bool& resorted) {
    TExtractContext context;
    if (!FTesting && !destDir_.empty() && !IsFolder(destDir_)) MakeDirs(destDir_);
    if (FNumDisks > 1 && SortMode != ByNone) {
        resorted = true;
        Sort(ByNone);
    }
    FTotalBytes = 0;
    FBytesDone = 0;
    int filesToDo = Count();
    int included = 0;
    for (int i = 0; i < Count(); ++i) {
        TZipHeaderInfo& entry = SortedEntry(i);
        entry.Included = DoAll;
        if (entry.FileName().empty() && !RecreateDirs) {
            entry.Included = false;
            --filesToDo;
            continue;
        }
        const std::string path = LowerCase(entry.FullName());
        for (const std::string& line : filesList_) {
            if (entry.Included) break;
            if (WildcardMatch(LowerCase(line), path)) entry.Included = true;
        }
        if (entry.Included) {
            FTotalBytes += std::max<int64_t>(entry.UncompressedSize, 0);
            ++included;
        } else {
            --filesToDo;
        }
    }

    bool stopNow = false;
    if (OnStartUnZipInfo) OnStartUnZipInfo(*this, filesToDo, FTotalBytes, stopNow);
    if (filesToDo > 0 && !stopNow) {
        FSelectedCount = DoAll ? Count() : included;
        std::unique_ptr<TExtractPipeline> pipeline = MakePipeline();
        try {
            for (int i = 0; i < Count(); ++i) {
                if (!DoAll && !SortedEntry(i).Included) continue;
                bool retry = false;
                do {
                    ExtractEntry(context, pipeline.get(), i, retry);
                } while (retry);
                if (pipeline) ConcludeFinished(context, *pipeline, false);
            }
            if (pipeline) ConcludeFinished(context, *pipeline, true);
        } catch (...) {
            if (pipeline) AbandonPipeline(*pipeline);
            throw;
        }
    }
    FCompleted = !stopNow;
}

unsigned TZipReader::EffectiveThreads() const {
    if (threads_ > 0) return static_cast<unsigned>(threads_);
    return std::max(std::thread::hardware_concurrency(), 1u);
}

std::unique_ptr<TExtractPipeline> TZipReader::MakePipeline() const {
    // Entries of a set of volumes are read one volume after the other, and a decipher handler
    // runs on the caller's thread: both stay with the one-by-one path.
    const unsigned threads = EffectiveThreads();
    if (threads <= 1 || FNumDisks > 1 || OnDecrypt || !FZipStream) return nullptr;
    // The caller's thread is one of them: it prepares the entries and takes jobs in hand
    // whenever the pipeline is full.
    return std::make_unique<TExtractPipeline>(FZipStream->FileHandle(), threads - 1);
}

void TZipReader::ReportBlock(int64_t limit, int64_t written, int32_t count) {
    if (OnFilePercentDone) OnFilePercentDone(*this, static_cast<int>(Percent64(limit, written)));
    if (OnTotalPercentDone) {
        FBytesDone += count;
        OnTotalPercentDone(*this, static_cast<int>(Percent64(FTotalBytes, FBytesDone)));
    }
}

void TZipReader::ReportNewBlocks(TEntryJob& job) {
    if (!job.TrackBlocks) return;
    for (const auto& [written, count] : job.NewBlocks())
        ReportBlock(job.Limit, written, count);
}

void TZipReader::ConcludeFinished(TExtractContext& context, TExtractPipeline& pipeline, bool all) {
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
            ConcludeFinished(context, pipeline, true);
            do {
                ExtractEntry(context, nullptr, index, retry);
            } while (retry);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    // Keep the pipeline full, but no fuller: the caller prepares the next job meanwhile.
    while (pipeline.Pending() > 0) {
        const bool mustWait = all || failure || pipeline.Pending() >= pipeline.Capacity();
        std::unique_ptr<TEntryJob> job =
            pipeline.TakeFinished(std::chrono::milliseconds(mustWait ? 50 : 0));
        try {
            // The oldest job's blocks are reported as they come, the others' once it is done.
            TEntryJob* oldest = job ? job.get() : pipeline.Oldest();
            if (oldest && !failure) ReportNewBlocks(*oldest);
            // The window is kept alive as often as one entry after the other would.
            if (job || mustWait) ProcessMessages();
        } catch (...) {  // a handler ended the extraction (a cancel, say)
            if (!failure) failure = std::current_exception();
            pipeline.DropWaiting();
        }
        if (job) {
            conclude(std::move(job));
            continue;
        }
        if (!mustWait) break;
    }
    if (failure) std::rethrow_exception(failure);
}

void TZipReader::AbandonPipeline(TExtractPipeline& pipeline) {
    // Jobs nobody started are dropped; the others end, and a file that came back is reported,
    // so that the caller knows of every file the extraction made.
    pipeline.DropWaiting();
    while (pipeline.Pending() > 0) {
        std::unique_ptr<TEntryJob> job = pipeline.TakeFinished(std::chrono::milliseconds(50));
        if (!job) continue;
        try {
            ConcludeAfterFailure(*job);
        } catch (...) {  // the extraction already ends with the first failure
        }
    }
}

void TZipReader::SkipEntry(TSkipReason reason, const std::string& name, int index) {
    if (OnSkippingFile) {
        bool retry = false;
        OnSkippingFile(*this, reason, name, index, retry);
    }
    FTotalBytes -= std::max<int64_t>(FCurrentHeader.UncompressedSize, 0);
    ++FSkippedCount;
}

void TZipReader::AddProblem(TExtractProblemKind kind, std::string detail) {
    FProblems.push_back({FCurrentHeader.FullName(), kind, std::move(detail)});
}

void TZipReader::GiveUpEntry(TSkipReason reason, const std::string& name, int index,
                             TExtractProblemKind kind, std::string detail) {
    AddProblem(kind, std::move(detail));
    SkipEntry(reason, name, index);
}

void TZipReader::AddDataProblem(const TExtractOutput& output, int64_t written, bool crcMatches,
                                const std::string& fName) {
    const int error = output.WriteError();
    if (error == ENOSPC || error == EDQUOT) {
        AddProblem(TExtractProblemKind::DiskFull, "disk full while writing " + fName);
        return;
    }
    if (error != 0) {
        AddProblem(TExtractProblemKind::WriteError,
                   fName + " can not be written: " + std::strerror(error));
        return;
    }
    const std::string name = FCurrentHeader.FullName();
    const int64_t stored = FCurrentHeader.UncompressedSize;
    if (written < 0 || written != stored) {
        const std::string found = written < 0 ? "more" : std::to_string(written);
        AddProblem(TExtractProblemKind::SizeMismatch, name + " is damaged: size mismatch (stored " +
                                                          std::to_string(stored) + ", found " +
                                                          found + ")");
        return;
    }
    if (!crcMatches) AddProblem(TExtractProblemKind::BadCrc, name + " is damaged: bad CRC");
}

bool TZipReader::IsOpenArchive(const std::string& path, const struct stat* named) const {
    if (path == zipName_) return true;
    // A name that does not exist (the usual case) leads nowhere either.
    if (!FZipStream || named == nullptr) return false;
    struct stat st = *named;
    struct stat archive {};
    if (sys::FStat(FZipStream->FileHandle(), archive)) return false;
    const auto same = [&archive](const struct stat& s) {
        return s.st_dev == archive.st_dev && s.st_ino == archive.st_ino;
    };
    // The name itself, and what it leads to when it is a link.
    return same(st) || (S_ISLNK(st.st_mode) && !sys::Stat(path, st) && same(st));
}

bool TZipReader::MayReplace(int index, std::string& fName) {
    const TZipHeaderInfo& h = FCurrentHeader;
    const TDateTime entryTime = EntryTime(h);
    bool overWrite = false;
    std::string detail;
    switch (OverwriteMode) {
        case TUZOverwriteMode::Always:
            return true;
        case TUZOverwriteMode::Prompt:
            if (OnPromptForOverwrite) {
                OnPromptForOverwrite(*this, overWrite, index, fName);
            } else {
                overWrite = UserInterface().ShowMessageBox(
                                "Replace existing file " + h.FileName() + "?", "File Exists Alert",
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
        GiveUpEntry(srNoOverwrite, fName, index, TExtractProblemKind::NotReplaced, detail);
    }
    return overWrite;
}

void TZipReader::FinishFolders() {
    // Debris of killed runs goes first, as removing it changes the folders' times.
    for (const std::string& folder : FWrittenFolders) {
        RemoveStaleTemporaries(FolderForListing(folder));
    }
    FWrittenFolders.clear();
    // Deepest first: a folder's time is set once nothing more is made inside it.
    std::stable_sort(FPendingFolders.begin(), FPendingFolders.end(),
                     [](const TPendingFolder& a, const TPendingFolder& b) {
                         return Depth(a.Path) > Depth(b.Path);
                     });
    for (const TPendingFolder& folder : FPendingFolders) {
        RestoreAttributes(folder.Path, folder.Attributes, folder.Host);
        SetModifiedTime(folder.Path, folder.ModTimeUtc, folder.DosDateTime);
    }
    FPendingFolders.clear();
}

void TZipReader::ExtractEntry(TExtractContext& context, TExtractPipeline* pipeline, int index,
                              bool& retry) {
    retry = false;
    FCurrentHeader.Assign(SortedEntry(index));
    const TZipHeaderInfo& h = FCurrentHeader;
    // What this entry reports (a problem, a question, a skip) comes after what the entries
    // under way report: they are concluded first.
    const auto settle = [&] {
        if (!pipeline || pipeline->Pending() == 0) return;
        ConcludeFinished(context, *pipeline, true);
        FCurrentHeader.Assign(SortedEntry(index));
    };
    // A folder is made only once no entry under way writes a file where one of its parts goes.
    const auto settleBefore = [&](const std::string& path) {
        if (!pipeline || pipeline->Pending() == 0) return;
        for (size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            if (pipeline->Writes(path.substr(0, slash))) return settle();
        }
        if (pipeline->Writes(path)) settle();
    };
    const auto giveUp = [&](TSkipReason reason, const std::string& name, int at,
                            TExtractProblemKind kind, std::string detail) {
        settle();
        GiveUpEntry(reason, name, at, kind, std::move(detail));
    };
    const std::string outside = h.FullName() + " would be written outside the destination folder";

    // Where the entry goes; a name that could leave the destination folder is refused.
    const std::optional<std::string> folder = EntryFolder(h.Directory(), rootDir_, RecreateDirs);
    if (h.FileName().empty()) {
        if (FTesting) {
            ++FExtractedCount;
            return;
        }
        if (RecreateDirs && !folder) {
            giveUp(srCreateError, JoinPath(destDir_, h.FullName()), index,
                   TExtractProblemKind::CreateError, outside);
            return;
        }
        if (RecreateDirs) settleBefore(JoinPath(destDir_, *folder));
        if (RecreateDirs && !MakeFoldersBelow(destDir_, *folder)) {
            const std::string path = JoinPath(destDir_, *folder);
            giveUp(srCreateError, path, index, TExtractProblemKind::CreateError,
                   "the folder " + path + " can not be created");
            return;
        }
        // The folder's own mode and time wait until its contents are written.
        if (RecreateDirs && RetainAttributes && !folder->empty() && !IsSpecialUnixEntry(h)) {
            FPendingFolders.push_back(
                {FolderForListing(JoinPath(destDir_, *folder)), h.ExternalAttributes,
                 static_cast<uint8_t>(h.VersionMadeBy >> 8), h.LastModTimeDate, h.ModTimeUtc});
        }
        ++FExtractedCount;
        return;
    }
    if (!folder || !IsSafeEntryFileName(h.FileName())) {
        giveUp(srCreateError, JoinPath(destDir_, h.FullName()), index,
               TExtractProblemKind::CreateError, outside);
        return;
    }
    const std::string original = JoinPath(destDir_, *folder + h.FileName());

    // The local header gives the start of the data.
    if (FNumDisks > 1 && static_cast<int>(h.DiskNumberStart) != FCurrentDisk)
        SwapDisk(static_cast<int>(h.DiskNumberStart) + 1);
    std::array<uint8_t, kLocalHeaderFixedSize> local{};
    MoveTo(*FZipStream, h.RelativeOffset);
    if (FZipStream->Read(local.data(), kLocalHeaderFixedSize) != kLocalHeaderFixedSize ||
        GetU32(local.data()) != LocalSig) {
        giveUp(srCreateError, original, index, TExtractProblemKind::Unreadable,
               h.FullName() + ": its local header can not be read");
        return;
    }
    const int32_t localFields = GetU16(local.data() + 26) + GetU16(local.data() + 28);
    int64_t dataStart = h.RelativeOffset + kLocalHeaderFixedSize + localFields;
    StepForward(*FZipStream, localFields);
    int64_t compressed = h.CompressedSize;

    std::string fName = original;
    bool skip = false;
    if (OnStartUnZip) OnStartUnZip(*this, index, fName, skip);
    if (skip) {
        ++FSkippedCount;
        return;
    }
    // Two entries for one target: the first is done before the second looks at it.
    if (pipeline && pipeline->Writes(fName)) settle();
    // Nothing is written for a method the reader does not decode: the entry fails, named. An
    // AES entry's data has its method in the AES block.
    const uint16_t method = h.DataMethod();
    if (!IsSupportedMethod(method)) {
        settle();
        AddProblem(TExtractProblemKind::Unsupported,
                   h.FullName() + ": " + UnsupportedMethodText(method));
        FTotalBytes -= static_cast<uint32_t>(h.UncompressedSize);
        ++FFailedCount;
        return;
    }
    // One status of the target serves the checks below.
    struct stat st {};
    bool exists = false;
    if (!FTesting) {
        const bool ownName = fName == original;
        settleBefore(FolderWithDelim(fName));
        if (ownName) {
            if (!MakeFoldersBelow(destDir_, *folder)) {
                giveUp(srCreateError, fName, index, TExtractProblemKind::CreateError,
                       "the folder of " + fName + " can not be created");
                return;
            }
        } else if (!FolderWithDelim(fName).empty() && !IsFolder(FolderWithDelim(fName))) {
            MakeDirs(FolderWithDelim(fName));
        }
        exists = !sys::LStat(fName, st);
        // The archive being read is never replaced by one of its entries, whatever the answers.
        if (IsOpenArchive(fName, exists ? &st : nullptr)) {
            giveUp(srCreateError, fName, index, TExtractProblemKind::CreateError,
                   fName + " is the archive being read and is not replaced");
            return;
        }
    }

    std::optional<TAesEntry> aes;
    if (h.IsAes()) {
        aes = ReadAesStart(dataStart, compressed);
        if (!aes) {
            giveUp(srCreateError, h.FullName(), index, TExtractProblemKind::Unreadable,
                   h.FullName() + " is damaged: it is too short for its encryption");
            return;
        }
        // Checked here when a question may follow or the entries go one by one; otherwise the
        // job derives the keys on its thread and a wrong password is answered in its turn.
        if (!pipeline || exists) {
            while (!aes->Open(Password)) {
                settle();
                if (!AskNewPassword(index)) {
                    giveUp(srBadPassword, h.FullName(), index, TExtractProblemKind::BadPassword,
                           "wrong archive password");
                    return;
                }
            }
        }
    } else if (h.Encrypted()) {
        const uint8_t check = TZipCipher::CheckByte(h.Flags, h.CRC32, h.LastModTimeDate);
        for (;;) {
            std::array<uint8_t, TZipCipher::kHeaderSize> header{};
            FZipStream->Seek(dataStart, TSeekOrigin::soBeginning);
            ReadArchive(header.data(), static_cast<int32_t>(header.size()));
            if (FCipher.DecryptHeader(Password, header.data()) == check) break;
            std::string newPassword = Password;
            settle();
            if (OnBadPassword) OnBadPassword(*this, index, newPassword);
            if (!OnBadPassword || newPassword == Password) {
                giveUp(srBadPassword, h.FullName(), index, TExtractProblemKind::BadPassword,
                       "wrong archive password");
                return;
            }
            Password = newPassword;
        }
        dataStart += TZipCipher::kHeaderSize;
        compressed -= TZipCipher::kHeaderSize;
    }

    if (exists) settle();
    if (exists && !MayReplace(index, fName)) return;
    // A folder cannot be replaced by a file, and a read-only file only when that is allowed.
    if (exists && S_ISDIR(st.st_mode)) {
        giveUp(srCreateError, fName, index, TExtractProblemKind::CreateError,
               fName + " is a folder and is not replaced");
        return;
    }
    if (exists && !ReplaceReadOnly && (FileGetAttr(fName) & faReadOnly) != 0 &&
        !S_ISLNK(st.st_mode)) {
        giveUp(srCreateError, fName, index, TExtractProblemKind::CreateError,
               fName + " is read-only and is not replaced");
        return;
    }

    auto job = std::make_unique<TEntryJob>();
    if (FTesting) {
        job->Output.CreateSink();
    } else if (!job->Output.Create(FolderWithDelim(fName), FlushFilesOnClose, FBufferSize)) {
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
    if (!FTesting) FWrittenFolders.insert(FolderWithDelim(fName));
    job->Index = index;
    job->Target = fName;
    job->DataStart = dataStart;
    job->Compressed = compressed;
    job->Limit = std::max<int64_t>(h.UncompressedSize, 0);
    job->Method = method;
    job->Flags = h.Flags;
    job->StoredCrc = h.CRC32;
    job->Encrypted = h.Encrypted() && !aes;
    job->Cipher = FCipher;
    if (aes) {
        job->Aes = std::move(aes);
        job->Password = Password;
    }
    job->DosTime = h.LastModTimeDate;
    job->ModTimeUtc = h.ModTimeUtc;
    job->RestoreMode = RetainAttributes && !IsSpecialUnixEntry(h);
    job->ExternalAttributes = h.ExternalAttributes;
    job->Host = static_cast<uint8_t>(h.VersionMadeBy >> 8);
    if (pipeline) {
        job->TrackBlocks = OnFilePercentDone || OnTotalPercentDone;
        pipeline->Submit(std::move(job));
        return;
    }
    RunHere(*job, context);
    ConcludeEntry(*job, retry);
}

void TZipReader::RunHere(TEntryJob& job, TExtractContext& context) {
    // The archive is read through its stream, on to the next volume of a set when one ends,
    // and the caller's handlers see every block.
    class TVolumeRange final : public TEntryRange {
      public:
        explicit TVolumeRange(TZipReader& reader) : reader_(reader) {}
        void Read(uint8_t* buffer, int32_t count) override {
            reader_.ProcessMessages();
            reader_.ReadArchive(buffer, count);
        }

      private:
        TZipReader& reader_;
    } range(*this);
    TExtractContext::TDecipher decipher;
    if (job.Encrypted && OnDecrypt && job.Method != kMethodStored) {
        decipher = [this](uint8_t* buffer, int32_t count) {
            OnDecrypt(*this, buffer, count, Password);
        };
    } else if (job.Encrypted) {
        decipher = [&job](uint8_t* buffer, int32_t count) {
            job.Cipher.DecryptBuffer(buffer, static_cast<size_t>(count));
        };
    }
    const auto blockWritten = [this, &job](int64_t written, int32_t count) {
        ReportBlock(job.Limit, written, count);
    };
    FZipStream->Seek(job.DataStart, TSeekOrigin::soBeginning);
    RunEntryJob(job, context, range, std::move(decipher), blockWritten);
}

void TZipReader::ReadArchive(uint8_t* buffer, int32_t count) {
    int32_t got = std::max(FZipStream->Read(buffer, count), 0);
    while (got < count) {
        // The data goes on at the start of the next volume of a set.
        if (FNumDisks <= 1 || !OnGetNextDisk || FCurrentDisk + 1 >= FNumDisks) {
            throw EFatalUnzipError("Premature end of file reached");
        }
        SwapDisk(FCurrentDisk + 2);
        got += std::max(FZipStream->Read(buffer + got, count - got), 0);
    }
}

void TZipReader::ConcludeAfterFailure(TEntryJob& job) {
    // The extraction ends with an earlier failure; a file that came back still counts.
    if (!job.Committed) return;
    FCurrentHeader.Assign(SortedEntry(job.Index));
    if (OnEndUnZip) OnEndUnZip(*this, job.Index, job.Target);
    ++FExtractedCount;
}

void TZipReader::ConcludeEntry(TEntryJob& job, bool& retry) {
    retry = false;
    const int index = job.Index;
    const std::string& fName = job.Target;
    FCurrentHeader.Assign(SortedEntry(index));
    const TZipHeaderInfo& h = FCurrentHeader;
    if (job.OutOfMemory) {
        UserInterface().ShowMessageBox("*** inflate out of memory ***", "Error", TMsgButtons::mbOK,
                                       TMsgIcon::miError);
    }
    if (job.WriteFailed) {
        AddDataProblem(job.Output, job.Written, false, fName);
        throw ECantWriteUCF("Cant write uncompressed file");
    }
    if (job.Error) std::rethrow_exception(job.Error);
    if (job.BadPassword) {
        // The job tried the password of its time; a newer one, or the handler's, is tried anew.
        if (job.Password != Password || AskNewPassword(index)) {
            retry = true;
            return;
        }
        GiveUpEntry(srBadPassword, h.FullName(), index, TExtractProblemKind::BadPassword,
                    "wrong archive password");
        return;
    }
    if (job.Committed) {
        if (OnEndUnZip) OnEndUnZip(*this, index, fName);
        ++FExtractedCount;
        return;
    }
    if (job.DataSound()) {
        GiveUpEntry(srCreateError, fName, index, TExtractProblemKind::CreateError,
                    fName + " can not be created: " + std::strerror(job.CommitError));
        return;
    }

    // The data did not come out right: the file was dropped and the target left as it was.
    const int64_t written = job.Decoded ? job.Written : -1;
    const bool crcMatches = job.CrcMatches();
    if (job.Aes) {
        // The password opened the entry (its verifier matched): its data is damaged.
        if (!job.Authentic && job.Output.WriteError() == 0) {
            AddProblem(TExtractProblemKind::AuthFailed,
                       h.FullName() + " is damaged: authentication failed");
        } else {
            AddDataProblem(job.Output, written, crcMatches, fName);
        }
        if (OnBadCRC) OnBadCRC(*this, job.Crc, h.CRC32, index);
    } else if (h.Encrypted()) {
        std::string newPassword = Password;
        if (OnBadPassword) {
            OnBadPassword(*this, index, newPassword);
            if (newPassword != Password) {
                Password = newPassword;
                retry = true;
            }
        }
        if (!retry) {
            AddDataProblem(job.Output, written, crcMatches, fName);
            if (OnSkippingFile) {
                bool ignored = false;
                OnSkippingFile(*this, srBadPassword, h.FullName(), index, ignored);
            }
        }
    } else {
        AddDataProblem(job.Output, written, crcMatches, fName);
        if (OnBadCRC) OnBadCRC(*this, job.Crc, h.CRC32, index);
    }
    if (!retry) ++FFailedCount;
}

}  // namespace tessary

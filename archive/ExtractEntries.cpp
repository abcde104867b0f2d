// Extraction of the selected entries of the open archive (TZipReader::UnZip and its steps).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "archive/CompressionMethods.h"
#include "archive/ExtractContext.h"
#include "archive/ExtractOutput.h"
#include "archive/ExtractPath.h"
#include "archive/ZipReader.h"
#include "fsutil/FileUtil.h"
#include "fsutil/WildcardMatch.h"
#include "platform/Endian.h"
#include "platform/FileAttributes.h"
#include "platform/OwnedTemp.h"
#include "platform/TextUtil.h"
#include "platform/UiServices.h"

namespace tessary {

namespace {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The folder of a path without its trailing separator ("." for the current folder).
std::string FolderForListing(const std::string& folder) {
    if (folder.empty()) return ".";
    if (folder.size() > 1 && folder.back() == '/') return folder.substr(0, folder.size() - 1);
    return folder;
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
void SetEntryTime(const std::string& path, const std::optional<TUtcTime>& utc, uint32_t dosTime) {
    if (utc) {
        struct timespec times[2] = {};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(utc->Seconds);
        times[1].tv_nsec = static_cast<long>(utc->Nanoseconds);
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return;
    }
    FileSetDosDate(path, FixDosDateTime(dosTime));
}

// The same for an open file.
void SetEntryTime(int fd, const std::optional<TUtcTime>& utc, uint32_t dosTime) {
    if (utc) {
        struct timespec times[2] = {};
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(utc->Seconds);
        times[1].tv_nsec = static_cast<long>(utc->Nanoseconds);
        if (::futimens(fd, times) == 0) return;
    }
    FileSetDosDate(fd, FixDosDateTime(dosTime));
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

}  // namespace

int TZipReader::UnZip() {
    if (destDir_ == "?") return 0;
    FBusy = true;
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
        throw;
    }
    FBusy = false;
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
    TExtractContext context(*this);
    if (!destDir_.empty() && !IsFolder(destDir_)) MakeDirs(destDir_);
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
        for (int i = 0; i < Count(); ++i) {
            if (!DoAll && !SortedEntry(i).Included) continue;
            bool retry = false;
            do {
                ExtractEntry(context, i, retry);
            } while (retry);
        }
    }
    FCompleted = !stopNow;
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
    if (::fstat(FZipStream->FileHandle(), &archive) != 0) return false;
    const auto same = [&archive](const struct stat& s) {
        return s.st_dev == archive.st_dev && s.st_ino == archive.st_ino;
    };
    // The name itself, and what it leads to when it is a link.
    return same(st) || (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && same(st));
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
                overWrite = UiServices().ShowMessageBox(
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
        SetEntryTime(folder.Path, folder.ModTimeUtc, folder.DosDateTime);
    }
    FPendingFolders.clear();
}

void TZipReader::ExtractEntry(TExtractContext& context, int index, bool& retry) {
    retry = false;
    FCurrentHeader.Assign(SortedEntry(index));
    const TZipHeaderInfo& h = FCurrentHeader;
    const std::string outside = h.FullName() + " would be written outside the destination folder";

    // Where the entry goes; a name that could leave the destination folder is refused.
    const std::optional<std::string> folder = EntryFolder(h.Directory(), rootDir_, RecreateDirs);
    if (h.FileName().empty()) {
        if (RecreateDirs && !folder) {
            GiveUpEntry(srCreateError, JoinDestination(destDir_, h.FullName()), index,
                        TExtractProblemKind::CreateError, outside);
            return;
        }
        if (RecreateDirs && !MakeFoldersBelow(destDir_, *folder)) {
            const std::string path = JoinDestination(destDir_, *folder);
            GiveUpEntry(srCreateError, path, index, TExtractProblemKind::CreateError,
                        "the folder " + path + " can not be created");
            return;
        }
        // The folder's own mode and time wait until its contents are written.
        if (RecreateDirs && RetainAttributes && !folder->empty() && !IsSpecialUnixEntry(h)) {
            FPendingFolders.push_back(
                {FolderForListing(JoinDestination(destDir_, *folder)), h.ExternalAttributes,
                 static_cast<uint8_t>(h.VersionMadeBy >> 8), h.LastModTimeDate, h.ModTimeUtc});
        }
        ++FExtractedCount;
        return;
    }
    if (!folder || !IsSafeEntryFileName(h.FileName())) {
        GiveUpEntry(srCreateError, JoinDestination(destDir_, h.FullName()), index,
                    TExtractProblemKind::CreateError, outside);
        return;
    }
    const std::string original = JoinDestination(destDir_, *folder + h.FileName());

    // The local header gives the start of the data.
    if (FNumDisks > 1 && static_cast<int>(h.DiskNumberStart) != FCurrentDisk)
        SwapDisk(static_cast<int>(h.DiskNumberStart) + 1);
    std::array<uint8_t, kLocalHeaderFixedSize> local{};
    MoveTo(*FZipStream, h.RelativeOffset);
    if (FZipStream->Read(local.data(), kLocalHeaderFixedSize) != kLocalHeaderFixedSize ||
        GetU32(local.data()) != LocalSig) {
        GiveUpEntry(srCreateError, original, index, TExtractProblemKind::Unreadable,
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
    // Nothing is written for a method the reader does not decode: the entry fails, named.
    if (!IsSupportedMethod(h.CompressionMethod)) {
        AddProblem(TExtractProblemKind::Unsupported,
                   h.FullName() + ": " + UnsupportedMethodText(h.CompressionMethod));
        FTotalBytes -= static_cast<uint32_t>(h.UncompressedSize);
        ++FFailedCount;
        return;
    }
    const bool ownName = fName == original;
    if (ownName) {
        if (!MakeFoldersBelow(destDir_, *folder)) {
            GiveUpEntry(srCreateError, fName, index, TExtractProblemKind::CreateError,
                        "the folder of " + fName + " can not be created");
            return;
        }
    } else if (!FolderOf(fName).empty() && !IsFolder(FolderOf(fName))) {
        MakeDirs(FolderOf(fName));
    }
    // One status of the target serves the checks below.
    struct stat st {};
    const bool exists = ::lstat(fName.c_str(), &st) == 0;
    // The archive being read is never replaced by one of its entries, whatever the answers.
    if (IsOpenArchive(fName, exists ? &st : nullptr)) {
        GiveUpEntry(srCreateError, fName, index, TExtractProblemKind::CreateError,
                    fName + " is the archive being read and is not replaced");
        return;
    }

    if (h.Encrypted()) {
        const uint8_t check = TZipCipher::CheckByte(h.Flags, h.CRC32, h.LastModTimeDate);
        for (;;) {
            std::array<uint8_t, TZipCipher::kHeaderSize> header{};
            FZipStream->Seek(dataStart, TSeekOrigin::soBeginning);
            context.ReadArchive(header.data(), static_cast<int32_t>(header.size()));
            if (FCipher.DecryptHeader(Password, header.data()) == check) break;
            std::string newPassword = Password;
            if (OnBadPassword) OnBadPassword(*this, index, newPassword);
            if (!OnBadPassword || newPassword == Password) {
                GiveUpEntry(srBadPassword, h.FullName(), index, TExtractProblemKind::BadPassword,
                            "wrong archive password");
                return;
            }
            Password = newPassword;
        }
        dataStart += TZipCipher::kHeaderSize;
        compressed -= TZipCipher::kHeaderSize;
    }

    if (exists && !MayReplace(index, fName)) return;
    // A folder cannot be replaced by a file, and a read-only file only when that is allowed.
    if (exists && S_ISDIR(st.st_mode)) {
        GiveUpEntry(srCreateError, fName, index, TExtractProblemKind::CreateError,
                    fName + " is a folder and is not replaced");
        return;
    }
    if (exists && !ReplaceReadOnly && (FileGetAttr(fName) & faReadOnly) != 0 &&
        !S_ISLNK(st.st_mode)) {
        GiveUpEntry(srCreateError, fName, index, TExtractProblemKind::CreateError,
                    fName + " is read-only and is not replaced");
        return;
    }

    TExtractOutput output;
    if (!output.Create(FolderOf(fName), FlushFilesOnClose, FBufferSize)) {
        const int error = errno;
        if (error == ENOSPC || error == EDQUOT) {
            GiveUpEntry(srCreateError, fName, index, TExtractProblemKind::DiskFull,
                        "disk full while writing " + fName);
        } else {
            GiveUpEntry(srCreateError, fName, index, TExtractProblemKind::CreateError,
                        fName + " can not be created: " + std::strerror(error));
        }
        return;
    }
    FWrittenFolders.insert(FolderOf(fName));
    bool decoded = true;
    try {
        context.BeginEntry(output.Stream(), compressed);
        FZipStream->Seek(dataStart, TSeekOrigin::soBeginning);
        if (h.CompressionMethod == kMethodStored) {
            context.CopyStored();
        } else if (context.DecodeEntry(h.CompressionMethod, h.Flags, compressed) ==
                   kInflateOutOfMemory) {
            UiServices().ShowMessageBox("*** inflate out of memory ***", "Error", TMsgButtons::mbOK,
                                        TMsgIcon::miError);
        }
    } catch (const EBiggerThanUncompressed&) {
        decoded = false;
    } catch (const ECantWriteUCF&) {
        output.Close();
        AddDataProblem(output, context.BytesWritten(), false, fName);
        throw;
    }
    if (!output.Close()) {
        AddDataProblem(output, context.BytesWritten(), false, fName);
        throw ECantWriteUCF("Cant write uncompressed file");
    }

    const uint32_t crc = ~CRCValue;
    const bool complete = context.BytesWritten() == h.UncompressedSize;
    if (decoded && complete && crc == h.CRC32) {
        // Through the open file: no second lookup of its name.
        SetEntryTime(output.Handle(), h.ModTimeUtc, h.LastModTimeDate);
        if (RetainAttributes && !IsSpecialUnixEntry(h)) {
            RestoreAttributes(output.Handle(), h.ExternalAttributes,
                              static_cast<uint8_t>(h.VersionMadeBy >> 8));
        }
        if (!output.Commit(fName)) {
            const int error = errno;
            GiveUpEntry(srCreateError, fName, index, TExtractProblemKind::CreateError,
                        fName + " can not be created: " + std::strerror(error));
            return;
        }
        if (OnEndUnZip) OnEndUnZip(*this, index, fName);
        ++FExtractedCount;
        return;
    }

    // The data did not come out right: the file is dropped and the target left as it was.
    output.Discard();
    const int64_t written = decoded ? context.BytesWritten() : -1;
    if (h.Encrypted()) {
        std::string newPassword = Password;
        if (OnBadPassword) {
            OnBadPassword(*this, index, newPassword);
            if (newPassword != Password) {
                Password = newPassword;
                retry = true;
            }
        }
        if (!retry) {
            AddDataProblem(output, written, crc == h.CRC32, fName);
            if (OnSkippingFile) {
                bool ignored = false;
                OnSkippingFile(*this, srBadPassword, h.FullName(), index, ignored);
            }
        }
    } else {
        AddDataProblem(output, written, crc == h.CRC32, fName);
        if (OnBadCRC) OnBadCRC(*this, crc, h.CRC32, index);
    }
    if (!retry) ++FFailedCount;
}

}  // namespace tessary

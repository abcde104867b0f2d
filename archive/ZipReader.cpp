#include "archive/ZipReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "archive/ExtractPipeline.h"
#include "archive/Extraction.h"
#include "fsutil/FileUtil.h"
#include "platform/FileStream.h"
#include "platform/Fs.h"
#include "platform/Path.h"
#include "platform/TextUtil.h"
#include "platform/UiServices.h"

namespace tessary {

namespace {

constexpr uint32_t kMaxDiskNumber = 999;
// Volume numbers count in an int here.
constexpr uint32_t kMaxZip64DiskNumber = INT32_MAX - 1;
// How often ReadZip gives an OnInCompleteZip handler another chance before it gives up.
constexpr int kMaxIncompleteRetries = 16;
constexpr const char* kNotAZip = "Not a valid zip file!";
constexpr const char* kDiskCanceled = "User canceled loading new disk.";
// The place in a local header of the high byte of its version needed (after the four bytes of
// the signature and the low byte): small in any real header.
constexpr int32_t kLocalVersionHighByte = 5;

// Position of the extension's "." in the last component of a path, npos when it has none.
size_t ExtensionStart(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::string::npos;
    }
    return dot;
}

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
    const size_t dot = ExtensionStart(path);
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ext;
}

std::string ExtractFileExt(const std::string& path) {
    const size_t dot = ExtensionStart(path);
    return dot == std::string::npos ? std::string() : path.substr(dot);
}

// Reads up to length bytes at pos and puts the stream back where it was.
std::string ReadTextAt(TStream& stream, int64_t pos, int32_t length) {
    const int64_t back = stream.Position();
    std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
    int32_t got = 0;
    if (length > 0 && pos >= 0) {
        stream.Seek(pos, TSeekOrigin::soBeginning);
        got = std::max(stream.Read(text.data(), length), 0);
    }
    text.resize(static_cast<size_t>(got));
    stream.Seek(back, TSeekOrigin::soBeginning);
    return text;
}

bool EndRecordValid(const TEndCentral& end) {
    // In a single file the directory begins before the end record (before the Zip64 end
    // record when there is one). An offset of 2 GiB or more past it is no offset at all; a
    // smaller one past it still lets the directory be rebuilt from the local headers.
    const int64_t endAt =
        end.Zip64 ? end.Zip64EndPos : int64_t{end.ZipCommentPos} - kEndCentralFixedSize;
    const bool wild = end.ThisDiskNumber == 0 && end.CentralOffset > endAt &&
                      end.CentralOffset > int64_t{INT32_MAX};
    // Volumes beyond the three-digit numbers are told by a Zip64 end record only, which a
    // locator must name: a set of that many volumes needs it for its disk numbers.
    const uint32_t maxDisk = end.Zip64 ? kMaxZip64DiskNumber : kMaxDiskNumber;
    return end.ThisDiskNumber <= maxDisk && end.CentralStartDisk <= maxDisk &&
           end.ThisDiskNumber >= end.CentralStartDisk && end.CentralOffset >= 0 && !wild;
}

}  // namespace

TZipReader::TZipReader() {
    // The handler works on the component that raises the event, so a copy made by Assign
    // serves the copy.
    OnGetNextDisk = [](TZipReader& sender, int nextDisk, std::string& fName) {
        sender.DefaultGetNextDisk(nextDisk, fName);
    };
}

TZipReader::~TZipReader() {
    try {
        ClearZip();
    } catch (...) {  // closing a read-only file: nothing to report
    }
}

void TZipReader::Assign(const TPersistent& source) {
    const auto* src = dynamic_cast<const TZipReader*>(&source);
    if (src == nullptr) {
        TPersistent::Assign(source);
        return;
    }
    if (src == this) return;
    zipName_ = src->zipName_;
    destDir_ = src->destDir_;
    rootDir_ = src->rootDir_;
    SortMode = src->SortMode;
    RecreateDirs = src->RecreateDirs;
    OverwriteMode = src->OverwriteMode;
    filesList_.Assign(src->filesList_);
    DoAll = src->DoAll;
    IncompleteZipMode = src->IncompleteZipMode;
    KeepZipOpen = src->KeepZipOpen;
    DoProcessMessages = src->DoProcessMessages;
    RetainAttributes = src->RetainAttributes;
    ReplaceReadOnly = src->ReplaceReadOnly;
    threads_ = src->threads_;
    userInterface_ = src->userInterface_;
    OnStartUnZipInfo = src->OnStartUnZipInfo;
    OnFilePercentDone = src->OnFilePercentDone;
    OnTotalPercentDone = src->OnTotalPercentDone;
    OnStartUnZip = src->OnStartUnZip;
    OnEndUnZip = src->OnEndUnZip;
    OnPromptForOverwrite = src->OnPromptForOverwrite;
    OnSkippingFile = src->OnSkippingFile;
    OnBadPassword = src->OnBadPassword;
    OnBadCRC = src->OnBadCRC;
    OnInCompleteZip = src->OnInCompleteZip;
    OnGetNextDisk = src->OnGetNextDisk;
    OnUnZipComplete = src->OnUnZipComplete;
    OnGetNextBuffer = src->OnGetNextBuffer;
}

void TZipReader::Loaded() {
    thisVersion_ = 223;
}

// --- Properties -----------------------------------------------------------------------------

void TZipReader::SetZipName(const std::string& value) {
    // File names are case-sensitive here: another letter case names another file.
    if (value == zipName_) return;
    std::string name = value;
    if (!value.empty() && value.back() == '?') {
        TOpenFileRequest request;
        request.title = "Open a Zip File";
        request.filter =
            "Zip Files (*.ZIP)|*.zip|SFX Files (*.EXE)|*.exe|Jar Files (*.JAR)|*.jar|All Files "
            "(*.*)|*.*";
        const std::string folder = FolderWithDelim(value.substr(0, value.size() - 1));
        request.initialFolder = !folder.empty() && IsFolder(folder) ? folder : "/";
        const std::optional<std::string> chosen = UserInterface().OpenFileDialog(request);
        if (!chosen) throw EUserCanceled("User canceled setting zip file name.");
        name = *chosen;
    }
    zipName_ = name;
    FreeEntries();
    FArchiveDate = 0;
    FEndCentral.Clear();
    FZipStream.reset();
    FRebuilt = false;
    FDirectoryDamage.clear();
    ForgetSetDetails();
}

void TZipReader::SetDestDir(const std::string& value) {
    std::string dir = value;
    if (value == "?") {
        TSelectFolderRequest request;
        request.initialFolder = IsFolder(destDir_ + "/") ? destDir_ : CurrentDir();
        request.allowCreate = true;
        const std::optional<std::string> chosen = UserInterface().SelectFolderDialog(request);
        if (!chosen) throw EUserCanceled("User canceled Set Desination Directory");
        dir = *chosen;
    }
    // The root folder keeps its separator: without it the name would mean the current folder.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    destDir_ = dir;
}

void TZipReader::SetRootDir(const std::string& value) {
    rootDir_ = WithTrailingSlash(value);
}

// --- Opening and closing --------------------------------------------------------------------

void TZipReader::ReadZip() {
    for (int attempt = 0;; ++attempt) {
        try {
            TScreenCursorScope cursor(UserInterface(), TCursorKind::crHourGlass);
            OpenZip();
        } catch (const EIncompleteZip&) {
            FZipStream.reset();
            // The handler has had its chance to make the missing part available; a handler
            // that never does so must not keep the program here for ever.
            if (OnInCompleteZip && attempt + 1 < kMaxIncompleteRetries) continue;
            return;
        } catch (...) {
            ClearZip();
            throw;
        }
        CloseZip();
        return;
    }
}

void TZipReader::OpenZip() {
    if (!FZipStream) {
        FZipStream = std::make_unique<TLFNFileStream>(zipName_, fmOpenRead | fmShareDenyWrite,
                                                      FlushFilesOnClose, FBufferSize);
    }
    if (!FEntries || ArchiveStamp(*FZipStream) != FArchiveDate) {
        TStream* stream = FZipStream.get();
        LoadDirectory(stream);
    }
}

void TZipReader::CloseZip() {
    if (!KeepZipOpen) FZipStream.reset();
}

void TZipReader::ClearZip() {
    const bool keep = KeepZipOpen;
    KeepZipOpen = false;
    CloseZip();
    KeepZipOpen = keep;
    FreeEntries();
    FEndCentral.Clear();
    FRebuilt = false;
    FDirectoryDamage.clear();
    ForgetSetDetails();
    FArchiveDate = 0;
    FNumDisks = 1;
    SetMultiMode(mmNone);
    zipName_.clear();
}

void TZipReader::ForgetSetDetails() {
    FWarning.clear();
    FPrefixBytes = 0;
    FVolumeNaming = vnNumbered;
    FLastVolume.clear();
}

void TZipReader::FreeEntries() {
    FSortedView.reset();
    FEntries.reset();
}

int64_t TZipReader::ArchiveStamp(TStream& stream) {
    int fd = -1;
    if (auto* file = dynamic_cast<TLFNFileStream*>(&stream)) {
        fd = file->FileHandle();
    } else if (auto* handle = dynamic_cast<THandleStream*>(&stream)) {
        fd = handle->Handle();
    }
    struct stat st {};
    if (fd < 0 || sys::FStat(fd, st)) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// --- The directory --------------------------------------------------------------------------

void TZipReader::LoadDirectory(TStream*& stream) {
    TStream* archive = stream;
    FArchiveDate = ArchiveStamp(*archive);
    FreeEntries();
    FRebuilt = false;
    FDirectoryDamage.clear();
    ForgetSetDetails();

    bool found = FEndCentral.FindEnd(*archive) && EndRecordValid(FEndCentral);
    std::unique_ptr<TLFNFileStream> config;
    if (!found) {
        const std::string zfc = ChangeFileExt(zipName_, ".zfc");
        if (!zipName_.empty() && IsFile(zfc)) {
            try {
                config = std::make_unique<TLFNFileStream>(zfc, fmOpenRead | fmShareDenyWrite, false,
                                                          FBufferSize);
            } catch (const EStreamError&) {
                config.reset();
            }
            if (config && FEndCentral.FindEnd(*config) && EndRecordValid(FEndCentral)) {
                found = true;
            } else {
                config.reset();
            }
        }
    }
    bool configMode = config != nullptr;

    if (!found) {
        if (OnInCompleteZip) OnInCompleteZip(*this, IncompleteZipMode);
        switch (IncompleteZipMode) {
            case izAssumeNotAZip:
                throw ENotAZipFile(kNotAZip);
            case izAssumeMulti:
                throw EIncompleteZip("Incomplete Zip File");
            case izAssumeBad:
                break;
        }
        FEndCentral.Clear();
        if (!RebuildFromLocalHeaders(*archive)) {
            ClearZip();
            throw EBadZipFile(kNotAZip);
        }
    } else {
        FCurrentDisk = configMode ? 0 : FEndCentral.ThisDiskNumber;
        if (FEndCentral.ThisDiskNumber == 0) {
            SetMultiMode(mmNone);
        } else if (GetMultiMode() != mmSpan) {
            // No removable drives here: a set of volumes is a set of numbered files.
            SetMultiMode(mmBlocks);
        }
        if (!configMode && FEndCentral.ThisDiskNumber == 0) DetectPrefix(*archive);
        if (!configMode && GetMultiMode() == mmBlocks) DetectVolumeNaming();
        if (FEndCentral.TotalEntries >= 1 && !configMode && GetMultiMode() != mmNone &&
            static_cast<int>(FEndCentral.CentralStartDisk) != FCurrentDisk) {
            SwapDisk(FEndCentral.CentralStartDisk + 1);
            archive = FZipStream.get();
        }
    }

    TStream* s = configMode ? config.get() : archive;
    // A single archive file is walked over the whole extent its end record gives the directory,
    // as other readers do, whatever its entry count says; the count is checked against it.
    const auto walksBySize = [&]() { return !FRebuilt && !configMode && GetMultiMode() == mmNone; };
    const int64_t directoryEnd =
        FEndCentral.CentralOffset +
        static_cast<int64_t>(
            std::min<uint64_t>(FEndCentral.CentralSize, INT64_MAX - FEndCentral.CentralOffset));
    if (FEndCentral.TotalEntries >= 1 || (walksBySize() && FEndCentral.CentralSize > 0)) {
        s->Seek(configMode ? 0 : FEndCentral.CentralOffset, TSeekOrigin::soBeginning);
    }
    if (!FEntries) FEntries = std::make_unique<TSortedZip>(dupError);

    TNextVolumeFn nextVolume;
    if (GetMultiMode() != mmNone && !FRebuilt && !configMode) {
        nextVolume = [this, &archive](TZipHeaderInfo&, TStream*& current) {
            SwapDisk(FCurrentDisk + 2);
            archive = FZipStream.get();
            current = archive;
        };
    }
    auto restart = [&]() {
        // The rebuild read the local headers from the archive itself.
        config.reset();
        configMode = false;
        s = archive;
        nextVolume = nullptr;
    };

    TZipHeaderInfo* previous = nullptr;  // the last entry read, while its extra field counts
    uint16_t previousExtra = 0;
    for (int counter = 0;;) {
        // Past the part that both the count and the extent vouch for, a record is read only
        // where one begins, and a bad one ends the directory instead of starting a rebuild.
        const bool counted = static_cast<uint64_t>(counter) < FEndCentral.TotalEntries;
        bool beyond = false;
        if (!walksBySize()) {
            if (!counted) break;
        } else {
            const bool inside = s->Position() < directoryEnd;
            if (!counted && !inside) break;
            beyond = !(counted && inside);
            if (beyond && !CentralRecordFollows(*s)) break;
        }
        auto entry = std::make_unique<TZipHeaderInfo>();
        entry->OEMConvert = OEMConvert;
        bool ok = entry->ReadCentral(s, FRebuilt ? TNextVolumeFn() : nextVolume);
        if (!ok && previous != nullptr && previousExtra > 0) {
            // The previous entry's extra field was not really there.
            previous->ExtraFieldLength = 0;
            s->Seek(-static_cast<int64_t>(previousExtra), TSeekOrigin::soCurrent);
            ok = entry->ReadCentral(s, FRebuilt ? TNextVolumeFn() : nextVolume);
        }
        previous = nullptr;
        if (!ok) {
            if (FRebuilt || beyond) break;
            if (GetMultiMode() == mmNone && RebuildFromLocalHeaders(*archive)) {
                restart();
                counter = 0;
                continue;
            }
            ClearZip();
            throw EBadZipFile(kNotAZip);
        }
        const int64_t skip =
            static_cast<int64_t>(entry->ExtraFieldLength) + entry->FileCommentLength;
        if (FRebuilt) {
            int32_t index = 0;
            if (FEntries->Find(entry.get(), index)) {
                TZipHeaderInfo* known = FEntries->Entry(index);
                const int64_t offset = known->RelativeOffset;
                known->Assign(*entry);
                known->RelativeOffset = offset;
            }
            s->Seek(skip, TSeekOrigin::soCurrent);
            ++counter;
            continue;
        }
        TZipHeaderInfo* raw = entry.get();
        if (FPrefixBytes != 0) {
            // Added without overflow: an offset no file reaches stays one that reads nothing.
            raw->RelativeOffset = static_cast<decltype(raw->RelativeOffset)>(
                static_cast<uint64_t>(raw->RelativeOffset) + static_cast<uint64_t>(FPrefixBytes));
        }
        int32_t position = -1;
        try {
            position = FEntries->AddOwned(std::move(entry));
        } catch (const EListError&) {
            position = -1;
        }
        if (position < 0) {
            if (beyond) break;
            if (RebuildFromLocalHeaders(*archive)) {
                restart();
                counter = 0;
                continue;
            }
            ClearZip();
            throw EBadZipFile(kNotAZip);
        }
        if (FEndCentral.ThisDiskNumber != 0 && raw->HasComment()) {
            // Later reads could need another volume: keep the comment now.
            raw->SetFileComment(raw->CommentFromStored(
                ReadTextAt(*s, s->Position() + raw->ExtraFieldLength, raw->FileCommentLength)));
        }
        s->Seek(skip, TSeekOrigin::soCurrent);
        previous = raw->ExtraFieldLength > 0 ? raw : nullptr;
        previousExtra = raw->ExtraFieldLength;
        ++counter;
    }

    if (FEndCentral.ThisDiskNumber != 0 && FEndCentral.HasComment()) {
        std::string text;
        if (configMode) {
            text = ReadTextAt(*config, FEndCentral.ZipCommentPos, FEndCentral.ZipCommentLength);
        } else {
            if (FCurrentDisk != static_cast<int>(FEndCentral.ThisDiskNumber)) {
                SwapDisk(FEndCentral.ThisDiskNumber + 1);
                archive = FZipStream.get();
            }
            text = ReadTextAt(*archive, FEndCentral.ZipCommentPos, FEndCentral.ZipCommentLength);
        }
        FEndCentral.SetComment(text);
        FEndCentral.Modified = false;
    }
    const bool hasDirectory = FEndCentral.TotalEntries >= 1 || FEndCentral.CentralSize > 0;
    const int64_t walked =
        walksBySize() && hasDirectory ? s->Position() - FEndCentral.CentralOffset : -1;
    FDirectoryDamage = DescribeDamage(walked);
    FNumDisks = FEndCentral.ThisDiskNumber + 1;
    // FCurrentDisk names the volume actually open (SwapDisk keeps it up to date). Which volume
    // of a set of numbered files was opened is not known in configuration mode (the last one
    // without its end record, or any other): -1 makes the first read swap to the right one.
    if (configMode) FCurrentDisk = FNumDisks > 1 && GetMultiMode() == mmBlocks ? -1 : 0;
    Sort(SortMode);
    stream = archive;
}

bool TZipReader::CentralRecordFollows(TStream& stream) {
    std::array<uint8_t, 4> signature{};
    const int32_t got = std::max(stream.Read(signature.data(), 4), 0);
    stream.Seek(-static_cast<int64_t>(got), TSeekOrigin::soCurrent);
    return got == 4 && HasSignature(signature, CentralSig);
}

void TZipReader::DetectPrefix(TStream& stream) {
    // The directory ends where the Zip64 end record stands when there is one.
    const int64_t endRecordAt = FEndCentral.Zip64
                                    ? FEndCentral.Zip64EndPos
                                    : int64_t{FEndCentral.ZipCommentPos} - kEndCentralFixedSize;
    const int64_t offset = FEndCentral.CentralOffset;
    const int64_t shift = endRecordAt - (offset + static_cast<int64_t>(FEndCentral.CentralSize));
    if (shift <= 0 || (FEndCentral.TotalEntries == 0 && FEndCentral.CentralSize == 0)) return;
    // Only a directory found exactly that many bytes further on counts as moved; one that
    // stands where the end record says is read from there (the gap is something else).
    const int64_t back = stream.Position();
    stream.Seek(offset, TSeekOrigin::soBeginning);
    const bool inPlace = CentralRecordFollows(stream);
    stream.Seek(offset + shift, TSeekOrigin::soBeginning);
    const bool moved = CentralRecordFollows(stream);
    stream.Seek(back, TSeekOrigin::soBeginning);
    if (inPlace || !moved) return;
    FPrefixBytes = shift;
    FEndCentral.CentralOffset =
        static_cast<decltype(FEndCentral.CentralOffset)>(FEndCentral.CentralOffset + shift);
    FWarning = std::to_string(shift) + (shift == 1 ? " byte precedes" : " bytes precede") +
               " the archive; its offsets were adjusted";
}

void TZipReader::DetectVolumeNaming() {
    FLastVolume = zipName_;
    FVolumeNaming = HasVolumeNumber(zipName_) ? vnNumbered : vnSplit;
    // Numbered volumes whose last one was given another name.
    if (FVolumeNaming == vnSplit && !IsFile(SplitVolumeFileName(zipName_, 1)) &&
        IsFile(VolumeFileName(zipName_, 1))) {
        FVolumeNaming = vnNumbered;
    }
}

std::string TZipReader::VolumeName(int n) const {
    if (FLastVolume.empty()) return VolumeFileName(zipName_, n);
    return SetVolumeFileName(FVolumeNaming, FLastVolume, n, FEndCentral.ThisDiskNumber + 1);
}

std::string TZipReader::MissingVolume() const {
    if (GetMultiMode() != mmBlocks || FLastVolume.empty()) return {};
    for (int n = 1; n <= static_cast<int>(FEndCentral.ThisDiskNumber) + 1; ++n) {
        const std::string name = VolumeName(n);
        if (!IsFile(name)) return name;
    }
    return {};
}

std::string TZipReader::DescribeDamage(int64_t directoryBytes) const {
    if (FRebuilt) return "its directory was rebuilt from local headers";
    const uint64_t found = static_cast<uint64_t>(Count());
    const uint64_t total = FEndCentral.TotalEntries;
    const auto entries = [](uint64_t n) {
        return std::to_string(n) + (n == 1 ? " entry" : " entries");
    };
    if (total < found) {
        return "its directory lists " + std::to_string(total) + " of " + entries(found);
    }
    if (total > found) {
        return "its end record counts " + entries(total) + ", its directory holds " +
               std::to_string(found);
    }
    // On a single volume every entry is on this disk.
    if (FEndCentral.ThisDiskNumber == 0 && FEndCentral.EntriesThisDisk != total) {
        return "its end record and directory disagree: " + entries(FEndCentral.EntriesThisDisk) +
               " on this disk, " + std::to_string(total) + " in all";
    }
    if (directoryBytes >= 0 && static_cast<uint64_t>(directoryBytes) != FEndCentral.CentralSize) {
        return "its end record and directory disagree: the directory takes " +
               std::to_string(directoryBytes) + " bytes, the end record says " +
               std::to_string(FEndCentral.CentralSize);
    }
    return {};
}

bool TZipReader::RebuildFromLocalHeaders(TStream& stream) {
    if (FRebuilt) return false;
    FRebuilt = true;
    FreeEntries();
    // Local headers are found where they are: no offset is moved.
    FPrefixBytes = 0;
    FWarning.clear();

    int64_t base = SameText(ExtractFileExt(zipName_), ".EXE") ? 14000 : 0;
    const uint32_t signature = LocalSig;
    std::vector<uint8_t> chunk(65536);
    int64_t found = -1;
    while (found < 0) {
        ProcessMessages();
        stream.Seek(base, TSeekOrigin::soBeginning);
        const int32_t n =
            std::max(stream.Read(chunk.data(), static_cast<int32_t>(chunk.size())), 0);
        // A candidate needs its signature and the two bytes of the version needed after it.
        for (int32_t i = 0; i + kLocalVersionHighByte < n; ++i) {
            const auto at = static_cast<size_t>(i);
            if (HasSignature(std::span(chunk).subspan(at), signature) &&
                chunk[at + kLocalVersionHighByte] < 10) {
                found = base + i;
                break;
            }
        }
        if (found >= 0) break;
        if (n < static_cast<int32_t>(chunk.size())) return false;
        base += n - 5;
    }

    stream.Seek(found, TSeekOrigin::soBeginning);
    FEntries = std::make_unique<TSortedZip>(dupError);
    for (;;) {
        auto entry = std::make_unique<TZipHeaderInfo>();
        entry->OEMConvert = OEMConvert;
        if (!entry->ReadLocal(stream)) break;
        // Sizes are unsigned (64-bit with a Zip64 extra field): the next header always lies
        // further on. A data descriptor has 8-byte sizes when the entry is Zip64.
        const int64_t fields =
            stream.Position() + entry->LocalExtraFieldLength +
            (entry->HasDataDescriptor()
                 ? static_cast<int64_t>(entry->Zip64Local ? TDataDescriptor::kZip64Size
                                                          : TDataDescriptor::kSize)
                 : 0);
        const int64_t size = std::max<int64_t>(entry->CompressedSize, 0);
        // A size beyond anything a file can hold ends the walk before that entry.
        if (size > std::numeric_limits<int64_t>::max() - fields) break;
        const int64_t next = fields + size;
        int32_t position = -1;
        try {
            position = FEntries->AddOwned(std::move(entry));
        } catch (const EListError&) {
            position = -1;
        }
        if (position < 0) break;
        stream.Seek(next, TSeekOrigin::soBeginning);
    }
    FEndCentral.ThisDiskNumber = 0;
    FEndCentral.CentralStartDisk = 0;
    FCurrentDisk = 0;
    FEndCentral.CentralOffset = stream.Position();
    FEndCentral.TotalEntries = static_cast<uint64_t>(FEntries->Count());
    FNumDisks = 1;
    return true;
}

void TZipReader::Sort(TZipSortMode mode) {
    if (FEntries) {
        SwitchView(*FEntries, FSortedView, mode);
    } else {
        FSortedView.reset();
    }
    SortMode = mode;
}

// --- Multi-volume reading -------------------------------------------------------------------

void TZipReader::SwapDisk(int n) {
    FZipStream.reset();
    std::string lastMissing;
    for (;;) {
        std::string name = zipName_;
        if (OnGetNextDisk) {
            OnGetNextDisk(*this, n, name);
        } else {
            DefaultGetNextDisk(n, name);
        }
        if (name.empty()) throw EUserCanceled(kDiskCanceled);
        // Volume labels do not exist here, so the label check always passes.
        if (!IsFile(name)) {
            // Numbered files do not appear by asking again for the same name.
            if (GetMultiMode() != mmSpan && name == lastMissing) {
                const int count = FEndCentral.ThisDiskNumber + 1;
                throw EMissingVolume(
                    "volume " + std::to_string(n) +
                    (count >= n && count > 1 ? " of " + std::to_string(count) : std::string()) +
                    " is missing: " + name);
            }
            lastMissing = name;
            continue;
        }
        FZipStream = std::make_unique<TLFNFileStream>(name, fmOpenRead | fmShareDenyWrite, false,
                                                      FBufferSize);
        FCurrentDisk = n - 1;
        FArchiveDate = ArchiveStamp(*FZipStream);
        zipName_ = name;
        return;
    }
}

void TZipReader::DefaultGetNextDisk(int nextDisk, std::string& fName) {
    if (GetMultiMode() == mmSpan) {
        TScreenCursorScope cursor(UserInterface(), TCursorKind::crDefault);
        const TModalResult answer = UserInterface().ShowMessageBox(
            "Please insert disk " + std::to_string(nextDisk) + " of the multi-disk set.", "",
            TMsgButtons::mbOKCancel);
        if (answer != TModalResult::mrOk) {
            fName.clear();
            return;
        }
        // No drives to swap disks in here: the user names the volume's file (by default the
        // same name, on a medium changed meanwhile).
        TTextRequest request;
        request.prompt = "Path of disk " + std::to_string(nextDisk) + " of the multi-disk set:";
        request.defaultText = fName;
        const std::optional<std::string> path = UserInterface().InputText(request);
        fName = path ? *path : std::string();
        return;
    }
    fName = FLastVolume.empty() ? VolumeFileName(fName, nextDisk) : VolumeName(nextDisk);
}

void TZipReader::ProcessMessages() const {
    if (DoProcessMessages) UserInterface().ProcessMessages();
}

// --- Extraction -----------------------------------------------------------------------------

int TZipReader::UnZip() {
    if (destDir_ == "?") return 0;
    return RunExtraction(false);
}

int TZipReader::Test() {
    return RunExtraction(true);
}

int TZipReader::RunExtraction(bool testing) {
    TExtraction extraction(
        *this,
        TExtractionArchive{FZipStream, FCurrentDisk, FBufferSize,
                           [this](int index) -> TZipHeaderInfo& { return SortedEntry(index); }},
        UserInterface(), testing);
    // The getters give the outcome of the call while it runs, and keep it afterwards.
    TExtraction* const outer = running_;
    running_ = &extraction;
    FBusy = true;
    const auto conclude = [&] {
        FBusy = false;
        running_ = outer;
        lastOutcome_ = extraction.TakeOutcome();
    };
    try {
        ReadZip();
        OpenZip();
        extraction.Run();
        CloseZip();
    } catch (...) {
        conclude();
        throw;
    }
    conclude();
    return lastOutcome_.Extracted;
}

const TExtractOutcome& TZipReader::Outcome() const {
    return running_ ? running_->Outcome() : lastOutcome_;
}

unsigned TZipReader::EffectiveThreads() const {
    return EffectiveThreadCount(threads_);
}

// --- Queries --------------------------------------------------------------------------------

int TZipReader::Count() const {
    return FEntries ? FEntries->Count() : 0;
}

void TZipReader::CheckIndex(int index) const {
    if (index < 0 || index >= Count()) {
        throw EListError("Index " + std::to_string(index) + " is out of range");
    }
}

TZipHeaderInfo& TZipReader::SortedEntry(int index) const {
    return FSortedView ? *FSortedView->Entry(index) : *FEntries->Entry(index);
}

TZipHeaderInfo& TZipReader::EntryAt(int index) const {
    return *FEntries->Entry(index);
}

const TZipHeaderInfo& TZipReader::Entry(int index) const {
    CheckIndex(index);
    return SortedEntry(index);
}

std::string TZipReader::Filename(int index) const {
    CheckIndex(index);
    return SortedEntry(index).FileName();
}

TDateTime TZipReader::FileDateTime(int index) const {
    CheckIndex(index);
    const TZipHeaderInfo& entry = SortedEntry(index);
    // A time in UTC from the extra field is exact; the DOS time is local to where it was made.
    if (entry.ModTimeUtc) return static_cast<TDateTime>(entry.ModTimeUtc->Seconds);
    TDateTime result = 0;
    if (TryDosDateTimeToTime(entry.LastModTimeDate, result)) return result;
    return std::time(nullptr);
}

std::string TZipReader::ZipComment() {
    if (FEndCentral.ZipCommentLength == 0) return {};
    if (FEndCentral.ZipComment()) return *FEndCentral.ZipComment();
    OpenZip();
    const std::string text =
        ReadTextAt(*FZipStream, FEndCentral.ZipCommentPos, FEndCentral.ZipCommentLength);
    const bool modified = FEndCentral.Modified;
    FEndCentral.SetComment(text);
    FEndCentral.Modified = modified;
    if (GetMultiMode() == mmNone) CloseZip();
    return text;
}

void TZipReader::SetZipComment(const std::string& text) {
    std::string old;
    try {
        old = ZipComment();
    } catch (const Exception&) {
        old = FEndCentral.ZipComment().value_or(std::string());
    }
    FEndCentral.SetComment(text);
    if (old != text) FEndCentral.Modified = true;
}

std::string TZipReader::FileComment(int index) {
    CheckIndex(index);
    if (SortedEntry(index).FileCommentLength == 0) return {};
    if (SortedEntry(index).FileComment()) return *SortedEntry(index).FileComment();
    OpenZip();  // may reload the directory: look the entry up again
    CheckIndex(index);
    TZipHeaderInfo& entry = SortedEntry(index);
    if (entry.FileCommentLength == 0) return {};
    if (entry.FileComment()) return *entry.FileComment();
    TStream& stream = *FZipStream;
    const int64_t back = stream.Position();
    std::array<uint8_t, TCentralHeaderRecord::kSize> bytes{};
    std::string text;
    stream.Seek(entry.CentralOffset, TSeekOrigin::soBeginning);
    const std::optional<TCentralHeaderRecord> record =
        stream.Read(bytes.data(), kCentralHeaderFixedSize) == kCentralHeaderFixedSize
            ? TCentralHeaderRecord::Parse(bytes, CentralSig)
            : std::nullopt;
    if (record) {
        // The comment follows the name and the extra field.
        const int64_t at =
            static_cast<int64_t>(entry.CentralOffset) + record->TotalSize() - record->CommentLength;
        text = ReadTextAt(stream, at, entry.FileCommentLength);
    }
    stream.Seek(back, TSeekOrigin::soBeginning);
    text = entry.CommentFromStored(text);
    entry.SetFileComment(text);
    if (GetMultiMode() == mmNone) CloseZip();
    return text;
}

void TZipReader::SetFileComment(int index, const std::string& text) {
    const std::string old = FileComment(index);
    SortedEntry(index).SetFileComment(text.empty() ? std::nullopt : std::optional(text));
    if (old != text) FEndCentral.Modified = true;
}

}  // namespace tessary

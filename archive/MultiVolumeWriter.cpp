// Multi-volume output of the writer: the volume limits and space checks, the start of each next
// volume (numbered block files or volumes whose names the host gives), the copy of an entry's
// spill file into the volumes, the names after a successful Zip and the configuration file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>

#include "archive/MultiVolumeNames.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipWriter.h"
#include "fsutil/FileUtil.h"
#include "fsutil/Percent.h"
#include "platform/DiskSpace.h"
#include "platform/Endian.h"
#include "platform/MemoryStream.h"
#include "platform/UiServices.h"

namespace tessary {

namespace {

const char* const kVolumeTooSmall = "The volume size leaves no room for the archive's records";
const char* const kCanceled = "User canceled Zip operation";
// How often the next volume is asked for when the answer names a volume of this set again.
constexpr int kMaxVolumeRequests = 16;
constexpr int32_t kProgressPiece = 16384;

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

void TZipWriter::PrepareMultiVolume() {
    zipMode_ = GetMultiMode();
    volumeNaming_ = multiZipInfo_->VolumeNaming;
    volumes_.Clear();
    FVolumeLimit = 0;
    if (zipMode_ == mmNone) return;
    TMultiZipInfo& info = *multiZipInfo_;
    if (info.SaveZipInfoOnFirstDisk) {
        // Room for the configuration file beside the first volume; every such Zip adds it again.
        const int64_t estimate = int64_t{FilesList().Count()} * (storePaths_ ? 83 : 58) +
                                 info.SaveOnFirstDisk + kEndCentralFixedSize +
                                 FEndCentral.ZipCommentLength + 2048;
        info.SaveOnFirstDisk =
            static_cast<int32_t>(std::min<int64_t>(estimate, std::numeric_limits<int32_t>::max()));
    }
    if (zipMode_ == mmSpan) {
        FVolumeLimit = VolumeFreeSpace(ZipName()) - info.SaveOnFirstDisk;
    } else {
        if (info.BlockSize <= 0) throw ENotEnoughRoom(kVolumeTooSmall);
        FVolumeLimit = info.FirstBlockSize;
    }
    // A first volume without room would hold nothing: refused before any file is touched.
    if (FVolumeLimit <= 0) throw ENotEnoughRoom(kVolumeTooSmall);
}

int64_t TZipWriter::SpaceLeft() const {
    return FVolumeLimit - FOutStream->Position();
}

int64_t TZipWriter::VolumeFreeSpace(const std::string& volumeName) const {
    return DiskFree(FolderOf(volumeName));
}

void TZipWriter::CreateVolume() {
    FOutStream = std::make_unique<TLFNFileStream>(FOutFileName, fmCreate, FlushFilesOnClose,
                                                  kOutBufferSize, TFileStream::NoFollow);
    outCreated_ = true;
    volumes_.Add(FOutFileName, FOutStream->FileHandle());
}

std::string TZipWriter::BlockVolumeName(int number) const {
    return volumeNaming_ == vnSplit ? SplitVolumeFileName(ZipName(), number)
                                    : VolumeFileName(ZipName(), number);
}

void TZipWriter::CreateFirstVolume() {
    if (zipMode_ == mmBlocks) FOutFileName = BlockVolumeName(1);
    CreateVolume();
    if (zipMode_ != mmBlocks || volumeNaming_ != vnSplit) return;
    // Written also when the archive ends up as one volume, as other tools do; the offsets of
    // the first volume count it.
    std::array<uint8_t, 4> signature{};
    PutU32(signature.data(), kSplitArchiveSig);
    WriteOut(signature.data(), static_cast<int32_t>(signature.size()));
}

void TZipWriter::StartNextVolume() {
    if (zipMode_ == mmNone) return;
    // The finished volume is complete on the disk before the next one is asked for.
    FlushOut();
    if (FDisposeList && !FOutStream->Commit())
        throw ENotEnoughRoom("Not enough room to write archive");
    volumes_.Update(FOutStream->FileHandle());
    FOutStream.reset();
    if (zipMode_ == mmBlocks) {
        ++FCurrentDisk;
        FOutFileName = BlockVolumeName(FCurrentDisk + 1);
        FVolumeLimit = multiZipInfo_->BlockSize;
    } else {
        WriteDiskLabel();
        std::string name;
        for (int asked = 0;; ++asked) {
            name = FOutFileName;
            if (OnGetNextDisk) {
                OnGetNextDisk(*this, FCurrentDisk + 2, name);
            } else {
                DefaultGetNextDisk(FCurrentDisk + 2, name);
            }
            if (name.empty()) throw EUserCanceled(kCanceled);
            // A name that still holds a volume of this set (the disk was not changed) would
            // destroy that volume: the next disk is asked for again.
            if (!volumes_.Contains(name)) break;
            if (asked + 1 >= kMaxVolumeRequests) throw EUserCanceled(kCanceled);
        }
        ++FCurrentDisk;
        FOutFileName = name;
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(name.c_str());
        if (OnPrepareNextDisk) OnPrepareNextDisk(*this, FCurrentDisk + 1);
        FVolumeLimit = VolumeFreeSpace(FOutFileName);
    }
    CreateVolume();
    FNewEndCentral->EntriesThisDisk = 0;
}

void TZipWriter::WriteDiskLabel() {
    if (zipMode_ != mmSpan || !multiZipInfo_->WriteDiskLabels) return;
    const std::string& name = ZipName();
    // Only a floppy drive letter gets a label; paths here have no drive part.
    if (name.size() < 2 || name[1] != ':') return;
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (drive != 'A' && drive != 'B') return;
    std::array<char, 24> label{};
    std::snprintf(label.data(), label.size(), "PKBACK# %3.3d", FCurrentDisk + 1);
    SetDiskLabel(std::string(1, drive) + ":\\", label.data());
}

void TZipWriter::MakeRoom(int64_t size, bool headerRule) {
    const auto fits = [&] { return headerRule ? size < SpaceLeft() : size <= SpaceLeft(); };
    if (!MultiVolume() || fits()) return;
    // Another volume with the same limit would not take it either.
    if (FOutStream->Position() == 0) throw ENotEnoughRoom(kVolumeTooSmall);
    StartNextVolume();
    if (!fits()) throw ENotEnoughRoom(kVolumeTooSmall);
}

void TZipWriter::FitLocalHeader(TZipHeaderInfo& header) {
    if (!MultiVolume()) return;
    // The header is never split and leaves room for at least one byte of data after it.
    MakeRoom(static_cast<int64_t>(LocalHeaderBytes(header).size()), true);
    header.DiskNumberStart = static_cast<uint32_t>(FCurrentDisk);
    header.RelativeOffset = FOutStream->Position();
}

void TZipWriter::FinishSpilledEntry(TZipHeaderInfo& header) {
    // From here on the output goes to the volumes again; the spill file is deleted on the way
    // out, whatever happens.
    const std::unique_ptr<TSpillFile> spill = std::move(FSpillStream);
    WriteLocalHeader(header);
    CopySpillToVolumes(*spill);
}

void TZipWriter::ReportCopyProgress(int64_t copied, int64_t spillSize) {
    const int64_t before = FZipHeader->UncompressedSize;
    if (OnFilePercentDone)
        OnFilePercentDone(*this, static_cast<int>(Percent64(before + spillSize, before + copied)));
    if (OnTotalPercentDone)
        OnTotalPercentDone(*this, static_cast<int>(Percent64(FTotalBytes, FBytesDone)));
}

void TZipWriter::CopySpillToVolumes(TSpillFile& spill) {
    if (SpaceLeft() <= 0) StartNextVolume();
    const int64_t spillSize = spill.Rewind();
    const bool events = OnFilePercentDone || OnTotalPercentDone;
    if (OnTotalPercentDone) {
        // The second count is the bytes actually copied.
        FTotalBytes -= FZipHeader->UncompressedSize - spillSize;
    }
    TStream& in = spill.Stream();
    const int32_t pieceLimit = events ? kProgressPiece : kBlockSize;
    int64_t remaining = spillSize;
    int64_t copied = 0;
    int64_t chunk = std::min(remaining, SpaceLeft());
    while (remaining > 0) {
        if (chunk <= 0) throw ENotEnoughRoom(kVolumeTooSmall);
        for (int64_t left = chunk; left > 0;) {
            const auto piece = static_cast<int32_t>(std::min<int64_t>(left, pieceLimit));
            if (in.Read(ioBuffer_.get(), piece) != piece) throw EReadError("Read error");
            WriteOut(ioBuffer_.get(), piece);
            left -= piece;
            copied += piece;
            if (events) {
                if (OnTotalPercentDone) FBytesDone += piece;
                ReportCopyProgress(copied, spillSize);
            }
            if (DoProcessMessages) ProcessMessages();
        }
        remaining -= chunk;
        // A volume filled exactly is followed by a fresh one.
        if (remaining > 0 || SpaceLeft() <= 0) StartNextVolume();
        chunk = std::min(remaining, SpaceLeft());
    }
}

void TZipWriter::ZipConfigFile(const std::string& fileName) {
    std::unique_ptr<TLFNFileStream> file;
    try {
        file = std::make_unique<TLFNFileStream>(fileName, fmCreate, FlushFilesOnClose, FBufferSize,
                                                TFileStream::NoFollow);
    } catch (const Exception&) {
        UserInterface().ShowMessageBox("Unable to create Zip Configuration File to disk", "",
                                       TMsgButtons::mbOK);
        return;
    }
    bool saved = true;
    try {
        const auto put = [&](const std::vector<uint8_t>& record) {
            const auto n = static_cast<int32_t>(record.size());
            if (file->Write(record.data(), n) != n) saved = false;
        };
        // The central records as the directory holds them, extra fields included.
        int64_t position = 0;
        for (int32_t i = 0; saved && FEntries && i < FEntries->Count(); ++i) {
            const std::vector<uint8_t> record = CentralRecordBytes(*FEntries->Entry(i));
            put(record);
            position += static_cast<int64_t>(record.size());
        }
        TMemoryStream end;
        // With the archive's Zip64 end record, whose locator gives its place in this file.
        if (FEndCentral.NeedsZip64())
            FEndCentral.WriteZip64End(end, position, FEndCentral.ThisDiskNumber + 1);
        FEndCentral.WriteEnd(end);
        if (saved) put(end.Data());
        if (saved && file->Mode() == TS_BufferStream::TBufferMode::Writing && !file->FlushBuffer())
            saved = false;
        if (file->File().LastError() != 0) saved = false;
    } catch (const Exception&) {
        saved = false;
    }
    file.reset();
    if (!saved) {
        // A partial file must not stand in for the directory later.
        ::unlink(fileName.c_str());
        UserInterface().ShowMessageBox("Unable to save Zip Configuration File to disk", "",
                                       TMsgButtons::mbOK);
    }
}

void TZipWriter::FinishVolumes() {
    if (zipMode_ == mmBlocks && (FCurrentDisk == 0 || volumeNaming_ == vnSplit)) {
        // One volume, or the last of a split archive: it becomes the archive ZipName. Should the
        // rename fail, the archive keeps the volume's name, and ZipName says so.
        if (FOutFileName == ZipName() || RenameOver(FOutFileName, ZipName())) return;
    } else if (FOutFileName == ZipName()) {
        return;
    }
    // ZipName names the volume that holds the end record.
    FZipStream.reset();
    zipName_ = FOutFileName;
}

void TZipWriter::WriteConfigurationAfterZip() {
    if (!multiZipInfo_->SaveZipInfoOnFirstDisk || FEndCentral.ThisDiskNumber == 0) return;
    if (zipMode_ == mmSpan) {
        // The configuration file goes beside the first volume.
        try {
            SwapDisk(1);
        } catch (const Exception&) {
            return;  // the first volume was not given: the archive is complete without the file
        }
        TScreenCursorScope cursor(UserInterface(), TCursorKind::crHourGlass);
        ZipConfigFile(ConfigFileName(ZipName()));
        return;
    }
    ZipConfigFile(ConfigFileName(ZipName()));
}

}  // namespace tessary

// Multi-volume output of the writer: the volume limits and space checks, the start of each next
// volume (numbered block files or volumes whose names the host gives), the copy of an entry's
// spill file into the volumes, the names after a successful Zip and the configuration file.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>

#include "archive/MultiVolumeNames.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipWrite.h"
#include "fsutil/FileUtil.h"
#include "fsutil/Percent.h"
#include "platform/AbsentFeatures.h"
#include "platform/Endian.h"
#include "platform/Fs.h"
#include "platform/MemoryStream.h"
#include "platform/UiServices.h"

namespace tessary {

namespace {

const char* const kVolumeTooSmall = "The volume size leaves no room for the archive's records";
const char* const kCanceled = "User canceled Zip operation";
// How often the next volume is asked for when the answer names a volume of this set again.
constexpr int kMaxVolumeRequests = 16;
constexpr int32_t kProgressPiece = 16384;

}  // namespace

void TZipWrite::PrepareMultiVolume() {
    zipMode_ = w_.GetMultiMode();
    volumeNaming_ = w_.multiZipInfo_->VolumeNaming;
    volumes_.Clear();
    volumeLimit_ = 0;
    if (zipMode_ == mmNone) return;
    TMultiZipInfo& info = *w_.multiZipInfo_;
    if (info.SaveZipInfoOnFirstDisk) {
        // Room for the configuration file beside the first volume; every such Zip adds it again.
        const int64_t estimate = int64_t{w_.FilesList().Count()} * (w_.storePaths_ ? 83 : 58) +
                                 info.SaveOnFirstDisk + kEndCentralFixedSize +
                                 w_.FEndCentral.ZipCommentLength + 2048;
        info.SaveOnFirstDisk =
            static_cast<int32_t>(std::min<int64_t>(estimate, std::numeric_limits<int32_t>::max()));
    }
    if (zipMode_ == mmSpan) {
        volumeLimit_ = w_.VolumeFreeSpace(w_.ZipName()) - info.SaveOnFirstDisk;
    } else {
        if (info.BlockSize <= 0) throw ENotEnoughRoom(kVolumeTooSmall);
        volumeLimit_ = info.FirstBlockSize;
    }
    // A first volume without room would hold nothing: refused before any file is touched.
    if (volumeLimit_ <= 0) throw ENotEnoughRoom(kVolumeTooSmall);
}

int64_t TZipWrite::SpaceLeft() const {
    return volumeLimit_ - out_->Position();
}

void TZipWrite::CreateVolume() {
    out_ = std::make_unique<TLFNFileStream>(outFileName_, fmCreate, w_.FlushFilesOnClose,
                                            kOutBufferSize, TFileStream::NoFollow);
    outCreated_ = true;
    volumes_.Add(outFileName_, out_->FileHandle());
}

std::string TZipWrite::BlockVolumeName(int number) const {
    return volumeNaming_ == vnSplit ? SplitVolumeFileName(w_.ZipName(), number)
                                    : VolumeFileName(w_.ZipName(), number);
}

void TZipWrite::CreateFirstVolume() {
    if (zipMode_ == mmBlocks) outFileName_ = BlockVolumeName(1);
    CreateVolume();
    if (zipMode_ != mmBlocks || volumeNaming_ != vnSplit) return;
    // Written also when the archive ends up as one volume, as other tools do; the offsets of
    // the first volume count it.
    std::array<uint8_t, 4> signature{};
    PutU32(signature.data(), kSplitArchiveSig);
    WriteOut(signature.data(), static_cast<int32_t>(signature.size()));
}

void TZipWrite::StartNextVolume() {
    if (zipMode_ == mmNone) return;
    // The finished volume is complete on the disk before the next one is asked for.
    FlushOut();
    if (disposeList_ && !out_->Commit()) throw ENotEnoughRoom(kNoRoom);
    volumes_.Update(out_->FileHandle());
    out_.reset();
    if (zipMode_ == mmBlocks) {
        ++disk_;
        outFileName_ = BlockVolumeName(disk_ + 1);
        volumeLimit_ = w_.multiZipInfo_->BlockSize;
    } else {
        WriteDiskLabel();
        std::string name;
        for (int asked = 0;; ++asked) {
            name = outFileName_;
            if (w_.OnGetNextDisk) {
                w_.OnGetNextDisk(w_, disk_ + 2, name);
            } else {
                w_.DefaultGetNextDisk(disk_ + 2, name);
            }
            if (name.empty()) throw EUserCanceled(kCanceled);
            // A name that still holds a volume of this set (the disk was not changed) would
            // destroy that volume: the next disk is asked for again.
            if (!volumes_.Contains(name)) break;
            if (asked + 1 >= kMaxVolumeRequests) throw EUserCanceled(kCanceled);
        }
        ++disk_;
        outFileName_ = name;
        struct stat st {};
        if (!sys::LStat(name, st) && !S_ISDIR(st.st_mode)) static_cast<void>(sys::Unlink(name));
        if (w_.OnPrepareNextDisk) w_.OnPrepareNextDisk(w_, disk_ + 1);
        volumeLimit_ = w_.VolumeFreeSpace(outFileName_);
    }
    CreateVolume();
    newEndCentral_->EntriesThisDisk = 0;
}

void TZipWrite::WriteDiskLabel() {
    if (zipMode_ != mmSpan || !w_.multiZipInfo_->WriteDiskLabels) return;
    const std::string& name = w_.ZipName();
    // Only a floppy drive letter gets a label; paths here have no drive part.
    if (name.size() < 2 || name[1] != ':') return;
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (drive != 'A' && drive != 'B') return;
    std::array<char, 24> label{};
    std::snprintf(label.data(), label.size(), "PKBACK# %3.3d", disk_ + 1);
    SetDiskLabel(std::string(1, drive) + ":\\", label.data());
}

void TZipWrite::MakeRoom(int64_t size, bool headerRule) {
    const auto fits = [&] { return headerRule ? size < SpaceLeft() : size <= SpaceLeft(); };
    if (!MultiVolume() || fits()) return;
    // Another volume with the same limit would not take it either.
    if (out_->Position() == 0) throw ENotEnoughRoom(kVolumeTooSmall);
    StartNextVolume();
    if (!fits()) throw ENotEnoughRoom(kVolumeTooSmall);
}

void TZipWrite::FitLocalHeader(TZipHeaderInfo& header) {
    if (!MultiVolume()) return;
    // The header is never split and leaves room for at least one byte of data after it.
    MakeRoom(static_cast<int64_t>(LocalHeaderBytes(header).size()), true);
    header.DiskNumberStart = static_cast<uint32_t>(disk_);
    header.RelativeOffset = out_->Position();
}

void TZipWrite::FinishSpilledEntry(TZipHeaderInfo& header) {
    // From here on the output goes to the volumes again; the spill file is deleted on the way
    // out, whatever happens.
    const std::unique_ptr<TSpillFile> spill = std::move(spill_);
    WriteLocalHeader(header);
    CopySpillToVolumes(*spill);
}

void TZipWrite::ReportCopyProgress(int64_t copied, int64_t spillSize) {
    const int64_t before = zipHeader_->UncompressedSize;
    if (w_.OnFilePercentDone)
        w_.OnFilePercentDone(w_, static_cast<int>(Percent64(before + spillSize, before + copied)));
    if (w_.OnTotalPercentDone)
        w_.OnTotalPercentDone(w_, static_cast<int>(Percent64(totalBytes_, bytesDone_)));
}

void TZipWrite::CopySpillToVolumes(TSpillFile& spill) {
    if (SpaceLeft() <= 0) StartNextVolume();
    const int64_t spillSize = spill.Rewind();
    const bool events = w_.OnFilePercentDone || w_.OnTotalPercentDone;
    if (w_.OnTotalPercentDone) {
        // The second count is the bytes actually copied.
        totalBytes_ -= zipHeader_->UncompressedSize - spillSize;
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
                if (w_.OnTotalPercentDone) bytesDone_ += piece;
                ReportCopyProgress(copied, spillSize);
            }
            LetEventsRun();
        }
        remaining -= chunk;
        // A volume filled exactly is followed by a fresh one.
        if (remaining > 0 || SpaceLeft() <= 0) StartNextVolume();
        chunk = std::min(remaining, SpaceLeft());
    }
}

void TZipWrite::ZipConfigFile(const std::string& fileName) {
    std::unique_ptr<TLFNFileStream> file;
    try {
        file = std::make_unique<TLFNFileStream>(fileName, fmCreate, w_.FlushFilesOnClose,
                                                w_.FBufferSize, TFileStream::NoFollow);
    } catch (const Exception&) {
        ui_.ShowMessageBox("Unable to create Zip Configuration File to disk", "",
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
        for (int32_t i = 0; saved && w_.FEntries && i < w_.FEntries->Count(); ++i) {
            const std::vector<uint8_t> record = CentralRecordBytes(*w_.FEntries->Entry(i));
            put(record);
            position += static_cast<int64_t>(record.size());
        }
        TMemoryStream end;
        // With the archive's Zip64 end record, whose locator gives its place in this file.
        if (w_.FEndCentral.NeedsZip64())
            w_.FEndCentral.WriteZip64End(end, position, w_.FEndCentral.ThisDiskNumber + 1);
        w_.FEndCentral.WriteEnd(end);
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
        static_cast<void>(sys::Unlink(fileName));
        ui_.ShowMessageBox("Unable to save Zip Configuration File to disk", "", TMsgButtons::mbOK);
    }
}

void TZipWrite::FinishVolumes() {
    if (zipMode_ == mmBlocks && (disk_ == 0 || volumeNaming_ == vnSplit)) {
        // One volume, or the last of a split archive: it becomes the archive ZipName. Should the
        // rename fail, the archive keeps the volume's name, and ZipName says so.
        if (outFileName_ == w_.ZipName() || RenameOver(outFileName_, w_.ZipName())) return;
    } else if (outFileName_ == w_.ZipName()) {
        return;
    }
    // ZipName names the volume that holds the end record.
    w_.FZipStream.reset();
    w_.zipName_ = outFileName_;
}

void TZipWrite::WriteConfigurationAfterZip() {
    if (!w_.multiZipInfo_->SaveZipInfoOnFirstDisk || w_.FEndCentral.ThisDiskNumber == 0) return;
    if (zipMode_ == mmSpan) {
        // The configuration file goes beside the first volume.
        try {
            w_.SwapDisk(1);
        } catch (const Exception&) {
            return;  // the first volume was not given: the archive is complete without the file
        }
        TScreenCursorScope cursor(ui_, TCursorKind::crHourGlass);
        ZipConfigFile(ConfigFileName(w_.ZipName()));
        return;
    }
    ZipConfigFile(ConfigFileName(w_.ZipName()));
}

}  // namespace tessary

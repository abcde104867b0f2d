// Multi-volume output of the writer: the volume limits and space checks, the start of each next
// volume (numbered block files or volumes whose names the host gives), the copy of an entry's
// spill file into the volumes, the names after a successful Zip and the configuration file.

#include "archive/ZipWriteVolumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>
#include <vector>

#include "archive/ZipExceptions.h"
#include "archive/ZipWriteOutput.h"
#include "archive/ZipWriteProgress.h"
#include "archive/ZipWriteRecords.h"
#include "archive/ZipWriter.h"
#include "fsutil/FileUtil.h"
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
constexpr int32_t kCopyBlockSize = 32768;
constexpr int32_t kProgressPiece = 16384;

}  // namespace

TVolumeWriter::TVolumeWriter(TZipWriter& writer, TUiServices& ui, TZipOutput& output,
                             const TEntryRecords& records, TEndCentral& endRecord,
                             bool commitEachVolume)
    : w_(writer),
      ui_(ui),
      output_(output),
      records_(records),
      endRecord_(endRecord),
      commitEachVolume_(commitEachVolume) {}

TVolumeWriter::~TVolumeWriter() = default;

void TVolumeWriter::Prepare() {
    mode_ = w_.GetMultiMode();
    naming_ = w_.multiZipInfo_->VolumeNaming;
    volumes_.Clear();
    limit_ = 0;
    if (mode_ == mmNone) return;
    TMultiZipInfo& info = *w_.multiZipInfo_;
    if (info.SaveZipInfoOnFirstDisk) {
        // Room for the configuration file beside the first volume; every such Zip adds it again.
        const int64_t estimate = int64_t{w_.FilesList().Count()} * (w_.storePaths_ ? 83 : 58) +
                                 info.SaveOnFirstDisk + kEndCentralFixedSize +
                                 w_.FEndCentral.ZipCommentLength + 2048;
        info.SaveOnFirstDisk =
            static_cast<int32_t>(std::min<int64_t>(estimate, std::numeric_limits<int32_t>::max()));
    }
    if (mode_ == mmSpan) {
        limit_ = w_.VolumeFreeSpace(w_.ZipName()) - info.SaveOnFirstDisk;
    } else {
        if (info.BlockSize <= 0) throw ENotEnoughRoom(kVolumeTooSmall);
        limit_ = info.FirstBlockSize;
    }
    // A first volume without room would hold nothing: refused before any file is touched.
    if (limit_ <= 0) throw ENotEnoughRoom(kVolumeTooSmall);
}

int64_t TVolumeWriter::SpaceLeft() const {
    return limit_ - output_.Position();
}

void TVolumeWriter::CreateVolume(const std::string& name) {
    output_.CreateVolume(name);
    volumes_.Add(name, output_.FileHandle());
}

std::string TVolumeWriter::BlockVolumeName(int number) const {
    return naming_ == vnSplit ? SplitVolumeFileName(w_.ZipName(), number)
                              : VolumeFileName(w_.ZipName(), number);
}

void TVolumeWriter::CreateFirst() {
    CreateVolume(mode_ == mmBlocks ? BlockVolumeName(1) : w_.ZipName());
    if (mode_ != mmBlocks || naming_ != vnSplit) return;
    // Written also when the archive ends up as one volume, as other tools do; the offsets of
    // the first volume count it.
    std::array<uint8_t, 4> signature{};
    PutU32(signature.data(), kSplitArchiveSig);
    output_.Write(signature.data(), static_cast<int32_t>(signature.size()));
}

void TVolumeWriter::StartNextVolume() {
    if (mode_ == mmNone) return;
    // The finished volume is complete on the disk before the next one is asked for.
    output_.Flush();
    if (commitEachVolume_ && !output_.Commit()) throw ENotEnoughRoom(TZipOutput::kNoRoom);
    volumes_.Update(output_.FileHandle());
    output_.Close();
    std::string name;
    if (mode_ == mmBlocks) {
        ++disk_;
        name = BlockVolumeName(disk_ + 1);
        limit_ = w_.multiZipInfo_->BlockSize;
    } else {
        WriteDiskLabel();
        name = AskNextVolume();
        ++disk_;
        struct stat st {};
        if (!sys::LStat(name, st) && !S_ISDIR(st.st_mode)) static_cast<void>(sys::Unlink(name));
        if (w_.OnPrepareNextDisk) w_.OnPrepareNextDisk(w_, disk_ + 1);
        limit_ = w_.VolumeFreeSpace(name);
    }
    CreateVolume(name);
    endRecord_.EntriesThisDisk = 0;
}

std::string TVolumeWriter::AskNextVolume() {
    for (int asked = 0;; ++asked) {
        std::string name = output_.FileName();
        if (w_.OnGetNextDisk) {
            w_.OnGetNextDisk(w_, disk_ + 2, name);
        } else {
            w_.DefaultGetNextDisk(disk_ + 2, name);
        }
        if (name.empty()) throw EUserCanceled(kCanceled);
        // A name that still holds a volume of this set (the disk was not changed) would
        // destroy that volume: the next disk is asked for again.
        if (!volumes_.Contains(name)) return name;
        if (asked + 1 >= kMaxVolumeRequests) throw EUserCanceled(kCanceled);
    }
}

void TVolumeWriter::LabelLastVolume() {
    if (mode_ == mmSpan) WriteDiskLabel();
}

void TVolumeWriter::WriteDiskLabel() {
    if (mode_ != mmSpan || !w_.multiZipInfo_->WriteDiskLabels) return;
    const std::string& name = w_.ZipName();
    // Only a floppy drive letter gets a label; paths here have no drive part.
    if (name.size() < 2 || name[1] != ':') return;
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (drive != 'A' && drive != 'B') return;
    std::array<char, 24> label{};
    std::snprintf(label.data(), label.size(), "PKBACK# %3.3d", disk_ + 1);
    SetDiskLabel(std::string(1, drive) + ":\\", label.data());
}

void TVolumeWriter::MakeRoom(int64_t size, bool headerRule) {
    const auto fits = [&] { return headerRule ? size < SpaceLeft() : size <= SpaceLeft(); };
    if (!Active() || fits()) return;
    // Another volume with the same limit would not take it either.
    if (output_.Position() == 0) throw ENotEnoughRoom(kVolumeTooSmall);
    StartNextVolume();
    if (!fits()) throw ENotEnoughRoom(kVolumeTooSmall);
}

void TVolumeWriter::FitLocalHeader(TZipHeaderInfo& header) {
    if (!Active()) return;
    // The header is never split and leaves room for at least one byte of data after it.
    MakeRoom(static_cast<int64_t>(records_.LocalHeaderBytes(header).size()), true);
    header.DiskNumberStart = static_cast<uint32_t>(disk_);
    header.RelativeOffset = output_.Position();
}

std::unique_ptr<TSpillFile> TVolumeWriter::OpenSpill() const {
    return std::make_unique<TSpillFile>(w_.TempDirectory(), w_.FBufferSize);
}

void TVolumeWriter::FinishSpilledEntry(TZipHeaderInfo& header, std::unique_ptr<TSpillFile> spill,
                                       TZipProgress& progress) {
    records_.WriteLocalHeader(header, output_);
    CopySpill(*spill, header.UncompressedSize, progress);
}

void TVolumeWriter::CopySpill(TSpillFile& spill, int64_t entrySize, TZipProgress& progress) {
    if (SpaceLeft() <= 0) StartNextVolume();
    const int64_t spillSize = spill.Rewind();
    const bool events = progress.Wanted();
    progress.StartCopy(entrySize, spillSize);
    if (!copyBuffer_) copyBuffer_ = std::make_unique<uint8_t[]>(kCopyBlockSize);
    TStream& in = spill.Stream();
    const int32_t pieceLimit = events ? kProgressPiece : kCopyBlockSize;
    int64_t remaining = spillSize;
    int64_t copied = 0;
    int64_t chunk = std::min(remaining, SpaceLeft());
    while (remaining > 0) {
        if (chunk <= 0) throw ENotEnoughRoom(kVolumeTooSmall);
        for (int64_t left = chunk; left > 0;) {
            const auto piece = static_cast<int32_t>(std::min<int64_t>(left, pieceLimit));
            if (in.Read(copyBuffer_.get(), piece) != piece) throw EReadError("Read error");
            output_.Write(copyBuffer_.get(), piece);
            left -= piece;
            copied += piece;
            if (events) progress.Copied(piece, copied);
            progress.LetEventsRun();
        }
        remaining -= chunk;
        // A volume filled exactly is followed by a fresh one.
        if (remaining > 0 || SpaceLeft() <= 0) StartNextVolume();
        chunk = std::min(remaining, SpaceLeft());
    }
}

void TVolumeWriter::Finish() {
    const std::string& last = output_.FileName();
    if (mode_ == mmBlocks && (disk_ == 0 || naming_ == vnSplit)) {
        // One volume, or the last of a split archive: it becomes the archive ZipName. Should the
        // rename fail, the archive keeps the volume's name, and ZipName says so.
        if (last == w_.ZipName() || RenameOver(last, w_.ZipName())) return;
    } else if (last == w_.ZipName()) {
        return;
    }
    // ZipName names the volume that holds the end record.
    w_.FZipStream.reset();
    w_.zipName_ = last;
}

void TVolumeWriter::WriteConfiguration() {
    if (!w_.multiZipInfo_->SaveZipInfoOnFirstDisk || w_.FEndCentral.ThisDiskNumber == 0) return;
    if (mode_ == mmSpan) {
        // The configuration file goes beside the first volume.
        try {
            w_.SwapDisk(1);
        } catch (const Exception&) {
            return;  // the first volume was not given: the archive is complete without the file
        }
        TScreenCursorScope cursor(ui_, TCursorKind::crHourGlass);
        WriteConfigFile(ConfigFileName(w_.ZipName()));
        return;
    }
    WriteConfigFile(ConfigFileName(w_.ZipName()));
}

void TVolumeWriter::WriteConfigFile(const std::string& fileName) {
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
            const std::vector<uint8_t> record = records_.CentralRecordBytes(*w_.FEntries->Entry(i));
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

}  // namespace tessary

// One Zip call: the output opened, the new entries written (after the entries of the archive
// being updated), the central directory and end records, and the outcome handed to the component
// or cleaned up.

#include "archive/ZipWrite.h"

#include <sys/stat.h>

#include "archive/ZipExceptions.h"
#include "archive/ZipWriteExpand.h"
#include "platform/Fs.h"

namespace tessary {

TZipWrite::TZipWrite(TZipWriter& writer, TZipSortMode savedSort, TUiServices& ui)
    : w_(writer),
      ui_(ui),
      savedSort_(savedSort),
      disposeList_(writer.Dispose ? std::make_unique<TStrings>() : nullptr),
      progress_(writer),
      records_(writer),
      output_(writer.FlushFilesOnClose),
      volumes_(writer, ui, output_, records_, directory_.EndRecord(), disposeList_ != nullptr),
      packer_(writer, output_, records_, volumes_, directory_, progress_, disposeList_.get()) {}

TZipWrite::~TZipWrite() = default;

int TZipWrite::Run() {
    if (w_.FilesList().Count() > 0) TFilesListExpansion(w_, w_.FEntries.get(), progress_).Run();
    w_.PrepareMultiVolume();
    try {
        OpenOutput();
        packer_.WriteNewFiles();
        directory_.Write(output_, records_, volumes_);
        output_.Finish();
        // An update is renamed into place and a disposal deletes the sources: in both cases the
        // new archive must be on the disk first.
        if ((update_ || disposeList_) && !output_.Commit())
            throw ENotEnoughRoom(TZipOutput::kNoRoom);
    } catch (...) {
        FailureCleanup();
        throw;
    }
    output_.Close();
    FinishSuccess();
    return directory_.NewCount();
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
    const bool exists = !volumes_.Active() && !sys::LStat(w_.ZipName(), st);
    if (!exists) {
        // A new archive takes the comment the component holds when it was changed.
        if (w_.FEndCentral.Modified) CarryEndRecord();
        if (volumes_.Active())
            volumes_.CreateFirst();
        else
            output_.CreateArchive(w_.ZipName());
        return;
    }
    update_ = std::make_unique<TUpdateMerge>(w_, output_, records_, directory_, packer_,
                                             disposeList_.get());
    update_->CreateOutput(st.st_mode);
    w_.OpenZip();
    // The old archive's comment is carried over whether or not its directory was loaded before.
    CarryEndRecord();
    update_->MergeExistingEntries();
}

void TZipWrite::CarryEndRecord() {
    if (w_.FEndCentral.HasComment() && !w_.FEndCentral.ZipComment())
        static_cast<void>(w_.ZipComment());
    directory_.StartFrom(w_.FEndCentral);
}

void TZipWrite::FailureCleanup() {
    output_.Close();
    if (volumes_.Active()) {
        // Every volume this Zip wrote goes, not only the current one.
        volumes_.RemoveAll();
    } else {
        output_.RemoveFile();
    }
    w_.FCurrentDisk = volumes_.Disk();
}

void TZipWrite::FinishSuccess() {
    if (update_) {
        // Close the old archive before it is replaced; the new one is still only the temporary
        // file, so a failure from here on leaves the old archive as it was.
        const std::string name = w_.ZipName();
        try {
            update_->ReplaceArchive();
        } catch (...) {
            static_cast<void>(sys::Unlink(output_.FileName()));
            w_.ClearZip();
            w_.TZipReader::SetZipName(name);
            throw;
        }
    }
    if (volumes_.Active()) volumes_.Finish();
    if (disposeList_) DisposeFiles();
    HandOverDirectory();
    progress_.Done();
    if (volumes_.Active()) volumes_.WriteConfiguration();
}

void TZipWrite::HandOverDirectory() {
    w_.FEndCentral.Assign(directory_.EndRecord());
    w_.FEndCentral.Modified = false;
    w_.FSortedView.reset();
    w_.FEntries = directory_.TakeEntries();
    w_.SortMode = ByNone;
    w_.FArchiveDate = ArchiveStampOf(w_.ZipName());
    if (savedSort_ == ByName) {
        w_.FSortedView = directory_.TakeNameIndex();
        w_.SortMode = ByName;
    } else {
        w_.Sort(savedSort_);
    }
    w_.FCurrentDisk = volumes_.Disk();
    w_.FNumDisks = volumes_.Disk() + 1;
    w_.entryChecks_ = directory_.TakeChecks();
}

void TZipWrite::DisposeFiles() {
    for (const std::string& path : *disposeList_) {
        bool skip = false;
        if (w_.OnDisposeFile) w_.OnDisposeFile(w_, path, skip);
        // Only files are deleted; a folder line fails quietly.
        if (!skip) static_cast<void>(sys::Unlink(path));
    }
}

}  // namespace tessary

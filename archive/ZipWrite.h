#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/SortedZip.h"
#include "archive/ZipWriteDirectory.h"
#include "archive/ZipWriteEntry.h"
#include "archive/ZipWriteMerge.h"
#include "archive/ZipWriteOutput.h"
#include "archive/ZipWriteProgress.h"
#include "archive/ZipWriteRecords.h"
#include "archive/ZipWriteVolumes.h"
#include "archive/ZipWriter.h"
#include "platform/Strings.h"

namespace tessary {

class TUiServices;

// One Zip call of a TZipWriter, made by Zip() for that call only: the order of its steps, the
// clean-up after a failure, and the results handed to the component after success. The call's
// state lies with its collaborators, each an object of this call:
// - TFilesListExpansion: the lines of FilesList to pack (ZipWriteExpand);
// - TZipOutput: the file written, the archive or the current volume (ZipWriteOutput);
// - TEntryRecords: the local and central header bytes (ZipWriteRecords);
// - TVolumeWriter: the volumes of multi-volume output (ZipWriteVolumes);
// - TNewDirectory: the entries written, their checks and the end records (ZipWriteDirectory);
// - TEntryPacker: the new entries, packed on the component's threads (ZipWriteEntry);
// - TUpdateMerge: the entries carried over from the archive being updated (ZipWriteMerge);
// - TZipProgress: the progress events (ZipWriteProgress).
// They read the component's settings and raise its events with the component as sender.
class TZipWrite {
  public:
    // savedSort: the sort order the component had when Zip began, which its new directory gets;
    // ui: where the call's own messages go (the component's services when the call began).
    TZipWrite(TZipWriter& writer, TZipSortMode savedSort, TUiServices& ui);
    ~TZipWrite();
    TZipWrite(const TZipWrite&) = delete;
    TZipWrite& operator=(const TZipWrite&) = delete;

    // Writes the archive; returns the number of entries written from FilesList. On failure the
    // files this call created are gone and the old archive is as it was.
    int Run();

    // The component's default multi-volume preparation.
    void PrepareMultiVolume() { volumes_.Prepare(); }
    // The component's routines for the entry being packed on the caller's thread.
    int32_t ReadSourceBlock(uint8_t* buffer, int32_t size) {
        return packer_.ReadSourceBlock(buffer, size);
    }
    int32_t WriteArchiveBlock(uint8_t* buffer, int32_t count) {
        return packer_.WriteArchiveBlock(buffer, count);
    }

  private:
    // Creates the new archive or the first volume, or for an update the temporary file, into
    // which the old entries are then merged.
    void OpenOutput();
    // The new end record takes the component's comment and the fields of its end record.
    void CarryEndRecord();
    void FailureCleanup();
    void FinishSuccess();
    // The component now holds the new archive's directory.
    void HandOverDirectory();
    void DisposeFiles();
    // The last-write stamp of the archive file (0 when it can not be opened).
    static int64_t ArchiveStampOf(const std::string& path);

    TZipWriter& w_;
    TUiServices& ui_;
    const TZipSortMode savedSort_;
    // The sources to delete after success, when the component disposes of them.
    const std::unique_ptr<TStrings> disposeList_;

    TZipProgress progress_;
    TEntryRecords records_;
    TZipOutput output_;
    TNewDirectory directory_;
    TVolumeWriter volumes_;
    TEntryPacker packer_;
    // Present while an existing archive is updated.
    std::unique_ptr<TUpdateMerge> update_;
};

}  // namespace tessary

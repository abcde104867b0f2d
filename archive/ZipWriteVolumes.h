#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/MultiVolumeNames.h"
#include "archive/MultiVolumeSet.h"
#include "archive/MultiVolumeSpill.h"
#include "archive/ZipObj.h"
#include "archive/ZipReader.h"

namespace tessary {

class TEntryRecords;
class TUiServices;
class TZipOutput;
class TZipProgress;
class TZipWriter;

// The volumes of a multi-volume Zip call: the limit of the current volume, the start of each next
// volume (numbered block files, or volumes whose names the host gives), the spill file in which
// an entry waits until its local header is known, the names of the volumes made, and after a
// successful call the archive's final name, the disk labels and the configuration file. Without
// multi-volume output it does nothing: every record fits.
class TVolumeWriter {
  public:
    // output: the call's output, whose file is the current volume; endRecord: the new end
    // record, whose count of entries on this volume starts again with each volume;
    // commitEachVolume: a finished volume is made durable before the next one is asked for
    // (the sources are deleted after the call).
    TVolumeWriter(TZipWriter& writer, TUiServices& ui, TZipOutput& output,
                  const TEntryRecords& records, TEndCentral& endRecord, bool commitEachVolume);
    ~TVolumeWriter();
    TVolumeWriter(const TVolumeWriter&) = delete;
    TVolumeWriter& operator=(const TVolumeWriter&) = delete;

    // The component's default multi-volume preparation: the estimate for the configuration
    // file, the first volume's limit, and the refusal of limits that leave no room
    // (ENotEnoughRoom).
    void Prepare();
    // True while a multi-volume Zip runs.
    bool Active() const { return mode_ != mmNone; }
    // The volume being written, 0-based.
    int Disk() const { return disk_; }

    // Opens the first volume; a split archive's begins with its signature.
    void CreateFirst();
    // Starts the next volume when a record of `size` bytes does not fit: with the header rule
    // when size >= the space left, otherwise when size > the space left. A record that does not
    // fit on a volume that holds nothing yet raises ENotEnoughRoom instead of starting volume
    // after volume.
    void MakeRoom(int64_t size, bool headerRule);
    // Space check before a local header; sets the header's volume and offset.
    void FitLocalHeader(TZipHeaderInfo& header);
    // The spill file for the data of the next entry.
    std::unique_ptr<TSpillFile> OpenSpill() const;
    // Writes the final local header at the end of the current volume, then the spill file,
    // which goes afterwards.
    void FinishSpilledEntry(TZipHeaderInfo& header, std::unique_ptr<TSpillFile> spill,
                            TZipProgress& progress);
    // Labels the volume with the end records (spanned volumes on a floppy drive).
    void LabelLastVolume();

    // After a failure: deletes every volume this call wrote.
    void RemoveAll() { volumes_.RemoveAll(); }
    // After success, once the output is closed: the archive's name, that of the volume with the
    // end record.
    void Finish();
    // After success, once the component holds the new directory: the configuration file, whose
    // failures are shown, never raised.
    void WriteConfiguration();

  private:
    // Bytes the current volume may still take (may be 0 or negative).
    int64_t SpaceLeft() const;
    // Closes the current volume and opens the next.
    void StartNextVolume();
    // Asks the host for the next spanned volume's name.
    std::string AskNextVolume();
    void WriteDiskLabel();
    void CreateVolume(const std::string& name);
    // The file of block volume `number` (1-based) while the set is written; under split naming
    // the last volume takes ZipName only when the set is finished.
    std::string BlockVolumeName(int number) const;
    void CopySpill(TSpillFile& spill, int64_t entrySize, TZipProgress& progress);
    void WriteConfigFile(const std::string& fileName);

    TZipWriter& w_;
    TUiServices& ui_;
    TZipOutput& output_;
    const TEntryRecords& records_;
    TEndCentral& endRecord_;
    const bool commitEachVolume_;

    TMultiMode mode_ = mmNone;
    TVolumeNaming naming_ = vnNumbered;
    TVolumeSet volumes_;  // the volumes this call created
    int disk_ = 0;
    int64_t limit_ = 0;  // of the current volume
    std::unique_ptr<uint8_t[]> copyBuffer_;
};

}  // namespace tessary

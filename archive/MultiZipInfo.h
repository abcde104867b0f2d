#pragma once

#include <cstdint>

#include "archive/MultiVolumeNames.h"
#include "archive/ZipReader.h"
#include "platform/Persistent.h"

namespace tessary {

// The multi-volume settings of the archive writer: how an archive is split over volumes and
// whether disk labels are checked and written. Owned by TZipWriter as MultiZipInfo.
class TMultiZipInfo : public TPersistent {
  public:
    int32_t BlockSize = 1457600;       // size limit of every block volume after the first
    int32_t FirstBlockSize = 1457600;  // size limit of the first block volume
    int32_t SaveOnFirstDisk = 0;       // bytes to leave free on the first spanned disk
    bool SaveZipInfoOnFirstDisk = false;
    TMultiMode MultiMode = TMultiMode::mmNone;
    bool CheckDiskLabels = true;
    bool WriteDiskLabels = true;
    // How block volumes (mmBlocks) are named: "set.001", "set.002", ... (vnNumbered), or
    // "set.z01", "set.z02", ..., "set.zip" with the split signature at the start of the first
    // volume (vnSplit), as other ZIP tools read split archives.
    TVolumeNaming VolumeNaming = vnNumbered;

    // Copies all eight values from another TMultiZipInfo; any other source goes to the base.
    void Assign(const TPersistent& source) override;

  protected:
    void AssignTo(TPersistent& dest) const override;
};

}  // namespace tessary

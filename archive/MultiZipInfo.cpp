/*
 * Copies multi-volume settings between TMultiZipInfo objects, and hands any other source or
 * destination type to the TPersistent base.
 */
#include "archive/MultiZipInfo.h"

namespace tessary {

void TMultiZipInfo::Assign(const TPersistent& source) {
    if (const auto* src = dynamic_cast<const TMultiZipInfo*>(&source)) {
        // Assign goes through the source's AssignTo, so the field-by-field copy is kept in one
        // place.
        src->AssignTo(*this);
        return;
    }
    TPersistent::Assign(source);
}

void TMultiZipInfo::AssignTo(TPersistent& dest) const {
    auto* d = dynamic_cast<TMultiZipInfo*>(&dest);
    if (d == nullptr) {
        TPersistent::AssignTo(dest);
        return;
    }
    d->BlockSize = BlockSize;
    d->FirstBlockSize = FirstBlockSize;
    d->SaveOnFirstDisk = SaveOnFirstDisk;
    d->SaveZipInfoOnFirstDisk = SaveZipInfoOnFirstDisk;
    d->MultiMode = MultiMode;
    d->CheckDiskLabels = CheckDiskLabels;
    d->WriteDiskLabels = WriteDiskLabels;
    d->VolumeNaming = VolumeNaming;
}

}  // namespace tessary

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/ZipWriter.h"
#include "locker/Inventory.h"
#include "locker/WorkProgress.h"

namespace tessary {

// Why an archive does not prove to hold a selection; Path names the item concerned when there
// is one, and Changed tells that the item changed while it was being locked.
struct TProofFailure {
    std::string Reason;
    std::string Path;
    bool Changed = false;
};

// Proves that the archive just written (open as archiveFd, named archivePath) holds exactly the
// inventory, before anything of the selection is deleted:
// 1. the writer's entries are the inventoried items, one for one, each packed from the item the
//    walk saw (same identity);
// 2. the directory read back from the file names these entries and nothing else, with their
//    offsets, sizes and checksums, stored and encrypted, and a trustworthy directory;
// 3. the stored bytes of every entry, read back, give the checksum taken while they were written.
// bytesRead receives the number of stored bytes read back. progress hears of the bytes read back
// in step 3; an exception it raises ends the proof and passes to the caller.
std::optional<TProofFailure> ProveArchive(const TInventory& inventory,
                                          const std::vector<TZipEntryCheck>& checks,
                                          const std::string& archivePath, int archiveFd,
                                          int64_t& bytesRead,
                                          const TWorkProgress& progress = nullptr);

}  // namespace tessary

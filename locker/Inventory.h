#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileIdentity.h"

namespace tessary {

// One file or folder of a selection, as the walk found it.
struct TInventoryItem {
    std::string Path;  // full path, folders without a trailing separator
    int Parent = -1;   // index of the folder that holds it; -1 for the selection itself
    std::string Name;  // its name in that folder
    TFileIdentity Id;
    uint64_t Links = 1;  // the file's hard links when the walk saw it
    bool Folder() const { return Id.IsFolder(); }
};

// Why a selection can not be locked, and the item that is the cause.
struct TInventoryRefusal {
    enum class Kind : uint8_t { Special, Unreadable, NotDeletable, BadName, Busy, Vanished };
    Kind What = Kind::Unreadable;
    std::string Path;
};

// Everything a lock works on, taken in one walk: the selection first, then every item below it,
// each folder before what it holds; one status call per item.
struct TInventory {
    std::vector<TInventoryItem> Items;
    int64_t TotalSize = 0;  // bytes of all files
    // The strictest permissions of what it holds, for the archive: read permission for group
    // and others only when every item grants it.
    mode_t ArchiveMode = 0600;
    // When the walk began (realtime clock, nanoseconds): an item whose change time is not well
    // before it may have changed within the file system's clock tick without showing it.
    int64_t TakenNs = 0;
    bool TooBig = false;  // the walk stopped once TotalSize passed the limit it was given

    bool RootIsFolder() const { return !Items.empty() && Items.front().Folder(); }
    const std::string& Root() const { return Items.front().Path; }
};

// Walks the selection at path, refusing what can not be locked and deleted faithfully: links and
// special files, items the user may not read or remove, names a peer would read otherwise (a
// backslash), and items another run is writing. Stale temporaries of crashed runs found on the
// way are removed. Stops early (TooBig) once the files pass sizeLimit bytes.
std::optional<TInventoryRefusal> TakeInventory(const std::string& path, int64_t sizeLimit,
                                               TInventory& inventory);

// The system's clock tick for file times, with room to spare: changes closer together than
// this may leave the same times behind.
inline constexpr int64_t kFileTimeGranularityNs = 20'000'000;

}  // namespace tessary

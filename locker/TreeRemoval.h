#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "locker/Inventory.h"
#include "locker/WorkProgress.h"

namespace tessary {

// Deletes the inventoried items of a selection whose identity still matches, deepest first, and
// folders only when they are empty. Nothing is followed through a link. Returns what was kept:
// items that changed or appeared since the inventory, and items that could not be removed.
//
// progress hears of the items handled, on the calling thread (it must not raise). Once stop is
// set, no further item is deleted: everything not deleted by then is kept and named.
std::vector<std::string> RemoveInventoried(const TInventory& inventory,
                                           const TWorkProgress& progress = nullptr,
                                           const std::atomic<bool>* stop = nullptr);

}  // namespace tessary

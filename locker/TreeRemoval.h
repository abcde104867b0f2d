#pragma once

#include <string>
#include <vector>

#include "locker/Inventory.h"

namespace tessary {

// Deletes the inventoried items of a selection whose identity still matches, deepest first, and
// folders only when they are empty. Nothing is followed through a link. Returns what was kept:
// items that changed or appeared since the inventory, and items that could not be removed.
std::vector<std::string> RemoveInventoried(const TInventory& inventory);

}  // namespace tessary

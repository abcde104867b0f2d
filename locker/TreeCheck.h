#pragma once

#include <functional>
#include <optional>
#include <string>

#include "locker/Inventory.h"
#include "locker/WorkProgress.h"

namespace tessary {

// A difference between a selection on disk and its inventory.
struct TTreeChange {
    enum class Kind : uint8_t { Changed, Appeared, Vanished };
    Kind What = Kind::Changed;
    std::string Path;
};

// Reads a file again and tells whether its bytes are still the ones packed (item index).
using TContentCheck = std::function<bool(int index)>;

// The first difference between the selection and its inventory, if any: an item whose identity
// changed or that is gone, or a name that appeared in one of its folders.
//
// Algorithm: every folder is listed again and its names compared with the items inventoried in
// it; every item's status is read again and compared with its inventoried identity. A file whose
// change time is within the file system's clock tick of the walk could have been rewritten since
// without new times: for such "racy" files the check first waits until the clock has moved past
// their change time (so that any later write shows), then has its bytes read again through
// contentMatches.
// progress hears of the folders compared; an exception it raises ends the check and passes to the
// caller.
std::optional<TTreeChange> FindTreeChange(const TInventory& inventory,
                                          const TContentCheck& contentMatches,
                                          const TWorkProgress& progress = nullptr);

}  // namespace tessary

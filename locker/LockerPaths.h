#pragma once

#include <dirent.h>

#include <string>

#include "platform/Path.h"

namespace tessary {

// Path pieces the lock and unlock steps share. Paths use "/" and name no trailing separator
// unless they are the root.

// Closes a folder listing (for std::unique_ptr<DIR, TDirCloser>).
struct TDirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace tessary

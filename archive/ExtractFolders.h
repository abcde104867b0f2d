#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/FolderHandle.h"

namespace tessary {

// The folders below an extraction's destination that entries go into. Each is opened once, one
// component at a time and never through a link, and stays open while entries are written into
// it: a folder checked once can not be swapped for a link afterwards, and an entry never looks
// its folder's path up again. Entries come folder by folder, so the folders of the last path
// asked for are kept (its first levels; folders deeper down are opened for each entry, so that a
// tree however deep holds only so many descriptors).
class TExtractFolders {
  public:
    using THandle = std::shared_ptr<const sys::TFolderHandle>;

    // The folder relative (empty or "/"-terminated, as EntryFolder gives it) below destDir
    // (empty: the current folder; a link is followed there, as a destination given as a link is
    // meant), made where missing; nullptr (errno telling why) when one of its components is
    // anything but a real folder or can not be made.
    THandle Open(const std::string& destDir, const std::string& relative);

  private:
    std::string dest_;
    // The destination and the folders of the last path opened, with their relative paths.
    std::vector<std::pair<std::string, THandle>> chain_;
};

}  // namespace tessary

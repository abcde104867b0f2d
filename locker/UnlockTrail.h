#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/FileIdentity.h"

namespace tessary {

// What one unlock made in its destination folder, so that a cancelled unlock can take it away
// again (the archive, which still holds all of it, stays):
// - files that did not exist before and that the extraction gave their names, each with the
//   identity it had when it was written;
// - folders that did not exist before: the ones above each written file, and every folder below
//   a name that the destination folder did not hold when the unlock began.
// Undo removes such a file only while it is still the very file written (a file replaced or
// changed meanwhile stays), and such a folder only when it is empty; a file that existed before
// the unlock is never touched, also when the extraction replaced it. Links are never followed.
class TUnlockTrail {
  public:
    // Notes the names the destination folder holds now.
    explicit TUnlockTrail(std::string destDir);

    // Before anything is extracted, for each entry name of the archive (as stored): which of the
    // folders it goes into (or is) do not exist yet.
    void Planned(const std::string& entryName);
    // Before an entry is written to path: whether it exists, and which of its folders do not.
    void Starting(const std::string& path);
    // The entry's file took its name at path.
    void Written(const std::string& path);
    // Removes what the unlock made, as far as it is safe; returns the paths that stay.
    std::vector<std::string> Undo();

  private:
    std::string dest_;
    std::set<std::string> namesBefore_;
    std::set<std::string> existedBefore_;
    std::set<std::string> madeFolders_;
    // Folders already looked at by Planned, and folders Starting found in place (a folder that
    // was there once is not one this unlock made, or it is in madeFolders_ already).
    std::set<std::string> plannedFolders_;
    std::set<std::string> presentFolders_;
    std::map<std::string, TFileIdentity> written_;
};

}  // namespace tessary

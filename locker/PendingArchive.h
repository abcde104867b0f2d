#pragma once

#include <sys/types.h>

#include <string>

#include "platform/FileHandle.h"
#include "platform/FileIdentity.h"

namespace tessary {

// The archive a lock writes. It lives under an owned temporary name in its folder (hidden, and
// known to belong to a crashed run once nobody holds its flock) until it is proven, and only
// then takes its final name, without ever replacing a file of that name. A pending archive that
// is not published is removed when the object goes, and only while the name still means the
// file this run wrote.
class TPendingArchive {
  public:
    explicit TPendingArchive(const std::string& folder);
    ~TPendingArchive();
    TPendingArchive(const TPendingArchive&) = delete;
    TPendingArchive& operator=(const TPendingArchive&) = delete;

    // Where the writer is to create the archive (it does not exist yet).
    const std::string& Path() const { return path_; }
    // Takes hold of the file the writer created: opens it and holds its flock. False when the
    // name does not hold a regular file.
    bool Hold();
    bool Held() const { return file_.IsOpen(); }
    int Fd() const { return file_.Fd(); }
    // Gives the archive its permissions and commits it to the disk.
    bool Settle(mode_t mode);
    // Gives the archive its final name, unless something has that name already (errno EEXIST),
    // and commits the folder to the disk.
    bool Publish(const std::string& finalPath);
    bool Published() const { return published_; }
    // Removes the archive when the name (temporary, or final once published) still means it.
    void Discard();

  private:
    bool NameMeansOurFile(const std::string& path) const;

    std::string folder_;
    std::string path_;
    sys::TFileHandle file_;
    TFileIdentity id_;
    bool published_ = false;
};

// Commits a folder's entries to the disk.
bool SyncFolder(const std::string& folder);

}  // namespace tessary

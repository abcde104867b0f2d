/*
 * Keeps a lock's archive under a random hidden name in its folder until it is published. Hold
 * records the file's identity from the opened handle. Publish and Discard act on a name only while
 * it still resolves to that identity, so a file that someone else put in its place is neither
 * renamed nor removed.
 */
#include "locker/PendingArchive.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/FolderHandle.h"
#include "platform/Fs.h"
#include "platform/OwnedTemp.h"
#include "platform/TempFile.h"

namespace tessary {

namespace {

constexpr size_t kRandomLength = 12;

}  // namespace

bool SyncFolder(const std::string& folder) {
    sys::TFolderHandle handle;
    return !handle.OpenFollowingLink(folder) && !handle.Sync();
}

TPendingArchive::TPendingArchive(const std::string& folder) : folder_(folder) {
    path_ = folder_;
    // For folder "/data" the path is "/data/", then the owned-temp prefix, "lock-" and 12 random
    // characters; a folder that already ends in "/" gains no second one.
    if (path_.empty() || path_.back() != '/') path_ += '/';
    path_ += std::string(kOwnedTempPrefix) + "lock-" + RandomNameSuffix(kRandomLength);
}

TPendingArchive::~TPendingArchive() {
    if (!published_) Discard();
}

bool TPendingArchive::Hold() {
    if (file_.IsOpen()) return true;
    sys::TFileHandle file;
    if (file.OpenForReading(path_)) return false;
    struct stat st {};
    if (file.Stat(st) || !S_ISREG(st.st_mode)) return false;
    // Shared: the writer holds it too while it writes.
    file.LockSharedNoWait();
    file_ = std::move(file);
    id_ = TFileIdentity::Of(st);
    return true;
}

bool TPendingArchive::Settle(mode_t mode) {
    if (!file_.IsOpen()) return false;
    return !file_.ChangeMode(mode) && !file_.Sync();
}

bool TPendingArchive::NameMeansOurFile(const std::string& path) const {
    struct stat st {};
    return file_.IsOpen() && !sys::LStat(path, st) && TFileIdentity::Of(st).SameItem(id_);
}

bool TPendingArchive::Publish(const std::string& finalPath) {
    if (!NameMeansOurFile(path_)) {
        // ENOENT tells the caller that the temporary name no longer means the held file.
        errno = ENOENT;
        return false;
    }
    if (sys::RenameNoReplace(path_, finalPath)) return false;
    path_ = finalPath;
    published_ = true;
    SyncFolder(folder_);
    return true;
}

void TPendingArchive::Discard() {
    if (NameMeansOurFile(path_)) sys::Unlink(path_);
    published_ = false;
}

}  // namespace tessary

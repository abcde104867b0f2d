#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <system_error>

namespace tessary::sys {

// An open folder, and the calls that work relative to it. Once a folder is open, what is done
// inside it goes through this handle: a name is looked up in the folder that was opened, never
// again along its path, so a folder renamed or replaced meanwhile can not redirect a deletion.
// A name inside it is never followed when it is a link. Errors come as std::error_code (empty on
// success), and errno is left as the call set it, as in platform/Fs.
class TFolderHandle {
  public:
    TFolderHandle() = default;
    ~TFolderHandle();
    TFolderHandle(TFolderHandle&& other) noexcept;
    TFolderHandle& operator=(TFolderHandle&& other) noexcept;
    TFolderHandle(const TFolderHandle&) = delete;
    TFolderHandle& operator=(const TFolderHandle&) = delete;

    // Opens the folder path names; a link as its last component is refused, even one to a
    // folder (ENOTDIR: the link itself is no folder). A handle open before is closed first.
    std::error_code Open(const std::string& path);
    // The same, but a link as the last component is followed.
    std::error_code OpenFollowingLink(const std::string& path);
    // Opens the folder name inside this one into child; a link is refused as by Open.
    std::error_code OpenChild(const std::string& name, TFolderHandle& child) const;

    bool IsOpen() const { return fd_ >= 0; }
    // The descriptor, for calls of platform/ that take one; -1 when closed.
    int Fd() const { return fd_; }
    void Close();

    // The folder's own status.
    std::error_code Stat(struct stat& st) const;
    // The status of the item name inside it (a link is not followed).
    std::error_code StatChild(const std::string& name, struct stat& st) const;
    // Creates the folder name inside it; an existing item of that name is EEXIST.
    std::error_code MakeChildFolder(const std::string& name, mode_t mode = 0777) const;
    // Removes the file or link name inside it (not a folder).
    std::error_code RemoveChildFile(const std::string& name) const;
    // Removes the empty folder name inside it; one that holds anything is ENOTEMPTY (or EEXIST).
    std::error_code RemoveChildFolder(const std::string& name) const;
    // Sets the folder's own permission bits.
    std::error_code ChangeMode(mode_t mode) const;
    // Commits the folder's entries to the disk.
    std::error_code Sync() const;
    // Commits everything of the file system the folder lies on to the disk.
    std::error_code SyncFileSystem() const;

    // Starts listing the folder's names (NextName starts it when it was not).
    std::error_code StartListing();
    // The next name the folder holds, in the order the file system gives them ("." and ".."
    // left out); name is empty once all were given.
    std::error_code NextName(std::string& name);

  private:
    std::error_code OpenAt(int at, const std::string& path, int flags);

    int fd_ = -1;
    DIR* listing_ = nullptr;  // owns fd_ once the listing started
};

}  // namespace tessary::sys

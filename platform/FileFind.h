#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>

#include "platform/FileAttributes.h"

namespace tessary {

// What a directory entry is. Links and special files are reported as such and never followed:
// a link to a folder is a link, not a folder.
enum class TFileKind : uint8_t {
    fkFile,     // a regular file
    fkFolder,   // a folder (including "." and "..")
    fkSymLink,  // a symbolic link
    fkSpecial,  // a device, fifo or socket, or an entry that could not be examined
};

// One directory entry as find-first/next reports it.
struct TSearchRec {
    std::string Name;   // the entry's name, without folder
    uint8_t Attr = 0;   // DOS attribute byte (faDirectory, faReadOnly, faHidden, faArchive)
    int64_t Size = 0;   // size in bytes of a regular file, 0 for anything else
    uint32_t Time = 0;  // packed DOS date and time of the last modification, local time
    TFileKind Kind = TFileKind::fkFile;
    uint64_t Device = 0;  // with Inode, the file's identity; both 0 when it is unknown
    uint64_t Inode = 0;
};

// Result of FindFirst / FindNext besides 0 (an entry was found) and an errno value (the listing
// failed): the listing is complete.
inline constexpr int feNoMoreFiles = -1;

// Find-first/next over one folder. Every entry is listed, "." and ".." first (as the
// platform's own find does), the others in the order the file system gives them. The listing
// handle is closed when the object is destroyed or FindFirst is called again.
class TFileFind {
  public:
    TFileFind() = default;
    ~TFileFind();
    TFileFind(const TFileFind&) = delete;
    TFileFind& operator=(const TFileFind&) = delete;

    // Opens the folder and reads its first entry into rec. Returns 0, or an errno value when
    // the folder cannot be listed (then there is no handle to close). With noFollow, a folder
    // path whose last component is a symbolic link is refused (ELOOP or ENOTDIR).
    int FindFirst(const std::string& folder, TSearchRec& rec, bool noFollow = false);
    // Reads the next entry into rec. Returns 0, feNoMoreFiles at the end of the listing, or an
    // errno value when reading the folder failed.
    int FindNext(TSearchRec& rec);
    void FindClose();
    bool IsOpen() const { return dir_ != nullptr; }

  private:
    bool Describe(const std::string& name, TSearchRec& rec) const;

    DIR* dir_ = nullptr;
    std::string folder_;  // ends with "/"
    int dotsLeft_ = 0;    // "." and ".." still to report
};

// The record of one path (not followed when it is a symbolic link); false when it is missing.
bool FindPath(const std::string& path, TSearchRec& rec);

}  // namespace tessary

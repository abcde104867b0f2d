#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>

namespace tessary {

// Files that have no name until they are complete. The file is made in its folder's file system
// without a directory entry (O_TMPFILE): whatever happens to the process, an unnamed file goes
// with its last descriptor and leaves nothing behind, and it takes its name in one step that never
// replaces anything. Not every file system can make one (network and FAT file systems, for
// example); callers then use a named temporary file instead.

// Creates an unnamed file in folder with the permissions mode (the umask applies), open for
// reading and writing; -1 (errno telling why) when the file system can not, or when a file made
// so could not be named afterwards.
int CreateUnnamedFile(const std::string& folder, mode_t mode);
// The same in the folder open as folderFd.
int CreateUnnamedFileIn(int folderFd, mode_t mode);

// Gives the unnamed file open as fd the name path; EEXIST when something has that name already
// (it is left as it is).
std::error_code NameUnnamedFile(int fd, const std::string& path);
// The same for the name inside the folder open as folderFd (the folder the file was made in).
std::error_code NameUnnamedFileIn(int fd, int folderFd, const std::string& name);

}  // namespace tessary

#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

// File-system calls with their errors as std::error_code (empty on success): a thin layer over
// the system calls of the same names, so that code above platform/ neither calls them nor reads
// errno. errno is left as the call set it, for callers that still pass it on.
namespace tessary::sys {

// The item itself (a link is not followed).
std::error_code LStat(const std::string& path, struct stat& st);
// What the path leads to (links followed).
std::error_code Stat(const std::string& path, struct stat& st);
std::error_code FStat(int fd, struct stat& st);
// Creates one folder; an existing item of that name is EEXIST.
std::error_code MakeFolder(const std::string& path, mode_t mode = 0777);
// Renames from to to, replacing a file there in one step.
std::error_code Rename(const std::string& from, const std::string& to);
// Renames from to to unless something has that name already (EEXIST): in one step where the
// file system can, else as a link under the new name and the removal of the old one.
std::error_code RenameNoReplace(const std::string& from, const std::string& to);
// Gives the file from a second name, to (EEXIST when that name is taken).
std::error_code Link(const std::string& from, const std::string& to);
// Removes a file or link (not a folder).
std::error_code Unlink(const std::string& path);
// Removes an empty folder (a link is not followed).
std::error_code RemoveFolder(const std::string& path);
// Sets the permission bits (links followed).
std::error_code ChangeMode(const std::string& path, mode_t mode);
// Sets the permission bits of an open file.
std::error_code FChangeMode(int fd, mode_t mode);
// Takes a shared advisory lock (flock) on an open file without waiting; EWOULDBLOCK when another
// holds it exclusively.
std::error_code LockSharedNoWait(int fd);
// Writes all count bytes at offset of an open file (pwrite, repeated after short writes and
// interruptions); the file offset stays. ENOSPC when the file takes no more bytes.
std::error_code WriteAllAt(int fd, const void* data, size_t count, int64_t offset);
// The current working folder, of any length up to 1 MiB.
std::error_code CurrentFolder(std::string& folder);

}  // namespace tessary::sys

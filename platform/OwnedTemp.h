#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tessary {

// Temporary files that tell whether their creator still lives. Each is named
// ".tsy-<tag>-<random>" (hidden, and recognisable as ours) and held under an exclusive flock for
// as long as its creator keeps the descriptor open. The kernel drops the flock when the process
// ends, however it ends, so a later run can tell the debris of a crashed run (no holder) from the
// work of a running one and remove only the former.
inline constexpr std::string_view kOwnedTempPrefix = ".tsy-";

// True for a name of the form CreateOwnedTemp gives.
bool IsOwnedTempName(std::string_view name);

// An owned temporary file: the descriptor holds the flock; the path names it in its folder.
struct TOwnedTemp {
    int Fd = -1;
    std::string Path;
    explicit operator bool() const { return Fd >= 0; }
};

// Creates folder/.tsy-<tag>-<random> exclusively (never an existing name, never through a link)
// with the given mode and takes its flock. On failure Fd is -1 and errno tells why.
TOwnedTemp CreateOwnedTemp(const std::string& folder, std::string_view tag, mode_t mode);

// True when name in the folder open as dirFd is an owned temporary whose creator has gone.
bool IsStaleTemporary(int dirFd, const char* name);

// Removes the owned temporaries of the folder open as dirFd whose creators have gone, and
// returns how many went. Files of running creators and every other name are left alone.
int RemoveStaleTemporaries(int dirFd);
int RemoveStaleTemporaries(const std::string& folder);

}  // namespace tessary

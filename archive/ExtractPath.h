#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// Where extracted entries go, worked out so that nothing can land outside the destination
// folder whatever the archive holds.

// The folder, relative to the destination folder, for an entry stored under `directory` (the
// stored folder, "/"-separated, empty or ending with "/"). Without recreateDirs every entry goes
// to the destination folder itself (""). Otherwise a leading rootDir (ASCII case ignored) is
// removed, a drive letter ("C:") and leading separators make no difference (the path is taken
// relative to the destination), and "." and empty components are dropped. The result is empty
// or ends with "/". nullopt when a component is ".." or the path holds a NUL byte: such an
// entry must not be extracted.
std::optional<std::string> EntryFolder(std::string_view directory, std::string_view rootDir,
                                       bool recreateDirs);

// True when an entry's file name (the part after the last separator) may be used as a file
// name: not empty, not "." or "..", no separator and no NUL byte.
bool IsSafeEntryFileName(std::string_view name);

}  // namespace tessary

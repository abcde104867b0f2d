#pragma once

#include <cstddef>
#include <string>

namespace tessary {

// Creates a new, empty file with a unique name beginning with "LXQ" in the folder and returns
// its path. Raises EFOpenError when the file cannot be created.
std::string UniqueTempName(const std::string& folder);

// length random lower-case letters and digits, for names of temporary files that are then
// created exclusively (O_EXCL) and tried again under another suffix when taken.
std::string RandomNameSuffix(size_t length);

// The folder for temporary files: tempPath when it names an existing folder, else $TMPDIR when
// that names an existing folder, else /tmp.
std::string TempDirectory(const std::string& tempPath);

}  // namespace tessary

#pragma once

#include <string>

namespace tessary {

// Creates a new, empty file with a unique name beginning with "LXQ" in the folder and returns
// its path. Raises EFOpenError when the file cannot be created.
std::string UniqueTempName(const std::string& folder);

// The folder for temporary files: tempPath when it names an existing folder, else $TMPDIR when
// that names an existing folder, else /tmp.
std::string TempDirectory(const std::string& tempPath);

}  // namespace tessary

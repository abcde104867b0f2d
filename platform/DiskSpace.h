#pragma once

#include <cstdint>
#include <string>

namespace tessary {

// Bytes available to this user on the file system that holds the path (a file or a folder),
// or -1 when the path cannot be examined.
int64_t DiskFree(const std::string& path);

}  // namespace tessary

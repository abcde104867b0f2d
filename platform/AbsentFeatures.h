#pragma once

#include <string>

namespace tessary {

// Features of other file systems that this one does not have. The components keep the
// properties that ask for them (their public surface); here is what those properties come to.

// No short (8.3) names: a path is its own short form.
inline std::string ToShortPath(const std::string& path) {
    return path;
}
// Names are kept as they are (UTF-8); there is no OEM code page to pass through.
inline std::string& OemRecode(std::string& s) {
    return s;
}
// No volume labels: writing one is always refused.
inline bool SetDiskLabel(const std::string& /*driveRoot*/, const std::string& /*label*/) {
    return false;
}
// No archive attribute: it counts as always set, and clearing it does nothing.
inline bool FileHasArchiveAttr(const std::string& /*path*/) {
    return true;
}
inline bool FileResetArchiveAttr(const std::string& /*path*/) {
    return true;
}

}  // namespace tessary

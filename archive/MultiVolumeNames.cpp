#include "archive/MultiVolumeNames.h"

#include <array>
#include <cstdio>

namespace tessary {

namespace {

// The name with its extension (the last "." of the last component and what follows) replaced.
std::string ReplaceExtension(const std::string& path, const std::string& ext) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
    return path.substr(0, dot) + ext;
}

}  // namespace

std::string VolumeFileName(const std::string& zipName, int number) {
    std::array<char, 16> ext{};
    std::snprintf(ext.data(), ext.size(), ".%3.3d", number);
    return ReplaceExtension(zipName, ext.data());
}

std::string ConfigFileName(const std::string& zipName) {
    return ReplaceExtension(zipName, ".zfc");
}

}  // namespace tessary

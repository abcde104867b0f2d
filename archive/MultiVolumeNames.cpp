#include "archive/MultiVolumeNames.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace tessary {

namespace {

// Position of the extension's "." in the last component, npos when there is none.
size_t ExtensionDot(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string::npos;
    return dot;
}

// The name with its extension (the last "." of the last component and what follows) replaced.
std::string ReplaceExtension(const std::string& path, const std::string& ext) {
    const size_t dot = ExtensionDot(path);
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ext;
}

}  // namespace

std::string VolumeFileName(const std::string& zipName, int number) {
    std::array<char, 16> ext{};
    std::snprintf(ext.data(), ext.size(), ".%3.3d", number);
    return ReplaceExtension(zipName, ext.data());
}

std::string SplitVolumeFileName(const std::string& zipName, int number) {
    std::array<char, 16> ext{};
    std::snprintf(ext.data(), ext.size(), ".z%02d", number);
    return ReplaceExtension(zipName, ext.data());
}

std::string SetVolumeFileName(TVolumeNaming naming, const std::string& lastVolume, int number,
                              int count) {
    // The last volume is the one opened, whatever its name.
    if (number == count) return lastVolume;
    return naming == vnNumbered ? VolumeFileName(lastVolume, number)
                                : SplitVolumeFileName(lastVolume, number);
}

bool HasVolumeNumber(const std::string& name) {
    const size_t dot = ExtensionDot(name);
    if (dot == std::string::npos || name.size() - dot != 4) return false;
    for (size_t i = dot + 1; i < name.size(); ++i)
        if (std::isdigit(static_cast<unsigned char>(name[i])) == 0) return false;
    return true;
}

std::string ConfigFileName(const std::string& zipName) {
    return ReplaceExtension(zipName, ".zfc");
}

}  // namespace tessary

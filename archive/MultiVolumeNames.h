#pragma once

#include <cstdint>
#include <string>

namespace tessary {

// How the volumes of a set of block files are named.
enum TVolumeNaming : uint8_t {
    // "set.001", "set.002", ...: every volume numbered, the last one too.
    vnNumbered,
    // "set.z01", "set.z02", ..., and the last volume (the one with the end record) keeps the
    // archive's own name, "set.zip", as other ZIP tools write split archives.
    vnSplit,
};

// The signature at the very start of the first volume of a split archive.
inline constexpr uint32_t kSplitArchiveSig = 0x08074B50;

// The name of block volume `number` (1-based) of a set: the archive's name with its extension
// replaced by "." and the number in three digits ("set.zip", 2 -> "set.002").
std::string VolumeFileName(const std::string& zipName, int number);

// The name of volume `number` (1-based) of a split archive that is not its last volume: the
// extension replaced by ".z" and the number in at least two digits ("set.zip", 2 ->
// "set.z02"; 100 -> "set.z100").
std::string SplitVolumeFileName(const std::string& zipName, int number);

// The name of volume `number` of `count` of a set whose last volume is `lastVolume` (that name
// itself for the last volume).
std::string SetVolumeFileName(TVolumeNaming naming, const std::string& lastVolume, int number,
                              int count);

// True when the name's extension is a volume number of three digits ("set.003").
bool HasVolumeNumber(const std::string& name);

// The configuration file beside a set's volumes: the name with the extension ".zfc".
std::string ConfigFileName(const std::string& zipName);

}  // namespace tessary

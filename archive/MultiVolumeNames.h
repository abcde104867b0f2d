#pragma once

#include <string>

namespace tessary {

// The name of block volume `number` (1-based) of a set: the archive's name with its extension
// replaced by "." and the number in three digits ("set.zip", 2 -> "set.002").
std::string VolumeFileName(const std::string& zipName, int number);

// The configuration file beside a set's volumes: the name with the extension ".zfc".
std::string ConfigFileName(const std::string& zipName);

}  // namespace tessary

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The archive attribute is one of the features this system lacks.
#include "platform/AbsentFeatures.h"

namespace tessary {

// DOS-style attribute bits. On this system a folder has faDirectory, a file whose owner cannot
// write it has faReadOnly, a name beginning with "." has faHidden and a regular file has
// faArchive (there is no archive flag to clear, so it always counts as set).
inline constexpr uint8_t faReadOnly = 0x01;
inline constexpr uint8_t faHidden = 0x02;
inline constexpr uint8_t faSysFile = 0x04;
inline constexpr uint8_t faVolumeID = 0x08;
inline constexpr uint8_t faDirectory = 0x10;
inline constexpr uint8_t faArchive = 0x20;
inline constexpr uint8_t faAnyFile = 0x3F;

// Host byte (high byte of "version made by") of entries written on a Unix system.
inline constexpr uint8_t HostUnix = 3;

// The DOS attribute byte for a file of the given st_mode and name (the last path component).
uint8_t DosAttributesOf(uint32_t mode, std::string_view name);
// The DOS attribute byte of a path (symbolic links are not followed), or -1 when it cannot be
// examined.
int FileGetAttr(const std::string& path);
// The external attributes of an archive entry written here: (st_mode << 16) | DOS byte.
uint32_t ExternalAttributesOf(uint32_t mode, std::string_view name);
// The same for a path; 0 when it cannot be examined.
uint32_t FileExternalAttributes(const std::string& path);

// Restores the attributes of an extracted file or folder. With host byte 3 and a mode in the
// upper 16 bits, the permission bits 0777 of that mode are applied (never setuid, setgid or
// sticky); otherwise a DOS read-only bit clears the write bits. A folder always keeps read,
// write and search permission for its owner, so that its contents can still be written and
// removed. Symbolic links are never changed. False when the system refuses.
bool RestoreAttributes(const std::string& path, uint32_t externalAttributes, uint8_t hostByte);
// The same for an open file (never a link).
bool RestoreAttributes(int fd, uint32_t externalAttributes, uint8_t hostByte);
// The permissions to create an extracted file with, before RestoreAttributes: with host byte 3
// and a mode in the upper 16 bits, its permission bits 0777 plus read and write for the owner
// (who writes the file, and whose later runs must open it to tell it from debris), so that a
// private file is never readable by others while it is written and its own permissions mostly
// need no change afterwards; otherwise 0666, the permissions of a new file. The umask applies.
uint32_t CreationMode(uint32_t externalAttributes, uint8_t hostByte);

}  // namespace tessary

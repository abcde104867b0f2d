/*
 * Maps Unix modes to DOS attribute bytes and to archive external attributes, and applies an
 * entry's stored attributes back to an extracted item. External attributes carry the low 16 bits
 * of the mode above the DOS byte. RestoredMode uses that Unix mode when the entry comes from a
 * Unix host and is nonzero; otherwise it applies only the read-only bit. CreationMode gives the
 * mode used to create the file, and RestoreAttributes sets the final one.
 */
#include "platform/FileAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/Path.h"

namespace tessary {

namespace {

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

}  // namespace

uint8_t DosAttributesOf(uint32_t mode, std::string_view name) {
    uint8_t attr = 0;
    if (S_ISDIR(mode)) attr |= faDirectory;
    if (S_ISREG(mode)) attr |= faArchive;
    // Read-only depends only on the owner's write bit; the group and other bits are ignored.
    if ((mode & S_IWUSR) == 0) attr |= faReadOnly;
    if (!name.empty() && name.front() == '.') attr |= faHidden;
    return attr;
}

int FileGetAttr(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return DosAttributesOf(st.st_mode, LastComponent(path));
}

uint32_t ExternalAttributesOf(uint32_t mode, std::string_view name) {
    // A regular file of mode 0100644 named "a" gives 0x81A4 in the upper half and faArchive (0x20)
    // below, so 0x81A40020.
    return (mode & 0xFFFFu) << 16 | DosAttributesOf(mode, name);
}

uint32_t FileExternalAttributes(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return ExternalAttributesOf(st.st_mode, LastComponent(path));
}

namespace {

// The permissions an item of status st gets from an entry's attributes.
mode_t RestoredMode(const struct stat& st, uint32_t externalAttributes, uint8_t hostByte) {
    // Starts from the current permissions, so a DOS entry without the read-only bit leaves them
    // unchanged.
    mode_t mode = st.st_mode & 07777;
    const uint32_t unixMode = externalAttributes >> 16;
    if (hostByte == HostUnix && unixMode != 0) {
        mode = static_cast<mode_t>(unixMode & 0777);
    } else if (externalAttributes & faReadOnly) {
        mode &= ~kWriteBits;
    }
    // Applied after either branch, so even a Unix mode of 0 or a read-only flag cannot take rwx
    // away from the folder's owner.
    if (S_ISDIR(st.st_mode)) mode |= S_IRWXU;
    return mode;
}

}  // namespace

bool RestoreAttributes(const std::string& path, uint32_t externalAttributes, uint8_t hostByte) {
    struct stat st {};
    // lstat is used, so a link is not followed; a link makes the call return false.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    const mode_t mode = RestoredMode(st, externalAttributes, hostByte);
    // When nothing would change, the chmod is skipped.
    if (mode == (st.st_mode & 07777)) return true;
    return ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

uint32_t CreationMode(uint32_t externalAttributes, uint8_t hostByte) {
    const uint32_t unixMode = externalAttributes >> 16;
    // A Unix mode of 0400 gives 0600 and 0755 stays 0755; the umask still applies when the file is
    // created.
    if (hostByte == HostUnix && unixMode != 0) return (unixMode & 0777) | S_IRUSR | S_IWUSR;
    return 0666;
}

bool RestoreAttributes(int fd, uint32_t externalAttributes, uint8_t hostByte) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const mode_t mode = RestoredMode(st, externalAttributes, hostByte);
    if (mode == (st.st_mode & 07777)) return true;
    return ::fchmod(fd, mode) == 0;
}

}  // namespace tessary

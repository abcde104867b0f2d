#include "platform/TempFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Exceptions.h"

namespace tessary {

namespace {

bool IsExistingFolder(const char* path) {
    struct stat st {};
    return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string UniqueTempName(const std::string& folder) {
    std::string name = folder;
    if (!name.empty() && name.back() != '/') name += '/';
    name += "LXQXXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        const int err = errno;
        throw EFOpenError(
            "Cannot create a temporary file in \"" + folder + "\". " + std::strerror(err), err);
    }
    ::close(fd);
    return name;
}

std::string TempDirectory(const std::string& tempPath) {
    if (IsExistingFolder(tempPath.c_str())) return tempPath;
    const char* env = std::getenv("TMPDIR");
    if (IsExistingFolder(env)) return env;
    return "/tmp";
}

}  // namespace tessary

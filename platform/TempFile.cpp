#include "platform/TempFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Path.h"
#include "platform/Random.h"

namespace tessary {

namespace {

bool IsExistingFolder(const char* path) {
    struct stat st {};
    return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string RandomNameSuffix(size_t length) {
    static constexpr char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::vector<uint8_t> bytes(length);
    SystemRandom().Fill(bytes);
    std::string s(length, '0');
    for (size_t i = 0; i < length; ++i)
        s[i] = kChars[bytes[i] % (sizeof kChars - 1)];
    return s;
}

std::string UniqueTempName(const std::string& folder) {
    std::string name = WithTrailingSlash(folder);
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

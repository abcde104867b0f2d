#include "platform/TempFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <array>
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
    // The system's random bytes, drawn a few hundred at a time per thread: an extraction names
    // one temporary file per entry, and one system call per name showed. Every byte is used
    // once; a name drawn twice (after a fork) is only taken again by O_EXCL and drawn anew.
    thread_local std::array<uint8_t, 384> pool;
    thread_local size_t used = pool.size();
    std::string s(length, '0');
    for (size_t i = 0; i < length; ++i) {
        if (used == pool.size()) {
            SystemRandom().Fill(pool);
            used = 0;
        }
        s[i] = kChars[pool[used++] % (sizeof kChars - 1)];
    }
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

#pragma once

#include <dirent.h>

#include <string>

namespace tessary {

// Path pieces the lock and unlock steps share. Paths use "/" and name no trailing separator
// unless they are the root.

inline std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The folder that holds path ("." for a bare name, "/" for an item of the root).
inline std::string ParentOf(const std::string& path) {
    const std::string p = WithoutTrailingSlashes(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

inline std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string ChildPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Closes a folder listing (for std::unique_ptr<DIR, TDirCloser>).
struct TDirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace tessary

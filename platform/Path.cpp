/*
 * Splits, joins and trims path text around the last separator, and finds the home folder from the
 * environment or the user database.
 */
#include "platform/Path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tessary {

std::string NameOf(std::string_view path) {
    const size_t cut = path.rfind(PathDelim);
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string FolderOf(std::string_view path) {
    const size_t cut = path.rfind(PathDelim);
    if (cut == std::string_view::npos) return "";
    // A separator at position 0 is the root itself, so "/b" gives "/" rather than "".
    return std::string(path.substr(0, cut == 0 ? 1 : cut));
}

std::string FolderWithDelim(std::string_view path) {
    const size_t cut = path.rfind(PathDelim);
    return cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1));
}

std::string ParentOf(std::string_view path) {
    // Trailing separators are trimmed first, so "a/b/" gives "a"; a bare name has no folder, hence
    // ".".
    const std::string folder = FolderOf(WithoutTrailingSlashes(path));
    return folder.empty() ? "." : folder;
}

std::string LastComponent(std::string_view path) {
    return NameOf(WithoutTrailingSlashes(path));
}

std::string WithoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == PathDelim)
        path.remove_suffix(1);
    return std::string(path);
}

std::string WithTrailingSlash(std::string_view path) {
    std::string with(path);
    if (!with.empty() && with.back() != PathDelim) with += PathDelim;
    return with;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    // Trimming first keeps "a//" from giving "a//n". A root folder stays "/", whose last character
    // is already a separator, giving "/n".
    std::string joined = WithoutTrailingSlashes(folder);
    if (joined.back() != PathDelim) joined += PathDelim;
    return joined.append(name);
}

std::string ExtensionOf(std::string_view path) {
    const size_t slash = path.rfind(PathDelim);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // A dot before the last separator belongs to a folder, so "a.b/c" gives "", while "x.tar.gz"
    // gives ".gz".
    return dot == std::string_view::npos || dot < start ? std::string()
                                                        : std::string(path.substr(dot));
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r stores the entry's strings inside buffer, so pw_dir is copied into the returned
    // string before buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    return "";
}

}  // namespace tessary

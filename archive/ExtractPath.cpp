/*
 * Turns an entry's stored folder into a path below the destination, and refuses "..", NUL bytes
 * and bad file names. Backslashes count as separators too.
 */
#include "archive/ExtractPath.h"

#include <vector>

#include "platform/TextUtil.h"

namespace tessary {

namespace {

// Every separator ends a component, so empty ones are kept: "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::optional<std::string> EntryFolder(std::string_view directory, std::string_view rootDir,
                                       bool recreateDirs) {
    if (!recreateDirs || directory.empty()) return std::string();
    if (directory.find('\0') != std::string_view::npos) return std::nullopt;
    std::string_view p = directory;
    if (!rootDir.empty() && p.size() >= rootDir.size() &&
        SameText(p.substr(0, rootDir.size()), rootDir)) {
        p.remove_prefix(rootDir.size());
    }
    // A drive letter and a leading separator only say "from the top": that is the destination.
    if (p.size() >= 2 && p[1] == ':') p.remove_prefix(2);
    std::string folder;
    for (std::string_view part : SplitPath(p)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        folder.append(part);
        folder.push_back('/');
    }
    return folder;
}

bool IsSafeEntryFileName(std::string_view name) {
    // The NUL is counted in the view's length, because a plain string literal would stop at it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace tessary

#include "archive/ExtractFolders.h"

#include <cerrno>
#include <string_view>
#include <system_error>

namespace tessary {

namespace {

// Levels of folders kept open between entries, the destination included.
constexpr size_t kMostKept = 32;

// The folder name inside parent, made first when it is missing; nullptr (errno set) when it is
// not a real folder or can not be made.
TExtractFolders::THandle OpenOrMake(const sys::TFolderHandle& parent, const std::string& name) {
    auto child = std::make_shared<sys::TFolderHandle>();
    std::error_code ec = parent.OpenChild(name, *child);
    if (ec == std::errc::no_such_file_or_directory) {
        if (const std::error_code made = parent.MakeChildFolder(name);
            made && made != std::errc::file_exists)
            return nullptr;
        // Whatever is there now must be a folder of its own, never a link to one.
        ec = parent.OpenChild(name, *child);
    }
    if (ec) return nullptr;
    return child;
}

}  // namespace

TExtractFolders::THandle TExtractFolders::Open(const std::string& destDir,
                                               const std::string& relative) {
    if (chain_.empty() || destDir != dest_) {
        chain_.clear();
        dest_ = destDir;
        auto dest = std::make_shared<sys::TFolderHandle>();
        if (dest->OpenFollowingLink(destDir.empty() ? "." : destDir)) return nullptr;
        chain_.emplace_back(std::string(), std::move(dest));
    }
    std::string path;
    size_t level = 0;
    THandle folder = chain_.front().second;
    for (size_t start = 0; start < relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        path += name;
        path += '/';
        ++level;
        if (level >= kMostKept) {
            // Deeper folders are opened for this entry alone: a tree however deep holds only
            // so many descriptors.
            folder = OpenOrMake(*folder, name);
            if (!folder) return nullptr;
            continue;
        }
        if (chain_.size() > level && chain_[level].first == path) {
            folder = chain_[level].second;
            continue;
        }
        chain_.resize(level);
        folder = OpenOrMake(*folder, name);
        if (!folder) return nullptr;
        chain_.emplace_back(path, folder);
    }
    return folder;
}

}  // namespace tessary

/*
 * Records what one unlock creates in its destination so that Undo can take it away again. The
 * constructor notes the destination's top-level names. Planned, called with the archive's entry
 * names, and Starting, called with each target path, both put folders that do not exist yet into
 * madeFolders_. Starting also notes files that are already present, and Written skips those when
 * it stores the identity of each new regular file. Undo deletes each stored file that still
 * matches, then removes empty folders deepest first, and returns what stays.
 */
#include "locker/UnlockTrail.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/FolderHandle.h"
#include "platform/Fs.h"
#include "platform/Path.h"

namespace tessary {
namespace {

// Normalizes the path by text alone, so "d/./a/" and "d/a" become the same set key; ".." is folded
// without looking at the disk.
std::string Clean(const std::string& path) {
    return WithoutTrailingSlashes(std::filesystem::path(path).lexically_normal().string());
}

// A path counts as existing when LStat reports no error; a link counts as itself, so a dangling
// link exists too.
bool Exists(const std::string& path) {
    struct stat st {};
    return !sys::LStat(path, st);
}

// Only orders folders for removal: for "/d/a/b" it gives 3 and for "/d/a" it gives 2, so the child
// sorts first.
size_t Depth(const std::string& path) {
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// The folders at and below folder (links not followed), each once.
void CollectFolders(const std::string& folder, std::set<std::string>& into) {
    struct stat st {};
    // A link or a file stops the walk here, so a link to a folder is never descended into.
    if (sys::LStat(folder, st) || !S_ISDIR(st.st_mode)) return;
    into.insert(folder);
    sys::TFolderHandle dir;
    // A folder that cannot be listed is still collected, but nothing below it is.
    if (dir.OpenFollowingLink(folder) || dir.StartListing()) return;
    for (std::string name; !dir.NextName(name) && !name.empty();)
        CollectFolders(JoinPath(folder, name), into);
}

}  // namespace

// If dest_ cannot be listed, namesBefore_ stays empty, and Undo then treats every top-level name
// as new; such folders still go only when they are empty.
TUnlockTrail::TUnlockTrail(std::string destDir) : dest_(Clean(destDir)) {
    sys::TFolderHandle dir;
    if (dir.OpenFollowingLink(dest_) || dir.StartListing()) return;
    for (std::string name; !dir.NextName(name) && !name.empty();)
        namesBefore_.insert(name);
}

void TUnlockTrail::Planned(const std::string& entryName) {
    std::string name = entryName;
    // Backslashes are turned into slashes, so names stored with either separator split the same
    // way.
    std::replace(name.begin(), name.end(), '\\', '/');
    const bool folderEntry = !name.empty() && name.back() == '/';
    std::string folder = dest_;
    size_t start = 0;
    while (start < name.size()) {
        const size_t slash = name.find('/', start);
        // For "a/b/f.txt" the loop visits "a" and "a/b" and stops at "f.txt"; for "a/b/" it visits
        // both and ends when start reaches the name's size.
        if (slash == std::string::npos && !folderEntry) break;  // the file's own name
        const std::string component =
            name.substr(start, (slash == std::string::npos ? name.size() : slash) - start);
        start = slash == std::string::npos ? name.size() : slash + 1;
        if (component.empty() || component == ".") continue;
        // Components seen before the ".." stay recorded.
        if (component == "..") return;  // the reader refuses such names
        folder = JoinPath(folder, component);
        // Every entry of a folder names it again: each folder is looked at once.
        if (plannedFolders_.count(folder) != 0) continue;
        plannedFolders_.insert(folder);
        // Existence is checked before anything is extracted, so only a folder missing at plan time
        // counts as made.
        if (!Exists(folder)) madeFolders_.insert(folder);
    }
}

void TUnlockTrail::Starting(const std::string& path) {
    const std::string p = Clean(path);
    // Walks upward from the file's folder and stops before dest_ itself. For dest "/d" and path
    // "/d/a/b/f", it looks at "/d/a/b" and then "/d/a".
    for (std::string folder = ParentOf(p); folder.size() > dest_.size();
         folder = ParentOf(folder)) {
        if (presentFolders_.count(folder) != 0) break;
        if (Exists(folder)) {
            presentFolders_.insert(folder);
            break;
        }
        // The walk goes on upward because the missing folder's parent may be missing as well.
        madeFolders_.insert(folder);
    }
    // Nothing in a folder that was not there when the unlock began was there before it: one
    // look at the file less for each file of a new tree.
    if (madeFolders_.count(ParentOf(p)) == 0 && Exists(p)) existedBefore_.insert(p);
}

void TUnlockTrail::Written(const std::string& path) {
    const std::string p = Clean(path);
    struct stat st {};
    // Only a regular file that was absent before is tracked; writing the same path again replaces
    // its stored identity.
    if (existedBefore_.count(p) == 0 && !sys::LStat(p, st) && S_ISREG(st.st_mode))
        written_[p] = TFileIdentity::Of(st);
}

std::vector<std::string> TUnlockTrail::Undo() {
    std::vector<std::string> stays;
    for (const auto& [path, id] : written_) {
        struct stat st {};
        // A file that is already gone is neither removed nor reported.
        if (sys::LStat(path, st)) continue;
        const TFileIdentity now = TFileIdentity::Of(st);
        const bool same = now.SameItem(id) && now.Size == id.Size && now.ModifyNs == id.ModifyNs;
        if (!same || sys::Unlink(path)) stays.push_back(path);
    }
    // Files are handled before folders, so folders can become empty. Both lists are cleared, so a
    // second Undo finds nothing more to do.
    written_.clear();
    // Folders made by this unlock: empty ones go, deepest first.
    std::set<std::string> folders;
    for (const std::string& folder : madeFolders_)
        CollectFolders(folder, folders);
    // Top-level names that appeared since construction are searched too, including folders that
    // Planned and Starting never saw.
    if (sys::TFolderHandle dir; !dir.OpenFollowingLink(dest_) && !dir.StartListing()) {
        for (std::string name; !dir.NextName(name) && !name.empty();)
            if (namesBefore_.count(name) == 0) CollectFolders(JoinPath(dest_, name), folders);
    }
    std::vector<std::string> ordered(folders.begin(), folders.end());
    // Deepest first, so a child is removed before its parent; the stable sort keeps the set's
    // order among folders of equal depth.
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
    for (const std::string& folder : ordered)
        if (const std::error_code ec = sys::RemoveFolder(folder);
            ec && ec != std::errc::no_such_file_or_directory)
            stays.push_back(folder);
    madeFolders_.clear();
    return stays;
}

}  // namespace tessary

// The expansion of FilesList into concrete paths for a Zip call: explicit paths are checked,
// patterns searched.

#include "archive/ZipWriteExpand.h"

#include <sys/stat.h>

#include "archive/SortedZip.h"
#include "archive/ZipWriteProgress.h"
#include "archive/ZipWriter.h"
#include "fsutil/DirSearch.h"
#include "fsutil/FileUtil.h"
#include "platform/AbsentFeatures.h"
#include "platform/Fs.h"
#include "platform/Path.h"

namespace tessary {

void ReportRefused(TZipWriter& writer, const std::string& path) {
    bool retry = false;
    if (writer.OnSkippingFile)
        writer.OnSkippingFile(writer, TSkipReason::srFileOpenError, path, -1, retry);
}

// With freshen set but no loaded directory, existingNames_ stays empty, so HasExistingEntry is
// false for every path and freshen drops every file.
TFilesListExpansion::TFilesListExpansion(TZipWriter& writer, const TSortedZip* loaded,
                                         TZipProgress& progress)
    : w_(writer), progress_(progress), freshen_(writer.ZipAction == TZipAction::zaFreshen) {
    if (freshen_ && loaded) {
        for (int32_t k = 0; k < loaded->Count(); ++k)
            existingNames_.insert(loaded->Entry(k)->FullName());
    }
}

// When the archive does not exist yet, the result is empty, and IsArchiveItself can match only by
// name.
std::optional<std::pair<uint64_t, uint64_t>> TFilesListExpansion::ArchiveIdentity() const {
    struct stat st {};
    if (sys::Stat(w_.ZipName(), st)) return std::nullopt;
    return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

// A path equal to ZipName matches outright; otherwise the device and inode must both match, and a
// record with inode 0 never matches.
bool TFilesListExpansion::IsArchiveItself(
    const std::string& path, const TSearchRec& rec,
    const std::optional<std::pair<uint64_t, uint64_t>>& archive) const {
    if (path == w_.ZipName()) return true;
    return archive && rec.Inode != 0 && archive->first == rec.Device &&
           archive->second == rec.Inode;
}

// The key is built the way stored names are: recoded from OEM when OEMConvert is set, then
// LookupDirectory of the path followed by its name. It is compared with the FullName of the loaded
// entries.
bool TFilesListExpansion::HasExistingEntry(const std::string& path) const {
    std::string p = path;
    if (w_.OEMConvert) OemRecode(p);
    return existingNames_.count(w_.LookupDirectory(p) + NameOf(p)) != 0;
}

void TFilesListExpansion::Run() {
    TStrings& list = w_.FilesList();
    TStrings patterns;

    // Explicit paths stay in their places; patterns are taken out for the second pass.
    int i = 0;
    // i moves on only when a line stays; Delete shifts the later lines down, so the same index is
    // examined again.
    while (i < list.Count()) {
        std::string line = list[i];
        // A line ending in PathDelim stays as it is: unchecked, and not counted for progress.
        if (!line.empty() && line.back() == PathDelim) {
            ++i;
            continue;
        }
        if (!w_.ExactFilesList && HasWildcard(line)) {
            patterns.Add(line);
            list.Delete(i);
            continue;
        }
        // A bare name is rewritten in the list with RootDir in front, for example "a.txt" becomes
        // RootDir + "a.txt", so later steps see the full path.
        if (line.find(PathDelim) == std::string::npos) {
            line = w_.RootDir() + line;
            list[i] = line;
        }
        TSearchRec rec;
        if (w_.IsExcluded(line)) {
            list.Delete(i);
        } else if (!FindPath(line, rec)) {
            if (w_.OnNoSuchFile) w_.OnNoSuchFile(w_, line);
            list.Delete(i);
        } else if (rec.Kind == TFileKind::fkSymLink || rec.Kind == TFileKind::fkSpecial) {
            // Links are never followed and special files have no data to pack.
            ReportRefused(w_, line);
            list.Delete(i);
        } else if ((w_.SkipIfArchiveBitNotSet && !FileHasArchiveAttr(line)) ||
                   (freshen_ && !HasExistingEntry(line))) {
            list.Delete(i);
        } else {
            // Only the lines that stay add their size to the progress total.
            progress_.AddSource(rec.Size);
            ++i;
        }
    }
    // The files found by patterns are appended after all the explicit lines.
    ExpandPatterns(patterns);
}

void TFilesListExpansion::ExpandPatterns(const TStrings& patterns) {
    TStrings& list = w_.FilesList();
    const auto archive = ArchiveIdentity();
    for (const std::string& pattern : patterns) {
        std::string p = pattern;
        bool recurse = w_.Recurse;
        // A leading '>' forces recursion and '|' turns it off, overriding Recurse; the sign is
        // removed, so ">*.txt" searches "*.txt" recursively.
        if (!p.empty() && (p[0] == '|' || p[0] == '>')) {
            recurse = p[0] == '>';
            p.erase(0, 1);
        }
        std::string folder = FolderOf(p);
        if (folder.empty()) folder = WithoutTrailingSlashes(w_.RootDir());
        // A pattern with no folder searches RootDir. A folder that is neither a wildcard nor an
        // existing folder skips the pattern without any event.
        if (folder.empty() || !(HasWildcard(folder) || IsFolder(folder))) continue;
        std::string mask = NameOf(p);
        if (mask == "*.*") mask = "*";

        TDirSearch search(folder, recurse, mask);
        TSearchRec rec;
        std::string name;
        for (;;) {
            search.NextFile(rec, name);
            // An empty name ends the search.
            if (name.empty()) break;
            if (w_.OnRecursingFile) w_.OnRecursingFile(w_, name);
            // Folders come back with a trailing delimiter; they are listed only when recursing
            // with AddDirEntriesOnRecurse set, and they are never counted.
            if (name.back() == PathDelim) {
                if (recurse && w_.AddDirEntriesOnRecurse) list.Add(name);
                continue;
            }
            if (w_.IsExcluded(name)) continue;
            progress_.LetEventsRun();
            // The archive itself is passed over silently, unlike other non-regular entries, which
            // are reported.
            if (IsArchiveItself(name, rec, archive)) continue;
            if (rec.Kind != TFileKind::fkFile) {
                ReportRefused(w_, name);
                continue;
            }
            if (w_.SkipIfArchiveBitNotSet && !FileHasArchiveAttr(name)) continue;
            if (freshen_ && !HasExistingEntry(name)) continue;
            list.Add(name);
            progress_.AddSource(rec.Size);
        }
        // A folder that could not be listed means files were missed: say so.
        for (const std::string& failed : search.FailedFolders())
            ReportRefused(w_, failed);
    }
}

}  // namespace tessary

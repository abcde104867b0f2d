// The expansion of FilesList into concrete paths for a Zip call: explicit paths are checked,
// patterns searched.

#include <sys/stat.h>

#include "archive/ZipWrite.h"
#include "fsutil/DirSearch.h"
#include "fsutil/FileUtil.h"
#include "platform/AbsentFeatures.h"
#include "platform/FileFind.h"
#include "platform/Fs.h"
#include "platform/Path.h"

namespace tessary {

std::optional<std::pair<uint64_t, uint64_t>> TZipWrite::ArchiveIdentity() const {
    struct stat st {};
    if (sys::Stat(w_.ZipName(), st)) return std::nullopt;
    return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

bool TZipWrite::IsArchiveItself(const std::string& path, const TSearchRec& rec,
                                const std::optional<std::pair<uint64_t, uint64_t>>& archive) const {
    if (path == w_.ZipName()) return true;
    return archive && rec.Inode != 0 && archive->first == rec.Device &&
           archive->second == rec.Inode;
}

bool TZipWrite::HasExistingEntry(const std::string& path) const {
    std::string p = path;
    if (w_.OEMConvert) OemRecode(p);
    return existingNames_.count(w_.LookupDirectory(p) + NameOf(p)) != 0;
}

void TZipWrite::ReportRefused(const std::string& path) {
    bool retry = false;
    if (w_.OnSkippingFile) w_.OnSkippingFile(w_, TSkipReason::srFileOpenError, path, -1, retry);
}

void TZipWrite::ExpandFilesList() {
    if (w_.ZipAction == TZipAction::zaFreshen && w_.FEntries) {
        for (int32_t k = 0; k < w_.FEntries->Count(); ++k)
            existingNames_.insert(w_.FEntries->Entry(k)->FullName());
    }
    const bool freshen = w_.ZipAction == TZipAction::zaFreshen;
    TStrings& list = w_.FilesList();
    TStrings patterns;

    // Explicit paths stay in their places; patterns are taken out for the second pass.
    int i = 0;
    while (i < list.Count()) {
        std::string line = list[i];
        if (!line.empty() && line.back() == PathDelim) {
            ++i;
            continue;
        }
        if (!w_.ExactFilesList && HasWildcard(line)) {
            patterns.Add(line);
            list.Delete(i);
            continue;
        }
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
            ReportRefused(line);
            list.Delete(i);
        } else if ((w_.SkipIfArchiveBitNotSet && !FileHasArchiveAttr(line)) ||
                   (freshen && !HasExistingEntry(line))) {
            list.Delete(i);
        } else {
            totalBytes_ += rec.Size;
            ++i;
        }
    }

    const auto archive = ArchiveIdentity();
    for (const std::string& pattern : patterns) {
        std::string p = pattern;
        bool recurse = w_.Recurse;
        if (!p.empty() && (p[0] == '|' || p[0] == '>')) {
            recurse = p[0] == '>';
            p.erase(0, 1);
        }
        std::string folder = FolderOf(p);
        if (folder.empty()) folder = WithoutTrailingSlashes(w_.RootDir());
        if (folder.empty() || !(HasWildcard(folder) || IsFolder(folder))) continue;
        std::string mask = NameOf(p);
        if (mask == "*.*") mask = "*";

        TDirSearch search(folder, recurse, mask);
        TSearchRec rec;
        std::string name;
        for (;;) {
            search.NextFile(rec, name);
            if (name.empty()) break;
            if (w_.OnRecursingFile) w_.OnRecursingFile(w_, name);
            if (name.back() == PathDelim) {
                if (recurse && w_.AddDirEntriesOnRecurse) list.Add(name);
                continue;
            }
            if (w_.IsExcluded(name)) continue;
            LetEventsRun();
            if (IsArchiveItself(name, rec, archive)) continue;
            if (rec.Kind != TFileKind::fkFile) {
                ReportRefused(name);
                continue;
            }
            if (w_.SkipIfArchiveBitNotSet && !FileHasArchiveAttr(name)) continue;
            if (freshen && !HasExistingEntry(name)) continue;
            list.Add(name);
            totalBytes_ += rec.Size;
        }
        // A folder that could not be listed means files were missed: say so.
        for (const std::string& failed : search.FailedFolders())
            ReportRefused(failed);
    }
}

}  // namespace tessary

// Expansion of FilesList into concrete paths: explicit paths are checked, patterns searched.

#include <sys/stat.h>

#include "archive/ZipWriter.h"
#include "fsutil/DirSearch.h"
#include "fsutil/FileUtil.h"
#include "platform/FileAttributes.h"
#include "platform/FileFind.h"
#include "platform/Fs.h"
#include "platform/Path.h"

namespace tessary {

namespace {}  // namespace

// The device and inode of the archive file, or none when Stat returns nonzero, so that a searched
// file can be recognised as the archive under another spelling of its path.
std::optional<std::pair<uint64_t, uint64_t>> TZipWriter::ArchiveIdentity() const {
    struct stat st {};
    if (sys::Stat(ZipName(), st)) return std::nullopt;
    return std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

bool TZipWriter::IsArchiveItself(
    const std::string& path, const TSearchRec& rec,
    const std::optional<std::pair<uint64_t, uint64_t>>& archive) const {
    // An exact name match counts first; otherwise device and inode must both match, and a record
    // with inode 0 never does.
    if (path == ZipName()) return true;
    return archive && rec.Inode != 0 && archive->first == rec.Device &&
           archive->second == rec.Inode;
}

void TZipWriter::ReportRefused(const std::string& path) {
    bool retry = false;
    // Reports every refusal as an open error with size -1; whatever the handler sets in retry is
    // not used.
    if (OnSkippingFile) OnSkippingFile(*this, TSkipReason::srFileOpenError, path, -1, retry);
}

// Drops explicit paths that are missing, excluded, links, special files or filtered out, expands
// patterns into files, and sums the kept files' sizes into FTotalBytes.
void TZipWriter::ExpandFilesList() {
    FTotalBytes = 0;
    FBytesDone = 0;
    existingNames_.clear();
    if (ZipAction == TZipAction::zaFreshen && FEntries) {
        for (int32_t k = 0; k < FEntries->Count(); ++k)
            existingNames_.insert(FEntries->Entry(k)->FullName());
    }
    const bool freshen = ZipAction == TZipAction::zaFreshen;
    TStrings& list = FilesList();
    TStrings patterns;

    // Explicit paths stay in their places; patterns are taken out for the second pass.
    int i = 0;
    // i advances only for a kept line; Delete moves the next line into place i.
    while (i < list.Count()) {
        std::string line = list[i];
        // Lines ending in the path delimiter are kept as they are and add nothing to the total.
        if (!line.empty() && line.back() == PathDelim) {
            ++i;
            continue;
        }
        // With ExactFilesList, wildcard characters are taken literally and the line is checked as
        // a path.
        if (!ExactFilesList && HasWildcard(line)) {
            patterns.Add(line);
            list.Delete(i);
            continue;
        }
        // A bare name is taken relative to RootDir, and the full path is written back into the
        // list.
        if (line.find(PathDelim) == std::string::npos) {
            line = RootDir() + line;
            list[i] = line;
        }
        TSearchRec rec;
        if (IsExcluded(line)) {
            list.Delete(i);
        } else if (!FindPath(line, rec)) {
            if (OnNoSuchFile) OnNoSuchFile(*this, line);
            list.Delete(i);
        } else if (rec.Kind == TFileKind::fkSymLink || rec.Kind == TFileKind::fkSpecial) {
            // Links are never followed and special files have no data to pack.
            ReportRefused(line);
            list.Delete(i);
        } else if ((SkipIfArchiveBitNotSet && !FileHasArchiveAttr(line)) ||
                   (freshen && !HasExistingEntry(line))) {
            list.Delete(i);
        } else {
            FTotalBytes += rec.Size;
            ++i;
        }
    }

    // Taken once for all patterns; when the archive does not exist yet only the name comparison
    // can match.
    const auto archive = ArchiveIdentity();
    for (const std::string& pattern : patterns) {
        std::string p = pattern;
        bool recurse = Recurse;
        if (!p.empty() && (p[0] == '|' || p[0] == '>')) {
            recurse = p[0] == '>';
            p.erase(0, 1);
        }
        std::string folder = FolderOf(p);
        // A pattern with no folder part is searched in RootDir; it is skipped when that is empty
        // or the folder neither exists nor holds a wildcard.
        if (folder.empty()) folder = WithoutTrailingSlashes(RootDir());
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
            if (OnRecursingFile) OnRecursingFile(*this, name);
            // Folder names end with the delimiter; they are listed only for a recursive search
            // with AddDirEntriesOnRecurse, and never counted.
            if (name.back() == PathDelim) {
                if (recurse && AddDirEntriesOnRecurse) list.Add(name);
                continue;
            }
            if (IsExcluded(name)) continue;
            if (DoProcessMessages) ProcessMessages();
            // Skipping the archive keeps a search over its own folder from packing the archive
            // into itself.
            if (IsArchiveItself(name, rec, archive)) continue;
            if (rec.Kind != TFileKind::fkFile) {
                ReportRefused(name);
                continue;
            }
            if (SkipIfArchiveBitNotSet && !FileHasArchiveAttr(name)) continue;
            if (freshen && !HasExistingEntry(name)) continue;
            list.Add(name);
            FTotalBytes += rec.Size;
        }
        // A folder that could not be listed means files were missed: say so.
        for (const std::string& failed : search.FailedFolders())
            ReportRefused(failed);
    }
}

}  // namespace tessary

#include "fsutil/DirSearch.h"

#include "fsutil/FileUtil.h"
#include "fsutil/WildcardMatch.h"
#include "platform/Path.h"

namespace tessary {

namespace {

bool IsDotOrDotDot(const std::string& name) {
    return name == "." || name == "..";
}

// Splits a folder path (ending with the separator) at the component holding its first wildcard
// character: the folder before it stays in fixed, the components from there on become masks.
void SplitWildPath(const std::string& path, std::string& fixed, std::vector<std::string>& masks) {
    const size_t wild = path.find_first_of("*?<>|");
    const size_t delim = path.rfind(PathDelim, wild);
    const size_t start = delim == std::string::npos ? 0 : delim + 1;
    fixed = path.substr(0, start);
    size_t pos = start;
    while (pos < path.size()) {
        size_t end = path.find(PathDelim, pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) masks.push_back(path.substr(pos, end - pos));  // "//" adds no level
        pos = end + 1;
    }
}

}  // namespace

bool IsSubDir(const TSearchRec& rec) {
    return IsDirEntry(rec) && !IsDotOrDotDot(rec.Name);
}

bool IsDirEntry(const TSearchRec& rec) {
    return (rec.Attr & faDirectory) != 0 && rec.Kind == TFileKind::fkFolder;
}

TSearchData::TSearchData(const std::string& folder, bool noFollow)
    : FDir(WithTrailingSlash(folder)) {
    TFileFind find;
    TSearchRec rec;
    int result = find.FindFirst(FDir, rec, noFollow);
    FNoHandle = result != 0;
    while (result == 0) {
        entries_.push_back(rec);
        result = find.FindNext(rec);
    }
    FReadError = !FNoHandle && result != feNoMoreFiles;
    Advance();
}

void TSearchData::Advance() {
    if (next_ < entries_.size()) {
        FSearchRec = std::move(entries_[next_++]);
        FFindResult = 0;
    } else {
        FFindResult = feNoMoreFiles;
        entries_.clear();
        entries_.shrink_to_fit();
    }
}

TDirSearch::TDirSearch(const std::string& startFolder, bool recurse, const std::string& fileMask)
    : FFileMask(fileMask), FRecurse(recurse) {
    std::string start = WithTrailingSlash(startFolder);
    if (HasWildcard(start)) {
        std::string fixed;
        SplitWildPath(start, fixed, FWildDirs);
        start = fixed;
        FWildLevels = static_cast<int>(FWildDirs.size());
        FWildIndex = 0;
    }
    FLevels.push_back(std::make_unique<TSearchData>(start));
    if (FLevels.back()->Failed()) failedFolders_.push_back(FLevels.back()->FDir);
}

TDirSearch::~TDirSearch() = default;

void TDirSearch::Enter(const std::string& folder) {
    // The entry was a folder when it was listed; should it have been swapped for a link since,
    // the link is not followed.
    FLevels.push_back(std::make_unique<TSearchData>(folder, true));
    ++FLevel;
    if (FLevels.back()->Failed()) failedFolders_.push_back(FLevels.back()->FDir);
}

void TDirSearch::Leave() {
    FLevels.pop_back();
    --FLevel;
    if (InWildLevels()) --FWildIndex;
    FLevels.back()->Advance();  // past the folder just finished
}

void TDirSearch::NextFile(TSearchRec& rec, std::string& name) {
    for (;;) {
        if (FLevels.empty()) {
            name.clear();
            return;
        }
        TSearchData& level = *FLevels.back();
        if (!level.HasEntry()) {
            if (FLevel == 0) {
                FLevels.clear();
                name.clear();
                return;
            }
            Leave();
            continue;
        }
        const TSearchRec& entry = level.FSearchRec;

        if (InWildLevels()) {
            if (IsSubDir(entry) && WildcardMatch(FWildDirs[FWildIndex], entry.Name)) {
                Enter(level.FDir + entry.Name);
                ++FWildIndex;
            } else {
                level.Advance();
            }
            continue;
        }

        if (IsDirEntry(entry)) {
            if (FRecurse && IsSubDir(entry)) {
                rec = entry;
                name = level.FDir + entry.Name + PathDelim;
                Enter(level.FDir + entry.Name);  // level stays on this entry until it is done
                return;
            }
            level.Advance();  // "." and "..", or any folder when not recursing
            continue;
        }

        // A file, link or special entry: a name without an extension is tested with a "." added,
        // so that "*.*" takes it too; the name handed out never carries that dot.
        const bool hasExtension = entry.Name.find('.') != std::string::npos;
        if (WildcardMatch(FFileMask, hasExtension ? entry.Name : entry.Name + '.')) {
            rec = entry;
            name = level.FDir + entry.Name;
            level.Advance();
            return;
        }
        level.Advance();
    }
}

}  // namespace tessary

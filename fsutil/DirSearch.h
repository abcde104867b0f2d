#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileFind.h"
#include "platform/Object.h"

namespace tessary {

// True when the entry is a folder other than "." and "..".
bool IsSubDir(const TSearchRec& rec);
// True when the entry is a folder, "." and ".." included. Links to folders are not folders.
bool IsDirEntry(const TSearchRec& rec);

// One listing of one folder, read in full when it is made, so that a walk holds no open handle
// however deep it goes.
class TSearchData : public TObject {
  public:
    // Lists the folder ("" lists the current folder) and moves to its first entry. With
    // noFollow a folder path that has become a symbolic link is not listed.
    explicit TSearchData(const std::string& folder, bool noFollow = false);

    // Moves to the next entry; does nothing once the listing is exhausted.
    void Advance();
    bool HasEntry() const { return FFindResult == 0; }
    // True when the folder could not be listed, or the listing broke off before its end.
    bool Failed() const { return FNoHandle || FReadError; }

    std::string FDir;                 // the folder, ending with "/" (empty for the current one)
    int FFindResult = feNoMoreFiles;  // 0 while FSearchRec holds a current entry
    TSearchRec FSearchRec;
    bool FNoHandle = false;   // the folder could not be opened
    bool FReadError = false;  // reading the folder failed part way

  private:
    std::vector<TSearchRec> entries_;
    size_t next_ = 0;
};

// Walks a folder tree depth first and pre-order, handing out one path per NextFile call: files
// whose names match the mask and, when recursing, every sub-folder it enters (ending with "/").
// Entries come in the order the file system lists them. The start path may hold wildcards in
// its folder part ("/data/p*/raw/"); those folder levels are matched first and not reported.
//
// Symbolic links and special files (devices, fifos, sockets) are never entered or followed;
// they are handed out like files (when their name matches the mask) and their search record's
// Kind tells what they are, so that callers can refuse them. There is no depth limit. A folder
// that cannot be listed is still reported and yields nothing; it is also noted in
// FailedFolders(), so that a caller can tell that the walk missed something.
class TDirSearch : public TObject {
  public:
    TDirSearch(const std::string& startFolder, bool recurse, const std::string& fileMask);
    ~TDirSearch() override;
    TDirSearch(const TDirSearch&) = delete;
    TDirSearch& operator=(const TDirSearch&) = delete;

    // Puts the next path into name ("" when the search is over) and the entry's record (name,
    // kind, attributes, size, date) into rec.
    void NextFile(TSearchRec& rec, std::string& name);

    // Folders (ending with "/") whose listing failed or broke off, in the order met.
    const std::vector<std::string>& FailedFolders() const { return failedFolders_; }

  private:
    void Enter(const std::string& folder);
    void Leave();
    bool InWildLevels() const { return FLevel < FWildLevels; }

    std::vector<std::unique_ptr<TSearchData>> FLevels;  // index 0 is the start folder
    int FLevel = 0;
    std::string FFileMask;
    bool FRecurse = false;
    std::vector<std::string> FWildDirs;  // one mask per wildcard folder level, outermost first
    int FWildLevels = 0;
    int FWildIndex = -1;
    std::vector<std::string> failedFolders_;
};

}  // namespace tessary

#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/FileFind.h"
#include "platform/Strings.h"

namespace tessary {

class TSortedZip;
class TZipProgress;
class TZipWriter;

// Tells the component's OnSkippingFile that a path is not packed (not a regular file, or a
// folder that could not be listed).
void ReportRefused(TZipWriter& writer, const std::string& path);

// The expansion of the component's FilesList into the lines a Zip call packs: explicit paths are
// checked and kept in their places, patterns are searched and their files added. Excluded paths,
// missing ones, links and special files, the archive itself and, when the component only
// freshens, paths without an entry go; the bytes of the files kept are counted for the progress.
class TFilesListExpansion {
  public:
    // loaded: the directory the component held when Zip began (freshen looks names up in it).
    TFilesListExpansion(TZipWriter& writer, const TSortedZip* loaded, TZipProgress& progress);

    void Run();

  private:
    // True when the path has an entry in the loaded directory.
    bool HasExistingEntry(const std::string& path) const;
    // The archive's own file identity (device, inode), when it exists.
    std::optional<std::pair<uint64_t, uint64_t>> ArchiveIdentity() const;
    bool IsArchiveItself(const std::string& path, const TSearchRec& rec,
                         const std::optional<std::pair<uint64_t, uint64_t>>& archive) const;
    void ExpandPatterns(const TStrings& patterns);

    TZipWriter& w_;
    TZipProgress& progress_;
    const bool freshen_;
    // Stored names of the loaded directory, when freshening.
    std::set<std::string> existingNames_;
};

}  // namespace tessary

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "archive/ZipObj.h"
#include "platform/Stream.h"
#include "platform/Strings.h"

namespace tessary {

class TEntryPacker;
class TEntryRecords;
class TNewDirectory;
class TZipOutput;
class TZipWriter;

// The update of an existing archive by a Zip call: the new archive is written into a temporary
// file, the old entries are carried over into it byte for byte or replaced by the lines of
// FilesList that name them, and the new archive then takes the old one's place in one step.
class TUpdateMerge {
  public:
    // disposeList: where the lines go whose files are to be deleted after the call (nullptr
    // when they are not).
    TUpdateMerge(TZipWriter& writer, TZipOutput& output, TEntryRecords& records,
                 TNewDirectory& directory, TEntryPacker& packer, TStrings* disposeList);
    ~TUpdateMerge();
    TUpdateMerge(const TUpdateMerge&) = delete;
    TUpdateMerge& operator=(const TUpdateMerge&) = delete;

    // Creates the temporary file that becomes the archive, with the permissions of the old
    // archive, whose mode is given.
    void CreateOutput(mode_t oldMode);
    // Writes the entries of the old archive (the component holds it open) in their order: each
    // kept, or replaced by a new entry from the line of FilesList that names it. The lines used
    // leave FilesList.
    void MergeExistingEntries();
    // Puts the new archive in the old one's place; the old one stays should that fail.
    void ReplaceArchive();

  private:
    void CopyExistingEntry(TZipHeaderInfo& entry, const TZipHeaderInfo& old);
    void CopyBytes(TStream& from, int64_t count, uint32_t& crc);
    void ReadExact(int64_t position, void* buffer, int64_t count);

    static constexpr int32_t kBlockSize = 32768;

    TZipWriter& w_;
    TZipOutput& output_;
    TEntryRecords& records_;
    TNewDirectory& directory_;
    TEntryPacker& packer_;
    TStrings* const disposeList_;
    // The rebuilt archive's permissions, those of the archive it replaces.
    unsigned oldMode_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace tessary

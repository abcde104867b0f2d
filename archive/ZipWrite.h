#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/MultiVolumeNames.h"
#include "archive/MultiVolumeSet.h"
#include "archive/MultiVolumeSpill.h"
#include "archive/PackJob.h"
#include "archive/SortedZip.h"
#include "archive/ZipObj.h"
#include "archive/ZipWriter.h"
#include "fsutil/LFNFileStream.h"
#include "platform/FileFind.h"
#include "platform/Strings.h"

namespace tessary {

class TUiServices;

// One Zip call of a TZipWriter, made by Zip() for that call only. It holds everything the call
// changes while it runs (the output and its volumes, the new directory, the names taken, the
// entries carried over from the archive being updated, the progress counts) and the steps that
// write the archive. It reads the component's settings and raises the component's events with
// the component as sender; when the call succeeds the component takes over the new directory,
// the entry checks and the archive's final name.
//
// The steps live in one file per concept: the call itself and its directory (ZipWrite.cpp), the
// output and the headers (ZipWriteOutput.cpp), the volumes of multi-volume output
// (ZipWriteVolumes.cpp), the expansion of FilesList (ZipWriteExpand.cpp), the packing of new
// entries (ZipWriteEntry.cpp) and the merge with the archive being updated (ZipWriteMerge.cpp).
class TZipWrite {
  public:
    // savedSort: the sort order the component had when Zip began, which its new directory gets;
    // ui: where the call's own messages go (the component's services when the call began).
    TZipWrite(TZipWriter& writer, TZipSortMode savedSort, TUiServices& ui);
    ~TZipWrite();
    TZipWrite(const TZipWrite&) = delete;
    TZipWrite& operator=(const TZipWrite&) = delete;

    // Writes the archive; returns the number of entries written from FilesList. On failure the
    // files this call created are gone and the old archive is as it was.
    int Run();

    // The component's default multi-volume preparation: the estimate for the configuration
    // file, the first volume's limit, and the refusal of limits that leave no room.
    void PrepareMultiVolume();
    // The component's routines for the entry being packed on the caller's thread.
    int32_t ReadSourceBlock(uint8_t* buffer, int32_t size);
    int32_t WriteArchiveBlock(uint8_t* buffer, int32_t count);

  private:
    class TDirectSink;
    // A new entry between its preparation and its conclusion.
    struct TEntryPlan {
        TZipHeaderInfo* Header = nullptr;  // registered in the new directory
        std::string EventPath;             // the path the entry's events name
        TZipEntryCheck Check;
        std::unique_ptr<TZipHeaderInfo> Owned;  // the header until the entry is written
        int Line = -1;                          // its line of FilesList
    };
    // The message of every output that takes fewer bytes than given.
    static constexpr const char* kNoRoom = "Not enough room to write archive";
    static constexpr int32_t kBlockSize = 32768;
    static constexpr int32_t kOutBufferSize = 65536;
    // The single archive file is written on a thread of its own, in pieces this large.
    static constexpr int32_t kBehindBufferSize = 1 << 20;

    // --- The call and its directory (ZipWrite.cpp) --------------------------------------------
    void OpenOutput();
    void CarryEndRecord();
    void WriteNewFiles();
    // Packs the new entries on Threads threads: workers pack entries ahead into memory while
    // this thread writes them in order.
    void WriteNewFilesInParallel(unsigned threads);
    void RegisterEntry(int lineIndex);
    // Adds an entry to the new directory; EListError "Duplicate Object index" for a name that
    // is already there.
    void AddEntry(std::unique_ptr<TZipHeaderInfo> entry);
    bool NameTaken(const TZipHeaderInfo& header) const;
    void WriteCentralDirectory();
    void FailureCleanup();
    void FinishSuccess();
    void DisposeFiles();
    // The last-write stamp of the archive file (0 when it can not be opened).
    static int64_t ArchiveStampOf(const std::string& path);

    // Gives the event loop its turn when the component asks for it.
    void LetEventsRun();
    // True when the name holds a byte outside ASCII (it is then stored as UTF-8).
    static bool HasHighByte(const std::string& s);

    // --- Output and headers (ZipWriteOutput.cpp) ---------------------------------------------
    // Every byte of the archive goes through WriteOut, which raises ENotEnoughRoom when the
    // output takes fewer bytes than given.
    void WriteOut(const void* data, int32_t count);
    void FlushOut();
    // FlushOut, then waits until the output is written (it may be written on a thread of its
    // own) and raises ENotEnoughRoom when any of it failed.
    void FinishOut();
    // Creates the single archive file outFileName_ (no link followed), written behind. A new
    // archive is created exclusively, so that a file that appeared under its name meanwhile is
    // never emptied, and is held under a shared lock while it is written, which tells other
    // runs that its writer lives.
    void CreateSingleOutput(bool exclusive);
    // Writes the local header at the output's position and records that position.
    void WriteLocalHeader(TZipHeaderInfo& header);
    // Writes the local header again at its recorded position, with the same length.
    void RewriteLocalHeader(TZipHeaderInfo& header);
    // The local header as written: the record, then the Zip64 extra field when it has one, then
    // for a new entry the extra field this writer makes (an entry carried over from the old
    // archive gets the rest of its own local extra field from its caller).
    std::vector<uint8_t> LocalHeaderBytes(TZipHeaderInfo& header) const;
    // The extra field this writer makes for a new entry besides Zip64: the extended timestamp
    // when asked for, then the AES block of an AES entry.
    std::vector<uint8_t> NewEntryExtra(const TZipHeaderInfo& header) const;
    // The central record of an entry as the directory holds it: the record, the name, the extra
    // field (the Zip64 block when a value does not fit, then the other blocks) and the comment.
    // Sets the entry's extra field length, and the version fields when it is Zip64.
    std::vector<uint8_t> CentralRecordBytes(TZipHeaderInfo& entry) const;

    // --- Multi-volume output (ZipWriteVolumes.cpp) -------------------------------------------
    // True while a multi-volume Zip runs.
    bool MultiVolume() const { return zipMode_ != mmNone; }
    // Bytes the current volume may still take (may be 0 or negative).
    int64_t SpaceLeft() const;
    // Closes the current volume and opens the next.
    void StartNextVolume();
    void WriteDiskLabel();
    // Starts the next volume when a record of `size` bytes does not fit: with the header rule
    // when size >= SpaceLeft, otherwise when size > SpaceLeft. A record that does not fit on
    // a volume that holds nothing yet raises ENotEnoughRoom instead of starting volume after
    // volume.
    void MakeRoom(int64_t size, bool headerRule);
    // Space check before a local header; sets the header's volume and offset.
    void FitLocalHeader(TZipHeaderInfo& header);
    // Writes the final local header at the end of the current volume, then the spill file.
    void FinishSpilledEntry(TZipHeaderInfo& header);
    void CopySpillToVolumes(TSpillFile& spill);
    // The file progress while the spill file is copied, and the total.
    void ReportCopyProgress(int64_t copied, int64_t spillSize);
    // Writes the configuration file; its failures are shown, never raised.
    void ZipConfigFile(const std::string& fileName);
    // Volume names after a successful multi-volume Zip, and the configuration file.
    void FinishVolumes();
    void WriteConfigurationAfterZip();
    // Opens outFileName_ as the next volume (an existing file of that name is emptied).
    void CreateVolume();
    // The file of block volume `number` (1-based) while the set is written; under split naming
    // the last volume takes ZipName only when the set is finished.
    std::string BlockVolumeName(int number) const;
    // Opens the first volume; a split archive's begins with its signature.
    void CreateFirstVolume();

    // --- Expansion of FilesList (ZipWriteExpand.cpp) -----------------------------------------
    void ExpandFilesList();
    // True when the path has an entry in the directory the component held when Zip began.
    bool HasExistingEntry(const std::string& path) const;
    // The archive's own file identity (device, inode), when it exists.
    std::optional<std::pair<uint64_t, uint64_t>> ArchiveIdentity() const;
    bool IsArchiveItself(const std::string& path, const TSearchRec& rec,
                         const std::optional<std::pair<uint64_t, uint64_t>>& archive) const;
    void ReportRefused(const std::string& path);

    // --- New entries (ZipWriteEntry.cpp) -----------------------------------------------------
    bool ZipOneFile(const std::string& line);
    // Everything of a new entry up to its data, on the caller's thread: source, header fields,
    // stored name, duplicate test, OnStartZip, the cipher's random bytes. nullptr when the line
    // gives no entry.
    std::unique_ptr<TPackJob> PrepareEntry(const std::string& line, TEntryPlan& plan);
    // Writes a prepared entry: local header, the data (packed here when runHere, else as a
    // worker packed it), the header fix-up, its check and OnEndZip.
    void ConcludeEntry(TEntryPlan& plan, TPackJob& job, bool runHere);
    // Progress events for n bytes taken from a source of size bytes.
    void ReportSourceBlock(int64_t size, int32_t n);
    void DrawRandom(uint8_t* out, size_t count);
    // Opens a source to read (no link followed); nullptr when it can not be opened and no
    // retry was asked for.
    std::unique_ptr<TLFNFileStream> OpenSource(const std::string& path);

    // --- The merge with the archive being updated (ZipWriteMerge.cpp) ------------------------
    void MergeExistingEntries();
    void CopyExistingEntry(TZipHeaderInfo& entry, const TZipHeaderInfo& old);
    void CopyBytes(TStream& from, int64_t count, uint32_t& crc);
    void ReadExact(int64_t position, void* buffer, int64_t count);
    void ReplaceArchive();

    TZipWriter& w_;
    TUiServices& ui_;
    const TZipSortMode savedSort_;

    // The output: the single archive file or the current volume.
    std::unique_ptr<TLFNFileStream> out_;
    std::string outFileName_;
    bool outCreated_ = false;
    bool updating_ = false;
    // The rebuilt archive's permissions, those of the archive it replaces.
    unsigned oldMode_ = 0;
    std::unique_ptr<uint8_t[]> ioBuffer_;

    // The new directory: entries in the archive's order, and the same by name.
    std::unique_ptr<TSortedZip> newEntries_;
    std::unique_ptr<TSortedZip> nameIndex_;
    std::unique_ptr<TEndCentral> newEndCentral_;
    // The header of the entry being prepared on the caller's thread.
    std::unique_ptr<TZipHeaderInfo> zipHeader_;
    std::unique_ptr<TStrings> disposeList_;
    int result_ = 0;

    // Progress: the bytes of the sources in all, those taken, and those of the current file.
    int64_t totalBytes_ = 0;
    int64_t bytesDone_ = 0;
    int64_t fileBytesDone_ = 0;

    // Multi-volume output.
    TMultiMode zipMode_ = mmNone;
    TVolumeNaming volumeNaming_ = vnNumbered;
    TVolumeSet volumes_;  // the volumes this call created
    int disk_ = 0;        // the volume being written, 0-based
    int64_t volumeLimit_ = 0;
    std::unique_ptr<TSpillFile> spill_;  // one entry's spill file while it is written

    // The entry being packed on the caller's thread, for ReadSourceBlock and WriteArchiveBlock.
    TPackJob* currentJob_ = nullptr;
    // Exact stored names of the archive being written: names that differ only in letter case
    // are different files on this system and each gets its entry.
    std::set<std::string> writtenNames_;
    // Names of entries prepared and not yet written (packed on several threads).
    std::set<std::string> pendingNames_;
    // Stored names of the directory held when Zip began (freshen lookup).
    std::set<std::string> existingNames_;
    // Entries carried over from the old archive, with their central extra fields.
    std::map<const TZipHeaderInfo*, std::vector<uint8_t>> carried_;
    std::vector<TZipEntryCheck> newChecks_;
};

}  // namespace tessary

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/AesCipher.h"
#include "archive/MultiVolumeSet.h"
#include "archive/MultiVolumeSpill.h"
#include "archive/MultiZipInfo.h"
#include "archive/PackJob.h"
#include "archive/SortedZip.h"
#include "archive/ZipObj.h"
#include "archive/ZipReader.h"
#include "fsutil/LFNFileStream.h"
#include "platform/FileFind.h"
#include "platform/FileIdentity.h"
#include "platform/Random.h"
#include "platform/Strings.h"

namespace tessary {

class TZipWriter;

// The cipher of new entries when a password is set: the traditional ZIP cipher, or AES (the
// AE-1/AE-2 format) with a key of 128, 192 or 256 bits.
enum class TZipEncryption : uint8_t { Traditional, Aes128, Aes192, Aes256 };

// Treatment of files that already have an entry in the archive being updated.
enum class TZipAction : uint8_t { zaUpdate, zaReplace, zaFreshen };
// What happens to an existing entry that a line of FilesList named.
enum class TUpdateAction : uint8_t { uaReplacing, uaKeeping };

// Event types of the writer. The first parameter is the component; reference parameters carry
// the handler's answer.
using TStartZipInfo = std::function<void(TZipWriter& sender, int numFiles, int64_t totalBytes,
                                         TEndCentral& endCentralRecord, bool& stopNow)>;
// The handler may change the entry's fields (name, date, attributes ...) before it is written,
// or give another header object in its place (nullptr leaves the file out).
using TStartZipEvent = std::function<void(TZipWriter& sender, const std::string& fName,
                                          std::unique_ptr<TZipHeaderInfo>& zipHeader, bool& skip)>;
using TEndZipFileEvent =
    std::function<void(TZipWriter& sender, const std::string& fName, int64_t uncompressedSize,
                       int64_t compressedSize, int64_t currentZipSize)>;
using TDisposeEvent = std::function<void(TZipWriter& sender, const std::string& fName, bool& skip)>;
using TDeleteEvent = std::function<void(TZipWriter& sender, const std::string& fName, bool& skip)>;
using TNoSuchFileEvent = std::function<void(TZipWriter& sender, const std::string& fName)>;
using TZipComplete = std::function<void(TZipWriter& sender, int fileCount)>;
using TUpdateEvent = std::function<void(TZipWriter& sender, TUpdateAction udAction, int fileIndex)>;
using TPrepareNextDisk = std::function<void(TZipWriter& sender, int diskNum)>;
using TOnRecursingFile = std::function<void(TZipWriter& sender, const std::string& fName)>;
using TEncryptEvent = std::function<void(TZipWriter& sender, uint8_t* buffer, int length,
                                         const std::string& password)>;

// What was written for one entry of the last successful Zip, so that a caller can prove the
// archive before it deletes the sources: read the StoredSize bytes at DataOffset back and
// compare their CRC-32 with StoredCRC. In a multi-volume archive the offsets are within volume
// Disk (0-based), and the stored bytes may go on at the start of the following volumes.
struct TZipEntryCheck {
    std::string Path;        // the source path ("" for an entry carried over from the old archive)
    std::string StoredName;  // Directory + FileName as written
    bool Folder = false;
    bool Copied = false;       // carried over unchanged from the archive being updated
    int64_t HeaderOffset = 0;  // position of the local header
    int64_t DataOffset = 0;    // position of the bytes after the local header and its extra
    int64_t StoredSize = 0;    // CompressedSize: encryption header and data as stored
    uint32_t PrepassCRC = 0;   // CRC-32 of the source from the pass before encryption
    uint32_t ReadCRC = 0;      // CRC-32 of the bytes read while packing (the entry's CRC32)
    uint32_t StoredCRC = 0;    // CRC-32 of the StoredSize bytes as written
    bool HadPrepass = false;   // PrepassCRC was computed (encrypted entries)
    int Disk = 0;              // volume of the local header (0 for a single-volume archive)
    TFileIdentity Source;      // the source as it was opened (a folder: as it was looked up)
};

// The archive writer component: writes a new archive or rebuilds an existing one from the paths
// and patterns of FilesList. It derives from the reader, so one object packs and extracts.
class TZipWriter : public TZipReader {
  public:
    TZipWriter();
    ~TZipWriter() override;

    void Assign(const TPersistent& source) override;
    void Loaded() override;

    // --- Properties with setters -------------------------------------------------------------
    void SetZipName(const std::string& value) override;
    bool GetCheckDiskLabels() const override;
    void SetCheckDiskLabels(bool value) override;
    TMultiMode GetMultiMode() const override;
    void SetMultiMode(TMultiMode value) override;

    bool StorePaths() const { return storePaths_; }
    // false also clears StoreVolumes and RelativePaths.
    void SetStorePaths(bool value);
    bool StoreVolumes() const { return storeVolumes_; }
    // true also sets StorePaths.
    void SetStoreVolumes(bool value);
    bool RelativePaths() const { return relativePaths_; }
    // true also sets StorePaths and Recurse.
    void SetRelativePaths(bool value);

    TMultiZipInfo& MultiZipInfo() { return *multiZipInfo_; }
    const TMultiZipInfo& MultiZipInfo() const { return *multiZipInfo_; }
    void SetMultiZipInfo(const TMultiZipInfo& value) { multiZipInfo_->Assign(value); }
    TStrings& ExcludeList() { return excludeList_; }
    void SetExcludeList(const TStrings& list) { excludeList_.Assign(list); }
    TStrings& NoCompressList() { return noCompressList_; }
    void SetNoCompressList(const TStrings& list) { noCompressList_.Assign(list); }

    // The cipher of the new entries of an encrypting Zip (Password not empty): Traditional (the
    // default) or AES. An AES entry is written in the AE-2 format (CRC field 0) when its file is
    // under 20 bytes, in AE-1 otherwise, with method 99 and the AES block in both headers;
    // OnEncrypt serves the traditional cipher only. Entries carried over from the archive being
    // updated keep their bytes, whatever their cipher.
    TZipEncryption Encryption() const { return encryption_; }
    void SetEncryption(TZipEncryption value) { encryption_ = value; }

    // --- Plain properties ---------------------------------------------------------------------
    int PackLevel = 6;  // 0 = store every entry; 1 to 9 = deflate level
    bool Recurse = false;
    bool Dispose = false;  // delete the sources after a successful Zip
    TZipAction ZipAction = TZipAction::zaUpdate;
    bool Store83Names = false;
    std::string TempPath;
    bool SkipIfArchiveBitNotSet = false;
    bool ResetArchiveBitOnZip = false;
    bool AddDirEntriesOnRecurse = false;
    // Every line of FilesList names one file, or one folder with a trailing separator, exactly:
    // no line is taken as a pattern, and no folder is searched. A caller that listed the files
    // itself packs exactly that list, whatever characters the names hold.
    bool ExactFilesList = false;
    // New entries carry an extended timestamp block (the modification time in UTC seconds) in
    // their local and central headers, so that other tools restore the time whatever their
    // time zone. Off: the headers hold the DOS time alone.
    bool AddExtendedTimestamp = false;

    // --- Events -------------------------------------------------------------------------------
    TStartZipInfo OnStartZipInfo;
    TStartZipEvent OnStartZip;
    TEndZipFileEvent OnEndZip;
    TDisposeEvent OnDisposeFile;
    TDeleteEvent OnDeleteEntry;
    TNoSuchFileEvent OnNoSuchFile;
    TZipComplete OnZipComplete;
    TUpdateEvent OnUpdate;
    TPrepareNextDisk OnPrepareNextDisk;
    TOnRecursingFile OnRecursingFile;
    TEncryptEvent OnEncrypt;

    // --- Operations ---------------------------------------------------------------------------
    // Writes the archive ZipName from FilesList and returns the number of entries written from
    // it (new files, replaced files and folder entries). FilesList is empty afterwards.
    int Zip();

    // True when a pattern of ExcludeList matches: a pattern holding a path separator is matched
    // against the whole path, any other against its name part. ASCII case is ignored.
    bool IsExcluded(const std::string& path) const;
    // The same test over NoCompressList, always against the bare name.
    bool IsNoCompress(const std::string& name) const;

    // The folder for the temporary file of an update.
    std::string TempDirectory() const;
    // The folder part under which a path's entry would be stored.
    std::string LookupDirectory(const std::string& path) const;
    // True when the line names the entry.
    bool MatchesEntry(const std::string& line, const TZipHeaderInfo& entry) const;

    // Per-entry facts of the last successful Zip, in the order of the archive.
    const std::vector<TZipEntryCheck>& EntryChecks() const { return entryChecks_; }

    // The two routines through which every byte of a new entry's data flows, for the entry
    // being packed on the caller's thread (0 when there is none).
    // Reads up to size bytes of the current source, updating its CRC and the progress events.
    int32_t ReadSourceBlock(uint8_t* buffer, int32_t size);
    // Encrypts (when a password is set) and writes size * count bytes; ENotEnoughRoom when the
    // output takes fewer.
    int32_t WriteArchiveBlock(uint8_t* buffer, int32_t size, int32_t count);

    // The source of the random bytes in encryption headers and AES salts, kept by the caller;
    // nullptr (the default) for the operating system's. They are drawn in the archive's order
    // whatever the thread count, so a seeded source gives the same archive for any Threads.
    void SetRandomSource(TRandomSource* source) { randomSource_ = source; }

    // Packed output held in memory while entries are packed on several threads, at most.
    static constexpr int64_t kPackMemoryBudget = 64 << 20;

  protected:
    // --- Multi-volume output (MultiVolumeWriter.cpp) --------------------------------------
    // Run before anything is written: the estimate for the configuration file, the first
    // volume's limit, and the refusal of limits that leave no room (ENotEnoughRoom).
    virtual void PrepareMultiVolume();
    // True while a multi-volume Zip runs.
    bool MultiVolume() const { return zipMode_ != mmNone; }
    // Bytes the current volume may still take (may be 0 or negative).
    int64_t SpaceLeft() const;
    // Free bytes on the file system of the volume about to be written (-1 when unknown).
    virtual int64_t VolumeFreeSpace(const std::string& volumeName) const;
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
    // Opens FOutFileName as the next volume (an existing file of that name is emptied).
    void CreateVolume();
    // The file of block volume `number` (1-based) while the set is written; under split naming
    // the last volume takes ZipName only when the set is finished.
    std::string BlockVolumeName(int number) const;
    // Opens the first volume; a split archive's begins with its signature.
    void CreateFirstVolume();

    void ExpandFilesList();
    bool ZipOneFile(const std::string& path);
    std::string MakeStoredDirectory(const std::string& path, const std::string& root) const;
    void MergeExistingEntries();
    void CopyExistingEntry(TZipHeaderInfo& entry, const TZipHeaderInfo& old);
    void WriteCentralDirectory();
    // The central record of an entry as the directory holds it: the record, the name, the extra
    // field (the Zip64 block when a value does not fit, then the other blocks) and the comment.
    // Sets the entry's extra field length, and the version fields when it is Zip64.
    std::vector<uint8_t> CentralRecordBytes(TZipHeaderInfo& entry) const;
    void ReplaceArchive();
    void DisposeFiles();
    // True when the path has an entry in the directory the component held when Zip began.
    bool HasExistingEntry(const std::string& path) const;

    // Every byte of the archive goes through WriteOut, which raises ENotEnoughRoom when the
    // output takes fewer bytes than given.
    void WriteOut(const void* data, int32_t count);
    void FlushOut();
    // FlushOut, then waits until the output is written (it may be written on a thread of its
    // own) and raises ENotEnoughRoom when any of it failed.
    void FinishOut();
    // Writes the local header again at its recorded position, with the same length.
    void RewriteLocalHeader(TZipHeaderInfo& header);
    // Writes the local header at the output's position and records that position.
    void WriteLocalHeader(TZipHeaderInfo& header);
    // The local header as written: the record, then the Zip64 extra field when it has one, then
    // for a new entry the extra field this writer makes (an entry carried over from the old
    // archive gets the rest of its own local extra field from its caller).
    std::vector<uint8_t> LocalHeaderBytes(TZipHeaderInfo& header) const;
    // The extra field this writer makes for a new entry besides Zip64: the extended timestamp
    // when asked for, then the AES block of an AES entry.
    std::vector<uint8_t> NewEntryExtra(const TZipHeaderInfo& header) const;

    // Working state of one Zip call.
    std::unique_ptr<TLFNFileStream> FOutStream;
    std::string FOutFileName;
    bool FUpdating = false;
    std::unique_ptr<TSortedZip> FNewEntries;
    std::unique_ptr<TSortedZip> FNameIndex;
    std::unique_ptr<TEndCentral> FNewEndCentral;
    std::unique_ptr<TZipHeaderInfo> FZipHeader;
    int64_t FFileBytesDone = 0;
    std::unique_ptr<TStrings> FDisposeList;
    int FResult = 0;
    // Multi-volume output.
    int64_t FVolumeLimit = 0;
    std::unique_ptr<TSpillFile> FSpillStream;  // one entry's spill file while it is written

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
    static constexpr int32_t kBlockSize = 32768;
    static constexpr int32_t kOutBufferSize = 65536;
    // The single archive file is written on a thread of its own, in pieces this large.
    static constexpr int32_t kBehindBufferSize = 1 << 20;

    void OpenOutput();
    // Creates the single archive file FOutFileName (no link followed), written behind. A new
    // archive is created exclusively, so that a file that appeared under its name meanwhile is
    // never emptied, and is held under a shared flock while it is written, which tells other
    // runs that its writer lives.
    void CreateSingleOutput(bool exclusive);
    void WriteNewFiles();
    // Packs the new entries on Threads threads: workers pack entries ahead into memory while
    // this thread writes them in order.
    void WriteNewFilesInParallel(unsigned threads);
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
    void CarryEndRecord();
    void FailureCleanup();
    void FinishSuccess(TZipSortMode savedSort);
    void RegisterEntry(int lineIndex);
    // Adds an entry to the new directory; EListError "Duplicate Object index" for a name that
    // is already there.
    void AddEntry(std::unique_ptr<TZipHeaderInfo> entry);
    bool NameTaken(const TZipHeaderInfo& header) const;
    // Opens a source to read (no link followed); nullptr when it can not be opened and no
    // retry was asked for.
    std::unique_ptr<TLFNFileStream> OpenSource(const std::string& path);
    void CopyBytes(TStream& from, int64_t count, uint32_t& crc);
    void ReadExact(int64_t position, void* buffer, int64_t count);
    // The archive's own file identity (device, inode), when it exists.
    std::optional<std::pair<uint64_t, uint64_t>> ArchiveIdentity() const;
    bool IsArchiveItself(const std::string& path, const TSearchRec& rec,
                         const std::optional<std::pair<uint64_t, uint64_t>>& archive) const;
    static int64_t StampOf(const std::string& path);
    void ReportRefused(const std::string& path);

    std::unique_ptr<TMultiZipInfo> multiZipInfo_;
    TStrings excludeList_;
    TStrings noCompressList_;
    TZipEncryption encryption_ = TZipEncryption::Traditional;
    TRandomSource* randomSource_ = nullptr;
    // The entry being packed on the caller's thread, for ReadSourceBlock and WriteArchiveBlock.
    TPackJob* currentJob_ = nullptr;
    bool storePaths_ = false;
    bool storeVolumes_ = false;
    bool relativePaths_ = false;

    // Exact stored names of the archive being written: names that differ only in letter case
    // are different files on this system and each gets its entry.
    std::set<std::string> writtenNames_;
    // Names of entries prepared and not yet written (packed on several threads).
    std::set<std::string> pendingNames_;
    // Stored names of the directory held when Zip began (freshen lookup).
    std::set<std::string> existingNames_;
    // Entries carried over from the old archive, with their central extra fields.
    std::map<const TZipHeaderInfo*, std::vector<uint8_t>> carried_;
    std::vector<TZipEntryCheck> entryChecks_;
    std::vector<TZipEntryCheck> newChecks_;
    bool outCreated_ = false;
    TMultiMode zipMode_ = mmNone;              // MultiMode of the running Zip
    TVolumeNaming volumeNaming_ = vnNumbered;  // volume naming of the running Zip
    TVolumeSet volumes_;                       // the volumes the running Zip created
    unsigned oldMode_ = 0;
    std::unique_ptr<uint8_t[]> ioBuffer_;
};

}  // namespace tessary

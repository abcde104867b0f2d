#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/AesCipher.h"
#include "archive/MultiZipInfo.h"
#include "archive/ZipObj.h"
#include "archive/ZipReader.h"
#include "platform/FileIdentity.h"
#include "platform/Random.h"
#include "platform/Strings.h"

namespace tessary {

class TEntryPacker;
class TUpdateMerge;
class TVolumeWriter;
class TZipProgress;
class TZipWriter;
class TZipWrite;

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
    // Run before anything is written, through the running call: the estimate for the
    // configuration file, the first volume's limit, and the refusal of limits that leave no
    // room (ENotEnoughRoom).
    virtual void PrepareMultiVolume();
    // Free bytes on the file system of the volume about to be written (-1 when unknown).
    virtual int64_t VolumeFreeSpace(const std::string& volumeName) const;
    // The folder under which a path's entry is stored, from the path settings; root is the
    // RootDir the call uses.
    std::string MakeStoredDirectory(const std::string& path, const std::string& root) const;

  private:
    // The call writes the component's directory and name when it succeeds; its parts read the
    // component's protected state (the loaded directory, the open archive, the buffer size, the
    // random source) and raise its events.
    friend class TZipWrite;
    friend class TEntryPacker;
    friend class TUpdateMerge;
    friend class TVolumeWriter;
    friend class TZipProgress;

    std::unique_ptr<TMultiZipInfo> multiZipInfo_;
    TStrings excludeList_;
    TStrings noCompressList_;
    TZipEncryption encryption_ = TZipEncryption::Traditional;
    TRandomSource* randomSource_ = nullptr;
    bool storePaths_ = false;
    bool storeVolumes_ = false;
    bool relativePaths_ = false;
    std::vector<TZipEntryCheck> entryChecks_;
    // The running call, while Zip runs (for the routines and steps forwarded to it).
    TZipWrite* job_ = nullptr;
};

}  // namespace tessary

#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/MultiVolumeNames.h"
#include "archive/SortedZip.h"
#include "archive/ZipCipher.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipObj.h"
#include "fsutil/LFNFileStream.h"
#include "platform/DosTime.h"
#include "platform/Persistent.h"
#include "platform/Strings.h"
#include "platform/UiServices.h"

namespace tessary {

enum TIncompleteZipMode : uint8_t { izAssumeMulti, izAssumeBad, izAssumeNotAZip };
// Scoped, as its value names are common words.
enum class TUZOverwriteMode : uint8_t { Prompt, Always, Never, ifNewer, ifOlder };
enum TSkipReason : uint8_t { srBadPassword, srNoOverwrite, srFileOpenError, srCreateError };
enum TMultiMode : uint8_t { mmNone, mmSpan, mmBlocks };

class TZipReader;
class TExtractContext;
class TExtractOutput;
class TExtractPipeline;
struct TEntryJob;
struct TAesEntry;

// What kept an entry from coming back in an extraction.
enum class TExtractProblemKind : uint8_t {
    BadPassword,   // the archive password does not open the entry
    NotReplaced,   // the target exists and the overwrite policy or the user kept it
    CreateError,   // the target can not or must not be written
    Unreadable,    // the entry's local header can not be read
    BadCrc,        // the data does not match its CRC
    SizeMismatch,  // the data is not as long as the directory says
    WriteError,    // writing the file failed
    DiskFull,      // writing the file failed for want of space
    Unsupported,   // the entry's compression method is not one the reader decodes
    AuthFailed,    // an AES entry's authentication code does not match its data
};

// One entry that did not come back, with a sentence a user understands.
struct TExtractProblem {
    std::string Name;  // the entry's stored name, folder included
    TExtractProblemKind Kind = TExtractProblemKind::CreateError;
    std::string Detail;  // "wrong archive password", "disk full while writing <file>", ...
};

// Event types. The first parameter is the component raising the event; reference parameters
// carry the handler's answer.
using TStartUnzipInfo =
    std::function<void(TZipReader& sender, int numFiles, int64_t totalBytes, bool& stopNow)>;
using TFilePercentDone = std::function<void(TZipReader& sender, int percent)>;
using TTotalPercentDone = std::function<void(TZipReader& sender, int percent)>;
using TStartUnZipEvent =
    std::function<void(TZipReader& sender, int fileIndex, std::string& fName, bool& skip)>;
using TEndUnZipEvent =
    std::function<void(TZipReader& sender, int fileIndex, const std::string& fName)>;
using TPromptForOverwrite =
    std::function<void(TZipReader& sender, bool& overWriteIt, int fileIndex, std::string& fName)>;
using TSkippingFile = std::function<void(TZipReader& sender, TSkipReason reason,
                                         const std::string& fName, int fileIndex, bool& retry)>;
using TBadPassword =
    std::function<void(TZipReader& sender, int fileIndex, std::string& newPassword)>;
using TBadCRC =
    std::function<void(TZipReader& sender, uint32_t calcCRC, uint32_t storedCRC, int fileIndex)>;
using TIncompleteZip = std::function<void(TZipReader& sender, TIncompleteZipMode& incompleteMode)>;
using TGetNextDisk = std::function<void(TZipReader& sender, int nextDisk, std::string& fName)>;
using TUnZipComplete = std::function<void(TZipReader& sender, int fileCount)>;
using TGetNextBuffer =
    std::function<void(TZipReader& sender, uint8_t*& buffer, const std::string& fName,
                       int amountUsed, int bufferNum, bool& quit)>;
using TDecryptEvent = std::function<void(TZipReader& sender, uint8_t* buffer, int length,
                                         const std::string& password)>;

// The archive reader component: names one archive through ZipName, loads its directory (also
// from damaged, incomplete and multi-volume archives) and extracts entries into DestDir.
//
// Extraction never writes outside the destination folder: stored names that are rooted or
// begin with a drive letter are taken relative to it, names with a ".." component are skipped
// (srCreateError), and nothing is written through a symbolic link. Every file is written under
// a temporary name next to its target and takes the target's name only once its data passed
// the CRC check, so a failed or cut-off entry never leaves a file that looks complete and
// never destroys the file it was to replace. No entry is ever written over the archive being
// read. Folder entries get their mode and time once everything inside them is written.
class TZipReader : public TPersistent {
  public:
    TZipReader();
    ~TZipReader() override;
    TZipReader(const TZipReader&) = delete;
    TZipReader& operator=(const TZipReader&) = delete;

    // Copies the settings and handlers of another reader (not its directory).
    void Assign(const TPersistent& source) override;
    // Called after the settings were loaded from a stored form.
    virtual void Loaded();

    // --- Properties -----------------------------------------------------------------------
    int ThisVersion() const { return thisVersion_; }
    void SetThisVersion(int /*value*/) { thisVersion_ = 223; }
    const std::string& ZipName() const { return zipName_; }
    // A name ending in "?" lets the user pick the archive in a file dialog; any new name makes
    // the component forget the loaded directory.
    virtual void SetZipName(const std::string& value);
    const std::string& DestDir() const { return destDir_; }
    // "?" lets the user pick the folder; one trailing separator is removed.
    void SetDestDir(const std::string& value);
    const std::string& RootDir() const { return rootDir_; }
    // Stored with a trailing separator unless empty.
    void SetRootDir(const std::string& value);
    TStrings& FilesList() { return filesList_; }
    const TStrings& FilesList() const { return filesList_; }
    void SetFilesList(const TStrings& list) { filesList_.Assign(list); }
    virtual bool GetCheckDiskLabels() const { return checkDiskLabels_; }
    virtual void SetCheckDiskLabels(bool value) { checkDiskLabels_ = value; }
    virtual TMultiMode GetMultiMode() const { return multiMode_; }
    virtual void SetMultiMode(TMultiMode value) { multiMode_ = value; }
    // Threads decoding entries at once: 0 (the default) for one per processor, 1 for one entry
    // after the other on the caller's thread. With more than one, the caller's thread prepares
    // each entry (events up to OnStartUnZip, overwrite questions, the password check) while
    // workers decode and write the ones before it. Every event still comes on the caller's
    // thread, and an entry's events in the order and number they have with one thread; only
    // the OnStartUnZip of the next entries may come before the progress and OnEndUnZip of an
    // earlier one. Sets of volumes and a decipher handler always work one entry at a time.
    int Threads() const { return threads_; }
    void SetThreads(int value) { threads_ = value < 0 ? 0 : value; }

    // Where the component's own questions and messages go (overwrite, next disk, file and folder
    // dialogs): the services handed to it, or the process's UiServices() when none were. They
    // are asked on the thread that runs the call; services used from a thread that is not the
    // window's put the question to the window's thread and wait for the answer.
    TUiServices& UserInterface() const { return userInterface_ ? *userInterface_ : UiServices(); }
    // Not owned; nullptr goes back to UiServices().
    void SetUserInterface(TUiServices* services) { userInterface_ = services; }

    TZipSortMode SortMode = ByNone;  // assigning it does not re-sort; see Sort
    bool RecreateDirs = false;
    TUZOverwriteMode OverwriteMode = TUZOverwriteMode::Prompt;
    bool DoAll = false;
    TIncompleteZipMode IncompleteZipMode = izAssumeMulti;
    bool KeepZipOpen = false;
    bool DoProcessMessages = true;
    bool RetainAttributes = true;
    bool ReplaceReadOnly = false;
    bool FlushFilesOnClose = false;
    bool OEMConvert = true;
    // The archive password; never logged or shown.
    std::string Password;

    // --- Events ---------------------------------------------------------------------------
    TStartUnzipInfo OnStartUnZipInfo;
    TFilePercentDone OnFilePercentDone;
    TTotalPercentDone OnTotalPercentDone;
    TStartUnZipEvent OnStartUnZip;
    TEndUnZipEvent OnEndUnZip;
    TPromptForOverwrite OnPromptForOverwrite;
    TSkippingFile OnSkippingFile;
    TBadPassword OnBadPassword;
    TBadCRC OnBadCRC;
    TIncompleteZip OnInCompleteZip;
    TGetNextDisk OnGetNextDisk;  // the component's own disk prompt unless replaced
    TUnZipComplete OnUnZipComplete;
    TGetNextBuffer OnGetNextBuffer;  // declared for handlers; never raised
    TDecryptEvent OnDecrypt;

    // --- Operations -----------------------------------------------------------------------
    // Opens the archive and makes sure its directory is loaded; closes it again unless
    // KeepZipOpen.
    void ReadZip();
    // Opens the archive if it is closed and (re)loads the directory when needed.
    void OpenZip();
    void CloseZip();
    // Forgets everything about the archive, ZipName included.
    void ClearZip();
    // Reads the end record and the central directory from an open archive stream. The stream
    // may be replaced by another volume's stream; it names the open archive afterwards.
    void LoadDirectory(TStream*& stream);
    void Sort(TZipSortMode mode);
    // Extracts the selected entries; returns the number completed.
    int UnZip();
    // Checks the selected entries as UnZip would extract them (names, password, data against
    // its CRC and size) by decoding them into nothing: no file or folder is made, no question
    // about a target is asked. Counts, Problems and events are those of UnZip, OnEndUnZip
    // naming where the entry would go. Returns the number of entries that are sound.
    int Test();
    // Makes volume n (1-based) the open archive stream.
    void SwapDisk(int n);

    int Count() const;
    std::string Filename(int index) const;
    TDateTime FileDateTime(int index) const;
    std::string FileComment(int index);
    void SetFileComment(int index, const std::string& text);
    std::string ZipComment();
    void SetZipComment(const std::string& text);
    // The entry at index of the sorted view.
    const TZipHeaderInfo& Entry(int index) const;
    bool Busy() const { return FBusy; }
    bool Rebuilt() const { return FRebuilt; }
    // Why the loaded directory can not be trusted to hold every entry of the archive, as a
    // short lower-case reason ("its directory lists 2 of 7 entries", "its directory was rebuilt
    // from local headers"); "" when the end record and the directory agree. What could be read
    // is loaded all the same. Valid after ReadZip or OpenZip.
    std::string DirectoryDamage() const { return FDirectoryDamage; }
    int NumDisks() const { return FNumDisks; }
    // What was noticed about an archive that nevertheless reads in full, as a short lower-case
    // sentence ("312 bytes precede the archive; its offsets were adjusted"); "" when nothing.
    // Not damage: DirectoryDamage stays empty for it. Valid after ReadZip or OpenZip.
    std::string Warning() const { return FWarning; }
    // Bytes in front of a single-volume archive that its offsets do not count (a stub or
    // padding put before it later). Every offset read from the directory includes them.
    int64_t PrefixBytes() const { return FPrefixBytes; }
    // How the volumes of the loaded set of files are named: numbered ("set.001" ... "set.003")
    // or split ("set.z01", "set.z02", "set.zip"), told by the name of the volume opened.
    TVolumeNaming VolumeNaming() const { return FVolumeNaming; }
    // The file name the component's own disk prompt gives volume n (1-based) of the loaded set
    // of files.
    std::string VolumeName(int n) const;
    // The first volume of the loaded set of files that is not there, "" when all are (or the
    // archive is one file, or a set of spanned disks).
    std::string MissingVolume() const;

    // The outcome of the last UnZip, readable without events. Selected counts the entries
    // chosen for extraction (folder entries included); Extracted the entries completed
    // (UnZip's result); Skipped the entries given up before decoding (a skip reason, a skip
    // asked by OnStartUnZip, or an unreadable local header); Failed the entries whose data did
    // not pass the CRC check and were discarded, and those of a compression method the reader
    // does not decode. AllExtracted is true when every selected entry came back and the
    // extraction ran to its end.
    int SelectedCount() const { return FSelectedCount; }
    int ExtractedCount() const { return FExtractedCount; }
    int SkippedCount() const { return FSkippedCount; }
    int FailedCount() const { return FFailedCount; }
    bool AllExtracted() const { return FCompleted && FExtractedCount == FSelectedCount; }
    // Every entry of the last UnZip that did not come back and why, in the order met (an entry
    // left out by OnStartUnZip is the caller's choice and not listed). A write failure that ends
    // the extraction with an exception is listed as well.
    const std::vector<TExtractProblem>& Problems() const { return FProblems; }

  protected:
    void CheckIndex(int index) const;
    // The component's own disk prompt, assigned to OnGetNextDisk by the constructor.
    void DefaultGetNextDisk(int nextDisk, std::string& fName);
    void ProcessMessages() const;
    // Forgets the warning, the prefix and the volume naming of the loaded archive.
    void ForgetSetDetails();
    // Drops the loaded directory and its sorted view.
    void FreeEntries();
    // Reads the directory again from the local headers; false when that is not possible.
    bool RebuildFromLocalHeaders(TStream& stream);
    // True when a central record's signature stands at the stream's position (left there).
    static bool CentralRecordFollows(TStream& stream);
    // The reason for DirectoryDamage, from the end record, the entries loaded and the bytes
    // their records took (-1 when the directory was not walked as one piece).
    std::string DescribeDamage(int64_t directoryBytes) const;
    // Tells numbered from split volume names for the set whose last volume is open.
    void DetectVolumeNaming();
    // Detects bytes before a single-volume archive from where its end record stands, and
    // moves the directory's offset by them.
    void DetectPrefix(TStream& stream);
    // The last-write stamp of the file behind a stream (0 when there is none).
    static int64_t ArchiveStamp(TStream& stream);
    // The entry at index of the sorted view, without a range check.
    TZipHeaderInfo& SortedEntry(int index) const;
    TZipHeaderInfo& EntryAt(int index) const;

    // Extraction steps.
    int RunExtraction(bool testing);
    void Extract();
    void ExtractSelected(bool& resorted);
    // Prepares one entry and decodes it here, or hands it to the pipeline when there is one.
    void ExtractEntry(TExtractContext& context, TExtractPipeline* pipeline, int index, bool& retry);
    // Decodes a prepared entry on the caller's thread, reading through the archive stream.
    void RunHere(TEntryJob& job, TExtractContext& context);
    // Events, counts and problems of an entry whose data stage is over.
    void ConcludeEntry(TEntryJob& job, bool& retry);
    void ConcludeAfterFailure(TEntryJob& job);
    // Concludes the pipeline's finished jobs in order; with all, waits for every job.
    void ConcludeFinished(TExtractContext& context, TExtractPipeline& pipeline, bool all);
    // Ends the pipeline after a failure: drops what has not started, waits for the rest and
    // reports the files that came back.
    void AbandonPipeline(TExtractPipeline& pipeline);
    // The progress events of one block written, and of the blocks a job noted since the last
    // report.
    void ReportBlock(int64_t limit, int64_t written, int32_t count);
    void ReportNewBlocks(TEntryJob& job);
    unsigned EffectiveThreads() const;
    // The pipeline for this extraction, nullptr when the entries go one by one.
    std::unique_ptr<TExtractPipeline> MakePipeline() const;
    // Reads exactly count bytes of the archive at its position, going on to the next volume
    // of a set when one ends; raises EFatalUnzipError "Premature end of file reached" when the
    // archive (and its last volume) ends first.
    void ReadArchive(uint8_t* buffer, int32_t count);
    // The salt and verifier of an AES entry whose data starts at dataStart (ExtractAes.cpp);
    // nullopt when the entry is too short for them. dataStart and compressed then cover the
    // encrypted data alone.
    std::optional<TAesEntry> ReadAesStart(int64_t& dataStart, int64_t& compressed);
    // The bad-password answer for an entry whose password did not open it: true (retry) when
    // the handler gives another password, which becomes Password.
    bool AskNewPassword(int index);
    void SkipEntry(TSkipReason reason, const std::string& name, int index);
    // SkipEntry with the problem recorded for Problems().
    void GiveUpEntry(TSkipReason reason, const std::string& name, int index,
                     TExtractProblemKind kind, std::string detail);
    void AddProblem(TExtractProblemKind kind, std::string detail);
    // Records why the data of the current entry did not come out right.
    void AddDataProblem(const TExtractOutput& output, int64_t written, bool crcMatches,
                        const std::string& fName);
    // True when path names the open archive file (by name, or as the same file).
    // named: the path's own status (not followed), or nullptr when nothing has that name.
    bool IsOpenArchive(const std::string& path, const struct stat* named) const;
    // The skip of an existing target the overwrite policy keeps; true when it may be replaced.
    bool MayReplace(int index, std::string& fName);
    // Folder modes and times and the removal of stale temporaries, once the contents are done.
    void FinishFolders();

    std::string zipName_;
    std::string destDir_;
    std::string rootDir_;
    TStrings filesList_;
    bool checkDiskLabels_ = true;
    TMultiMode multiMode_ = mmNone;
    int thisVersion_ = 223;
    int threads_ = 0;
    TUiServices* userInterface_ = nullptr;

    std::unique_ptr<TLFNFileStream> FZipStream;
    // All entries in physical order, owned; nullptr when no directory is loaded.
    std::unique_ptr<TSortedZip> FEntries;
    // The sorted view when SortMode is not ByNone (otherwise FEntries itself serves).
    std::unique_ptr<TSortedZip> FSortedView;
    TEndCentral FEndCentral;
    TZipHeaderInfo FCurrentHeader;
    int64_t FArchiveDate = 0;  // last-write stamp of the archive file (ns); 0 when none
    int FCurrentDisk = 0;
    int FNumDisks = 1;
    bool FRebuilt = false;
    std::string FDirectoryDamage;
    std::string FWarning;
    int64_t FPrefixBytes = 0;
    TVolumeNaming FVolumeNaming = vnNumbered;
    std::string FLastVolume;  // the volume with the end record, as it was opened
    int32_t FBufferSize = 8192;
    bool FBusy = false;
    bool FTesting = false;  // the running extraction only checks
    int64_t FTotalBytes = 0;
    int64_t FBytesDone = 0;

    int FSelectedCount = 0;
    int FExtractedCount = 0;
    int FSkippedCount = 0;
    int FFailedCount = 0;
    bool FCompleted = false;
    std::vector<TExtractProblem> FProblems;
    // Folder entries whose mode and time are applied once their contents are written.
    struct TPendingFolder {
        std::string Path;
        uint32_t Attributes = 0;
        uint8_t Host = 0;
        uint32_t DosDateTime = 0;
        std::optional<TUtcTime> ModTimeUtc;
    };
    std::vector<TPendingFolder> FPendingFolders;
    // The folders this extraction wrote files into.
    std::set<std::string> FWrittenFolders;

    // The cipher state (Key0..Key2) and the running CRC-32 register of the entry being
    // processed.
    TZipCipher FCipher;
    uint32_t CRCValue = 0xFFFFFFFF;
};

}  // namespace tessary

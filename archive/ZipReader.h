#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/ExtractOutcome.h"
#include "archive/MultiVolumeNames.h"
#include "archive/SortedZip.h"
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
class TExtraction;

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
    // While UnZip or Test runs (in its event handlers) they give its outcome so far.
    int SelectedCount() const { return Outcome().Selected; }
    int ExtractedCount() const { return Outcome().Extracted; }
    int SkippedCount() const { return Outcome().Skipped; }
    int FailedCount() const { return Outcome().Failed; }
    bool AllExtracted() const { return Outcome().AllExtracted(); }
    // Every entry of the last UnZip that did not come back and why, in the order met (an entry
    // left out by OnStartUnZip is the caller's choice and not listed). A write failure that ends
    // the extraction with an exception is listed as well.
    const std::vector<TExtractProblem>& Problems() const { return Outcome().Problems; }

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

    // The threads that Threads stands for.
    unsigned EffectiveThreads() const;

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

  private:
    // Extracts (testing: checks) the selected entries; returns the number completed.
    int RunExtraction(bool testing);
    // The outcome of the extraction running now, otherwise that of the last one.
    const TExtractOutcome& Outcome() const;

    TExtraction* running_ = nullptr;  // the extraction of the call under way
    TExtractOutcome lastOutcome_;
};

}  // namespace tessary

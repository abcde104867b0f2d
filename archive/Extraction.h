#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/ExtractContext.h"
#include "archive/ExtractFolders.h"
#include "archive/ExtractOutcome.h"
#include "archive/ZipCipher.h"
#include "archive/ZipReader.h"
#include "platform/DosTime.h"

namespace tessary {

class TExtractOutput;
class TExtractPipeline;
class TLFNFileStream;
class TUiServices;
struct TAesEntry;
struct TEntryJob;

// The component's open archive as one extraction works on it, beyond the component's public
// surface: the archive stream (replaced whenever another volume is opened), the volume that
// stream is (0-based), the buffer size of the files written, and the entries of the sorted
// view, whose Included flags the extraction sets.
struct TExtractionArchive {
    const std::unique_ptr<TLFNFileStream>& Stream;
    const int& CurrentDisk;
    int32_t BufferSize = 8192;
    std::function<TZipHeaderInfo&(int index)> Entry;
};

// One UnZip or Test call of a reader component: the selection of the entries, their
// preparation on the caller's thread (target, overwrite policy, password), the data stage (here
// or on the pipeline's workers), their conclusion, and the folders' modes and times at the end.
// It holds everything of that call (counts, problems, progress, folders to finish) and lives
// for that call only. It reads the component's settings as they stand when it needs them,
// raises the component's events with the component as sender, and asks its questions through
// the services the component hands to the call. What fails a single entry is recorded in the
// outcome; what ends the call leaves Run as an exception.
class TExtraction {
  public:
    // testing: check the entries by decoding them into nothing; no file or folder is made.
    TExtraction(TZipReader& reader, TExtractionArchive archive, TUiServices& ui, bool testing);
    ~TExtraction();
    TExtraction(const TExtraction&) = delete;
    TExtraction& operator=(const TExtraction&) = delete;

    // Extracts the selected entries of the component's open archive and ends with
    // OnUnZipComplete, also when an exception ends it.
    void Run();
    // The outcome so far; complete once Run returned or raised.
    const TExtractOutcome& Outcome() const { return outcome_; }
    TExtractOutcome TakeOutcome() { return std::move(outcome_); }

  private:
    // A folder entry whose mode and time are applied once its contents are written.
    struct TPendingFolder {
        std::string Path;
        uint32_t Attributes = 0;
        uint8_t Host = 0;
        uint32_t DosDateTime = 0;
        std::optional<TUtcTime> ModTimeUtc;
    };

    void ExtractSelected(bool& resorted);
    // Sets the Included flags from DoAll and FilesList and adds up the bytes to extract;
    // returns the number of entries to do, included the number chosen.
    int SelectEntries(int& included);
    // Prepares one entry and decodes it here, or hands it to the pipeline when there is one and
    // the entry is not to go oneByOne (as an entry tried again with another password does).
    void ExtractEntry(int index, bool oneByOne, bool& retry);
    // A folder entry: the folder made (unless testing), its mode and time kept for the end.
    void ExtractFolderEntry(const TZipHeaderInfo& h, const std::optional<std::string>& folder,
                            int index);
    // Reads what stands before an encrypted entry's data and checks the password against it,
    // asking for another as long as the handler gives one: the AES salt and verifier into aes
    // (the password checked only when checkAesHere), or the traditional encryption header,
    // which keys cipher. Moves dataStart and compressed past it; false when the entry was
    // given up.
    bool OpenEncryption(const TZipHeaderInfo& h, int index, bool checkAesHere, int64_t& dataStart,
                        int64_t& compressed, std::optional<TAesEntry>& aes, TZipCipher& cipher);
    // Decodes a prepared entry on the caller's thread, reading through the archive stream.
    void RunHere(TEntryJob& job);
    // Concludes the jobs under way, so that what the entry being prepared reports (a problem,
    // a question, a skip) comes after what they report.
    void Settle();
    // Settles when a job under way writes to path or to a folder on its way: a folder is made
    // only once no file is being written where one of its parts goes.
    void SettleBefore(const std::string& path);
    // GiveUpEntry once the jobs under way are concluded.
    void SettleAndGiveUp(const TZipHeaderInfo& h, TSkipReason reason, const std::string& name,
                         int index, TExtractProblemKind kind, std::string detail);
    // Events, counts and problems of an entry whose data stage is over.
    void ConcludeEntry(TEntryJob& job, bool& retry);
    void ConcludeAfterFailure(TEntryJob& job);
    // Concludes the pipeline's finished jobs in order; with all, waits for every job.
    void ConcludeFinished(bool all);
    // Ends the pipeline after a failure: drops what has not started, waits for the rest and
    // reports the files that came back.
    void AbandonPipeline();
    // The progress events of one block written, and of the blocks a job noted since the last
    // report.
    void ReportBlock(int64_t limit, int64_t written, int32_t count);
    void ReportNewBlocks(TEntryJob& job);
    // The pipeline for this extraction, nullptr when the entries go one by one.
    std::unique_ptr<TExtractPipeline> MakePipeline() const;
    // Reads exactly count bytes of the archive at its position, going on to the next volume
    // of a set when one ends; raises EFatalUnzipError "Premature end of file reached" when the
    // archive (and its last volume) ends first.
    void ReadArchive(uint8_t* buffer, int32_t count);
    // The salt and verifier of the AES entry h whose data starts at dataStart (ExtractAes.cpp);
    // nullopt when the entry is too short for them. dataStart and compressed then cover the
    // encrypted data alone.
    std::optional<TAesEntry> ReadAesStart(const TZipHeaderInfo& h, int64_t& dataStart,
                                          int64_t& compressed);
    // The bad-password answer for an entry whose password did not open it: true (retry) when
    // the handler gives another password, which becomes the component's Password.
    bool AskNewPassword(int index);
    void SkipEntry(const TZipHeaderInfo& h, TSkipReason reason, const std::string& name, int index);
    // SkipEntry with the problem recorded.
    void GiveUpEntry(const TZipHeaderInfo& h, TSkipReason reason, const std::string& name,
                     int index, TExtractProblemKind kind, std::string detail);
    void AddProblem(const TZipHeaderInfo& h, TExtractProblemKind kind, std::string detail);
    // Records why the data of entry h did not come out right.
    void AddDataProblem(const TZipHeaderInfo& h, const TExtractOutput& output, int64_t written,
                        bool crcMatches, const std::string& fName);
    // True when path names the open archive file (by name, or as the same file).
    // named: the path's own status (not followed), or nullptr when nothing has that name.
    bool IsOpenArchive(const std::string& path, const struct stat* named) const;
    // The skip of an existing target the overwrite policy keeps; true when it may be replaced.
    bool MayReplace(const TZipHeaderInfo& h, int index, std::string& fName);
    // Folder modes and times and the removal of stale temporaries, once the contents are done.
    void FinishFolders();
    void ProcessMessages() const;
    TLFNFileStream& ArchiveStream() const { return *archive_.Stream; }

    TZipReader& reader_;
    TExtractionArchive archive_;
    TUiServices& ui_;
    const bool testing_;
    // The decoding state of the entries decoded on the caller's thread.
    TExtractContext context_;
    // The workers while the selected entries are extracted; nullptr when they go one by one.
    std::unique_ptr<TExtractPipeline> pipeline_;
    TExtractOutcome outcome_;
    int64_t totalBytes_ = 0;  // bytes of the entries still to extract
    int64_t bytesDone_ = 0;
    std::vector<TPendingFolder> pendingFolders_;
    // The folders this extraction wrote files into.
    std::set<std::string> writtenFolders_;
    TExtractFolders folders_;  // the entries' own folders, held open
};

}  // namespace tessary

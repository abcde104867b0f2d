#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/PackJob.h"
#include "archive/ZipObj.h"
#include "archive/ZipWriter.h"
#include "fsutil/LFNFileStream.h"
#include "platform/Strings.h"

namespace tessary {

class TEntryRecords;
class TNewDirectory;
class TSpillFile;
class TVolumeWriter;
class TZipOutput;
class TZipProgress;

// The new entries of a Zip call, one a line of FilesList: each is prepared on the caller's
// thread (source, header fields, stored name, duplicate test, OnStartZip, the cipher's random
// bytes), its data packed by a TPackJob (on worker threads when there are several, into memory,
// or here straight into the archive), and concluded on the caller's thread in the archive's
// order (local header, data, header fix-up, entry check, OnEndZip, and its place in the new
// directory).
class TEntryPacker {
  public:
    // disposeList: where the lines of the entries written go when the sources are to be
    // deleted after the call (nullptr otherwise).
    TEntryPacker(TZipWriter& writer, TZipOutput& output, const TEntryRecords& records,
                 TVolumeWriter& volumes, TNewDirectory& directory, TZipProgress& progress,
                 TStrings* disposeList);
    ~TEntryPacker();
    TEntryPacker(const TEntryPacker&) = delete;
    TEntryPacker& operator=(const TEntryPacker&) = delete;

    // Raises OnStartZipInfo (EUserCanceled when it stops the call), then writes an entry for
    // every line of FilesList, on the component's Threads.
    void WriteNewFiles();
    // Writes the entry of one line of FilesList on this thread; false when the line gives none.
    bool PackLine(int line);

    // The component's routines for the entry being packed on the caller's thread (0 when there
    // is none).
    int32_t ReadSourceBlock(uint8_t* buffer, int32_t size);
    int32_t WriteArchiveBlock(uint8_t* buffer, int32_t count);

  private:
    class TDirectSink;
    class TPlacedHereSink;
    // A new entry between its preparation and its conclusion.
    struct TEntryPlan {
        std::unique_ptr<TZipHeaderInfo> Owned;  // the header until it joins the directory
        TZipHeaderInfo* Header = nullptr;       // the header written (Owned's object)
        std::string EventPath;                  // the path the entry's events name
        TZipEntryCheck Check;
        int Line = -1;      // its line of FilesList
        int64_t Span = -1;  // its local header and stored bytes when known before packing
    };

    // Packs the new entries on `threads` threads: workers pack entries ahead into memory while
    // this thread writes them in order.
    void WriteNewFilesInParallel(unsigned threads);
    // A plan with a fresh header for the line.
    TEntryPlan NewPlan(int line) const;
    // Everything of a new entry up to its data: nullptr when the line gives no entry.
    std::unique_ptr<TPackJob> PrepareEntry(const std::string& line, TEntryPlan& plan);
    // Writes a prepared entry: local header, the data (packed here when runHere, else as a
    // worker packed it), the header fix-up, its check and OnEndZip.
    void ConcludeEntry(TEntryPlan& plan, TPackJob& job, bool runHere);
    void ConcludeFolder(TEntryPlan& plan, const TPackJob& job);
    // The end of an entry written: the entry check, the archive bit and OnEndZip.
    void ConcludeChecked(TEntryPlan& plan, TPackJob& job);
    // Writes an entry whose data has its place in the archive (packed here when runHere, else
    // a worker wrote it there): the data, then its local header in front of it, and moves on
    // past both.
    void ConcludePlaced(TZipHeaderInfo& h, TPackJob& job, bool runHere);
    // Writes the local header at the output's position beside the stream, in front of the
    // job's data at its place, and moves the stream past both.
    void WritePlacedHeader(TZipHeaderInfo& h, const TPackJob& job);
    // Packs the job on this thread into sink, with progress.
    void RunHere(TPackJob& job, TPackSink& sink);
    // Takes over a job a worker packed: its error raised, its progress told.
    void TakePacked(const TPackJob& job);
    // Sets the header's sizes, method and flags from the packed job; EArchiveTooLarge when its
    // local header has no room for the sizes.
    static void FixHeader(TZipHeaderInfo& h, const TPackJob& job);
    static void FillHeader(TZipHeaderInfo& h, const TPackJob& job);
    // The entry joins the new directory; its line is kept for disposal.
    void Register(TEntryPlan& plan);
    // Entry data: into the spill file of multi-volume output, else into the archive.
    void PutData(TSpillFile* spill, const uint8_t* data, int32_t count);
    void DrawRandom(uint8_t* out, size_t count);
    // Opens a source to read (no link followed); nullptr when it can not be opened and no
    // retry was asked for.
    std::unique_ptr<TLFNFileStream> OpenSource(const std::string& path);

    TZipWriter& w_;
    TZipOutput& output_;
    const TEntryRecords& records_;
    TVolumeWriter& volumes_;
    TNewDirectory& directory_;
    TZipProgress& progress_;
    TStrings* const disposeList_;
    // The entry being packed on the caller's thread, for ReadSourceBlock and WriteArchiveBlock.
    TPackJob* currentJob_ = nullptr;
};

}  // namespace tessary

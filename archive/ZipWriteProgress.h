#pragma once

#include <cstdint>

namespace tessary {

class TZipWriter;

// What a Zip call tells while it runs: the byte counts behind the component's file and total
// percent events, raised with the component as sender, and the event loop's turn when the
// component asks for it. Counts are kept only while a handler is set, as the events need them.
class TZipProgress {
  public:
    explicit TZipProgress(TZipWriter& writer);
    TZipProgress(const TZipProgress&) = delete;
    TZipProgress& operator=(const TZipProgress&) = delete;

    // A source of `size` bytes is to be packed.
    void AddSource(int64_t size) { totalBytes_ += size; }
    // The bytes of the sources to be packed.
    int64_t TotalBytes() const { return totalBytes_; }
    // Multi-volume output: every byte is counted when read from its source and again when
    // copied from the spill file, and the file percentage of the packing goes to 50.
    void CountTwice();
    // A source of `size` bytes counted before is left out.
    void LeaveOut(int64_t size);

    // A new entry's data begins.
    void StartFile() { fileBytesDone_ = 0; }
    // n bytes taken from a source of `size` bytes.
    void SourceBlock(int64_t size, int32_t n);

    // True when a percent event has a handler.
    bool Wanted() const;
    // The copy of an entry's spill file of spillSize bytes begins; the entry's source held
    // entrySize bytes. The second count is the bytes actually copied.
    void StartCopy(int64_t entrySize, int64_t spillSize);
    // n more bytes were copied, `copied` in all.
    void Copied(int32_t n, int64_t copied);
    // The call has succeeded.
    void Done();

    // Gives the event loop its turn when the component asks for it.
    void LetEventsRun();

  private:
    void ReportTotal();

    TZipWriter& w_;
    bool twice_ = false;
    int64_t totalBytes_ = 0;     // of the sources in all
    int64_t bytesDone_ = 0;      // taken
    int64_t fileBytesDone_ = 0;  // taken from the current file
    int64_t copyEntrySize_ = 0;  // the entry whose spill file is being copied
    int64_t copySize_ = 0;
};

}  // namespace tessary

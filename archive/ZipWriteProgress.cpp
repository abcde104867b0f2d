// The progress events of a Zip call.

#include "archive/ZipWriteProgress.h"

#include "archive/ZipWriter.h"
#include "fsutil/Percent.h"

namespace tessary {

TZipProgress::TZipProgress(TZipWriter& writer) : w_(writer) {}

void TZipProgress::CountTwice() {
    twice_ = true;
    // Only the bytes added so far are doubled; sources added afterwards count once, so this call
    // has to follow the AddSource calls.
    totalBytes_ *= 2;
}

void TZipProgress::LeaveOut(int64_t size) {
    // Under doubled counting, leaving out a 500-byte source removes 1000 bytes from the total.
    totalBytes_ -= twice_ ? 2 * size : size;
}

void TZipProgress::SourceBlock(int64_t size, int32_t n) {
    if (w_.OnFilePercentDone) {
        fileBytesDone_ += n;
        auto p = static_cast<int32_t>(Percent64(size, fileBytesDone_));
        // In multi-volume output the second half comes from copying the spill file.
        if (twice_) p /= 2;
        w_.OnFilePercentDone(w_, p);
    }
    if (w_.OnTotalPercentDone) {
        bytesDone_ += n;
        ReportTotal();
    }
}

bool TZipProgress::Wanted() const {
    return w_.OnFilePercentDone || w_.OnTotalPercentDone;
}

void TZipProgress::StartCopy(int64_t entrySize, int64_t spillSize) {
    copyEntrySize_ = entrySize;
    copySize_ = spillSize;
    // The total counted the entry's source size for the copy pass, but only the spill file's bytes
    // are copied. Example: entry 1000 and spill 400 lowers the total by 600.
    if (w_.OnTotalPercentDone) totalBytes_ -= entrySize - spillSize;
}

void TZipProgress::Copied(int32_t n, int64_t copied) {
    if (w_.OnTotalPercentDone) bytesDone_ += n;
    const int64_t before = copyEntrySize_;
    if (w_.OnFilePercentDone)
        w_.OnFilePercentDone(w_, static_cast<int>(Percent64(before + copySize_, before + copied)));
    if (w_.OnTotalPercentDone) ReportTotal();
}

void TZipProgress::Done() {
    // Reports 100 whatever the byte counts reached.
    if (w_.OnTotalPercentDone) w_.OnTotalPercentDone(w_, 100);
}

void TZipProgress::ReportTotal() {
    w_.OnTotalPercentDone(w_, static_cast<int>(Percent64(totalBytes_, bytesDone_)));
}

void TZipProgress::LetEventsRun() {
    if (w_.DoProcessMessages) w_.ProcessMessages();
}

}  // namespace tessary

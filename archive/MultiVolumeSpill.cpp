/*
 * Creates a uniquely named temporary file and deletes it if opening fails or when the object goes;
 * Rewind flushes pending writes, then seeks to the start for reading.
 */
#include "archive/MultiVolumeSpill.h"

#include <unistd.h>

#include "archive/ZipExceptions.h"
#include "platform/Fs.h"
#include "platform/TempFile.h"

namespace tessary {

TSpillFile::TSpillFile(const std::string& folder, int32_t bufferSize)
    : fileName_(UniqueTempName(folder)) {
    try {
        stream_ = std::make_unique<TLFNFileStream>(fileName_, fmOpenReadWrite | fmShareExclusive,
                                                   false, bufferSize, TFileStream::NoFollow);
    } catch (...) {
        (void)sys::Unlink(fileName_);
        // The exception goes on to the caller once the file name has been removed.
        throw;
    }
}

TSpillFile::~TSpillFile() {
    stream_.reset();
    (void)sys::Unlink(fileName_);
}

int64_t TSpillFile::Rewind() {
    // A failed flush or any earlier file error counts as a full disk, so short data is never read
    // back.
    if (stream_->Mode() == TS_BufferStream::TBufferMode::Writing && !stream_->FlushBuffer())
        throw ENotEnoughRoom("Not enough room to write archive");
    if (stream_->File().LastError() != 0) throw ENotEnoughRoom("Not enough room to write archive");
    const int64_t size = stream_->Size();
    stream_->Seek(0, TSeekOrigin::soBeginning);
    return size;
}

}  // namespace tessary

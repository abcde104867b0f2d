/*
 * Opens and owns the file beneath the buffer, flushes on destruction only in a writing mode, and
 * can commit buffered bytes and then the file to the disk.
 */
#include "fsutil/LFNFileStream.h"

namespace tessary {

TLFNFileStream::TLFNFileStream(const std::string& fileName, uint16_t mode, bool flushOnClose,
                               int32_t bufferSize, unsigned options)
    : detail::TOwnedFile{std::make_unique<TFileStream>(fileName, mode, options)},
      TS_BufferStream(*file, bufferSize) {
    FlushOnDestroy = flushOnClose && OpensForWriting(mode);
}

TLFNFileStream::~TLFNFileStream() {
    Close();
}

bool TLFNFileStream::Commit() {
    // Only a buffer in writing mode holds unsent bytes; if flushing them fails, the disk commit is
    // skipped.
    const bool flushed = Mode() != TBufferMode::Writing || FlushBuffer();
    return flushed && file->FlushToDisk();
}

}  // namespace tessary

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fsutil/BufferStream.h"
#include "platform/FileStream.h"

namespace tessary {

namespace detail {
// Holds the file so that it is opened before, and closed after, the buffer in front of it.
struct TOwnedFile {
    std::unique_ptr<TFileStream> file;
};
}  // namespace detail

// The buffered file stream through which archives, volumes and the files being packed or
// extracted are read and written. It owns the file; with FlushOnClose and a mode that writes,
// the file's data is committed to the disk when the stream is destroyed. An open error raises
// EFOpenError and leaves no object.
class TLFNFileStream : private detail::TOwnedFile, public TS_BufferStream {
  public:
    TLFNFileStream(const std::string& fileName, uint16_t mode, bool flushOnClose,
                   int32_t bufferSize, unsigned options = TFileStream::None);
    ~TLFNFileStream() override;

    TFileStream& File() const { return *file; }
    int FileHandle() const { return file->Handle(); }
    // Writes out pending bytes and commits the file to the disk now; false when either fails.
    bool Commit();
};

}  // namespace tessary

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fsutil/LFNFileStream.h"

namespace tessary {

// The spill file of multi-volume output: a temporary file ("LXQ" prefix) that receives one
// entry's encryption header and data before they are copied into the volumes, once the final
// local header is known. The file is closed and deleted when the object goes, whatever the
// outcome.
class TSpillFile {
  public:
    // Creates the file in the folder; EFOpenError when that is not possible.
    TSpillFile(const std::string& folder, int32_t bufferSize);
    ~TSpillFile();
    TSpillFile(const TSpillFile&) = delete;
    TSpillFile& operator=(const TSpillFile&) = delete;

    TLFNFileStream& Stream() { return *stream_; }
    const std::string& FileName() const { return fileName_; }
    // Writes out what is buffered and goes back to the start for reading; returns the number
    // of bytes the file holds. ENotEnoughRoom when the pending bytes cannot be written.
    int64_t Rewind();

  private:
    std::string fileName_;
    std::unique_ptr<TLFNFileStream> stream_;
};

}  // namespace tessary

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fsutil/BufferStream.h"
#include "platform/FileStream.h"

namespace tessary {

// The file an entry is extracted into. It is written under a fresh temporary name in the
// target's folder (created exclusively, so no existing file or link is ever written through)
// and takes the target's name only through Commit, which replaces an existing file or link in
// one step. Until then the target is untouched; a discarded or abandoned output leaves nothing
// behind.
class TExtractOutput {
  public:
    TExtractOutput() = default;
    ~TExtractOutput();
    TExtractOutput(const TExtractOutput&) = delete;
    TExtractOutput& operator=(const TExtractOutput&) = delete;

    // Creates the temporary file in folder (empty: the current folder) with the permissions a
    // new file gets, written through a buffer of bufferSize bytes and committed to the disk on
    // Close when flushOnClose; false when that is not possible.
    bool Create(const std::string& folder, bool flushOnClose, int32_t bufferSize);
    TStream& Stream() { return *stream_; }
    const std::string& TempName() const { return tempName_; }
    // Writes out what is still buffered and closes the file; false when a write failed.
    bool Close();
    // Gives the closed file the target's name; false (and the file removed) when refused.
    bool Commit(const std::string& target);
    // Closes and removes the temporary file.
    void Discard();

  private:
    std::unique_ptr<THandleStream> file_;
    std::unique_ptr<TS_BufferStream> stream_;
    std::string tempName_;
    bool flushOnClose_ = false;
};

}  // namespace tessary

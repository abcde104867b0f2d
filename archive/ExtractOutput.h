#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fsutil/BufferStream.h"
#include "platform/FileStream.h"
#include "platform/FolderHandle.h"

namespace tessary {

// The file an entry is extracted into. It takes the target's name only through Commit, in one
// step; until then the target is untouched, and a discarded or abandoned output leaves nothing
// behind. A target that did not exist is made as an unnamed file in its folder where the file
// system can (nothing to clean up after a crash), which Commit names without ever replacing
// what may have taken the name meanwhile. Otherwise the file is written under a fresh owned
// temporary name in the target's folder (created exclusively, so no existing file or link is
// ever written through, and locked while this object holds it, so that a later run can tell the
// debris of a killed one), and Commit renames it, replacing an existing file or link in one step.
class TExtractOutput {
  public:
    enum class TTarget {
        New,       // nothing had the target's name when it was looked at
        Existing,  // the target is there and is to be replaced
    };

    TExtractOutput() = default;
    ~TExtractOutput();
    TExtractOutput(const TExtractOutput&) = delete;
    TExtractOutput& operator=(const TExtractOutput&) = delete;

    // Where the file goes.
    struct TPlace {
        std::string Folder;  // the target's folder (empty: the current folder)
        // That folder held open, or null; a new target is then made in it and named there,
        // whatever happens to the folder's path meanwhile.
        std::shared_ptr<const sys::TFolderHandle> Held;
        std::string Name;  // the target's name in the held folder
    };

    // Creates the file in place's folder with the permissions mode (the umask applies), written
    // through a buffer of bufferSize bytes and committed to the disk on Close when flushOnClose;
    // false (errno telling why) when that is not possible.
    bool Create(const TPlace& place, TTarget target, bool flushOnClose, int32_t bufferSize,
                uint32_t mode = 0666);
    // An output that keeps nothing, for checking an entry's data: no file is made, and Commit
    // succeeds without naming anything.
    void CreateSink();
    bool IsSink() const { return sink_ != nullptr; }
    TStream& Stream() { return sink_ ? *sink_ : *stream_; }
    // The file's descriptor, open until Commit or Discard.
    int Handle() const { return file_ ? file_->Handle() : -1; }
    // Writes out what is still buffered; false when a write failed. The file stays open (and
    // locked) until Commit or Discard.
    bool Close();
    // errno of the first failed write, 0 when every write went through.
    int WriteError() const;
    // Gives the written file the target's name; false (and the file removed) when refused, EEXIST
    // when a new target's name was taken meanwhile.
    bool Commit(const std::string& target);
    // Removes the file and closes it.
    void Discard();

  private:
    std::unique_ptr<THandleStream> file_;
    std::unique_ptr<TS_BufferStream> stream_;
    std::unique_ptr<TStream> sink_;
    std::string tempName_;                            // empty for an unnamed file
    std::shared_ptr<const sys::TFolderHandle> held_;  // the folder an unnamed file is named in
    std::string nameInHeld_;
    bool flushOnClose_ = false;
    int writeError_ = 0;
};

}  // namespace tessary

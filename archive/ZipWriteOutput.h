#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsutil/LFNFileStream.h"

namespace tessary {

// The file a Zip call writes into: the single archive file, written behind on a thread of its
// own, or the current volume of multi-volume output. Every byte goes through Write, which raises
// ENotEnoughRoom when the file takes fewer bytes than given. The object remembers whether it
// created the file, so that a failed call removes its own file and never another's.
class TZipOutput {
  public:
    // The message of every output that takes fewer bytes than given.
    static constexpr const char* kNoRoom = "Not enough room to write archive";

    // flushOnClose: the component's FlushFilesOnClose.
    explicit TZipOutput(bool flushOnClose);
    ~TZipOutput();
    TZipOutput(const TZipOutput&) = delete;
    TZipOutput& operator=(const TZipOutput&) = delete;

    // Creates a new single archive file (no link followed), written behind. It is created
    // exclusively, so that a file that appeared under its name meanwhile is never emptied, and
    // held under a shared lock while it is written, which tells other runs that its writer lives.
    void CreateArchive(const std::string& name);
    // The same for a temporary file this call has made already (it is removed should opening
    // it fail), which is not created exclusively.
    void CreateInTemporary(const std::string& name);
    // Opens the next volume of multi-volume output (an existing file of that name is emptied).
    void CreateVolume(const std::string& name);

    void Write(const void* data, int32_t count);
    // True for the single archive file: its bytes may also be written at their offsets by
    // WriteAt, from any thread, into a region the stream passes over with Skip.
    bool WritesAtOffsets() const { return file_ && file_->File().WritesBehind(); }
    // Writes count bytes at offset of the single archive file, beside the stream (its position
    // stays); ENotEnoughRoom when they can not be written. After the first failed write, here
    // or behind the stream, nothing more is written here: no byte goes past a failure.
    void WriteAt(int64_t offset, const void* data, int32_t count);
    // Moves the position past count bytes written (or to be written) with WriteAt.
    void Skip(int64_t count);
    // Writes to another stream of the call under the same rule.
    static void WriteTo(TLFNFileStream& stream, const void* data, int32_t count);
    // Writes the buffered bytes out; ENotEnoughRoom when that fails.
    void Flush();
    // Flush, then waits until the file is written (it may be written on a thread of its own);
    // ENotEnoughRoom when any of it failed.
    void Finish();
    // Writes bytes again at an earlier offset, where as many were written; the position stays.
    void Rewrite(int64_t offset, const std::vector<uint8_t>& bytes);
    int64_t Position() const { return file_->Position(); }
    // Makes what was written durable on the disk; false when that failed.
    bool Commit() { return file_->Commit(); }

    // Closes the file; it stays where it is, under its name.
    void Close() { file_.reset(); }
    // After Close: deletes the file when this object created it.
    void RemoveFile();

    const std::string& FileName() const { return fileName_; }
    int FileHandle() const { return file_->FileHandle(); }

  private:
    static constexpr int32_t kVolumeBufferSize = 65536;
    // The single archive file is written on a thread of its own, in pieces this large.
    static constexpr int32_t kBehindBufferSize = 1 << 20;

    void CreateSingle(const std::string& name, bool exclusive);

    const bool flushOnClose_;
    std::unique_ptr<TLFNFileStream> file_;
    std::string fileName_;
    bool created_ = false;
    std::atomic<bool> offsetWriteFailed_{false};  // a write of WriteAt failed
};

}  // namespace tessary

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Stream.h"
#include "platform/WriteBehind.h"

namespace tessary {

// File-open modes: the access in the two lowest bits, sharing above them (sharing is advisory
// and not enforced on POSIX systems), or fmCreate, which creates or empties the file.
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;
inline constexpr uint16_t fmCreate = 0xFF00;

// True when the mode opens the file for writing (write, read-write or create).
constexpr bool OpensForWriting(uint16_t mode) {
    return mode == fmCreate || (mode & 3) != 0;
}

// A stream over an operating-system file descriptor, which it owns and closes.
class THandleStream : public TStream {
  public:
    // The stream keeps track of the file offset, so it must move only through this object (or
    // through calls that leave it alone, such as pread).
    explicit THandleStream(int fd) : fd_(fd) {}
    ~THandleStream() override;
    THandleStream(const THandleStream&) = delete;
    THandleStream& operator=(const THandleStream&) = delete;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Size() override;
    // With write-behind the buffer itself is queued at the current position (no copy).
    std::vector<uint8_t> HandOver(std::vector<uint8_t>&& buffer, int32_t count,
                                  int32_t& written) override;

    int Handle() const { return fd_; }
    // Truncates or extends the file to size bytes.
    void SetSize(int64_t size);
    // Commits the file's data to the disk; false when the system reports a failure.
    bool FlushToDisk();
    // errno of the last failed read or write, 0 when none failed.
    int LastError() const;

    // From now on writes reach the file on a thread of their own, so that the caller goes on
    // while the system copies the bytes. A failed write shows in LastError() later, at the
    // latest after FinishWrites(); reading, sizing, seeking from the end and committing wait
    // for the queued writes first.
    void EnableWriteBehind();
    bool WritesBehind() const { return behind_ != nullptr; }
    // errno of the first failed write behind, 0 while none failed; safe on any thread.
    int WriteBehindError() const { return behind_ ? behind_->Error() : 0; }
    // Waits until the queued writes are done; their outcome is in LastError() afterwards.
    void FinishWrites();

  protected:
    // For a file just opened, whose offset is known to be 0.
    THandleStream(int fd, int64_t position) : fd_(fd), position_(position) {}

  private:
    // Waits for the queued writes and puts the file offset where this stream has it.
    void Settle();

    int fd_;
    int lastError_ = 0;
    int64_t position_ = -1;  // the file offset, -1 while unknown
    std::unique_ptr<TWriteBehind> behind_;
};

// A file opened by name. Creating a file never follows a symbolic link at the final component
// when NoFollow is given.
class TFileStream : public THandleStream {
  public:
    // Exclusive: creating never opens an existing file (the call fails with EEXIST instead).
    enum Options : unsigned { None = 0, NoFollow = 1, Exclusive = 2 };
    TFileStream(const std::string& fileName, uint16_t mode, unsigned options = None,
                unsigned permissions = 0666);
    const std::string& FileName() const { return fileName_; }

  private:
    std::string fileName_;
};

}  // namespace tessary

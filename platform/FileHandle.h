#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace tessary::sys {

// An open file, read only, closed when the object goes (which also drops a flock taken through
// it). Opening never blocks and never follows a link at the path's last component: not on a FIFO
// or device that took a file's place, not on a link put there. Errors come as std::error_code
// (empty on success), and errno is left as the call set it, as in platform/Fs.
class TFileHandle {
  public:
    TFileHandle() = default;
    ~TFileHandle();
    TFileHandle(TFileHandle&& other) noexcept;
    TFileHandle& operator=(TFileHandle&& other) noexcept;
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    // Opens the item path names for reading; a link there is ELOOP. A handle open before is
    // closed first.
    std::error_code OpenForReading(const std::string& path);

    bool IsOpen() const { return fd_ >= 0; }
    // The descriptor, for calls of platform/ that take one; -1 when closed.
    int Fd() const { return fd_; }
    void Close();

    std::error_code Stat(struct stat& st) const;
    // Reads up to count bytes at the file position into buffer; got is 0 at the end of the file.
    std::error_code Read(void* buffer, size_t count, size_t& got) const;
    // Takes an exclusive flock without waiting; EWOULDBLOCK when another holds a lock of it.
    std::error_code LockExclusiveNoWait() const;
    // Takes a shared flock without waiting; EWOULDBLOCK when another holds it exclusively.
    std::error_code LockSharedNoWait() const;
    // Sets the file's permission bits.
    std::error_code ChangeMode(mode_t mode) const;
    // Commits the file's data and status to the disk.
    std::error_code Sync() const;

  private:
    int fd_ = -1;
};

}  // namespace tessary::sys

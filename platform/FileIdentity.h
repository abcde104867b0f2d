#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace tessary {

// What tells one state of a file system item from another: which item it is (device and inode),
// its kind and permissions, and its size and times to the nanosecond. Any write, truncation,
// rename over it, permission or link change gives another identity, since the kernel moves the
// change time forward with each of them.
struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
    uint32_t Mode = 0;  // kind and permission bits (st_mode)
    int64_t Size = 0;
    int64_t ModifyNs = 0;  // last modification, nanoseconds since the epoch
    int64_t ChangeNs = 0;  // last status change, nanoseconds since the epoch

    static TFileIdentity Of(const struct stat& st) {
        TFileIdentity id;
        id.Device = static_cast<uint64_t>(st.st_dev);
        id.Inode = static_cast<uint64_t>(st.st_ino);
        id.Mode = static_cast<uint32_t>(st.st_mode);
        id.Size = static_cast<int64_t>(st.st_size);
        id.ModifyNs = Nanoseconds(st.st_mtim);
        id.ChangeNs = Nanoseconds(st.st_ctim);
        return id;
    }
    static int64_t Nanoseconds(const timespec& t) {
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    bool Known() const { return Inode != 0; }
    bool IsFolder() const { return S_ISDIR(Mode); }
    bool SameItem(const TFileIdentity& o) const {
        return Device == o.Device && Inode == o.Inode && (Mode & S_IFMT) == (o.Mode & S_IFMT);
    }
    bool operator==(const TFileIdentity&) const = default;
};

}  // namespace tessary

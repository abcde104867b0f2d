#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <string>
#include <vector>

namespace tessary {

// The volumes one multi-volume Zip has created, known by name and by the identity of the file
// (device, inode, size and modification time), so that a failed Zip removes exactly its own
// files and a request for the next volume can tell when it was given a volume of this set again.
class TVolumeSet {
  public:
    // Records the volume open on the descriptor (called when it is created).
    void Add(const std::string& path, int fd);
    // Takes the identity again before the open volume is closed (its size and time change).
    void Update(int fd);
    // True when the path names one of the volumes written (the same file, not only the name).
    bool Contains(const std::string& path) const;
    // Deletes every recorded volume that is still the file this Zip wrote; failures are ignored.
    void RemoveAll();
    void Clear() { volumes_.clear(); }
    size_t Count() const { return volumes_.size(); }

  private:
    struct TVolume {
        std::string path;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec mtime {};
    };
    static bool Same(const TVolume& volume, const struct stat& st);

    std::vector<TVolume> volumes_;
};

}  // namespace tessary

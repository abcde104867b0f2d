#include "archive/MultiVolumeSet.h"
#include "platform/Fs.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

void Take(struct stat& from, dev_t& dev, ino_t& ino, off_t& size, struct timespec& mtime) {
    dev = from.st_dev;
    ino = from.st_ino;
    size = from.st_size;
    mtime = from.st_mtim;
}

}  // namespace

void TVolumeSet::Add(const std::string& path, int fd) {
    TVolume volume;
    volume.path = path;
    struct stat st {};
    if (!sys::FStat(fd, st)) Take(st, volume.dev, volume.ino, volume.size, volume.mtime);
    volumes_.push_back(std::move(volume));
}

void TVolumeSet::Update(int fd) {
    struct stat st {};
    if (volumes_.empty() || sys::FStat(fd, st)) return;
    TVolume& v = volumes_.back();
    Take(st, v.dev, v.ino, v.size, v.mtime);
}

bool TVolumeSet::Same(const TVolume& volume, const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == volume.dev && st.st_ino == volume.ino &&
           st.st_size == volume.size && st.st_mtim.tv_sec == volume.mtime.tv_sec &&
           st.st_mtim.tv_nsec == volume.mtime.tv_nsec;
}

bool TVolumeSet::Contains(const std::string& path) const {
    struct stat st {};
    if (sys::LStat(path, st)) return false;
    for (const TVolume& v : volumes_)
        if (Same(v, st)) return true;
    return false;
}

void TVolumeSet::RemoveAll() {
    for (const TVolume& v : volumes_) {
        struct stat st {};
        // The identity is that of the moment the volume was last recorded; the open volume was
        // recorded when it was created and may have grown since: the device and inode decide.
        if (!sys::LStat(v.path, st) && S_ISREG(st.st_mode) && st.st_dev == v.dev &&
            st.st_ino == v.ino)
            (void)sys::Unlink(v.path);
    }
    volumes_.clear();
}

}  // namespace tessary

/*
 * Lists one folder through a DIR stream opened from a descriptor, so noFollow can be applied to
 * the folder itself. "." and ".." are reported first, then the stream's entries with its own dot
 * entries skipped. Each name is examined with fstatat relative to the stream and links are not
 * followed. FillFromStat turns the status into kind, DOS attributes, size, DOS time and device and
 * inode. FindPath gives the same record for a single path.
 */
#include "platform/FileFind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/DosTime.h"
#include "platform/Path.h"

namespace tessary {

namespace {

TFileKind KindOf(mode_t mode) {
    if (S_ISREG(mode)) return TFileKind::fkFile;
    if (S_ISDIR(mode)) return TFileKind::fkFolder;
    if (S_ISLNK(mode)) return TFileKind::fkSymLink;
    return TFileKind::fkSpecial;
}

void FillFromStat(const struct stat& st, TSearchRec& rec) {
    rec.Kind = KindOf(st.st_mode);
    rec.Attr = DosAttributesOf(st.st_mode, rec.Name);
    rec.Size = rec.Kind == TFileKind::fkFile ? static_cast<int64_t>(st.st_size) : 0;
    rec.Time = TimeToDosDateTime(st.st_mtim.tv_sec);
    rec.Device = static_cast<uint64_t>(st.st_dev);
    rec.Inode = static_cast<uint64_t>(st.st_ino);
}

bool IsDotName(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

TFileFind::~TFileFind() {
    FindClose();
}

void TFileFind::FindClose() {
    if (dir_) ::closedir(dir_);
    dir_ = nullptr;
    dotsLeft_ = 0;
}

int TFileFind::FindFirst(const std::string& folder, TSearchRec& rec, bool noFollow) {
    FindClose();
    // An empty folder means the current one; any other path gets exactly one trailing slash in
    // folder_.
    folder_ = folder.empty() ? std::string("./") : WithTrailingSlash(folder);
    // Without the trailing "/", so that O_NOFOLLOW looks at the last component itself.
    std::string path = folder_;
    // The root "/" keeps its only character.
    if (path.size() > 1) path.pop_back();
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd < 0) return errno;
    dir_ = ::fdopendir(fd);
    if (!dir_) {
        // errno is saved before close, which can change it.
        const int err = errno;
        ::close(fd);
        return err;
    }
    dotsLeft_ = 2;
    return FindNext(rec);
}

int TFileFind::FindNext(TSearchRec& rec) {
    if (!dir_) return feNoMoreFiles;
    while (dotsLeft_ > 0) {
        // The post-decrement reports "." while dotsLeft_ is 2 and ".." while it is 1; a dot whose
        // status reads ENOENT is skipped.
        const char* name = dotsLeft_-- == 2 ? "." : "..";
        if (Describe(name, rec)) return 0;
    }
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir_);
        // errno is cleared before readdir, so a null result with errno still 0 means the end of
        // the listing, not a failure.
        if (!entry) return errno != 0 ? errno : feNoMoreFiles;
        if (IsDotName(entry->d_name)) continue;
        if (Describe(entry->d_name, rec)) return 0;
    }
}

bool TFileFind::Describe(const std::string& name, TSearchRec& rec) const {
    rec.Name = name;
    struct stat st {};
    if (::fstatat(::dirfd(dir_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        FillFromStat(st, rec);
        return true;
    }
    // Returning false makes FindNext move on to the next name.
    if (errno == ENOENT) return false;  // removed since it was listed
    // Present but not examinable: reported as special so that callers keep away from it.
    rec.Kind = TFileKind::fkSpecial;
    // With mode 0 the missing write bit would set read-only, so that bit is masked off; hidden can
    // still come from a leading dot.
    rec.Attr = DosAttributesOf(0, name) & ~faReadOnly;
    rec.Size = 0;
    rec.Time = DosDateTimeInvalid;
    return true;
}

bool FindPath(const std::string& path, TSearchRec& rec) {
    const std::string p = WithoutTrailingSlashes(path);
    struct stat st {};
    if (p.empty() || ::lstat(p.c_str(), &st) != 0) return false;
    // The root is named "/"; any other path is named by its last component.
    rec.Name = p == "/" ? p : NameOf(p);
    FillFromStat(st, rec);
    return true;
}

}  // namespace tessary

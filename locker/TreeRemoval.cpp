#include "locker/TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "locker/LockerPaths.h"

namespace tessary {

namespace {

// Files are deleted by several threads at once, in runs of this many files of one folder.
constexpr size_t kFilesPerRun = 64;
constexpr unsigned kDeletingThreads = 8;

// Opens an inventoried folder; -1 when it is not that folder any more. An own folder without
// write permission is opened up to be emptied.
int OpenInventoriedFolder(const TInventoryItem& folder) {
    int fd = ::open(folder.Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !TFileIdentity::Of(st).SameItem(folder.Id))) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    return fd;
}

class TRemoval {
  public:
    TRemoval(const TInventory& inv, const TWorkProgress& progress, const std::atomic<bool>* stop)
        : inv_(inv), progress_(progress), stop_(stop) {}
    ~TRemoval() { CloseFolder(); }
    TRemoval(const TRemoval&) = delete;
    TRemoval& operator=(const TRemoval&) = delete;

    std::vector<std::string> Run() {
        const TInventoryItem& root = inv_.Items.front();
        if (!root.Folder()) {
            struct stat st {};
            if (!Stopped() && ::lstat(root.Path.c_str(), &st) == 0 &&
                TFileIdentity::Of(st) == root.Id) {
                if (::unlink(root.Path.c_str()) != 0) kept_.push_back(root.Path);
            } else {
                kept_.push_back(root.Path);
            }
            return std::move(kept_);
        }
        // What a folder holds comes after it in the inventory: from the end, every item is
        // removed before the folder that holds it. The files go first, several at a time.
        RemoveFiles();
        const auto total = static_cast<int64_t>(inv_.Items.size());
        for (size_t i = inv_.Items.size(); i-- > 1;) {
            if (!inv_.Items[i].Folder()) {
                if (fileKept_[i]) kept_.push_back(inv_.Items[i].Path);
                continue;
            }
            if (Stopped()) {
                kept_.push_back(inv_.Items[i].Path);
                continue;
            }
            RemoveChild(static_cast<int>(i));
            if (progress_) progress_(filesDone_ + (total - static_cast<int64_t>(i)), total);
        }
        CloseFolder();
        if (Stopped()) {
            kept_.push_back(root.Path);
            return std::move(kept_);
        }
        const int parent = ::open(ParentOf(root.Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent >= 0) {
            RemoveFolderAt(parent, NameOf(root.Path), root);
            ::close(parent);
        } else {
            kept_.push_back(root.Path);
        }
        return std::move(kept_);
    }

  private:
    // The open folder of item index; -1 when it is not the inventoried folder any more (then
    // nothing in it is touched).
    int FolderFd(int index) {
        if (index == openIndex_) return openFd_;
        CloseFolder();
        openIndex_ = index;
        openFd_ = OpenInventoriedFolder(inv_.Items[index]);
        return openFd_;
    }

    // Deletes the inventoried files whose identity still matches, marking the others in
    // fileKept_. A deletion may wait for the device (a disk that discards the freed blocks of
    // each file as it goes); the waits of several threads overlap. Every file is checked just as
    // one deleted alone.
    void RemoveFiles() {
        fileKept_.assign(inv_.Items.size(), 0);
        struct TRun {
            size_t First;
            size_t End;
        };
        std::vector<TRun> runs;
        for (size_t i = 1; i < inv_.Items.size(); ++i) {
            if (inv_.Items[i].Folder()) continue;
            if (!runs.empty() && runs.back().End == i &&
                inv_.Items[runs.back().First].Parent == inv_.Items[i].Parent &&
                i - runs.back().First < kFilesPerRun)
                runs.back().End = i + 1;
            else
                runs.push_back({i, i + 1});
        }
        // Every file starts as kept: a stop leaves the ones not reached as they are.
        for (const TRun& run : runs)
            std::fill(fileKept_.begin() + static_cast<ptrdiff_t>(run.First),
                      fileKept_.begin() + static_cast<ptrdiff_t>(run.End), 1);
        std::atomic<size_t> next{0};
        std::atomic<int64_t> handled{0};
        const std::thread::id caller = std::this_thread::get_id();
        const auto total = static_cast<int64_t>(inv_.Items.size());
        const auto work = [&] {
            for (size_t r = next++; r < runs.size() && !Stopped(); r = next++) {
                const int fd = OpenInventoriedFolder(inv_.Items[inv_.Items[runs[r].First].Parent]);
                for (size_t i = runs[r].First; i < runs[r].End && !Stopped(); ++i)
                    fileKept_[i] = fd < 0 || !RemoveFileAt(fd, inv_.Items[i]);
                if (fd >= 0) ::close(fd);
                handled += static_cast<int64_t>(runs[r].End - runs[r].First);
                if (progress_ && std::this_thread::get_id() == caller) progress_(handled, total);
            }
        };
        {
            std::vector<std::jthread> helpers;
            const size_t threads = std::min<size_t>(kDeletingThreads, runs.size());
            for (size_t t = 1; t < threads; ++t) {
                try {
                    helpers.emplace_back(work);
                } catch (const std::system_error&) {
                    break;  // fewer threads, the same work
                }
            }
            work();
        }
        filesDone_ = handled;
    }

    bool Stopped() const { return stop_ && stop_->load(); }

    // False when the file is kept: it changed or can not be removed (gone already is fine).
    static bool RemoveFileAt(int fd, const TInventoryItem& item) {
        struct stat st {};
        if (::fstatat(fd, item.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
        return TFileIdentity::Of(st) == item.Id && ::unlinkat(fd, item.Name.c_str(), 0) == 0;
    }

    void CloseFolder() {
        if (openFd_ >= 0) ::close(openFd_);
        openFd_ = -1;
        openIndex_ = -1;
    }

    void RemoveChild(int index) {
        const TInventoryItem& item = inv_.Items[index];
        const int fd = FolderFd(item.Parent);
        if (fd < 0) {
            kept_.push_back(item.Path);
            return;
        }
        if (item.Folder()) {
            RemoveFolderAt(fd, item.Name, item);
            return;
        }
        if (!RemoveFileAt(fd, item)) kept_.push_back(item.Path);
    }

    // Removes an empty folder; a folder that holds something new is kept and what it holds is
    // named.
    void RemoveFolderAt(int parentFd, const std::string& name, const TInventoryItem& item) {
        struct stat st {};
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) kept_.push_back(item.Path);
            return;
        }
        if (!TFileIdentity::Of(st).SameItem(item.Id)) {
            kept_.push_back(item.Path);
            return;
        }
        if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0) return;
        if (errno == ENOTEMPTY || errno == EEXIST)
            NameNewItems(parentFd, name, item);
        else
            kept_.push_back(item.Path);
    }

    void NameNewItems(int parentFd, const std::string& name, const TInventoryItem& item) {
        std::unordered_set<std::string> keptSet(kept_.begin(), kept_.end());
        const int fd =
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        std::unique_ptr<DIR, TDirCloser> dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
        if (!dir) {
            if (fd >= 0) ::close(fd);
            kept_.push_back(item.Path);
            return;
        }
        bool named = false;
        while (const dirent* e = ::readdir(dir.get())) {
            const std::string child = e->d_name;
            if (child == "." || child == "..") continue;
            const std::string path = JoinPath(item.Path, child);
            // Kept items below it were named already.
            if (keptSet.count(path) != 0) {
                named = true;
                continue;
            }
            kept_.push_back(path);
            named = true;
        }
        if (!named) kept_.push_back(item.Path);
    }

    const TInventory& inv_;
    const TWorkProgress& progress_;
    const std::atomic<bool>* stop_;
    int64_t filesDone_ = 0;
    std::vector<std::string> kept_;
    std::vector<char> fileKept_;  // per item: a file that was kept
    int openIndex_ = -1;
    int openFd_ = -1;
};

}  // namespace

std::vector<std::string> RemoveInventoried(const TInventory& inventory,
                                           const TWorkProgress& progress,
                                           const std::atomic<bool>* stop) {
    if (inventory.Items.empty()) return {};
    return TRemoval(inventory, progress, stop).Run();
}

}  // namespace tessary

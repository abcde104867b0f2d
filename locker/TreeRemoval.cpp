#include "locker/TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

namespace tessary {

namespace {

struct TDirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::string ChildPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

class TRemoval {
  public:
    explicit TRemoval(const TInventory& inv) : inv_(inv) {}
    ~TRemoval() { CloseFolder(); }
    TRemoval(const TRemoval&) = delete;
    TRemoval& operator=(const TRemoval&) = delete;

    std::vector<std::string> Run() {
        const TInventoryItem& root = inv_.Items.front();
        if (!root.Folder()) {
            struct stat st {};
            if (::lstat(root.Path.c_str(), &st) == 0 && TFileIdentity::Of(st) == root.Id) {
                if (::unlink(root.Path.c_str()) != 0) kept_.push_back(root.Path);
            } else {
                kept_.push_back(root.Path);
            }
            return std::move(kept_);
        }
        // What a folder holds comes after it in the inventory: from the end, every item is
        // removed before the folder that holds it.
        for (size_t i = inv_.Items.size(); i-- > 1;)
            RemoveChild(static_cast<int>(i));
        CloseFolder();
        const int parent =
            ::open(ParentPath(root.Path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent >= 0) {
            RemoveFolderAt(parent, NameOf(root.Path), root);
            ::close(parent);
        } else {
            kept_.push_back(root.Path);
        }
        return std::move(kept_);
    }

  private:
    static std::string ParentPath(const std::string& path) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return ".";
        return slash == 0 ? "/" : path.substr(0, slash);
    }
    static std::string NameOf(const std::string& path) {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    // The open folder of item index; -1 when it is not the inventoried folder any more (then
    // nothing in it is touched).
    int FolderFd(int index) {
        if (index == openIndex_) return openFd_;
        CloseFolder();
        openIndex_ = index;
        const TInventoryItem& folder = inv_.Items[index];
        openFd_ = ::open(folder.Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (openFd_ >= 0 &&
            (::fstat(openFd_, &st) != 0 || !TFileIdentity::Of(st).SameItem(folder.Id))) {
            ::close(openFd_);
            openFd_ = -1;
        }
        // An own folder without write permission is opened up to be emptied.
        if (openFd_ >= 0 && st.st_uid == ::geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
            ::fchmod(openFd_, (st.st_mode & 07777) | S_IRWXU);
        return openFd_;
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
        struct stat st {};
        if (::fstatat(fd, item.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) kept_.push_back(item.Path);
            return;
        }
        if (TFileIdentity::Of(st) != item.Id || ::unlinkat(fd, item.Name.c_str(), 0) != 0)
            kept_.push_back(item.Path);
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
            const std::string path = ChildPath(item.Path, child);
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
    std::vector<std::string> kept_;
    int openIndex_ = -1;
    int openFd_ = -1;
};

}  // namespace

std::vector<std::string> RemoveInventoried(const TInventory& inventory) {
    if (inventory.Items.empty()) return {};
    return TRemoval(inventory).Run();
}

}  // namespace tessary

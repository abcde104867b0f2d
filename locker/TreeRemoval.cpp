#include "locker/TreeRemoval.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/FolderHandle.h"
#include "platform/Fs.h"
#include "platform/Path.h"
#include "platform/ProcessIdentity.h"

namespace tessary {

namespace {

// Files are deleted by several threads at once, in runs of this many files of one folder.
constexpr size_t kFilesPerRun = 64;
constexpr unsigned kDeletingThreads = 8;

// Opens an inventoried folder; a closed handle when it is not that folder any more. An own
// folder without write permission is opened up to be emptied.
sys::TFolderHandle OpenInventoriedFolder(const TInventoryItem& folder) {
    sys::TFolderHandle handle;
    struct stat st {};
    if (handle.Open(folder.Path) || handle.Stat(st) || !TFileIdentity::Of(st).SameItem(folder.Id)) {
        handle.Close();
        return handle;
    }
    if (st.st_uid == sys::EffectiveUserId() && (st.st_mode & S_IRWXU) != S_IRWXU)
        handle.ChangeMode((st.st_mode & 07777) | S_IRWXU);
    return handle;
}

bool IsNoSuchItem(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory;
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
            if (!Stopped() && !sys::LStat(root.Path, st) && TFileIdentity::Of(st) == root.Id) {
                if (sys::Unlink(root.Path)) kept_.push_back(root.Path);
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
        sys::TFolderHandle parent;
        if (!parent.OpenFollowingLink(ParentOf(root.Path)))
            RemoveFolderAt(parent, NameOf(root.Path), root);
        else
            kept_.push_back(root.Path);
        return std::move(kept_);
    }

  private:
    // The open folder of item index; closed when it is not the inventoried folder any more
    // (then nothing in it is touched).
    const sys::TFolderHandle& Folder(int index) {
        if (index == openIndex_) return open_;
        CloseFolder();
        openIndex_ = index;
        open_ = OpenInventoriedFolder(inv_.Items[index]);
        return open_;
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
                const sys::TFolderHandle folder =
                    OpenInventoriedFolder(inv_.Items[inv_.Items[runs[r].First].Parent]);
                for (size_t i = runs[r].First; i < runs[r].End && !Stopped(); ++i)
                    fileKept_[i] = !folder.IsOpen() || !RemoveFileAt(folder, inv_.Items[i]);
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
    static bool RemoveFileAt(const sys::TFolderHandle& folder, const TInventoryItem& item) {
        struct stat st {};
        if (const std::error_code ec = folder.StatChild(item.Name, st)) return IsNoSuchItem(ec);
        return Unchanged(item, st) && !folder.RemoveChildFile(item.Name);
    }

    // The file is as the walk saw it. Removing one hard link of a file moves its status time on
    // for the others, so a file with fewer links than then may differ in that time alone: its
    // content, size, permissions and modification time must still be the same.
    static bool Unchanged(const TInventoryItem& item, const struct stat& st) {
        TFileIdentity now = TFileIdentity::Of(st);
        if (now == item.Id) return true;
        const bool linkRemoved = static_cast<uint64_t>(st.st_nlink) < item.Links;
        if (!linkRemoved || now.ChangeNs < item.Id.ChangeNs) return false;
        now.ChangeNs = item.Id.ChangeNs;
        return now == item.Id;
    }

    void CloseFolder() {
        open_.Close();
        openIndex_ = -1;
    }

    void RemoveChild(int index) {
        const TInventoryItem& item = inv_.Items[index];
        const sys::TFolderHandle& folder = Folder(item.Parent);
        if (!folder.IsOpen()) {
            kept_.push_back(item.Path);
            return;
        }
        if (item.Folder()) {
            RemoveFolderAt(folder, item.Name, item);
            return;
        }
        if (!RemoveFileAt(folder, item)) kept_.push_back(item.Path);
    }

    // Removes an empty folder; a folder that holds something new is kept and what it holds is
    // named.
    void RemoveFolderAt(const sys::TFolderHandle& parent, const std::string& name,
                        const TInventoryItem& item) {
        struct stat st {};
        if (const std::error_code ec = parent.StatChild(name, st)) {
            if (!IsNoSuchItem(ec)) kept_.push_back(item.Path);
            return;
        }
        if (!TFileIdentity::Of(st).SameItem(item.Id)) {
            kept_.push_back(item.Path);
            return;
        }
        const std::error_code ec = parent.RemoveChildFolder(name);
        if (!ec) return;
        if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists)
            NameNewItems(parent, name, item);
        else
            kept_.push_back(item.Path);
    }

    void NameNewItems(const sys::TFolderHandle& parent, const std::string& name,
                      const TInventoryItem& item) {
        std::unordered_set<std::string> keptSet(kept_.begin(), kept_.end());
        sys::TFolderHandle folder;
        if (parent.OpenChild(name, folder) || folder.StartListing()) {
            kept_.push_back(item.Path);
            return;
        }
        bool named = false;
        for (std::string child; !folder.NextName(child) && !child.empty();) {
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
    sys::TFolderHandle open_;
};

}  // namespace

std::vector<std::string> RemoveInventoried(const TInventory& inventory,
                                           const TWorkProgress& progress,
                                           const std::atomic<bool>* stop) {
    if (inventory.Items.empty()) return {};
    return TRemoval(inventory, progress, stop).Run();
}

}  // namespace tessary

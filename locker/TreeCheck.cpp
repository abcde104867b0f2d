#include "locker/TreeCheck.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>

#include "platform/Clock.h"
#include "platform/FolderHandle.h"
#include "platform/Fs.h"
#include "platform/Path.h"

namespace tessary {

namespace {

// Only the change time counts: the kernel sets it on every write, and nobody can set it to
// another time (the modification time can be anything a program chose).
bool IsRacy(const TFileIdentity& id, int64_t takenNs) {
    return !id.IsFolder() && id.ChangeNs >= takenNs - kFileTimeGranularityNs;
}

// Waits until the file system's clock has passed t, so that any change from now on gets a
// later time than t; gives up after a while when t lies ahead (the clock was set back): the
// racy files are read again all the same.
void WaitPast(int64_t t) {
    constexpr int kMaxWaits = 100;
    for (int i = 0; i < kMaxWaits && sys::CoarseRealtimeNs() <= t; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class TCheck {
  public:
    TCheck(const TInventory& inv, const TContentCheck& content, const TWorkProgress& progress)
        : inv_(inv), content_(content), progress_(progress) {
        for (size_t i = 1; i < inv_.Items.size(); ++i)
            children_[inv_.Items[i].Parent].emplace(inv_.Items[i].Name, static_cast<int>(i));
    }

    std::optional<TTreeChange> Run() {
        int64_t latestRacy = -1;
        for (const TInventoryItem& item : inv_.Items)
            if (IsRacy(item.Id, inv_.TakenNs)) latestRacy = std::max(latestRacy, item.Id.ChangeNs);
        if (latestRacy >= 0) WaitPast(latestRacy);

        const TInventoryItem& root = inv_.Items.front();
        struct stat st {};
        if (sys::LStat(root.Path, st)) return Change(TTreeChange::Kind::Vanished, 0);
        if (auto change = Compare(0, st)) return change;
        const auto total = static_cast<int64_t>(inv_.Items.size());
        for (size_t i = 0; i < inv_.Items.size(); ++i) {
            if (!inv_.Items[i].Folder()) continue;
            if (auto change = CheckFolder(static_cast<int>(i))) return change;
            if (progress_) progress_(static_cast<int64_t>(i) + 1, total);
        }
        return std::nullopt;
    }

  private:
    std::optional<TTreeChange> Change(TTreeChange::Kind kind, int index) const {
        return TTreeChange{kind, inv_.Items[index].Path};
    }

    std::optional<TTreeChange> Compare(int index, const struct stat& st) const {
        const TInventoryItem& item = inv_.Items[index];
        const TFileIdentity now = TFileIdentity::Of(st);
        // A folder's times move with what it holds; what it holds is compared name by name.
        const bool same =
            item.Folder() ? now.SameItem(item.Id) && now.Mode == item.Id.Mode : now == item.Id;
        if (!same) return Change(TTreeChange::Kind::Changed, index);
        if (IsRacy(item.Id, inv_.TakenNs) && content_ && !content_(index))
            return Change(TTreeChange::Kind::Changed, index);
        return std::nullopt;
    }

    std::optional<TTreeChange> CheckFolder(int index) const {
        const std::string& folder = inv_.Items[index].Path;
        sys::TFolderHandle dir;
        if (dir.Open(folder) || dir.StartListing())
            return Change(TTreeChange::Kind::Vanished, index);
        struct stat self {};
        if (dir.Stat(self) || !TFileIdentity::Of(self).SameItem(inv_.Items[index].Id))
            return Change(TTreeChange::Kind::Changed, index);
        static const std::unordered_map<std::string, int> kNone;
        const auto known = children_.find(index);
        const auto& indexOf = known == children_.end() ? kNone : known->second;
        size_t seen = 0;
        for (std::string name; !dir.NextName(name) && !name.empty();) {
            const auto it = indexOf.find(name);
            if (it == indexOf.end())
                return TTreeChange{TTreeChange::Kind::Appeared, JoinPath(folder, name)};
            ++seen;
            struct stat st {};
            if (dir.StatChild(name, st)) return Change(TTreeChange::Kind::Vanished, it->second);
            if (auto change = Compare(it->second, st)) return change;
        }
        if (seen != indexOf.size()) {
            for (const auto& [name, i] : indexOf) {
                struct stat st {};
                if (dir.StatChild(name, st)) return Change(TTreeChange::Kind::Vanished, i);
            }
        }
        return std::nullopt;
    }

    const TInventory& inv_;
    const TContentCheck& content_;
    const TWorkProgress& progress_;
    // The inventoried names of each folder, with their item indexes.
    std::unordered_map<int, std::unordered_map<std::string, int>> children_;
};

}  // namespace

std::optional<TTreeChange> FindTreeChange(const TInventory& inventory,
                                          const TContentCheck& contentMatches,
                                          const TWorkProgress& progress) {
    if (inventory.Items.empty()) return std::nullopt;
    return TCheck(inventory, contentMatches, progress).Run();
}

}  // namespace tessary

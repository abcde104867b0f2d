#include "locker/Inventory.h"

#include <sys/stat.h>

#include "platform/Clock.h"
#include "platform/FolderHandle.h"
#include "platform/Fs.h"
#include "platform/OwnedTemp.h"
#include "platform/Path.h"
#include "platform/ProcessIdentity.h"

namespace tessary {

namespace {

// What the current user may do with an item, judged from its permission bits (one status call
// per item serves both the identity and this).
class TPermissions {
  public:
    TPermissions() : uid_(sys::EffectiveUserId()), groups_(sys::EffectiveGroups()) {}
    bool Root() const { return uid_ == 0; }
    bool Owns(const struct stat& st) const { return st.st_uid == uid_; }
    // bits: 4 read, 2 write, 1 search (as in the permission triplets).
    bool May(const struct stat& st, unsigned bits) const {
        if (Root()) return true;
        unsigned granted = st.st_mode & 7;
        if (Owns(st))
            granted = (st.st_mode >> 6) & 7;
        else if (InGroup(st.st_gid))
            granted = (st.st_mode >> 3) & 7;
        return (granted & bits) == bits;
    }
    // May an item be removed from the folder: write and search on it (an own folder is opened
    // up by the delete first), and the sticky-bit rule.
    bool MayRemove(const struct stat& folder, const struct stat& item) const {
        if (!May(folder, 3) && !Owns(folder)) return false;
        return !(folder.st_mode & S_ISVTX) || Root() || Owns(item) || Owns(folder);
    }

  private:
    bool InGroup(gid_t gid) const {
        for (const gid_t g : groups_)
            if (g == gid) return true;
        return false;
    }
    uid_t uid_;
    std::vector<gid_t> groups_;
};

class TWalk {
  public:
    TWalk(int64_t limit, TInventory& inv) : limit_(limit), inv_(inv) {}

    std::optional<TInventoryRefusal> Run(const std::string& path) {
        const std::string root = WithoutTrailingSlashes(path);
        struct stat st {};
        struct stat parent {};
        if (sys::LStat(root, st)) return Refuse(TInventoryRefusal::Kind::Vanished, root);
        if (sys::Stat(ParentOf(root), parent))
            return Refuse(TInventoryRefusal::Kind::Unreadable, ParentOf(root));
        // The selection's own folder is not the lock's to open up.
        if (!perms_.May(parent, 3) || !perms_.MayRemove(parent, st))
            return Refuse(TInventoryRefusal::Kind::NotDeletable, root);
        if (auto refusal = Add(root, -1, NameOf(root), st)) return refusal;
        for (size_t next = 0; next < inv_.Items.size() && !inv_.TooBig; ++next) {
            if (!inv_.Items[next].Folder()) continue;
            if (auto refusal = List(static_cast<int>(next))) return refusal;
        }
        return std::nullopt;
    }

  private:
    static std::optional<TInventoryRefusal> Refuse(TInventoryRefusal::Kind kind,
                                                   const std::string& path) {
        return TInventoryRefusal{kind, path};
    }

    std::optional<TInventoryRefusal> Add(const std::string& path, int parent,
                                         const std::string& name, const struct stat& st) {
        using K = TInventoryRefusal::Kind;
        if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return Refuse(K::Special, path);
        // Peers read a backslash in a stored name as a folder separator.
        if (name.find('\\') != std::string::npos) return Refuse(K::BadName, path);
        if (S_ISREG(st.st_mode) && !perms_.May(st, 4)) return Refuse(K::Unreadable, path);
        // A folder is listed and emptied: our own is opened up first, any other needs the bits.
        if (S_ISDIR(st.st_mode) && !perms_.May(st, 5)) return Refuse(K::Unreadable, path);
        if (S_ISDIR(st.st_mode) && !perms_.May(st, 3) && !perms_.Owns(st))
            return Refuse(K::NotDeletable, path);
        if (!(st.st_mode & S_IRGRP)) inv_.ArchiveMode &= ~static_cast<mode_t>(S_IRGRP | S_IWGRP);
        if (!(st.st_mode & S_IROTH)) inv_.ArchiveMode &= ~static_cast<mode_t>(S_IROTH | S_IWOTH);
        inv_.Items.push_back(
            {path, parent, name, TFileIdentity::Of(st), static_cast<uint64_t>(st.st_nlink)});
        if (S_ISREG(st.st_mode)) {
            inv_.TotalSize += st.st_size;
            if (inv_.TotalSize > limit_) inv_.TooBig = true;
        }
        return std::nullopt;
    }

    std::optional<TInventoryRefusal> List(int index) {
        using K = TInventoryRefusal::Kind;
        const std::string folder = inv_.Items[index].Path;
        sys::TFolderHandle dir;
        if (dir.Open(folder) || dir.StartListing()) return Refuse(K::Unreadable, folder);
        struct stat folderSt {};
        if (dir.Stat(folderSt) || !TFileIdentity::Of(folderSt).SameItem(inv_.Items[index].Id))
            return Refuse(K::Vanished, folder);
        for (;;) {
            std::string name;
            if (dir.NextName(name)) return Refuse(K::Unreadable, folder);
            if (name.empty()) return std::nullopt;
            const std::string full = JoinPath(folder, name);
            if (IsOwnedTempName(name)) {
                // Debris of a crashed run goes; a running one's file means the folder is busy.
                if (IsStaleTemporary(dir.Fd(), name.c_str())) {
                    dir.RemoveChildFile(name);
                    continue;
                }
                return Refuse(K::Busy, full);
            }
            struct stat st {};
            if (dir.StatChild(name, st)) return Refuse(K::Vanished, full);
            if (!perms_.MayRemove(folderSt, st)) return Refuse(K::NotDeletable, full);
            if (auto refusal = Add(full, index, name, st)) return refusal;
            if (inv_.TooBig) return std::nullopt;
        }
    }

    int64_t limit_;
    TInventory& inv_;
    TPermissions perms_;
};

}  // namespace

std::optional<TInventoryRefusal> TakeInventory(const std::string& path, int64_t sizeLimit,
                                               TInventory& inventory) {
    inventory = TInventory{};
    inventory.ArchiveMode = 0666 & ~sys::CreationMask() & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    inventory.TakenNs = sys::RealtimeNs();
    TWalk walk(sizeLimit, inventory);
    return walk.Run(path);
}

}  // namespace tessary

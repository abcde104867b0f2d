#include "locker/LockerCommands.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "locker/LockerSettings.h"
#include "archive/Crc32.h"
#include "fsutil/FileUtil.h"
#include "platform/FileFind.h"
#include "platform/FileStream.h"
#include "platform/KeyStore.h"
#include "platform/UiServices.h"

namespace tessary {
namespace fs = std::filesystem;

struct TLockerCommands::TInventory {
    std::string Root;  // the selection
    bool RootIsFolder = false;
    std::vector<TSelectionItem> Items;  // below a folder, or the file itself
    int64_t TotalSize = 0;
};

class TLockerCommands::TBusyScope {
  public:
    explicit TBusyScope(bool& busy) : busy_(busy) { busy_ = true; }
    ~TBusyScope() { busy_ = false; }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;

  private:
    bool& busy_;
};

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string ParentOf(const std::string& path) {
    const std::string p = WithoutTrailingSlashes(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

// True when path is base or lies below it (both absolute and normalised).
bool IsSameOrBelow(const std::string& path, const std::string& base) {
    if (base.empty()) return false;
    if (base == "/") return true;
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            path[base.size()] == '/');
}

std::string Normalised(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) p = fs::path(path);
    return WithoutTrailingSlashes(p.lexically_normal().string());
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

bool ProtectedForm(const std::string& path) {
    static const char* const kSystem[] = {"/bin",   "/boot",  "/dev",    "/etc",  "/lib",
                                          "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                          "/sbin",  "/sys",   "/usr",    "/var"};
    if (path == "/") return true;
    for (const char* s : kSystem)
        if (IsSameOrBelow(path, s)) return true;
    const std::string home = HomeFolder().empty() ? "" : Normalised(HomeFolder());
    const std::string config = Normalised(TKeyStore::ConfigDirectory());
    // The home folder itself, the program's configuration and any folder that holds either.
    if (!home.empty() && IsSameOrBelow(home, path)) return true;
    if (IsSameOrBelow(config, path) || IsSameOrBelow(path, config)) return true;
    return false;
}

// May the current user remove the entry name of folder (write and search permission on the
// folder, and the sticky-bit rule)?
bool MayRemoveFrom(const std::string& folder, const struct stat& entry) {
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        struct stat fst {};
        // A folder of ours without the permission: the delete makes it writable first.
        if (lstat(folder.c_str(), &fst) != 0 || fst.st_uid != geteuid()) return false;
    }
    struct stat fst {};
    if (lstat(folder.c_str(), &fst) != 0) return false;
    if ((fst.st_mode & S_ISVTX) && geteuid() != 0 && entry.st_uid != geteuid() &&
        fst.st_uid != geteuid())
        return false;
    return true;
}

}  // namespace

TLockerCommands::TLockerCommands(TLockerHost* host) : host_(host ? host : &defaultHost_) {
    ZipWriter1.RecreateDirs = true;
    ZipWriter1.Recurse = true;
    ZipWriter1.SetStorePaths(true);
    ZipWriter1.SetRelativePaths(true);
    ZipWriter1.AddDirEntriesOnRecurse = true;
    WireEvents();
}

TLockerCommands::~TLockerCommands() = default;

void TLockerCommands::WireEvents() {
    ZipWriter1.OnTotalPercentDone = [this](TZipReader&, int percent) {
        host_->SetProgress(percent);
    };
    ZipWriter1.OnSkippingFile = [this](TZipReader&, TSkipReason, const std::string&, int, bool&) {
        ++skippedDuringZip_;
    };
    ZipWriter1.OnPromptForOverwrite = [](TZipReader&, bool& overWriteIt, int, std::string& fName) {
        overWriteIt =
            UiServices().ShowMessageBox(
                "The file \"" + fName + "\" already exists. Do you want to replace it?", kCaption,
                TMsgButtons::mbYesNo, TMsgIcon::miQuestion) == TModalResult::mrYes;
    };
}

void TLockerCommands::Say(const std::string& text) const {
    UiServices().ShowMessageBox(text, kCaption, TMsgButtons::mbOK, TMsgIcon::miInformation);
}

bool TLockerCommands::IsProtectedLocation(const std::string& path) {
    if (path.find(":\\WINDOWS") != std::string::npos || path.find(":\\WINNT") != std::string::npos)
        return true;
    if (ProtectedForm(Normalised(path))) return true;
    // The same place reached through links.
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(fs::path(path), ec);
    return !ec && ProtectedForm(WithoutTrailingSlashes(real.string()));
}

bool TLockerCommands::isempty(const std::string& path) {
    TFileFind find;
    TSearchRec rec;
    if (find.FindFirst(path, rec) != 0) return false;
    int count = 1;
    int rc = 0;
    while ((rc = find.FindNext(rec)) == 0)
        if (++count > 2) return false;
    return rc == feNoMoreFiles && count == 2;
}

int64_t TLockerCommands::getfilesize(const std::string& path) {
    TFileStream stream(path, fmOpenRead | fmShareDenyNone, TFileStream::NoFollow);
    return stream.Size();
}

int64_t TLockerCommands::flodersize(const std::string& path) {
    int64_t total = 0;
    std::vector<std::string> folders{WithoutTrailingSlashes(path)};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        TFileFind find;
        TSearchRec rec;
        for (int rc = find.FindFirst(folder, rec, true); rc == 0; rc = find.FindNext(rec)) {
            if (rec.Name == "." || rec.Name == "..") continue;
            if (rec.Kind == TFileKind::fkFolder)
                folders.push_back(folder + "/" + rec.Name);
            else if (rec.Kind == TFileKind::fkFile)
                total += rec.Size;
        }
    }
    return total;
}

std::optional<std::string> TLockerCommands::TakeInventory(const std::string& path,
                                                          TInventory& inv) const {
    inv = TInventory{};
    inv.Root = WithoutTrailingSlashes(path);
    struct stat st {};
    if (lstat(inv.Root.c_str(), &st) != 0) return kMsgUnreadable;
    if (S_ISLNK(st.st_mode) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return kMsgLinks;
    if (!MayRemoveFrom(ParentOf(inv.Root), st)) return kMsgNotDeletable;
    if (S_ISREG(st.st_mode)) {
        if (access(inv.Root.c_str(), R_OK) != 0) return kMsgUnreadable;
        inv.Items.push_back({inv.Root, false, static_cast<int64_t>(st.st_size)});
        inv.TotalSize = st.st_size;
        return std::nullopt;
    }
    inv.RootIsFolder = true;
    std::vector<std::string> folders{inv.Root};
    while (!folders.empty()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        struct stat fst {};
        if (lstat(folder.c_str(), &fst) != 0) return kMsgUnreadable;
        // Its contents are read and removed: read, write and search permission, or our own
        // folder, which the delete makes accessible first.
        if (access(folder.c_str(), R_OK | W_OK | X_OK) != 0 && fst.st_uid != geteuid())
            return access(folder.c_str(), R_OK | X_OK) != 0 ? kMsgUnreadable : kMsgNotDeletable;
        TFileFind find;
        TSearchRec rec;
        int rc = find.FindFirst(folder, rec, true);
        if (rc != 0) return kMsgUnreadable;
        for (; rc == 0; rc = find.FindNext(rec)) {
            if (rec.Name == "." || rec.Name == "..") continue;
            const std::string full = folder + "/" + rec.Name;
            struct stat est {};
            if (lstat(full.c_str(), &est) != 0) return kMsgUnreadable;
            if (S_ISLNK(est.st_mode) || !(S_ISREG(est.st_mode) || S_ISDIR(est.st_mode)))
                return kMsgLinks;
            if ((fst.st_mode & S_ISVTX) && geteuid() != 0 && est.st_uid != geteuid() &&
                fst.st_uid != geteuid())
                return kMsgNotDeletable;
            if (S_ISDIR(est.st_mode)) {
                inv.Items.push_back({full, true, 0});
                folders.push_back(full);
            } else {
                if (access(full.c_str(), R_OK) != 0) return kMsgUnreadable;
                inv.Items.push_back({full, false, static_cast<int64_t>(est.st_size)});
                inv.TotalSize += est.st_size;
            }
        }
        if (rc != feNoMoreFiles) return kMsgUnreadable;
    }
    return std::nullopt;
}

bool TLockerCommands::DeletePath1(const std::string& path) {
    bool result = true;
    const std::string p = WithoutTrailingSlashes(path);
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) {
        result = false;
    } else if (!S_ISDIR(st.st_mode)) {
        result = unlink(p.c_str()) == 0;
    } else {
        // Our own folder without the permissions to empty it is opened up first.
        if (st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU)
            chmod(p.c_str(), (st.st_mode & 07777) | S_IRWXU);
        {
            TFileFind find;
            TSearchRec rec;
            for (int rc = find.FindFirst(p, rec, true); rc == 0 && result;
                 rc = find.FindNext(rec)) {
                if (rec.Name == "." || rec.Name == "..") continue;
                const std::string full = p + "/" + rec.Name;
                if (rec.Kind == TFileKind::fkFolder)
                    result = DeletePath1(full);
                else
                    result = unlink(full.c_str()) == 0;
            }
        }
        result = rmdir(p.c_str()) == 0;
    }
    host_->RefreshList();
    return result;
}

TLockResult TLockerCommands::Lock(const std::string& selectedPath, const std::string& displayName,
                                  const std::string& shownFolder) {
    if (busy_) return TLockResult::lrBusy;
    TBusyScope busy(busy_);
    try {
        return RunLock(selectedPath, displayName, shownFolder);
    } catch (const std::exception& e) {
        // Errors before anything was written (opening a file to measure it): nothing changed.
        UiServices().ShowMessageBox(e.what(), kCaption, TMsgButtons::mbOK, TMsgIcon::miError);
        return TLockResult::lrRefused;
    }
}

TLockResult TLockerCommands::RunLock(const std::string& p, const std::string& n,
                                     const std::string& shown) {
    const std::optional<int64_t> threshold = WarningThreshold(ReadMessageSetting());
    // The archive goes into the shown folder, unless there is none (it would land at the root)
    // or the shown folder lies inside the selection (the delete would take the archive along):
    // then into the folder that holds the selection.
    const bool shownInside = !shown.empty() && IsSameOrBelow(Normalised(shown), Normalised(p));
    const std::string d = shown.empty() || shownInside ? ParentOf(p) : shown;

    // System locations are refused before anything below them is measured or walked.
    if (IsProtectedLocation(p)) {
        host_->ShowProgress("LOCKING...");
        host_->SetProgress(0);
        host_->HideProgress();
        Say(kMsgProtected);
        host_->RefreshList();
        return TLockResult::lrRefused;
    }

    TSearchRec rec;
    const bool isFile = FindPath(p, rec) && rec.Kind != TFileKind::fkFolder;
    int64_t size = 0;
    std::string entry;
    if (isFile) {
        if (rec.Kind != TFileKind::fkFile) {
            Say(kMsgLinks);
            return TLockResult::lrRefused;
        }
        size = getfilesize(p);
        entry = p;
        FArchiveName = n + kExtFile;
    } else {
        if (isempty(p)) {
            Say(kMsgEmptyFolder);
            return TLockResult::lrRefused;
        }
        size = flodersize(p);
        entry = WithoutTrailingSlashes(p) + "/*.*";
        FArchiveName = n + kExtFolder;
    }
    if (size > kSizeLimit) {
        Say(kMsgTooBig);
        return TLockResult::lrRefused;
    }
    TInventory inv;
    if (auto refusal = TakeInventory(p, inv)) {
        Say(*refusal);
        return TLockResult::lrRefused;
    }
    const std::string zipName = d + "/" + FArchiveName;
    struct stat zst {};
    if (lstat(zipName.c_str(), &zst) == 0) {
        Say(kMsgArchiveExists);
        return TLockResult::lrRefused;
    }
    if (threshold && size > *threshold) {
        const auto answer =
            UiServices().ShowMessageBox(isFile ? kMsgAskFile : kMsgAskFolder, kCaption,
                                        TMsgButtons::mbYesNo, TMsgIcon::miQuestion);
        if (answer != TModalResult::mrYes) return TLockResult::lrCancelled;
    }

    // Nothing of an earlier run stays in the list.
    ZipWriter1.FilesList().Clear();
    ZipWriter1.SetZipName(zipName);
    ZipWriter1.FilesList().Add(entry);
    ZipWriter1.Recurse = true;
    ZipWriter1.Dispose = false;
    ZipWriter1.PackLevel = 0;
    ZipWriter1.SetStorePaths(true);
    ZipWriter1.SetRelativePaths(true);
    ZipWriter1.AddDirEntriesOnRecurse = true;
    ZipWriter1.ZipAction = TZipAction::zaUpdate;
    ZipWriter1.FlushFilesOnClose = true;
    ZipWriter1.Password = ReadArchivePassword();
    ZipWriter1.SetRootDir(d);

    host_->ShowProgress("LOCKING...");
    host_->SetProgress(0);

    TLockResult result = TLockResult::lrFailed;
    LastProofFailure.clear();
    LastPackSeconds = LastProofSeconds = 0;
    LastProofBytes = 0;
    skippedDuringZip_ = 0;
    bool written = false;
    try {
        const auto packStart = Clock::now();
        ZipWriter1.Zip();
        written = true;
        LastPackSeconds = SecondsSince(packStart);
        const auto proofStart = Clock::now();
        const std::optional<std::string> failure = ProveArchive(inv);
        LastProofSeconds = SecondsSince(proofStart);
        if (failure) {
            LastProofFailure = *failure;
            throw Exception("The archive does not hold the selection.");
        }
        const bool deleted = DeletePath1(p);
        struct stat left {};
        result = deleted && lstat(p.c_str(), &left) != 0 ? TLockResult::lrLocked
                                                         : TLockResult::lrPartlyDeleted;
    } catch (const std::exception&) {
        ZipWriter1.FilesList().Clear();
        // The archive did not exist before this lock: what is there now is ours to remove.
        if (written || lstat(zipName.c_str(), &zst) == 0) {
            ZipWriter1.ClearZip();
            unlink(zipName.c_str());
        }
        result = TLockResult::lrFailed;
    }
    ZipWriter1.Password.clear();
    host_->SetLockEnabled(false);
    host_->ClearSelection();
    // The progress window stays on top: it goes before the outcome is shown.
    host_->HideProgress();
    Say(result == TLockResult::lrLocked          ? kMsgLocked
        : result == TLockResult::lrPartlyDeleted ? kMsgPartlyDeleted
                                                 : kMsgLockFailed);
    host_->RefreshList();
    return result;
}

std::optional<std::string> TLockerCommands::ProveArchive(const TInventory& inv) {
    if (skippedDuringZip_ != 0) return "entries were skipped while packing";
    const std::vector<TZipEntryCheck>& checks = ZipWriter1.EntryChecks();

    // 1. The entries written are the selection, one for one.
    std::map<std::string, const TSelectionItem*> wanted;
    for (const TSelectionItem& item : inv.Items)
        wanted.emplace(item.Path, &item);
    std::map<std::string, const TZipEntryCheck*> byName;
    size_t matched = 0;
    for (const TZipEntryCheck& check : checks) {
        if (check.Copied) return "an entry was carried over from an older archive";
        const std::string path = WithoutTrailingSlashes(check.Path);
        auto it = wanted.find(path);
        if (it == wanted.end()) {
            // The selected folder itself may have an entry of its own.
            if (!(check.Folder && inv.RootIsFolder && path == inv.Root))
                return "an entry that is not part of the selection: " + check.StoredName;
        } else {
            if (it->second == nullptr) return "a selected item was packed twice";
            if (it->second->Folder != check.Folder) return "an entry of the wrong kind";
            it->second = nullptr;
            ++matched;
        }
        if (!byName.emplace(check.StoredName, &check).second) return "a stored name repeats";
    }
    if (matched != inv.Items.size()) return "part of the selection was not packed";

    // 2. The directory read back from the file names exactly these entries.
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetZipName(ZipWriter1.ZipName());
    reader.ReadZip();
    if (reader.Count() != static_cast<int>(checks.size()))
        return "the archive's directory has another number of entries";
    std::map<std::string, int64_t> sizes;
    for (const TSelectionItem& item : inv.Items)
        sizes[item.Path] = item.Size;
    for (int i = 0; i < reader.Count(); ++i) {
        const TZipHeaderInfo& h = reader.Entry(i);
        auto it = byName.find(h.FullName());
        if (it == byName.end() || it->second == nullptr)
            return "the directory names an unknown entry";
        const TZipEntryCheck& check = *it->second;
        it->second = nullptr;
        if (h.RelativeOffset != check.HeaderOffset) return "an entry's offset differs";
        if (check.Folder) continue;
        if (h.CompressedSize != check.StoredSize || h.CRC32 != check.ReadCRC)
            return "an entry's size or checksum differs";
        if (h.CompressionMethod != 0 || (h.Flags & 1) == 0)
            return "an entry is not stored encrypted";
        const auto sz = sizes.find(WithoutTrailingSlashes(check.Path));
        if (sz == sizes.end() || h.UncompressedSize != sz->second)
            return "an entry's size differs from its file";
        // 3. The file did not change between the checksum pass and the encrypted pass.
        if (!check.HadPrepass || check.PrepassCRC != check.ReadCRC)
            return "a file changed while it was packed";
    }
    reader.ClearZip();

    // 4. The stored bytes of every entry, read back from the file, give the checksum taken
    //    while they were written.
    const int fd = open(ZipWriter1.ZipName().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return "the archive can not be read back";
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    // The archive and its folder entry are on the disk before anything is deleted.
    if (fsync(fd) != 0) return "the archive can not be flushed to the disk";
    if (const int dir = open(ParentOf(ZipWriter1.ZipName()).c_str(), O_RDONLY | O_DIRECTORY);
        dir >= 0) {
        fsync(dir);
        close(dir);
    }
    constexpr size_t kBuffer = 1 << 20;
    auto buffer = std::make_unique<uint8_t[]>(kBuffer);
    for (const TZipEntryCheck& check : checks) {
        uint8_t local[30];
        if (pread(fd, local, sizeof local, check.HeaderOffset) !=
            static_cast<ssize_t>(sizeof local))
            return "a local header can not be read back";
        const uint32_t sig = local[0] | local[1] << 8 | local[2] << 16 | uint32_t(local[3]) << 24;
        const int nameLen = local[26] | local[27] << 8;
        const int extraLen = local[28] | local[29] << 8;
        if (sig != 0x04034b50u || check.DataOffset != check.HeaderOffset + 30 + nameLen + extraLen)
            return "a local header does not match";
        uint32_t crc = 0xFFFFFFFFu;
        int64_t done = 0;
        while (done < check.StoredSize) {
            const size_t want =
                static_cast<size_t>(std::min<int64_t>(kBuffer, check.StoredSize - done));
            const ssize_t got = pread(fd, buffer.get(), want, check.DataOffset + done);
            if (got <= 0) return "an entry's data can not be read back";
            crc = UpdateCRC32(crc, buffer.get(), static_cast<size_t>(got));
            done += got;
        }
        LastProofBytes += done;
        if (check.StoredSize > 0 && ~crc != check.StoredCRC)
            return "an entry's stored bytes differ from what was written";
    }
    return std::nullopt;
}

bool TLockerCommands::RunUnZip(const std::string& archive, const std::string& destDir) {
    ZipWriter1.FilesList().Clear();
    ZipWriter1.DoAll = true;
    ZipWriter1.SetZipName(archive);
    ZipWriter1.Recurse = true;
    ZipWriter1.FilesList().Add("*.*");
    ZipWriter1.AddDirEntriesOnRecurse = true;
    // The component drops one trailing separator: the root stays the root.
    ZipWriter1.SetDestDir(WithoutTrailingSlashes(destDir) == "/" ? "/." : destDir);
    ZipWriter1.RecreateDirs = true;
    ZipWriter1.FlushFilesOnClose = true;
    ZipWriter1.OverwriteMode = TUZOverwriteMode::Prompt;
    ZipWriter1.Password = ReadArchivePassword();
    bool whole = false;
    try {
        ZipWriter1.UnZip();
        whole = ZipWriter1.AllExtracted() && ZipWriter1.FailedCount() == 0 &&
                ZipWriter1.SkippedCount() == 0;
    } catch (const std::exception&) {
        whole = false;
    }
    ZipWriter1.Password.clear();
    ZipWriter1.FilesList().Clear();
    ZipWriter1.ClearZip();
    if (whole && unlink(archive.c_str()) != 0) whole = false;
    return whole;
}

TUnlockResult TLockerCommands::Unlock(const std::string& selectedPath,
                                      const std::string& shownFolder) {
    if (busy_) return TUnlockResult::urBusy;
    TBusyScope busy(busy_);
    host_->SetProgress(0);
    host_->ShowProgress("UNLOCKING...");
    const std::string dest = shownFolder.empty() ? ParentOf(selectedPath) : shownFolder;
    const bool ok = RunUnZip(selectedPath, dest);
    host_->HideProgress();
    Say(ok ? kMsgUnlocked : kMsgUnlockFailed);
    host_->ClearSelection();
    host_->SetUnlockEnabled(false);
    host_->RefreshList();
    return ok ? TUnlockResult::urUnlocked : TUnlockResult::urFailed;
}

bool TLockerCommands::UnlockFile(const std::string& path) {
    if (busy_) return false;
    TBusyScope busy(busy_);
    const size_t slash = path.rfind('/');
    const std::string dest = slash == std::string::npos ? CurrentDir() : path.substr(0, slash + 1);
    host_->SetProgress(0);
    host_->ShowProgress("UNLOCKING...");
    const bool ok = RunUnZip(path, dest);
    host_->HideProgress();
    Say(ok ? kMsgFileUnlocked : kMsgFileUnlockFailed);
    return ok;
}

}  // namespace tessary

/*
 * Drives the lock and unlock commands around one shared archive component. A lock walks the
 * selection into an inventory, packs exactly that inventory into a pending archive beside it,
 * proves the archive by reading it back, checks that the tree has not changed, gives the archive
 * its name and only then deletes what was inventoried. An unlock reads the archive's directory to
 * choose the password, extracts beside the archive while a trail records what it makes, syncs the
 * destination's file system and deletes the archive only if its name still means the file that was
 * extracted. A shared busy flag lets one command run at a time; cancel_ is read from progress
 * events and between phases, and LastReason carries the explanation the final message shows.
 */
#include "locker/LockerCommands.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "archive/Crc32.h"
#include "archive/ZipExceptions.h"
#include "fsutil/FileUtil.h"
#include "locker/ArchiveKey.h"
#include "locker/ArchiveProof.h"
#include "locker/Inventory.h"
#include "locker/ItemLock.h"
#include "locker/LockerSettings.h"
#include "locker/PendingArchive.h"
#include "locker/TreeCheck.h"
#include "locker/TreeRemoval.h"
#include "locker/UnlockTrail.h"
#include "platform/Exceptions.h"
#include "platform/FileFind.h"
#include "platform/FileHandle.h"
#include "platform/FileStream.h"
#include "platform/FolderHandle.h"
#include "platform/Fs.h"
#include "platform/KeyStore.h"
#include "platform/OwnedTemp.h"
#include "platform/Path.h"
#include "platform/ReadAt.h"
#include "platform/UiServices.h"

namespace tessary {
namespace fs = std::filesystem;

// Takes the busy flag for its lifetime when it was free (Taken()); two threads never both do.
class TLockerCommands::TBusyScope {
  public:
    // exchange returns the flag's previous value, so only the caller that turned it from false to
    // true owns it. For example, when two commands start together, the first sees false and takes
    // it; the second sees true, gets Taken() false and must return without working.
    explicit TBusyScope(std::atomic<bool>& busy) : busy_(busy), taken_(!busy.exchange(true)) {}
    ~TBusyScope() {
        // Only the owner clears the flag; a scope that lost the race leaves it to the command that
        // holds it.
        if (taken_) busy_ = false;
    }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;
    bool Taken() const { return taken_; }

  private:
    // A reference to a flag that lives outside the scope, so every scope of one TLockerCommands
    // shares the same flag.
    std::atomic<bool>& busy_;
    const bool taken_;
};

namespace {

using Clock = std::chrono::steady_clock;

// Raised from a progress event when the user asked to cancel: it ends the archive component's
// run (which removes its partial output) or a step of the locker's own.
class ECommandCancelled : public Exception {
  public:
    ECommandCancelled() : Exception("cancelled") {}
};

// The window's messages are let through at this pace while a step of the locker's own runs.
constexpr auto kPumpInterval = std::chrono::milliseconds(40);

// Measured on the steady clock, so a change of the wall clock does not distort the pack and proof
// times.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// True when path is base or lies below it (both absolute and normalised).
bool IsSameOrBelow(const std::string& path, const std::string& base) {
    // An empty base matches nothing, and the root matches every absolute path, which the separator
    // test below would miss because "/" ends in the separator itself.
    if (base.empty()) return false;
    if (base == "/") return true;
    // The separator test keeps "/usr" from matching "/usrx": "/usr/lib" has '/' at index 4 and
    // lies below it, while "/usrx" has 'x' there and does not.
    return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                            path[base.size()] == '/');
}

// Absolute and lexically normal, so "a/../b/" run from "/home/x" gives "/home/x/b"; links are not
// resolved here. If the absolute form can not be had, the path is normalised as given.
std::string Normalised(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) p = fs::path(path);
    return WithoutTrailingSlashes(p.lexically_normal().string());
}

bool ProtectedForm(const std::string& path) {
    // Each of these matches the folder itself and everything below it.
    static const char* const kSystem[] = {"/bin",   "/boot",  "/dev",    "/etc",  "/lib",
                                          "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                          "/sbin",  "/sys",   "/usr",    "/var"};
    if (path == "/") return true;
    for (const char* s : kSystem)
        if (IsSameOrBelow(path, s)) return true;
    // With no home folder known, the home rule below is skipped.
    const std::string home = HomeFolder().empty() ? "" : Normalised(HomeFolder());
    const std::string config = Normalised(TKeyStore::ConfigDirectory());
    // The home folder itself, the program's configuration and any folder that holds either.
    if (!home.empty() && IsSameOrBelow(home, path)) return true;
    // Unlike the home folder, the configuration folder is refused both when the path holds it and
    // when the path lies inside it.
    if (IsSameOrBelow(config, path) || IsSameOrBelow(path, config)) return true;
    return false;
}

// True when the file holds size bytes whose CRC-32 is crc.
bool FileHasContent(const std::string& path, int64_t size, uint32_t crc) {
    // A file that can not be opened or read, or whose length differs from size, counts as
    // different content.
    sys::TFileHandle file;
    if (file.OpenForReading(path)) return false;
    constexpr size_t kBuffer = 1 << 16;
    auto buffer = std::make_unique<uint8_t[]>(kBuffer);
    // Standard CRC-32: the register starts at all ones and is complemented at the end before the
    // comparison.
    uint32_t running = 0xFFFFFFFFu;
    int64_t total = 0;
    size_t got = 0;
    std::error_code ec;
    // The loop ends on a read error or on a read of zero bytes, the end of the file.
    while (!(ec = file.Read(buffer.get(), kBuffer, got)) && got > 0) {
        running = UpdateCRC32(running, buffer.get(), got);
        total += static_cast<int64_t>(got);
    }
    return !ec && total == size && ~running == crc;
}

}  // namespace

// A value outside the enum gives an empty text.
const char* PhaseText(TLockPhase phase) {
    switch (phase) {
        case TLockPhase::lpPacking:
            return "Packing...";
        case TLockPhase::lpProving:
            return "Checking the archive...";
        case TLockPhase::lpChecking:
            return "Checking the folder...";
        case TLockPhase::lpPublishing:
            return "Naming the archive...";
        case TLockPhase::lpDeleting:
            return "Deleting...";
        case TLockPhase::lpExtracting:
            return "Extracting...";
        case TLockPhase::lpSyncing:
            return "Writing to the disk...";
        case TLockPhase::lpRemovingArchive:
            return "Deleting the archive...";
    }
    return "";
}

// A null host falls back to defaultHost_, so host_ is never null. These are defaults only:
// Transact and ExtractHeld set what each run needs before they use the component.
TLockerCommands::TLockerCommands(TLockerHost* host, TUiServices* ui)
    : host_(host ? host : &defaultHost_), ui_(ui) {
    ZipWriter1.SetUserInterface(ui);
    ZipWriter1.RecreateDirs = true;
    ZipWriter1.Recurse = true;
    ZipWriter1.SetStorePaths(true);
    ZipWriter1.SetRelativePaths(true);
    ZipWriter1.AddDirEntriesOnRecurse = true;
    WireEvents();
}

TLockerCommands::~TLockerCommands() = default;

void TLockerCommands::WireEvents() {
    // The percent is shown before the cancel check, so the last progress reached stays visible
    // when the run stops.
    ZipWriter1.OnTotalPercentDone = [this](TZipReader&, int percent) {
        host_->SetProgress(percent);
        if (cancel_) throw ECommandCancelled();
    };
    // The replace question during an unlock is the component's own.
    ZipWriter1.OnSkippingFile = [this](TZipReader&, TSkipReason, const std::string& name, int,
                                       bool&) {
        // Every skipped file is counted but only the first is named; Transact resets both before
        // packing and rolls back when the count is not zero.
        if (skippedDuringZip_++ == 0) firstSkipped_ = name;
    };
}

void TLockerCommands::SetUserInterface(TUiServices* ui) {
    ui_ = ui;
    // Keeps the component's dialogs on the same interface as the commands' own.
    ZipWriter1.SetUserInterface(ui);
}

void TLockerCommands::Say(const std::string& text) const {
    UserInterface().ShowMessageBox(text, kCaption, TMsgButtons::mbOK, TMsgIcon::miInformation);
}

// Drive-letter forms are caught by their text, then the normalised path is checked, then the same
// place reached through links.
bool TLockerCommands::IsProtectedLocation(const std::string& path) {
    if (path.find(":\\WINDOWS") != std::string::npos || path.find(":\\WINNT") != std::string::npos)
        return true;
    if (ProtectedForm(Normalised(path))) return true;
    // The same place reached through links.
    std::error_code ec;
    // weakly_canonical resolves the links of the part that exists, so a link that leads into
    // "/etc" is judged as "/etc".
    const fs::path real = fs::weakly_canonical(fs::path(path), ec);
    return !ec && ProtectedForm(WithoutTrailingSlashes(real.string()));
}

// True only when the listing yields exactly two names and then ends with feNoMoreFiles; any other
// ending, or a first find that fails, gives false.
bool TLockerCommands::isempty(const std::string& path) {
    TFileFind find;
    TSearchRec rec;
    if (find.FindFirst(path, rec) != 0) return false;
    int count = 1;
    int rc = 0;
    // Stops as soon as a third name appears, without listing the rest.
    while ((rc = find.FindNext(rec)) == 0)
        if (++count > 2) return false;
    return rc == feNoMoreFiles && count == 2;
}

int64_t TLockerCommands::getfilesize(const std::string& path) {
    TFileStream stream(path, fmOpenRead | fmShareDenyNone, TFileStream::NoFollow);
    return stream.Size();
}

// Walks depth-first with an explicit stack of folders, so a deep tree does not deepen the call
// stack; only file kinds add their sizes and any other kind adds nothing.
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

// Deletes a file, or a folder depth-first. The listing of a folder stops at its first failed
// removal, and the result returned for a folder is that of its final rmdir. The host's list is
// refreshed after every call, nested ones included.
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

// The working state of one lock.
struct TLockerCommands::TLockRun {
    // Normalised and without trailing separators; the item lock and the inventory both work on
    // this form.
    std::string Selection;
    std::string Folder;  // where the archive goes: beside the selection
    std::string ArchivePath;
    TInventory Inventory;
};

// The observer hears of the phase before the host shows it, and each phase starts its progress bar
// again from zero.
void TLockerCommands::Phase(TLockPhase phase) {
    if (OnPhase) OnPhase(phase);
    host_->ShowPhase(phase);
    host_->SetProgress(0);
}

TWorkProgress TLockerCommands::Progress(bool mayStop) {
    // Each returned callback keeps its own last shown percent and its own time of the last message
    // pump. For example, done 30 of total 200 shows 15, and a total of zero or less shows 100. The
    // host hears only of changed percents, and messages are pumped at most once per kPumpInterval.
    return [this, mayStop, shown = -1, pumped = Clock::now()](int64_t done, int64_t total) mutable {
        const int percent =
            total <= 0 ? 100 : static_cast<int>(std::clamp<int64_t>(done * 100 / total, 0, 100));
        if (percent != shown) host_->SetProgress(shown = percent);
        if (Clock::now() - pumped >= kPumpInterval) {
            UserInterface().ProcessMessages();
            pumped = Clock::now();
        }
        // With mayStop false a cancel does not throw here; the deletion reads cancel_ through the
        // pointer it is given instead.
        if (mayStop && cancel_) throw ECommandCancelled();
    };
}

void TLockerCommands::SayWithReason(const char* text) const {
    // The reason, when there is one, goes on its own line below the message.
    Say(LastReason.empty() ? std::string(text) : std::string(text) + "\n" + LastReason);
}

// Refuses at once when another command holds the busy flag; otherwise it clears the cancel request
// and the reasons left by an earlier run before working.
TLockResult TLockerCommands::Lock(const std::string& selectedPath, const std::string& displayName,
                                  const std::string& /*shownFolder*/) {
    TBusyScope busy(busy_);
    if (!busy.Taken()) return TLockResult::lrBusy;
    cancel_ = false;
    LastReason.clear();
    LastKept.clear();
    try {
        return RunLock(selectedPath, displayName);
    } catch (const std::exception& e) {
        // Errors before anything was written: nothing changed.
        UserInterface().ShowMessageBox(e.what(), kCaption, TMsgButtons::mbOK, TMsgIcon::miError);
        return TLockResult::lrRefused;
    }
}

namespace {

std::string RefusalText(const TInventoryRefusal& refusal) {
    using K = TInventoryRefusal::Kind;
    // Vanished, like any value outside the enum, falls through to the text after the switch.
    switch (refusal.What) {
        case K::Special:
            return std::string(TLockerCommands::kMsgLinks) + "\n" + refusal.Path +
                   " is a link or a special file.";
        case K::Unreadable:
            return std::string(TLockerCommands::kMsgUnreadable) + "\n" + refusal.Path +
                   " can not be read.";
        case K::NotDeletable:
            return std::string(TLockerCommands::kMsgNotDeletable) + "\n" + refusal.Path +
                   " can not be deleted by you.";
        case K::BadName:
            return std::string(TLockerCommands::kMsgBadName) + "\n" + refusal.Path;
        case K::Busy:
            return std::string(TLockerCommands::kMsgBusy) + "\n" + refusal.Path +
                   " is being written by another run.";
        case K::Vanished:
            break;
    }
    return std::string(TLockerCommands::kMsgLockFailed) + "\n" + refusal.Path +
           " changed while it was being examined; nothing was deleted.";
}

// The items named in a message: the first few, and how many more.
std::string ListOf(const std::vector<std::string>& paths) {
    // For seven paths the text is "a, b, c, d, e and 2 more".
    constexpr size_t kNamed = 5;
    std::string text;
    for (size_t i = 0; i < paths.size() && i < kNamed; ++i)
        text += (i ? ", " : "") + paths[i];
    if (paths.size() > kNamed) text += " and " + std::to_string(paths.size() - kNamed) + " more";
    return text;
}

// Why packing failed, from the exception it raised.
std::string PackingFailure(const std::exception& e, const std::string& archive) {
    // The changed item's path is taken from after the first ": " of the message, or the whole
    // message is used when there is none.
    if (dynamic_cast<const ENotEnoughRoom*>(&e)) return "disk full while writing " + archive + ".";
    if (dynamic_cast<const ESourceChanged*>(&e)) {
        std::string what = e.what();
        const std::string tag = ": ";
        const size_t cut = what.find(tag);
        const std::string path = cut == std::string::npos ? what : what.substr(cut + tag.size());
        return path + " changed while it was being locked; nothing was deleted.";
    }
    if (const auto* open = dynamic_cast<const EFOpenError*>(&e))
        return "the archive can not be created: " + std::string(open->what());
    return e.what();
}

}  // namespace

TLockResult TLockerCommands::RunLock(const std::string& p, const std::string& n) {
    const std::optional<int64_t> threshold = WarningThreshold(ReadMessageSetting());
    // System locations are refused before anything below them is measured or walked.
    if (IsProtectedLocation(p)) {
        host_->ShowProgress("LOCKING...");
        host_->SetProgress(0);
        host_->HideProgress();
        Say(kMsgProtected);
        host_->RefreshList();
        return TLockResult::lrRefused;
    }

    TLockRun run;
    // Both the item lock and the inventory work on this normalised form, so they name the same
    // item.
    run.Selection = WithoutTrailingSlashes(Normalised(p));
    // The archive always goes beside the selection, whatever folder the list shows.
    run.Folder = ParentOf(run.Selection);
    // Crashed runs' temporaries beside the selection go before anything else is looked at.
    RemoveStaleTemporaries(run.Folder);

    // A lock that is neither held nor busy is reported only after the inventory, whose refusal
    // names the cause more exactly when it has one.
    TItemLock itemLock(run.Selection);
    if (!itemLock.Held()) {
        if (itemLock.Busy()) {
            Say(kMsgBusy);
            return TLockResult::lrRefused;
        }
    }
    // One walk gives the emptiness, the size and the identity of every item.
    if (const auto refusal = TakeInventory(run.Selection, kSizeLimit, run.Inventory)) {
        Say(RefusalText(*refusal));
        return TLockResult::lrRefused;
    }
    if (!itemLock.Held()) {
        Say(std::string(kMsgUnreadable) + "\n" + run.Selection + " can not be opened.");
        return TLockResult::lrRefused;
    }
    const TInventory& inv = run.Inventory;
    const bool isFile = !inv.RootIsFolder();
    // A folder whose inventory holds only the folder itself holds nothing to lock.
    if (!isFile && inv.Items.size() == 1) {
        Say(kMsgEmptyFolder);
        return TLockResult::lrRefused;
    }
    // When the walk stopped early, its partial total has already passed the limit, so no further
    // measuring is needed.
    const int64_t size =
        inv.TooBig ? inv.TotalSize : SelectionSize(run.Selection, isFile, inv.TotalSize);
    if (size > kSizeLimit) {
        Say(kMsgTooBig);
        return TLockResult::lrRefused;
    }
    FArchiveName = n + (isFile ? kExtFile : kExtFolder);
    run.ArchivePath = JoinPath(run.Folder, FArchiveName);
    struct stat zst {};
    // lstat, so a link or any other item with the archive's name blocks the lock as well, a
    // dangling link among them.
    if (lstat(run.ArchivePath.c_str(), &zst) == 0) {
        Say(kMsgArchiveExists);
        return TLockResult::lrRefused;
    }
    // With no threshold set, no question is asked, whatever the size.
    if (threshold && size > *threshold) {
        const auto answer =
            UserInterface().ShowMessageBox(isFile ? kMsgAskFile : kMsgAskFolder, kCaption,
                                           TMsgButtons::mbYesNo, TMsgIcon::miQuestion);
        if (answer != TModalResult::mrYes) return TLockResult::lrCancelled;
    }

    // The cipher is settled before anything is written: AES needs the archive key.
    if (!ChooseLockCipher()) {
        SayWithReason(kMsgLockFailed);
        return TLockResult::lrFailed;
    }
    host_->ShowProgress("LOCKING...");
    host_->SetProgress(0);
    const TLockResult result = Transact(run);
    // The password is cleared whatever the outcome of the transaction.
    ZipWriter1.Password.clear();
    host_->SetLockEnabled(false);
    host_->ClearSelection();
    // The progress window stays on top: it goes before the outcome is shown.
    host_->HideProgress();
    SayWithReason(result == TLockResult::lrLocked          ? kMsgLocked
                  : result == TLockResult::lrPartlyDeleted ? kMsgPartlyDeleted
                  : result == TLockResult::lrStopped       ? kMsgLockCancelled
                                                           : kMsgLockFailed);
    host_->RefreshList();
    return result;
}

// Packs, proves, checks, publishes and deletes in that order; every failure or cancel before
// publishing goes through rollback, which discards the pending archive, so nothing of the
// selection is deleted.
TLockResult TLockerCommands::Transact(TLockRun& run) {
    const TInventory& inv = run.Inventory;
    TPendingArchive pending(run.Folder);

    // Nothing of an earlier run stays in the list; the writer packs exactly the inventory.
    ZipWriter1.FilesList().Clear();
    ZipWriter1.SetZipName(pending.Path());
    for (const TInventoryItem& item : inv.Items)
        ZipWriter1.FilesList().Add(item.Folder() ? item.Path + "/" : item.Path);
    ZipWriter1.Recurse = true;
    ZipWriter1.Dispose = false;
    ZipWriter1.PackLevel = 0;
    ZipWriter1.SetStorePaths(true);
    ZipWriter1.SetRelativePaths(true);
    ZipWriter1.AddDirEntriesOnRecurse = true;
    ZipWriter1.ExactFilesList = true;
    // Times come back to the second and whatever the time zone: the DOS time alone has steps of
    // two seconds and is local time, an hour off across a change of summer time.
    ZipWriter1.AddExtendedTimestamp = true;
    ZipWriter1.ZipAction = TZipAction::zaUpdate;
    // The archive is committed to the disk once, when it is proven.
    ZipWriter1.FlushFilesOnClose = false;
    ZipWriter1.SetRootDir(run.Folder);
    // The writer asks before it writes; when the pending file can not be held it stops.
    ZipWriter1.OnStartZipInfo = [&pending](TZipWriter&, int, int64_t, TEndCentral&, bool& stop) {
        stop = !pending.Hold();
    };

    LastProofFailure.clear();
    LastPackSeconds = LastProofSeconds = 0;
    LastProofBytes = 0;
    skippedDuringZip_ = 0;
    firstSkipped_.clear();
    // Clears the writer's list and archive, discards the pending file, keeps the reason for the
    // final message and reports the lock as failed.
    const auto rollback = [&](std::string reason) {
        ZipWriter1.FilesList().Clear();
        ZipWriter1.ClearZip();
        pending.Discard();
        LastReason = std::move(reason);
        return TLockResult::lrFailed;
    };
    // A cancel before the archive took its name: nothing is deleted, the archive goes.
    const auto stopped = [&] {
        // A cancel reuses the rollback with no reason, then reports the stop.
        rollback("");
        return TLockResult::lrStopped;
    };

    Phase(TLockPhase::lpPacking);
    if (cancel_) return stopped();
    try {
        const auto packStart = Clock::now();
        ZipWriter1.Zip();
        LastPackSeconds = SecondsSince(packStart);
    } catch (const std::exception& e) {
        // The handler captures pending by reference, so it is cleared on both paths before pending
        // goes with this call.
        ZipWriter1.OnStartZipInfo = nullptr;
        if (cancel_) return stopped();
        return rollback(PackingFailure(e, run.ArchivePath));
    }
    ZipWriter1.OnStartZipInfo = nullptr;
    if (cancel_) return stopped();
    // A skipped file means an item missing from the archive, so the archive can not stand in for
    // the selection.
    if (skippedDuringZip_ != 0)
        return rollback(firstSkipped_ + " could not be read; nothing was deleted.");
    // Held again after writing, so that the file proven next is still the pending archive.
    if (!pending.Hold()) return rollback("the archive disappeared while it was written.");

    Phase(TLockPhase::lpProving);
    if (cancel_) return stopped();
    const auto proofStart = Clock::now();
    // The checks taken while writing serve both the proof and the content comparison of the tree
    // check.
    const std::vector<TZipEntryCheck> checks = ZipWriter1.EntryChecks();
    std::optional<TProofFailure> failure;
    try {
        failure =
            ProveArchive(inv, checks, pending.Path(), pending.Fd(), LastProofBytes, Progress(true));
    } catch (const ECommandCancelled&) {
        return stopped();
    } catch (const std::exception& e) {
        failure =
            TProofFailure{std::string("the archive can not be read back: ") + e.what(), "", false};
    }
    ZipWriter1.ClearZip();
    // Settled only once proven, with the strictest permissions found in the inventory; a failure
    // here is reported as a full disk.
    if (!failure && !pending.Settle(inv.ArchiveMode))
        failure = TProofFailure{"disk full while writing " + run.ArchivePath + ".", "", false};
    LastProofSeconds = SecondsSince(proofStart);
    if (failure) {
        LastProofFailure = failure->Reason;
        if (failure->Changed)
            return rollback(failure->Path +
                            " changed while it was being locked; nothing was deleted.");
        return rollback("the archive does not hold the selection: " + failure->Reason +
                        (failure->Path.empty() ? "" : " (" + failure->Path + ")") + ".");
    }

    // Before the first deletion, anything that changed or appeared rolls the lock back.
    Phase(TLockPhase::lpChecking);
    if (cancel_) return stopped();
    std::map<std::string, const TZipEntryCheck*> checkOf;
    for (const TZipEntryCheck& check : checks)
        checkOf.emplace(WithoutTrailingSlashes(check.Path), &check);
    // An item with no entry counts as changed, as does one whose content no longer matches its
    // entry's checksum.
    const auto sameContent = [&](int index) {
        const auto it = checkOf.find(inv.Items[index].Path);
        return it != checkOf.end() &&
               FileHasContent(inv.Items[index].Path, inv.Items[index].Id.Size, it->second->ReadCRC);
    };
    std::optional<TTreeChange> change;
    try {
        change = FindTreeChange(inv, sameContent, Progress(true));
    } catch (const ECommandCancelled&) {
        return stopped();
    }
    if (change) {
        const char* what = change->What == TTreeChange::Kind::Appeared   ? " appeared"
                           : change->What == TTreeChange::Kind::Vanished ? " disappeared"
                                                                         : " changed";
        return rollback(change->Path + what + " while it was being locked; nothing was deleted.");
    }

    Phase(TLockPhase::lpPublishing);
    if (cancel_) return stopped();
    // Publishing fails with EEXIST when the name was taken after the check made before packing.
    if (!pending.Publish(run.ArchivePath)) {
        if (errno == EEXIST) return rollback(std::string(kMsgArchiveExists));
        return rollback("the archive can not take its name " + run.ArchivePath + ": " +
                        std::strerror(errno) + ".");
    }

    // From here on a cancel stops the deletion: the archive holds everything, the rest is kept.
    Phase(TLockPhase::lpDeleting);
    // Returns the paths kept; cancel_ is passed by pointer so the deletion can stop between items
    // without throwing.
    LastKept = RemoveInventoried(inv, Progress(false), &cancel_);
    host_->RefreshList();
    // Nothing kept means a full lock, even when a cancel came too late to stop anything.
    if (LastKept.empty()) return TLockResult::lrLocked;
    if (cancel_) {
        LastReason =
            "The deletion was cancelled; the archive holds everything. Kept: " + ListOf(LastKept) +
            ".";
        return TLockResult::lrPartlyDeleted;
    }
    LastReason =
        "Kept, as it changed, appeared or could not be deleted while it was being "
        "locked: " +
        ListOf(LastKept) + ".";
    return TLockResult::lrPartlyDeleted;
}

bool TLockerCommands::ExtractHeld(const std::string& archive, const std::string& destDir,
                                  int archiveFd) {
    ZipWriter1.FilesList().Clear();
    ZipWriter1.DoAll = true;
    ZipWriter1.SetZipName(archive);
    ZipWriter1.Recurse = true;
    ZipWriter1.FilesList().Add("*.*");
    ZipWriter1.AddDirEntriesOnRecurse = true;
    // The component drops one trailing separator: the root stays the root.
    ZipWriter1.SetDestDir(WithoutTrailingSlashes(destDir) == "/" ? "/." : destDir);
    ZipWriter1.RecreateDirs = true;
    // Everything is committed to the disk in one step once it all came back.
    ZipWriter1.FlushFilesOnClose = false;
    ZipWriter1.OverwriteMode = TUZOverwriteMode::Prompt;
    // The archive's state is taken once it has been read: some file systems (FUSE ones, for
    // example) move a file's status-change time when it is first read after a change, which
    // would look like a change made while the unlock ran.
    uint8_t first = 0;
    (void)ReadAt(archiveFd, &first, 1, 0);
    struct stat before {};
    sys::FStat(archiveFd, before);
    bool whole = false;
    // What this unlock makes, so that a cancel can take it away again.
    TUnlockTrail trail(destDir);
    // Before anything is written, every entry name is planned, so a later undo knows everything
    // this unlock may create.
    ZipWriter1.OnStartUnZipInfo = [this, &trail](TZipReader& reader, int, int64_t, bool& stop) {
        stop = cancel_;
        for (int i = 0; i < reader.Count() && !stop; ++i)
            trail.Planned(reader.Entry(i).FullName());
    };
    // Once cancel_ is set, each remaining entry is skipped rather than started.
    ZipWriter1.OnStartUnZip = [this, &trail](TZipReader&, int, std::string& fName, bool& skip) {
        skip = cancel_;
        if (!skip) trail.Starting(fName);
    };
    ZipWriter1.OnEndUnZip = [&trail](TZipReader&, int, const std::string& fName) {
        trail.Written(fName);
    };
    // Marks the unlock as cancelled, so Unlock and UnlockFile show the cancel message, and names
    // any items the undo had to keep.
    const auto undo = [&] {
        cancelled_ = true;
        const std::vector<std::string> stays = trail.Undo();
        LastReason = stays.empty()
                         ? ""
                         : "Kept, as it changed or could not be removed: " + ListOf(stays) + ".";
        return false;
    };
    Phase(TLockPhase::lpExtracting);
    try {
        // When no password can be chosen, LastReason already holds why and nothing has been
        // extracted.
        if (!ChooseUnlockPassword()) {
            ZipWriter1.FilesList().Clear();
            ZipWriter1.ClearZip();
            return false;
        }
        if (cancel_) throw ECommandCancelled();
        ZipWriter1.UnZip();
        // Whole only when every entry came back with no failures and no skips.
        whole = ZipWriter1.AllExtracted() && ZipWriter1.FailedCount() == 0 &&
                ZipWriter1.SkippedCount() == 0;
        // Damage found in the directory fails the unlock even when every entry came back.
        LastReason = UnzipFailure(whole);
        if (!LastReason.empty()) whole = false;
    } catch (const std::exception& e) {
        // The entry that stopped the extraction is told in the component's own words.
        LastReason = UnzipFailure(false);
        // The component's exception text replaces the general reason, or fills an empty one.
        if (LastReason.empty() || LastReason == "not every entry came back.") LastReason = e.what();
        whole = false;
    }
    // The handlers capture trail by reference, so they are cleared before trail goes out of scope.
    ZipWriter1.OnStartUnZipInfo = nullptr;
    ZipWriter1.OnStartUnZip = nullptr;
    ZipWriter1.OnEndUnZip = nullptr;
    ZipWriter1.Password.clear();
    ZipWriter1.FilesList().Clear();
    ZipWriter1.ClearZip();
    // A cancel is undone before wholeness is looked at, so a partial extraction is taken away.
    if (cancel_) return undo();
    if (!whole) return false;
    struct stat after {};
    // Any difference in the archive's identity between before and after the extraction fails the
    // unlock, and the archive is kept.
    if (sys::FStat(archiveFd, after) || TFileIdentity::Of(after) != TFileIdentity::Of(before)) {
        LastReason = "the archive changed while it was being unlocked.";
        return false;
    }
    Phase(TLockPhase::lpSyncing);
    if (cancel_) return undo();
    // One syncfs of the destination's file system, not an fsync of each written file and folder:
    // measured on ext4 with 20,000 files of 1-7 KB, syncfs took 0.4-0.9 s and one pass of fsync
    // over the files and folders at the end 52-66 s (every fsync waits for its own device flush).
    sys::TFolderHandle dest;
    if (dest.OpenFollowingLink(destDir) || dest.SyncFileSystem()) {
        LastReason = "what came back can not be committed to the disk.";
        return false;
    }
    Phase(TLockPhase::lpRemovingArchive);
    if (cancel_) return undo();
    // The archive goes only while its name still means the file that was extracted.
    struct stat named {};
    // The name is checked against the extracted file's identity immediately before the unlink;
    // another file with that name is kept.
    if (sys::LStat(archive, named) ||
        !TFileIdentity::Of(named).SameItem(TFileIdentity::Of(after)) || sys::Unlink(archive)) {
        LastReason = "everything came back, but the archive could not be deleted.";
        return false;
    }
    // Commits the archive's removal from its folder to the disk.
    SyncFolder(ParentOf(archive));
    return true;
}

bool TLockerCommands::ChooseLockCipher() {
    // Any setting other than AES-256 uses traditional encryption with the stored password.
    if (ReadEncryptionSetting() != TArchiveEncryption::Aes256) {
        ZipWriter1.Password = ReadArchivePassword();
        ZipWriter1.SetEncryption(TZipEncryption::Traditional);
        return true;
    }
    std::string reason;
    // AES uses the archive key's recovery code as the password; without a key the lock fails with
    // the key's reason.
    const std::optional<TArchiveKey> key = ArchiveKeyForCommand(true, reason, UserInterface());
    if (!key) {
        LastReason = reason;
        return false;
    }
    ZipWriter1.Password = key->RecoveryCode();
    ZipWriter1.SetEncryption(TZipEncryption::Aes256);
    return true;
}

bool TLockerCommands::ChooseUnlockPassword() {
    // Each archive opens as it was locked, whatever the setting says today.
    ZipWriter1.ReadZip();
    bool aes = false;
    for (int i = 0; i < ZipWriter1.Count() && !aes; ++i)
        aes = ZipWriter1.Entry(i).IsAes();
    if (!aes) {
        ZipWriter1.Password = ReadArchivePassword();
        return true;
    }
    std::string reason;
    const std::optional<TArchiveKey> key = ArchiveKeyForCommand(false, reason, UserInterface());
    if (!key) {
        LastReason = "the archive is locked with AES: " + reason;
        return false;
    }
    ZipWriter1.Password = key->RecoveryCode();
    return true;
}

// Damage comes before wholeness, then the first listed problem. With three problems the text is
// its detail, its name in brackets when the detail does not already hold it, and ", and 2 more.".
std::string TLockerCommands::UnzipFailure(bool whole) const {
    if (!ZipWriter1.DirectoryDamage().empty())
        return "the archive is damaged: " + ZipWriter1.DirectoryDamage() + ".";
    if (ZipWriter1.Rebuilt()) return "the archive is damaged: its directory had to be rebuilt.";
    if (whole) return "";
    if (ZipWriter1.Problems().empty()) return "not every entry came back.";
    const TExtractProblem& first = ZipWriter1.Problems().front();
    std::string reason = first.Detail;
    if (reason.find(first.Name) == std::string::npos) reason += " (" + first.Name + ")";
    if (ZipWriter1.Problems().size() > 1)
        reason += ", and " + std::to_string(ZipWriter1.Problems().size() - 1) + " more";
    return reason + ".";
}

// Checks the name with lstat, takes the item lock, then compares the opened file's identity with
// what lstat saw, so a file swapped in between the two is refused.
bool TLockerCommands::RunUnZip(const std::string& archive, const std::string& destDir) {
    LastReason.clear();
    RemoveStaleTemporaries(destDir);
    struct stat st {};
    if (sys::LStat(archive, st)) {
        LastReason = archive + " does not exist.";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        // The file kinds are tested in this order; any kind left over is reported as a device.
        LastReason = archive + " is not a locked archive: it is " +
                     (S_ISDIR(st.st_mode)    ? "a folder."
                      : S_ISLNK(st.st_mode)  ? "a link."
                      : S_ISFIFO(st.st_mode) ? "a FIFO."
                      : S_ISSOCK(st.st_mode) ? "a socket."
                                             : "a device.");
        return false;
    }
    // An empty file holds no directory to extract from, so it is refused before it is opened.
    if (st.st_size == 0) {
        LastReason = archive + " is empty: it holds no locked files.";
        return false;
    }
    TItemLock held(archive);
    if (!held.Held()) {
        LastReason = held.Busy() ? "another run of the program is working on " + archive + "."
                                 : archive + " can not be opened.";
        return false;
    }
    struct stat opened {};
    if (sys::FStat(held.Fd(), opened) || !S_ISREG(opened.st_mode) ||
        !TFileIdentity::Of(opened).SameItem(TFileIdentity::Of(st))) {
        LastReason = archive + " changed while it was being opened.";
        return false;
    }
    return ExtractHeld(archive, destDir, held.Fd());
}

TUnlockResult TLockerCommands::Unlock(const std::string& selectedPath,
                                      const std::string& /*shownFolder*/) {
    TBusyScope busy(busy_);
    if (!busy.Taken()) return TUnlockResult::urBusy;
    cancel_ = false;
    cancelled_ = false;
    host_->SetProgress(0);
    host_->ShowProgress("UNLOCKING...");
    // The archive comes back beside itself, whatever folder the list shows.
    const std::string archive = WithoutTrailingSlashes(Normalised(selectedPath));
    const bool ok = RunUnZip(archive, ParentOf(archive));
    host_->HideProgress();
    // A cancel that was undone shows its own message, apart from a failure.
    SayWithReason(ok ? kMsgUnlocked : cancelled_ ? kMsgUnlockCancelled : kMsgUnlockFailed);
    host_->ClearSelection();
    host_->SetUnlockEnabled(false);
    host_->RefreshList();
    return ok           ? TUnlockResult::urUnlocked
           : cancelled_ ? TUnlockResult::urCancelled
                        : TUnlockResult::urFailed;
}

bool TLockerCommands::UnlockFile(const std::string& path) {
    TBusyScope busy(busy_);
    if (!busy.Taken()) return false;
    cancel_ = false;
    cancelled_ = false;
    const std::string folder = FolderWithDelim(path);
    // A path without a folder part extracts into the current folder.
    const std::string dest = folder.empty() ? CurrentDir() : folder;
    host_->SetProgress(0);
    host_->ShowProgress("UNLOCKING...");
    const bool ok = RunUnZip(path, dest);
    host_->HideProgress();
    SayWithReason(ok ? kMsgFileUnlocked : cancelled_ ? kMsgUnlockCancelled : kMsgFileUnlockFailed);
    return ok;
}

}  // namespace tessary

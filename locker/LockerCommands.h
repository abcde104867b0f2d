#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/ZipWriter.h"
#include "locker/WorkProgress.h"
#include "platform/UiServices.h"

namespace tessary {

enum class TLockPhase : uint8_t;

// What the lock and unlock commands need from the window that runs them. Every operation has a
// do-nothing default, so that the command line and the tests override only what they watch.
class TLockerHost {
  public:
    virtual ~TLockerHost() = default;
    virtual void ShowProgress(const std::string& /*caption*/) {}
    // A new step began (shown with the progress); the bar starts again from 0 for it.
    virtual void ShowPhase(TLockPhase /*phase*/) {}
    virtual void SetProgress(int /*percent*/) {}
    virtual void HideProgress() {}
    virtual void RefreshList() {}
    virtual void ClearSelection() {}
    virtual void SetLockEnabled(bool /*enabled*/) {}
    virtual void SetUnlockEnabled(bool /*enabled*/) {}
};

enum class TLockResult : uint8_t {
    lrLocked,         // archive proven, selection deleted
    lrRefused,        // a rule refused the selection; nothing changed
    lrCancelled,      // the user answered No to the size question
    lrFailed,         // packing or its proof failed; the selection stays, no new archive
    lrPartlyDeleted,  // archive proven and kept, but part of the selection is still there
    lrBusy,           // another command is running
    lrStopped,        // cancelled while it ran, before the archive took its name: nothing
                      // deleted, no archive left
};

enum class TUnlockResult : uint8_t {
    urUnlocked,   // every entry came back; the archive is deleted
    urFailed,     // the archive stays
    urBusy,       // another command is running
    urCancelled,  // cancelled while it ran: the archive stays, what came back of it is removed
};

// The steps of a lock and an unlock, announced through OnPhase as each one begins.
enum class TLockPhase : uint8_t {
    lpPacking,          // the selection is inventoried; the archive is about to be written
    lpProving,          // the archive is written; it is about to be read back
    lpChecking,         // the archive is proven; the selection is about to be compared again
    lpPublishing,       // the selection is unchanged; the archive is about to take its name
    lpDeleting,         // the archive is published; the selection is about to be deleted
    lpExtracting,       // unlock: the archive is held; its entries are about to be written
    lpSyncing,          // unlock: everything came back; it is about to be committed to the disk
    lpRemovingArchive,  // unlock: everything is on the disk; the archive is about to go
};

// The line that names a step while it runs ("Packing...").
const char* PhaseText(TLockPhase phase);

// The locker's lock and unlock commands. They talk to the user only through the UI services
// handed to them (UiServices() when none were; message boxes captioned "Notice"), which their
// archive component uses too, and to the window through a TLockerHost; the window's handlers,
// the command line and the tests all run them. A command runs on the caller's thread, which
// need not be the window's: the host and the services are then called on that thread and must
// carry the calls over to the window themselves.
//
// A lock is one transaction. It takes an inventory of the selection in one walk (each item with
// its identity), packs exactly that list into a hidden temporary archive beside it, proves the
// archive (its directory and stored bytes read back, each entry packed from the item the walk
// saw), compares the selection with the inventory once more, and only then gives the archive its
// name (never replacing a file) and deletes the inventoried items whose identity still matches.
// Anything that changed or appeared is kept: before the first deletion the lock rolls back,
// afterwards the outcome names what was kept.
//
// An unlock deletes the archive only when its directory is trustworthy and complete and every
// entry came back with its checksum and size, committed to the disk first. Both hold an flock on
// the item they work on, so that two runs never work on one item at once.
class TLockerCommands {
  public:
    explicit TLockerCommands(TLockerHost* host = nullptr, TUiServices* ui = nullptr);
    virtual ~TLockerCommands();
    TLockerCommands(const TLockerCommands&) = delete;
    TLockerCommands& operator=(const TLockerCommands&) = delete;

    // LOCK of selectedPath (display name displayName) while the list shows shownFolder.
    TLockResult Lock(const std::string& selectedPath, const std::string& displayName,
                     const std::string& shownFolder);
    // UNLOCK of the archive selectedPath into shownFolder.
    TUnlockResult Unlock(const std::string& selectedPath, const std::string& shownFolder);
    // The command-line unlock: into the folder that holds the archive (the current folder when
    // the path has no folder part). True when the archive came back whole and was deleted.
    bool UnlockFile(const std::string& path);

    // Where the commands' questions and messages go: the services handed over (not owned), or
    // UiServices() when none were. Set between commands, not while one runs.
    TUiServices& UserInterface() const { return ui_ ? *ui_ : UiServices(); }
    void SetUserInterface(TUiServices* ui);

    // True while a command runs; every command is refused meanwhile (from any thread).
    bool Busy() const { return busy_.load(); }

    // Asks the running command to stop at its next check (between steps, and as it reports its
    // progress). A lock stopped before its archive took its name removes the archive and
    // deletes nothing; a lock stopped while it deletes stops deleting and keeps the rest (the
    // archive holds everything). An unlock stopped before the archive went keeps the archive and
    // removes the files and folders it made. Each command starts with the request cleared.
    // The flag may be set from a signal handler (it is lock-free).
    void RequestCancel() { cancel_.store(true); }
    bool CancelRequested() const { return cancel_.load(); }
    std::atomic<bool>& CancelFlag() { return cancel_; }

    // Deletes a file, link or folder tree without following links; false when something remains.
    virtual bool DeletePath1(const std::string& path);
    // True when the folder can be listed and holds nothing.
    static bool isempty(const std::string& path);
    // Size of a file in bytes; raises EFOpenError when it cannot be opened.
    virtual int64_t getfilesize(const std::string& path);
    // Total size in bytes of the regular files below a folder (links are not followed).
    virtual int64_t flodersize(const std::string& path);

    // The size the limits are checked against: by default the bytes the walk counted.
    virtual int64_t SelectionSize(const std::string& /*path*/, bool /*isFile*/,
                                  int64_t walked) const {
        return walked;
    }

    // True for the system's locations that are never locked (and folders that hold them).
    static bool IsProtectedLocation(const std::string& path);

    TZipWriter ZipWriter1;
    std::string FArchiveName;

    // Facts of the last lock that reached packing: the time spent packing and proving the
    // archive, and why the proof failed ("" when it held).
    double LastPackSeconds = 0;
    double LastProofSeconds = 0;
    int64_t LastProofBytes = 0;
    std::string LastProofFailure;
    // Why the last command did not simply succeed ("" when it did), as added to its message,
    // and the items the last lock kept.
    std::string LastReason;
    std::vector<std::string> LastKept;

    // Announces each step of a command as it begins (tests pause or disturb the command there).
    std::function<void(TLockPhase)> OnPhase;

    // Message texts.
    static constexpr const char* kCaption = "Notice";
    static constexpr const char* kMsgEmptyFolder = "Do not allow to lock the empty folder.";
    static constexpr const char* kMsgTooBig = "The folder size is to big.";
    static constexpr const char* kMsgAskFile =
        "Because the file is with too big size, the encrypting process will be very slow, are "
        "you sure to encrypt your file?";
    static constexpr const char* kMsgAskFolder =
        "Because the folder is with too big size, the encrypting process will be very slow, are "
        "you sure to encrypt your folder?";
    static constexpr const char* kMsgProtected = "This folder can not be locked !";
    static constexpr const char* kMsgLocked = "Successfully locked!";
    static constexpr const char* kMsgLockFailed = "Fail to lock!";
    static constexpr const char* kMsgUnlocked = "Successfully unlocked.";
    static constexpr const char* kMsgUnlockFailed = "Fail to unlock!";
    static constexpr const char* kMsgFileUnlocked = "Files has being successfully unlocked .";
    static constexpr const char* kMsgFileUnlockFailed = "Fail to unlock files!";
    static constexpr const char* kMsgLinks =
        "This item can not be locked: it is or holds a link or a special file.";
    static constexpr const char* kMsgUnreadable =
        "This item can not be locked: part of it can not be read.";
    static constexpr const char* kMsgNotDeletable =
        "This item can not be locked: you may not delete all of it.";
    static constexpr const char* kMsgArchiveExists =
        "This item can not be locked: a locked archive of this name already exists here.";
    static constexpr const char* kMsgPartlyDeleted =
        "The archive was written, but part of the selection could not be deleted.";
    static constexpr const char* kMsgBadName =
        "This item can not be locked: a name holds a backslash, which other archivers read as a "
        "folder separator.";
    static constexpr const char* kMsgBusy =
        "This item can not be locked: another run of the program is working on it.";
    static constexpr const char* kMsgLockCancelled =
        "The lock was cancelled: nothing was deleted, and no archive was left.";
    static constexpr const char* kMsgUnlockCancelled =
        "The unlock was cancelled: the archive is kept, and what had come back of it was "
        "removed.";
    static constexpr const char* kExtFolder = ".DirectoryOrFileEncrypeName";
    static constexpr const char* kExtFile = ".DirectoryOrFileEncrypeName1";
    static constexpr int64_t kSizeLimit = 314572800;

  private:
    class TBusyScope;
    struct TLockRun;

    TLockResult RunLock(const std::string& p, const std::string& n);
    // Packs, proves, publishes and deletes; the outcome and LastReason / LastKept.
    TLockResult Transact(TLockRun& run);
    bool RunUnZip(const std::string& archive, const std::string& destDir);
    bool ExtractHeld(const std::string& archive, const std::string& destDir, int archiveFd);
    // The writer's password and cipher from the "encryption" setting: the archive password, or
    // the archive key's recovery code with AES-256. false (LastReason says why) when the key is
    // needed and can not be opened.
    bool ChooseLockCipher();
    // The reader's password for the archive loaded: the archive key's recovery code when it
    // holds AES entries, else the archive password. false (LastReason) when the key is needed
    // and can not be opened.
    bool ChooseUnlockPassword();
    // Why the last extraction does not let the archive go ("" when it does).
    std::string UnzipFailure(bool whole) const;
    void Say(const std::string& text) const;
    // The Part's text, and the reason on a line of its own when there is one.
    void SayWithReason(const char* text) const;
    void Phase(TLockPhase phase);
    // Progress of a step that the host is told of; raises when a cancel was asked and mayStop.
    TWorkProgress Progress(bool mayStop);
    void WireEvents();

    TLockerHost defaultHost_;
    TLockerHost* host_;
    TUiServices* ui_ = nullptr;
    std::atomic<bool> busy_{false};
    std::atomic<bool> cancel_{false};
    bool cancelled_ = false;  // the last unlock stopped on a cancel
    int skippedDuringZip_ = 0;
    std::string firstSkipped_;
};

}  // namespace tessary

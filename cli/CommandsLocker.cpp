// The locker's lock and unlock on the command line: the master password asked on the terminal,
// then the locker's own command logic, whose notices are shown once the outcome is known.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "cli/Commands.h"
#include "cli/Interrupt.h"
#include "cli/ProgressBar.h"
#include "cli/TerminalUiServices.h"
#include "locker/ArchiveKey.h"
#include "locker/LockerCommands.h"
#include "locker/LockerSettings.h"
#include "locker/PasswordStore.h"
#include "platform/Path.h"

namespace tessary::cli {

namespace {

constexpr int kAttempts = 3;

// Shows the locker's progress as a bar on the terminal.
class TCliLockerHost : public TLockerHost {
  public:
    void ShowProgress(const std::string& caption) override {
        shown_ = true;
        caption_ = caption;
        bar_.Start(caption);
    }
    // The caption names the step; padded so that a shorter one covers a longer one.
    void ShowPhase(TLockPhase phase) override {
        if (!shown_) return;
        std::string step = PhaseText(phase);
        step.resize(std::max<size_t>(step.size(), kStepWidth), ' ');
        bar_.Start(caption_ + " " + step);
    }
    // A value set before the bar is shown only waits for it.
    void SetProgress(int percent) override {
        if (shown_) bar_.Update(percent);
    }
    void HideProgress() override {
        shown_ = false;
        bar_.Finish();
    }

  private:
    static constexpr size_t kStepWidth = 24;
    TProgressBar bar_;
    std::string caption_;
    bool shown_ = false;
};

// Prints the notices of a command: on standard output when it succeeded, else as errors.
void ShowNotices(TTerminalUiServices& ui, bool success) {
    for (const std::string& text : ui.TakeNotices()) {
        if (success)
            std::printf("%s\n", text.c_str());
        else
            Error(text);
    }
    std::fflush(stdout);
}

// The password gate of the locker: with no master password stored, one is set first (entered
// twice), as the window asks at its first start; otherwise the stored one must be given, asked
// with prompt. The master password that passed, none when the gate stays shut.
std::optional<std::string> PassGate(TTerminalUiServices& ui,
                                    const std::string& prompt = "Master password: ") {
    try {
        if (!MasterPasswordStored()) {
            std::fprintf(stderr, "No master password is set yet; set it now.\n");
            const auto first = ui.ReadPassword("New master password: ");
            if (!first) {
                Error("no password given");
                return std::nullopt;
            }
            if (first->empty()) {
                Error("The password line can not be blank.");
                return std::nullopt;
            }
            if (ui.Interactive()) {
                const auto again = ui.ReadPassword("Confirm master password: ");
                if (!again || *again != *first) {
                    Error("Your password and the confirm password do not coincide!");
                    return std::nullopt;
                }
            }
            SetMasterPassword(*first);
            std::fprintf(stderr, "The password has been successfully set!\n");
            return first;
        }
        const int attempts = ui.Interactive() ? kAttempts : 1;
        for (int i = 0; i < attempts; ++i) {
            const auto typed = ui.ReadPassword(prompt);
            if (!typed) {
                Error("no password given");
                return std::nullopt;
            }
            if (CheckPassWord(*typed)) return typed;
            Error("The Password is wrong,please input it again.");
        }
    } catch (const std::exception& e) {
        Error(e.what());
    }
    return std::nullopt;
}

// The gate, then the archive key of this run opened with the master password.
bool PassGateAndOpenKey(TTerminalUiServices& ui, const std::string& prompt) {
    const std::optional<std::string> master = PassGate(ui, prompt);
    if (!master) return false;
    OpenSessionArchiveKey(*master);
    return true;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A settings file left in the current folder by an earlier version becomes the user's.
void ImportSettings() {
    try {
        ImportSettingsFromCurrentFolder();
    } catch (const std::exception& e) {
        Error(e.what());
    }
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int RunLock(const TLockOptions& options, TTerminalUiServices& ui) {
    const std::string path = AbsolutePath(options.Path);
    if (!Exists(path)) {
        Error(options.Path + ": No such file or directory");
        return kExitFailure;
    }
    ImportSettings();
    if (!PassGateAndOpenKey(ui, "Lock " + NameOf(path) + ": enter the master password: "))
        return kExitFailure;
    ui.AssumeYes = options.Yes;
    ui.CollectNotices = true;
    TCliLockerHost host;
    TLockerCommands commands(&host, &ui);
    // The root has no name and no folder above it; the locker refuses it as protected.
    const std::string name = path == "/" ? "" : NameOf(path);
    const std::string folder = path == "/" ? "/" : ParentOf(path);
    TLockResult result;
    {
        TInterruptScope interrupt(commands.CancelFlag());
        result = commands.Lock(path, name, folder);
    }
    ShowNotices(ui, result == TLockResult::lrLocked || result == TLockResult::lrPartlyDeleted);
    switch (result) {
        case TLockResult::lrLocked:
            std::printf("%s\n", JoinPath(folder, commands.FArchiveName).c_str());
            return kExitOk;
        case TLockResult::lrPartlyDeleted:
            return kExitPartial;
        case TLockResult::lrCancelled:
            Error("nothing locked: the question was answered No");
            return kExitFailure;
        case TLockResult::lrStopped:
            return kExitInterrupted;
        default:
            return kExitFailure;
    }
}

int RunUnlock(const TLockOptions& options, TTerminalUiServices& ui) {
    const std::string path = AbsolutePath(options.Path);
    if (!Exists(path)) {
        Error(options.Path + ": No such file or directory");
        return kExitFailure;
    }
    // The archive is deleted after it came back: only the locker's own archives are unlocked.
    if (!EndsWith(path, TLockerCommands::kExtFolder) &&
        !EndsWith(path, TLockerCommands::kExtFile)) {
        Error(options.Path + ": not a locked archive (its name ends neither in " +
              TLockerCommands::kExtFolder + " nor in " + TLockerCommands::kExtFile + ")");
        return kExitFailure;
    }
    ImportSettings();
    if (!PassGateAndOpenKey(ui, "Unlock " + NameOf(path) + ": enter the master password: "))
        return kExitFailure;
    ui.AssumeYes = options.Yes;
    ui.CollectNotices = true;
    TCliLockerHost host;
    TLockerCommands commands(&host, &ui);
    bool ok = false;
    {
        TInterruptScope interrupt(commands.CancelFlag());
        ok = commands.UnlockFile(path);
    }
    ShowNotices(ui, ok);
    if (!ok && commands.CancelRequested()) return kExitInterrupted;
    return ok ? kExitOk : kExitFailure;
}

int RunKeyShow(TTerminalUiServices& ui) {
    if (!MasterPasswordStored()) {
        Error("no master password is set: lock or unlock something first to set it");
        return kExitFailure;
    }
    const std::optional<std::string> master = PassGate(ui);
    if (!master) return kExitFailure;
    try {
        const TArchiveKey key = OpenOrCreateArchiveKey(*master);
        std::printf("%s\n", key.RecoveryCode().c_str());
        std::fflush(stdout);
        std::fprintf(stderr,
                     "This recovery code is the password of the archives locked with "
                     "encryption=aes256.\nWith it, dashes included, any archiver that reads AES "
                     "entries opens them, on any machine;\nwithout it, only the master password "
                     "on this machine does. Keep it secret and safe.\n");
    } catch (const std::exception& e) {
        Error(e.what());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace tessary::cli

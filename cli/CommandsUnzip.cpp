// tessary unzip and tessary test: extraction of an archive, and the check of every entry.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "archive/ZipReader.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"
#include "cli/ProgressBar.h"
#include "cli/TerminalUiServices.h"

namespace tessary::cli {

namespace {

// Maps a skip reason to the phrase printed after the entry name; any reason without its own case
// gets the plain word "skipped".
const char* SkipText(TSkipReason reason) {
    switch (reason) {
        case srBadPassword:
            return "wrong password";
        case srNoOverwrite:
            return "exists, not overwritten";
        case srFileOpenError:
            return "can not be opened";
        case srCreateError:
            return "can not be created";
    }
    return "skipped";
}

// Entries of a compression method the reader does not decode, each named with its method.
int ReportUnsupported(const TZipReader& reader) {
    // Only problems of the unsupported kind are printed and counted. The count lets Outcome tell
    // these failures apart from every other failure.
    int count = 0;
    for (const TExtractProblem& problem : reader.Problems()) {
        if (problem.Kind != TExtractProblemKind::Unsupported) continue;
        Error(problem.Detail);
        ++count;
    }
    return count;
}

// The outcome of an extraction as an exit code, with a summary line. Folder entries alone do
// not make a success: when entries were skipped and no file came back, nothing was done. An
// entry of an unsupported method fails without damage to anything: the others still count.
int Outcome(const TZipReader& reader, int filesDone, const std::string& done) {
    const int unsupported = ReportUnsupported(reader);
    std::printf("%d of %d %s %s\n", reader.ExtractedCount(), reader.SelectedCount(),
                reader.SelectedCount() == 1 ? "entry" : "entries", done.c_str());
    // Flushed so that the summary line is out before any message printed after it.
    std::fflush(stdout);
    // Any failure beyond the unsupported ones fails the run. For example, FailedCount 3 with 2
    // unsupported gives kExitFailure, while 2 with 2 goes on to the checks below.
    if (reader.FailedCount() > unsupported) return kExitFailure;
    if (reader.AllExtracted()) return kExitOk;
    // Not every selected entry was extracted, so filesDone decides: with no OnEndUnZip event at
    // all the run fails, and with at least one it is partial.
    return filesDone > 0 ? kExitPartial : kExitFailure;
}

// Wires the events every extraction reports through.
void WireReport(TZipReader& reader, TProgressBar& bar, int& skipped, int& filesDone,
                bool passwordGiven, const std::atomic<bool>& interrupted) {
    // Every handler captures the caller's bar, counters and flag by reference, so these must stay
    // alive for as long as the reader runs; both callers declare them in the same scope as the
    // reader.
    reader.OnEndUnZip = [&filesDone](TZipReader&, int, const std::string&) { ++filesDone; };
    // Progress events are where a pending Ctrl+C is noticed. StopWhenInterrupted throws out of the
    // reader's call, and the caller's catch block then reports it as cancelled.
    reader.OnTotalPercentDone = [&bar, &interrupted](TZipReader&, int percent) {
        bar.Update(percent);
        StopWhenInterrupted(interrupted);
    };
    reader.OnFilePercentDone = [&interrupted](TZipReader&, int) {
        StopWhenInterrupted(interrupted);
    };
    // The reader records why an entry is given up before it tells of it.
    reader.OnSkippingFile = [&bar, &skipped, passwordGiven](TZipReader& sender, TSkipReason reason,
                                                            const std::string& name, int, bool&) {
        // The bar is cleared first so that the message starts on a clean line.
        bar.Finish();
        // A bad password without -e gets a hint. A bad password with -e, or a skip with no
        // recorded problem, gets the generic phrase. Any other skip shows the detail of the last
        // recorded problem.
        if (reason == srBadPassword && !passwordGiven)
            Error(name + ": skipped, encrypted (give the password with -e)");
        else if (reason == srBadPassword || sender.Problems().empty())
            Error(name + ": skipped, " + SkipText(reason));
        else
            Error("skipped: " + sender.Problems().back().Detail);
        ++skipped;
    };
    // The index is checked against Count before it names an entry; an index out of range, such as
    // -1, falls back to the word "entry".
    reader.OnBadCRC = [&bar](TZipReader& sender, uint32_t, uint32_t, int index) {
        bar.Finish();
        if (!sender.Problems().empty())
            Error(sender.Problems().back().Detail);
        else
            Error((index >= 0 && index < sender.Count() ? sender.Filename(index) : "entry") +
                  " is damaged");
    };
}

// Returns false, after printing why, when the path is not a regular file or a split set lacks a
// volume. A warning or directory damage is printed but still returns true, and the damage is left
// to the caller's exit code.
bool OpenArchive(TZipReader& reader, const std::string& archive) {
    std::error_code ec;
    // With an error code, a path that can not be examined counts as missing instead of throwing.
    if (!std::filesystem::is_regular_file(archive, ec)) {
        Error(archive + (std::filesystem::exists(archive, ec) ? ": not a file"
                                                              : ": No such file or directory"));
        return false;
    }
    // An archive without its end record is read from its local headers, with a warning.
    reader.IncompleteZipMode = izAssumeBad;
    // The name must be set before ReadZip, which reads the archive's entries into the reader.
    reader.SetZipName(archive);
    reader.ReadZip();
    // Checked before anything is extracted or created.
    if (const std::string missing = reader.MissingVolume(); !missing.empty()) {
        Error(archive + ": a volume of the split archive is missing: " + missing);
        return false;
    }
    if (!reader.Warning().empty()) Error("warning: " + archive + ": " + reader.Warning());
    if (!reader.DirectoryDamage().empty())
        Error(archive + ": the archive is damaged: " + reader.DirectoryDamage());
    return true;
}

}  // namespace

// The order of steps matters here. Handlers are wired first. The archive is opened before the
// destination is created and checked. The password is read only after both succeed, so a missing
// archive never prompts.
int RunUnzip(const TUnzipOptions& options, TTerminalUiServices& ui) {
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetUserInterface(&ui);
    reader.RecreateDirs = true;
    reader.SetThreads(options.Threads);
    reader.OverwriteMode = options.Overwrite        ? TUZOverwriteMode::Always
                           : options.NeverOverwrite ? TUZOverwriteMode::Never
                                                    : TUZOverwriteMode::Prompt;
    TProgressBar bar;
    int skipped = 0;
    int filesDone = 0;
    std::atomic<bool> interrupted{false};
    WireReport(reader, bar, skipped, filesDone, options.Encrypt, interrupted);
    bool allYes = false;
    bool allNo = false;
    // Once the user answers yes-to-all or no-to-all, later prompts are answered from that flag
    // without asking. For example, answering A sets allYes, and every following name is
    // overwritten silently.
    reader.OnPromptForOverwrite = [&](TZipReader&, bool& overWriteIt, int, std::string& name) {
        if (allYes || allNo) {
            overWriteIt = allYes;
            return;
        }
        bar.Finish();
        const TModalResult answer = ui.ShowMessageBox(
            "replace " + name + "?", "Notice", TMsgButtons::mbYesNoAll, TMsgIcon::miQuestion);
        allYes = answer == TModalResult::mrYesToAll;
        allNo = answer == TModalResult::mrNoToAll;
        overWriteIt = answer == TModalResult::mrYes || allYes;
    };
    try {
        if (!OpenArchive(reader, options.Archive)) return kExitFailure;
        if (!options.DestDir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(options.DestDir, ec);
            if (!std::filesystem::is_directory(options.DestDir, ec)) {
                Error(options.DestDir + ": the folder can not be created");
                return kExitFailure;
            }
            // Both write and search permission on the folder are needed to create entries inside
            // it.
            if (access(options.DestDir.c_str(), W_OK | X_OK) != 0) {
                Error(options.DestDir + ": Permission denied");
                return kExitFailure;
            }
            reader.SetDestDir(AbsolutePath(options.DestDir));
        } else {
            reader.SetDestDir(AbsolutePath("."));
        }
        // With no patterns, DoAll is set and the pattern *.* selects every entry.
        if (options.Patterns.empty()) {
            reader.DoAll = true;
            reader.FilesList().Add("*.*");
        } else {
            for (const std::string& pattern : options.Patterns)
                reader.FilesList().Add(pattern);
        }
        if (options.Encrypt) {
            const auto password = ui.ReadPassword("Enter password: ");
            if (!password) {
                Error("no password given");
                return kExitFailure;
            }
            reader.Password = *password;
        }
        bar.Start("extracting");
        // The scope begins only just before UnZip, so Ctrl+C while opening or during the password
        // prompt still ends the program at once. Its destructor restores the handlers on a normal
        // return and on an exception alike.
        const TInterruptScope interrupt(interrupted);
        reader.UnZip();
        bar.Finish();
    } catch (const std::exception& e) {
        bar.Finish();
        // Cleared on the exception path too, so the password does not stay in the reader after a
        // failure.
        reader.Password.clear();
        // The flag is checked instead of the exception type, so any exception after Ctrl+C is
        // reported as a cancel.
        if (interrupted) {
            Error(options.Archive + ": cancelled; the files extracted so far stay");
            return kExitInterrupted;
        }
        Error(options.Archive + ": " + e.what());
        return kExitFailure;
    }
    reader.Password.clear();
    // A SelectedCount of 0 means no pattern matched an entry. It is reported here, before Outcome
    // would print "0 of 0".
    if (reader.SelectedCount() == 0) {
        Error("no entry matches");
        return kExitFailure;
    }
    const int result = Outcome(reader, filesDone, "extracted");
    // A fully successful extraction from a damaged directory is lowered to kExitPartial.
    return result == kExitOk && !reader.DirectoryDamage().empty() ? kExitPartial : result;
}

// Every entry is decoded into nothing and checked against its CRC and size; nothing is written.
int RunTest(const std::string& archive, bool encrypted, int threads, TTerminalUiServices& ui) {
    TZipReader reader;
    reader.DoProcessMessages = false;
    reader.SetUserInterface(&ui);
    // Nothing is written while testing, so no folders are made.
    reader.RecreateDirs = false;
    reader.SetThreads(threads);
    TProgressBar bar;
    int skipped = 0;
    int filesDone = 0;
    std::atomic<bool> interrupted{false};
    // The encrypted flag stands for passwordGiven, so encrypted entries tested without -e get the
    // hint.
    WireReport(reader, bar, skipped, filesDone, encrypted, interrupted);
    try {
        if (!OpenArchive(reader, archive)) return kExitFailure;
        reader.DoAll = true;
        reader.FilesList().Add("*.*");
        if (encrypted) {
            const auto password = ui.ReadPassword("Enter password: ");
            if (!password) {
                Error("no password given");
                return kExitFailure;
            }
            reader.Password = *password;
        }
        bar.Start("testing");
        const TInterruptScope interrupt(interrupted);
        reader.Test();
        bar.Finish();
    } catch (const std::exception& e) {
        bar.Finish();
        reader.Password.clear();
        if (interrupted) {
            Error(archive + ": cancelled");
            return kExitInterrupted;
        }
        Error(archive + ": " + e.what());
        return kExitFailure;
    }
    reader.Password.clear();
    // Entries that test well do not make up for a directory that can not be trusted.
    int result = Outcome(reader, filesDone, "tested OK");
    if (!reader.DirectoryDamage().empty()) {
        Error(archive + ": the archive is damaged: " + reader.DirectoryDamage());
        result = kExitFailure;
    }
    // Printed only when every check passed and the directory is undamaged.
    if (result == kExitOk) std::printf("No errors detected in %s\n", archive.c_str());
    return result;
}

}  // namespace tessary::cli

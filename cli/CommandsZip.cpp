// tessary zip: writes or updates an archive from files, folders and patterns.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <limits>

#include "archive/MultiZipInfo.h"
#include "archive/ZipWriter.h"
#include "cli/Commands.h"
#include "cli/Interrupt.h"
#include "cli/ProgressBar.h"
#include "cli/TerminalUiServices.h"
#include "platform/FileFind.h"

namespace tessary::cli {

namespace {

bool HasWildcard(const std::string& s) {
    return s.find_first_of("*?") != std::string::npos;
}

const char* SkipText(TSkipReason reason) {
    switch (reason) {
        case srBadPassword:
            return "wrong password";
        case srNoOverwrite:
            return "not overwritten";
        case srFileOpenError:
            return "can not be read (or is a link or a special file)";
        case srCreateError:
            return "can not be created";
    }
    return "skipped";
}

// Asks the archive password twice on a terminal, once from a pipe.
std::optional<std::string> NewPassword(TTerminalUiServices& ui) {
    const auto first = ui.ReadPassword("Enter password: ");
    if (!first) return std::nullopt;
    if (first->empty()) {
        Error("the password can not be empty");
        return std::nullopt;
    }
    if (ui.Interactive()) {
        const auto again = ui.ReadPassword("Verify password: ");
        if (!again || *again != *first) {
            Error("the passwords do not match");
            return std::nullopt;
        }
    }
    return first;
}

// Applies --split; false (with the message) when the size is not usable.
bool SetSplit(TZipWriter& writer, const std::string& text) {
    const int64_t size = ParseSize(text);
    // A volume must hold at least a local header and the end record.
    if (size < 65536 || size > std::numeric_limits<int32_t>::max()) {
        Error("--split " + text + ": a volume size from 64k to 2047m is needed");
        return false;
    }
    writer.MultiZipInfo().MultiMode = mmBlocks;
    writer.MultiZipInfo().FirstBlockSize = static_cast<int32_t>(size);
    writer.MultiZipInfo().BlockSize = static_cast<int32_t>(size);
    // Named as other ZIP tools name split archives, so that they read the set as it is.
    writer.MultiZipInfo().VolumeNaming = vnSplit;
    writer.SetMultiMode(mmBlocks);
    return true;
}

}  // namespace

int RunZip(const TZipOptions& options, TTerminalUiServices& ui) {
    TZipWriter writer;
    writer.DoProcessMessages = false;
    writer.SetUserInterface(&ui);
    // An existing file that is not an archive is never written over.
    writer.IncompleteZipMode = izAssumeNotAZip;
    const std::string cwd = AbsolutePath(".");
    writer.SetRootDir(cwd);
    writer.SetStorePaths(true);
    writer.SetRelativePaths(true);
    writer.Recurse = options.Recurse;
    writer.AddDirEntriesOnRecurse = true;
    // Other tools restore the files' times exactly, whatever their time zone.
    writer.AddExtendedTimestamp = true;
    writer.PackLevel = options.Level;
    writer.SetThreads(options.Threads);
    switch (options.Mode) {
        case TZipOptions::TMode::Replace:
            writer.ZipAction = TZipAction::zaReplace;
            break;
        case TZipOptions::TMode::Update:
            writer.ZipAction = TZipAction::zaUpdate;
            break;
        case TZipOptions::TMode::Freshen:
            writer.ZipAction = TZipAction::zaFreshen;
            break;
    }
    // A pattern with a folder part is matched against the whole path: one relative to the
    // current folder is made absolute, as the stored names are relative to it.
    for (const std::string& pattern : options.Exclude) {
        const bool relativeFolder = pattern.find('/') != std::string::npos && pattern[0] != '/' &&
                                    pattern[0] != '*' && pattern[0] != '?';
        writer.ExcludeList().Add(relativeFolder ? cwd + "/" + pattern : pattern);
    }
    if (!options.Split.empty() && !SetSplit(writer, options.Split)) return kExitFailure;

    const std::string archive = AbsolutePath(options.Archive);
    int problems = 0;
    for (const std::string& given : options.Paths) {
        const std::string path = AbsolutePath(given);
        if (path == archive) continue;
        TSearchRec rec;
        if (!HasWildcard(path) && FindPath(path, rec) && rec.Kind == TFileKind::fkFolder) {
            // A folder: its own entry, and with -r everything below it.
            writer.FilesList().Add(path == "/" ? path : path + "/");
            if (options.Recurse) writer.FilesList().Add((path == "/" ? "" : path) + "/*.*");
        } else {
            writer.FilesList().Add(path);
        }
    }
    if (writer.FilesList().Count() == 0) {
        Error("nothing to do");
        return kExitFailure;
    }

    if (options.AesBits != 0 && !options.Encrypt) {
        Error("--aes" + std::to_string(options.AesBits) + " needs -e (a password)");
        return kExitFailure;
    }
    if (options.Encrypt) {
        const auto password = NewPassword(ui);
        if (!password) return kExitFailure;
        writer.Password = *password;
        writer.SetEncryption(options.AesBits == 128   ? TZipEncryption::Aes128
                             : options.AesBits == 192 ? TZipEncryption::Aes192
                             : options.AesBits == 256 ? TZipEncryption::Aes256
                                                      : TZipEncryption::Traditional);
    }

    writer.OnNoSuchFile = [&](TZipWriter&, const std::string& name) {
        Error(name + ": No such file or directory");
        ++problems;
    };
    writer.OnSkippingFile = [&](TZipReader&, TSkipReason reason, const std::string& name, int,
                                bool&) {
        Error(name + ": skipped, " + SkipText(reason));
        ++problems;
    };
    TProgressBar bar;
    std::atomic<bool> interrupted{false};
    writer.OnTotalPercentDone = [&](TZipReader&, int percent) {
        bar.Update(percent);
        StopWhenInterrupted(interrupted);
    };
    writer.OnFilePercentDone = [&](TZipReader&, int) { StopWhenInterrupted(interrupted); };
    int written = 0;
    struct stat st {};
    const bool existed = stat(archive.c_str(), &st) == 0;
    try {
        const TInterruptScope interrupt(interrupted);
        writer.SetZipName(archive);
        if (existed) writer.ReadZip();
        bar.Start("zipping");
        written = writer.Zip();
        bar.Finish();
    } catch (const std::exception& e) {
        bar.Finish();
        writer.Password.clear();
        if (interrupted) {
            Error(options.Archive + (existed ? ": cancelled; the archive is as it was"
                                             : ": cancelled; no archive was made"));
            return kExitInterrupted;
        }
        Error(options.Archive + ": " + e.what());
        return kExitFailure;
    }
    writer.Password.clear();
    if (written == 0 && problems > 0 && !existed) {
        // Nothing could be added: no empty archive is left behind.
        writer.ClearZip();
        unlink(archive.c_str());
        return kExitFailure;
    }
    std::printf("%d %s written to %s\n", written, written == 1 ? "entry" : "entries",
                options.Archive.c_str());
    if (!options.Split.empty())
        std::printf(
            "The archive is split into volumes (.z01, .z02, ..., and the .zip last); list, "
            "test and unzip read the set through the .zip.\n");
    if (problems == 0) return kExitOk;
    return written > 0 ? kExitPartial : kExitFailure;
}

}  // namespace tessary::cli

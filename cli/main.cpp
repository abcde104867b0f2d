// tessary: the command-line program. Subcommands for the locker (lock, unlock) and for archives
// in general (zip, unzip, list, test).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "cli/Commands.h"
#include "cli/TerminalUiServices.h"

#ifndef TESSARY_VERSION
// Fallback for builds that do not define the version; it must stay a string literal, because it is
// joined to other literals at compile time below.
#define TESSARY_VERSION "0"
#endif

namespace {

using namespace tessary::cli;

// Appended to every command's help footer and to the program's own; the leading newline sets it
// apart from the text before it.
constexpr const char* kExitCodes =
    "\nExit codes: 0 success, 1 partial success (some entries or files were skipped),\n"
    "2 failure, 130 cancelled by Ctrl+C. Passwords are asked on the terminal\n"
    "without echo; when standard input is not a terminal, each password is read as one line of\n"
    "it (never from the command line).";

// Each command passes its own variable; CLI::Range makes a value outside 1 to 256 a parse error,
// so a --threads that is given never reaches a command as 0 or negative.
void AddThreadsOption(CLI::App& command, int& threads) {
    command
        .add_option("--threads", threads, "Entries worked on at once (default: one per processor)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
}

// Builds the lock or the unlock subcommand with the same options; main passes a separate
// TLockOptions for each, so values given to one never show in the other.
CLI::App* AddLock(CLI::App& app, TLockOptions& lock, bool unlock) {
    CLI::App* sub =
        unlock ? app.add_subcommand("unlock",
                                    "Unlock a locked archive into the folder that holds it and "
                                    "delete the archive (asks the master password)")
               : app.add_subcommand("lock",
                                    "Lock a folder or a file: pack it into an encrypted archive "
                                    "beside it and delete it (asks the master password)");
    sub->add_option("PATH", lock.Path, unlock ? "The locked archive" : "The folder or file")
        ->required();
    sub->add_flag("-y,--yes", lock.Yes, "Answer Yes to the questions (size warning, replace)");
    sub->footer(kExitCodes);
    return sub;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"tessary " TESSARY_VERSION ": folder locker and ZIP archive tool", "tessary"};
    app.require_subcommand(1);
    app.footer(std::string("Run 'tessary COMMAND --help' for a command's options.") + kExitCodes);
    app.set_version_flag("--version", "tessary " TESSARY_VERSION);

    TLockOptions lock;
    TLockOptions unlock;
    CLI::App* lockCmd = AddLock(app, lock, false);
    CLI::App* unlockCmd = AddLock(app, unlock, true);

    TZipOptions zip;
    CLI::App* zipCmd = app.add_subcommand("zip", "Create or update an archive");
    zipCmd->add_flag("-r,--recurse", zip.Recurse, "Include the folders' contents");
    // Makes the flags -0 to -9; level is captured by value so each flag stores its own digit,
    // while zip is captured by reference and lives on main's stack until the command has run. For
    // 9 the help reads Compress best, for 4 Compression level 4.
    for (int level = 0; level <= 9; ++level) {
        const std::string name = "-" + std::to_string(level);
        zipCmd->add_flag_callback(
            name, [&zip, level] { zip.Level = level; },
            level == 0   ? std::string("Store without compression")
            : level == 1 ? std::string("Compress fastest")
            : level == 9
                ? std::string("Compress best")
                : "Compression level " + std::to_string(level) + (level == 6 ? " (default)" : ""));
    }
    zipCmd->add_flag("-e,--encrypt", zip.Encrypt,
                     "Encrypt (traditional cipher unless --aes*); the password is asked twice");
    auto* aes128 = zipCmd->add_flag_callback(
        "--aes128", [&zip] { zip.AesBits = 128; }, "With -e: AES with a 128-bit key");
    auto* aes192 = zipCmd->add_flag_callback(
        "--aes192", [&zip] { zip.AesBits = 192; }, "With -e: AES with a 192-bit key");
    auto* aes256 = zipCmd->add_flag_callback(
        "--aes256", [&zip] { zip.AesBits = 256; },
        "With -e: AES with a 256-bit key (AE-1/AE-2, read by other archivers)");
    // CLI11 applies an exclusion both ways, so these two lines forbid every pair of the three AES
    // flags; giving two is a parse error.
    aes128->excludes(aes192)->excludes(aes256);
    aes192->excludes(aes256);
    // Without allow_extra_args(false) the vector option would keep taking values: in zip -x
    // '*.tmp' out.zip dir it would swallow out.zip and dir, leaving the required positionals
    // empty. Now each -x takes one pattern.
    zipCmd->add_option("-x,--exclude", zip.Exclude, "Leave out names matching PATTERN")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    auto* update = zipCmd->add_flag_callback(
        "-u,--update", [&zip] { zip.Mode = TZipOptions::TMode::Update; },
        "Add new files, replace entries only by newer files");
    auto* freshen = zipCmd->add_flag_callback(
        "-f,--freshen", [&zip] { zip.Mode = TZipOptions::TMode::Freshen; },
        "Replace entries by newer files, add nothing new");
    auto* replace = zipCmd->add_flag_callback(
        "--replace", [&zip] { zip.Mode = TZipOptions::TMode::Replace; },
        "Add new files and replace every entry given (default)");
    // As with the AES flags, the three modes exclude each other pairwise.
    update->excludes(freshen)->excludes(replace);
    freshen->excludes(replace);
    zipCmd->add_option("-s,--split", zip.Split, "Split into volumes of SIZE bytes (k, m, g)")
        ->type_name("SIZE");
    // Positionals fill in order: the first word goes to ARCHIVE, every later one to Paths.
    zipCmd->add_option("ARCHIVE", zip.Archive, "The archive to write")->required();
    zipCmd->add_option("PATH", zip.Paths, "Files, folders or patterns to add")->required();
    zipCmd->footer(kExitCodes);

    AddThreadsOption(*zipCmd, zip.Threads);
    TUnzipOptions unzip;
    CLI::App* unzipCmd = app.add_subcommand("unzip", "Extract entries of an archive");
    unzipCmd->add_option("-d,--dest", unzip.DestDir, "Extract into DIR (made when missing)")
        ->type_name("DIR");
    unzipCmd->add_flag("-e,--password", unzip.Encrypt, "Ask the password of encrypted entries");
    auto* overwrite =
        unzipCmd->add_flag("-o,--overwrite", unzip.Overwrite, "Replace existing files");
    auto* never = unzipCmd->add_flag("-n,--never-overwrite", unzip.NeverOverwrite,
                                     "Never replace existing files");
    overwrite->excludes(never);
    AddThreadsOption(*unzipCmd, unzip.Threads);
    unzipCmd->add_option("ARCHIVE", unzip.Archive, "The archive")->required();
    unzipCmd->add_option("PATTERN", unzip.Patterns, "Entries to extract (default: all)");
    unzipCmd->footer(std::string("Without -o or -n, replacing a file is asked on the terminal "
                                 "(and refused without one).") +
                     kExitCodes);

    std::string listArchive;
    CLI::App* listCmd = app.add_subcommand(
        "list", "List the entries: size, method, ratio, date, encryption, comment");
    listCmd->add_option("ARCHIVE", listArchive, "The archive")->required();
    listCmd->footer(kExitCodes);

    CLI::App* keyCmd = app.add_subcommand(
        "key", "The archive key of locks with encryption=aes256 (asks the master password)");
    // A bare tessary key is refused at parse time; show is its only subcommand.
    keyCmd->require_subcommand(1);
    CLI::App* keyShowCmd = keyCmd->add_subcommand(
        "show", "Print the archive key's recovery code, the password of AES-locked archives");
    keyShowCmd->footer(kExitCodes);

    std::string testArchive;
    bool testEncrypted = false;
    CLI::App* testCmd =
        app.add_subcommand("test", "Check every entry's data against its CRC (writes nothing)");
    testCmd->add_flag("-e,--password", testEncrypted, "Ask the password of encrypted entries");
    // Stays 0 when --threads is absent; the range check keeps 0 from being given explicitly.
    int testThreads = 0;
    AddThreadsOption(*testCmd, testThreads);
    testCmd->add_option("ARCHIVE", testArchive, "The archive")->required();
    testCmd->footer(kExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as a ParseError with exit code 0; app.exit prints the
        // text and returns that 0. Any other parse error is printed here and mapped to the
        // program's failure code instead of CLI11's own.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "tessary: %s\n", e.what());
        std::fprintf(stderr, "Run 'tessary --help' or 'tessary COMMAND --help'.\n");
        return kExitFailure;
    }

    // Made only after a successful parse, so help and bad arguments never set up the terminal
    // interface; the scope lives until main returns, across every Run call below.
    TTerminalUiServices ui;
    tessary::TUiServicesScope scope(ui);
    try {
        // A subcommand converts to true when it was given; require_subcommand(1) lets exactly one
        // top-level command through, so at most one branch runs.
        if (*lockCmd) return RunLock(lock, ui);
        if (*unlockCmd) return RunUnlock(unlock, ui);
        if (*zipCmd) return RunZip(zip, ui);
        if (*unzipCmd) return RunUnzip(unzip, ui);
        if (*listCmd) return RunList(listArchive);
        if (*testCmd) return RunTest(testArchive, testEncrypted, testThreads, ui);
        if (*keyShowCmd) return RunKeyShow(ui);
    } catch (const std::exception& e) {
        // An exception escaping a command is reported and falls through to the failure code.
        Error(e.what());
    }
    return kExitFailure;
}

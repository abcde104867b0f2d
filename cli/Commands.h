#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessary::cli {

class TTerminalUiServices;

// Exit codes of every command.
inline constexpr int kExitOk = 0;             // everything done
inline constexpr int kExitPartial = 1;        // done, but some entries or files were skipped
inline constexpr int kExitFailure = 2;        // nothing or not enough done; see the message
inline constexpr int kExitInterrupted = 130;  // cancelled by Ctrl+C (the message tells what stays)

struct TLockOptions {
    std::string Path;
    bool Yes = false;
};

struct TZipOptions {
    std::string Archive;
    std::vector<std::string> Paths;
    bool Recurse = false;
    int Level = 6;
    bool Encrypt = false;
    int AesBits = 0;  // 128, 192 or 256: AES entries instead of the traditional cipher
    std::vector<std::string> Exclude;
    enum class TMode { Replace, Update, Freshen } Mode = TMode::Replace;
    std::string Split;  // "" = one file
    int Threads = 0;    // entries packed at once; 0 = one per processor
};

struct TUnzipOptions {
    std::string Archive;
    std::vector<std::string> Patterns;
    std::string DestDir;
    bool Encrypt = false;
    bool Overwrite = false;
    bool NeverOverwrite = false;
    int Threads = 0;  // 0: one per processor
};

int RunLock(const TLockOptions& options, TTerminalUiServices& ui);
// Prints the recovery code of the archive key (made when there is none) after the master
// password.
int RunKeyShow(TTerminalUiServices& ui);
int RunUnlock(const TLockOptions& options, TTerminalUiServices& ui);
int RunZip(const TZipOptions& options, TTerminalUiServices& ui);
int RunUnzip(const TUnzipOptions& options, TTerminalUiServices& ui);
int RunList(const std::string& archive);
int RunTest(const std::string& archive, bool encrypted, int threads, TTerminalUiServices& ui);

// "tessary: text" on standard error.
void Error(const std::string& text);
// A size with an optional k, m or g suffix (powers of 1024); -1 when it is not one.
int64_t ParseSize(const std::string& text);
// The path made absolute against the current folder, without a trailing separator.
std::string AbsolutePath(const std::string& path);

}  // namespace tessary::cli

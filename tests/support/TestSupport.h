#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessary::test {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& data);
void WriteFileText(const std::filesystem::path& path, const std::string& text);
// Deterministic pseudo-random bytes.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed);

struct CommandResult {
    int exitCode = -1;
    std::string output;  // stdout and stderr together
};
// Runs a shell command line and collects its output.
CommandResult RunCommand(const std::string& commandLine);
// Single-quotes a string for the shell.
std::string ShellQuote(const std::string& s);
// True when a program of that name is on the PATH.
bool HaveProgram(const std::string& name);
// Folder of the test data kept with the tests (tests/data).
std::filesystem::path TestDataDir();

// Runs body in a child process whose files cannot grow beyond limit bytes (a write past it
// fails with EFBIG, as on a full disk); returns the child's exit code: body's result, 98 when
// it threw, -1 when the child did not exit normally.
int RunWithFileSizeLimit(uint64_t limit, const std::function<int()>& body);

// The permission bits of the files this process holds open directly in folder, whether they
// have a name there yet or not (a file being extracted).
std::vector<uint32_t> ModesOfFilesOpenIn(const std::filesystem::path& folder);

// Sets an environment variable (or removes it, for nullopt) for the scope and puts the old
// value back at its end.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace tessary::test

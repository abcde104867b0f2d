/*
 * Provides the plumbing for the tests. It covers scratch folders removed on destruction,
 * whole-file reads and writes, and seeded random data. It also runs shell commands with their
 * output captured and quoted arguments, and runs a body in a forked child under a file-size limit.
 * ScopedEnv swaps an environment variable for a scope, and ModesOfFilesOpenIn inspects this
 * process's open descriptors through /proc.
 */
#include "support/TestSupport.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tessary::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp rewrites the XXXXXX in place, through the string's own buffer.
    std::string tmpl = (fs::temp_directory_path() / "tessary-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors go to ec, so the destructor never throws even when removal fails.
    std::error_code ec;
    // Make everything writable first so that read-only test folders can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped because fs::permissions would follow them to targets outside the
        // folder.
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

std::vector<uint8_t> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // Checked after the write, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WriteFileText(const fs::path& path, const std::string& text) {
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    // The same seed always gives the same bytes; each byte is the low 8 bits of one 32-bit draw.
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(count);
    for (auto& b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

CommandResult RunCommand(const std::string& commandLine) {
    CommandResult r;
    FILE* p = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int status = ::pclose(p);
    // A child ended by a signal gives -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string ShellQuote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        // Each quote closes the string, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

bool HaveProgram(const std::string& name) {
    return RunCommand("command -v " + ShellQuote(name) + " >/dev/null").exitCode == 0;
}

fs::path TestDataDir() {
    return TESSARY_TESTDATA;
}

int RunWithFileSizeLimit(uint64_t limit, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        ::setrlimit(RLIMIT_FSIZE, &r);
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied now, since setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    // name_ holds the caller's pointer, not a copy, so that string must outlive this object.
    if (old_)
        ::setenv(name_, old_->c_str(), 1);
    else
        ::unsetenv(name_);
}

std::vector<uint32_t> ModesOfFilesOpenIn(const fs::path& folder) {
    std::vector<uint32_t> modes;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        // An unnamed file shows as "folder/#inode (deleted)".
        const fs::path target = fs::read_symlink(fd.path(), ec);
        struct stat st {};
        // stat on the fd link reaches the open file itself, so deleted files count too; folders
        // and other non-regular files are skipped.
        if (ec || target.parent_path() != folder || ::stat(fd.path().c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        modes.push_back(st.st_mode & 07777);
    }
    return modes;
}

}  // namespace tessary::test

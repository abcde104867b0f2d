#include "fsutil/FileUtil.h"

#include <sys/stat.h>
#include <algorithm>
#include <ctime>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/FileStream.h"
#include "platform/Fs.h"
#include "platform/UiServices.h"

namespace tessary {

namespace {

// The item at path; trailing separators are dropped so that a link is looked at, not through.
bool LStat(const std::string& path, struct stat& st) {
    const std::string p = WithoutTrailingSlashes(path);
    return !p.empty() && !sys::LStat(p, st);
}

void ReportEmptyCopy(const std::string& source, const std::string& target) {
    UiServices().ShowMessageBox("Could not copy from " + source + " -> " + target, "Error",
                                TMsgButtons::mbOK, TMsgIcon::miError);
}

// Copies source into a new or emptied target and commits it to the disk; returns the number of
// bytes copied. Raises on any failure.
int64_t CopyFileBytes(const std::string& source, const std::string& target) {
    TFileStream in(source, fmOpenRead | fmShareDenyWrite);
    TFileStream out(target, fmCreate, TFileStream::NoFollow);
    std::vector<char> buffer(1 << 16);
    int64_t copied = 0;
    for (;;) {
        const int32_t n = in.Read(buffer.data(), static_cast<int32_t>(buffer.size()));
        if (n <= 0) break;
        out.WriteBuffer(buffer.data(), n);
        copied += n;
    }
    if (in.LastError() != 0) throw EReadError("Could not read " + source);
    if (!out.FlushToDisk()) throw EWriteError("Could not write " + target);
    return copied;
}

}  // namespace

std::string& ToZipSlashes(std::string& s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string& ToDosSlashes(std::string& s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string LastChars(const std::string& s, int64_t count) {
    if (count <= 0) return {};
    const auto size = static_cast<int64_t>(s.size());
    return count >= size ? s : s.substr(static_cast<size_t>(size - count));
}

std::string FirstChars(const std::string& s, int64_t count) {
    if (count <= 0) return {};
    return s.substr(0, static_cast<size_t>(std::min<int64_t>(count, s.size())));
}

bool HasWildcard(std::string_view s) {
    return s.find_first_of("*?<>|") != std::string_view::npos;
}

TDateTime FileDate(const std::string& path) {
    TDateTime result = 0;
    if (TryDosDateTimeToTime(FixDosDateTime(FileGetDosDate(path)), result)) return result;
    return std::time(nullptr);
}

void MakeDirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            if (path[pos - 1] == '/') continue;  // doubled separator
            // An existing folder is fine; a folder that cannot be made shows in later steps.
            (void)sys::MakeFolder(path.substr(0, pos));
        }
    }
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return LStat(path, st) && !S_ISDIR(st.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return LStat(path, st) && S_ISDIR(st.st_mode);
}

std::string CurrentDir() {
    std::string folder;
    return sys::CurrentFolder(folder) ? std::string() : folder;
}

bool RenameOver(const std::string& source, const std::string& target) {
    if (source.empty() || target.empty()) return false;
    // rename(2) replaces an existing target atomically: no moment without either file.
    return !sys::Rename(source, target);
}

void MoveOrCopyFile(const std::string& source, const std::string& target) {
    if (RenameOver(source, target)) return;
    int64_t copied = 0;
    try {
        copied = CopyFileBytes(source, target);
    } catch (const EFOpenError&) {
        throw;  // nothing was created, or the source could not be opened
    } catch (...) {
        (void)sys::Unlink(target);
        throw;
    }
    if (copied == 0) ReportEmptyCopy(source, target);
}

}  // namespace tessary

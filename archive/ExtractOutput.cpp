#include "archive/ExtractOutput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/Exceptions.h"

namespace tessary {

namespace {

// The permission bits a newly created file gets under the process's file mode mask.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

TExtractOutput::~TExtractOutput() {
    Discard();
}

bool TExtractOutput::Create(const std::string& folder, bool flushOnClose, int32_t bufferSize) {
    Discard();
    std::string pattern = folder;
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    pattern += ".tsy-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    const bool modeSet = ::fchmod(fd, NewFileMode()) == 0;
    ::close(fd);
    tempName_.assign(name.data());
    if (!modeSet) {
        Discard();
        return false;
    }
    try {
        stream_ = std::make_unique<TLFNFileStream>(tempName_, fmOpenWrite, flushOnClose, bufferSize,
                                                   TFileStream::NoFollow);
    } catch (const EStreamError&) {
        Discard();
        return false;
    }
    return true;
}

bool TExtractOutput::Close() {
    if (!stream_) return true;
    const bool ok = stream_->FlushBuffer();
    stream_.reset();
    return ok;
}

bool TExtractOutput::Commit(const std::string& target) {
    if (tempName_.empty()) return false;
    if (!Close() || std::rename(tempName_.c_str(), target.c_str()) != 0) {
        Discard();
        return false;
    }
    tempName_.clear();
    return true;
}

void TExtractOutput::Discard() {
    stream_.reset();
    if (!tempName_.empty()) {
        ::unlink(tempName_.c_str());
        tempName_.clear();
    }
}

}  // namespace tessary

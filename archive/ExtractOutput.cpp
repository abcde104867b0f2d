#include "archive/ExtractOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/TempFile.h"

namespace tessary {

TExtractOutput::~TExtractOutput() {
    Discard();
}

bool TExtractOutput::Create(const std::string& folder, bool flushOnClose, int32_t bufferSize) {
    Discard();
    std::string prefix = folder;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += ".tsy-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix + RandomNameSuffix(10);
        // A new name only: never an existing file, never through a link.
        const int fd =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        tempName_ = std::move(name);
        file_ = std::make_unique<THandleStream>(fd);
        stream_ = std::make_unique<TS_BufferStream>(*file_, bufferSize);
        flushOnClose_ = flushOnClose;
        return true;
    }
    return false;
}

bool TExtractOutput::Close() {
    if (!stream_) return true;
    bool ok = stream_->Mode() != TS_BufferStream::TBufferMode::Writing || stream_->FlushBuffer();
    if (ok && flushOnClose_) ok = file_->FlushToDisk();
    stream_.reset();
    file_.reset();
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
    file_.reset();
    if (!tempName_.empty()) {
        ::unlink(tempName_.c_str());
        tempName_.clear();
    }
}

}  // namespace tessary

#include "archive/MultiVolumeSpill.h"

#include <unistd.h>

#include "archive/ZipExceptions.h"
#include "platform/TempFile.h"

namespace tessary {

TSpillFile::TSpillFile(const std::string& folder, int32_t bufferSize)
    : fileName_(UniqueTempName(folder)) {
    try {
        stream_ = std::make_unique<TLFNFileStream>(fileName_, fmOpenReadWrite | fmShareExclusive,
                                                   false, bufferSize, TFileStream::NoFollow);
    } catch (...) {
        ::unlink(fileName_.c_str());
        throw;
    }
}

TSpillFile::~TSpillFile() {
    stream_.reset();
    ::unlink(fileName_.c_str());
}

int64_t TSpillFile::Rewind() {
    if (stream_->Mode() == TS_BufferStream::TBufferMode::Writing && !stream_->FlushBuffer())
        throw ENotEnoughRoom("Not enough room to write archive");
    if (stream_->File().LastError() != 0) throw ENotEnoughRoom("Not enough room to write archive");
    const int64_t size = stream_->Size();
    stream_->Seek(0, TSeekOrigin::soBeginning);
    return size;
}

}  // namespace tessary

// The file a Zip call writes into: the single archive file written behind, or the current volume.

#include "archive/ZipWriteOutput.h"

#include "archive/ZipExceptions.h"
#include "platform/Fs.h"

namespace tessary {

TZipOutput::TZipOutput(bool flushOnClose) : flushOnClose_(flushOnClose) {}

TZipOutput::~TZipOutput() = default;

void TZipOutput::CreateArchive(const std::string& name) {
    fileName_ = name;
    created_ = false;
    CreateSingle(name, true);
}

void TZipOutput::CreateInTemporary(const std::string& name) {
    fileName_ = name;
    created_ = true;  // the temporary file exists already: removed should opening it fail
    CreateSingle(name, false);
}

void TZipOutput::CreateSingle(const std::string& name, bool exclusive) {
    file_ = std::make_unique<TLFNFileStream>(
        name, fmCreate, flushOnClose_, kBehindBufferSize,
        TFileStream::NoFollow | (exclusive ? TFileStream::Exclusive : TFileStream::None));
    created_ = true;
    // Only a sign for others: the archive is written whether or not the lock is taken.
    static_cast<void>(sys::LockSharedNoWait(file_->FileHandle()));
    file_->File().EnableWriteBehind();
}

void TZipOutput::CreateVolume(const std::string& name) {
    fileName_ = name;
    file_ = std::make_unique<TLFNFileStream>(name, fmCreate, flushOnClose_, kVolumeBufferSize,
                                             TFileStream::NoFollow);
    created_ = true;
}

void TZipOutput::Write(const void* data, int32_t count) {
    WriteTo(*file_, data, count);
}

void TZipOutput::WriteAt(int64_t offset, const void* data, int32_t count) {
    if (count <= 0) return;
    if (offsetWriteFailed_.load(std::memory_order_acquire) || file_->File().WriteBehindError() != 0)
        throw ENotEnoughRoom(kNoRoom);
    if (sys::WriteAllAt(file_->FileHandle(), data, static_cast<size_t>(count), offset)) {
        offsetWriteFailed_.store(true, std::memory_order_release);
        throw ENotEnoughRoom(kNoRoom);
    }
}

void TZipOutput::Skip(int64_t count) {
    if (count <= 0) return;
    Flush();  // bytes before the region go out under the usual rule
    file_->Seek(count, TSeekOrigin::soCurrent);
}

void TZipOutput::WriteTo(TLFNFileStream& stream, const void* data, int32_t count) {
    if (count <= 0) return;
    const int32_t n = stream.Write(data, count);
    if (n != count || stream.File().LastError() != 0) throw ENotEnoughRoom(kNoRoom);
}

void TZipOutput::Flush() {
    if (file_->Mode() == TS_BufferStream::TBufferMode::Writing && !file_->FlushBuffer())
        throw ENotEnoughRoom(kNoRoom);
    if (file_->File().LastError() != 0) throw ENotEnoughRoom(kNoRoom);
}

void TZipOutput::Finish() {
    Flush();
    file_->File().FinishWrites();
    if (file_->File().LastError() != 0) throw ENotEnoughRoom(kNoRoom);
}

void TZipOutput::Rewrite(int64_t offset, const std::vector<uint8_t>& bytes) {
    const auto size = static_cast<int32_t>(bytes.size());
    // Bytes still in the buffer are changed there; otherwise the file goes back.
    if (file_->Overwrite(offset, bytes.data(), size)) return;
    Flush();
    const int64_t end = file_->Position();
    file_->Seek(offset, TSeekOrigin::soBeginning);
    Write(bytes.data(), size);
    Flush();
    file_->Seek(end, TSeekOrigin::soBeginning);
}

void TZipOutput::RemoveFile() {
    if (created_ && !fileName_.empty()) static_cast<void>(sys::Unlink(fileName_));
}

}  // namespace tessary

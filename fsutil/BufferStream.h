#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Stream.h"

namespace tessary {

// A memory buffer in front of another stream (the source, not owned), so that many small reads
// and writes reach the source in large pieces. The buffer holds either bytes read ahead or bytes
// not yet written, never both.
class TS_BufferStream : public TStream {
  public:
    enum class TBufferMode : uint8_t { Idle = 0, Reading = 1, Writing = 2 };

    TS_BufferStream(TStream& source, int32_t bufferSize);
    ~TS_BufferStream() override;
    TS_BufferStream(const TS_BufferStream&) = delete;
    TS_BufferStream& operator=(const TS_BufferStream&) = delete;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    // Replaces count bytes written earlier at position when they are all still in the buffer
    // (not yet passed on to the source); false, with nothing changed, when they are not.
    bool Overwrite(int64_t position, const void* data, int32_t count);
    virtual bool FillBuffer();
    virtual bool FlushBuffer();
    // Steps back one byte and stores b there; raises "Putback overflow" at the buffer's start.
    virtual void PutBack(uint8_t b);

    TStream& Source() const { return *source_; }
    int32_t BufferSize() const { return bufferSize_; }
    TBufferMode Mode() const { return mode_; }
    bool Written() const { return written_; }
    bool FlushOnDestroy = false;
    std::function<void(TS_BufferStream&)> OnFillBuffer;
    std::function<void(TS_BufferStream&)> OnFlushBuffer;

  protected:
    virtual void DoFillBuffer();
    virtual void DoFlushBuffer();
    // Writes pending bytes and commits the file to disk when FlushOnDestroy asks for it; derived
    // classes that own the source call this before they free it. Safe to call twice.
    void Close();

  private:
    int64_t LogicalPosition();

    TStream* source_;
    std::vector<uint8_t> buffer_;
    int32_t bufferSize_;
    size_t cursor_ = 0;
    size_t bufferEnd_;
    TBufferMode mode_ = TBufferMode::Idle;
    bool written_ = false;
    bool closed_ = false;
};

}  // namespace tessary

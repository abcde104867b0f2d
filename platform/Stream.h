#pragma once

#include <cstdint>
#include <vector>

#include "platform/Object.h"

namespace tessary {

enum class TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Abstract byte stream. Read and Write return the number of bytes moved, which is smaller than
// asked only at the end of the data or when the medium refuses more; ReadBuffer and WriteBuffer
// raise instead.
class TStream : public TObject {
  public:
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
    // The size, found by seeking to the end and back.
    virtual int64_t Size();

    // Writes the first count bytes of buffer (written receives how many were taken) and returns
    // the buffer to fill next: by default the same one; a stream that keeps the buffer to write
    // it later returns another one at least as large.
    virtual std::vector<uint8_t> HandOver(std::vector<uint8_t>&& buffer, int32_t count,
                                          int32_t& written);

    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    // Copies count bytes from source at its position (count 0: all of source from its start).
    int64_t CopyFrom(TStream& source, int64_t count);
};

}  // namespace tessary

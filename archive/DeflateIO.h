#pragma once

#include <cstdint>

namespace tessary {

// The two routines through which the deflate compressor moves an entry's bytes. The entry writer
// implements them: reading updates the entry's CRC and progress, writing encrypts the bytes where
// they stand (when a password is set) and writes them out, or raises.
class TDeflateIO {
  public:
    virtual ~TDeflateIO() = default;
    // Places up to max bytes of the source in buf and returns their count; 0 at the end.
    virtual int32_t ReadSourceBlock(uint8_t* buf, int32_t max) = 0;
    // Takes count bytes of output; may change them in place.
    virtual void WriteArchiveBlock(uint8_t* buf, int32_t count) = 0;
};

}  // namespace tessary

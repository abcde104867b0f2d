#pragma once

#include <cstdint>

#include "archive/Inflate.h"

namespace tessary {

// General-purpose flag bits of an imploded entry.
inline constexpr uint16_t kImplode8KWindow = 0x0002;     // 8 KiB window, else 4 KiB
inline constexpr uint16_t kImplodeLiteralTree = 0x0004;  // literals coded, minimum match 3

// Decodes one imploded entry (compression method 6) of `uncompressedSize` bytes from `input`
// into `output`. `flags` is the entry's general-purpose flag word; `compressedSize` (the bytes
// left to read) only tunes the lookup tables.
//
// Decodes until `uncompressedSize` bytes are out, then calls Finish: kInflateOk; compressed bytes
// left over are ignored. A copy from before the start of the data yields zero bytes. Ends
// silently with kInflateBadData, the bytes of the last full window run written and without
// Finish, when a tree is malformed or describes an incomplete or over-subscribed code set, on
// an invalid code, or as soon as the decoder has used bits from beyond the end of the input;
// kInflateOutOfMemory when the window or a table cannot be allocated (the caller shows the
// out-of-memory message as for inflate).
// Exceptions from `input` and `output` pass through unchanged.
int Explode(TInflateInput& input, TInflateOutput& output, uint16_t flags, int64_t uncompressedSize,
            int64_t compressedSize);

}  // namespace tessary

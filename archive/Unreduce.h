#pragma once

#include <cstdint>

#include "archive/Inflate.h"

namespace tessary {

// Decodes one reduced entry (compression methods 2 to 5, compression factor 1 to 4 =
// method - 1) of `uncompressedSize` bytes from `input` into `output`.
//
// Decodes until `uncompressedSize` bytes are out, then calls Finish: kInflateOk. A copy from
// before the start of the data yields zero bytes. Ends silently with kInflateBadData, the bytes
// of the last full window run written and without Finish, for a factor outside 1 to 4 or as
// soon as the decoder has used bits from beyond the end of the input (a truncated or damaged
// stream); kInflateOutOfMemory when the window cannot be allocated.
// Exceptions from `input` and `output` pass through unchanged.
int Unreduce(TInflateInput& input, TInflateOutput& output, int factor, int64_t uncompressedSize);

}  // namespace tessary

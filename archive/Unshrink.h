#pragma once

#include "archive/Inflate.h"

namespace tessary {

// Decodes one shrunk entry (compression method 1: LZW with codes of 9 to 13 bits and partial
// clearing) from `input` into `output`.
//
// The stream ends with the input: when fewer bits are left than a code needs, everything decoded
// goes to `output`, Finish is called and the result is kInflateOk. Damaged data ends the entry
// silently with kInflateBadData, the bytes of the last full output run written and without
// Finish: a first code that is not a byte value, a code size above 13 bits, or a string longer
// than the code table can hold (which also catches cyclic parent chains). kInflateOutOfMemory
// when the work area cannot be allocated.
// Exceptions from `input` and `output` (premature end of file, size limit, write errors, a given
// up volume request) pass through unchanged.
int Unshrink(TInflateInput& input, TInflateOutput& output);

}  // namespace tessary

#pragma once

#include <span>

#include "archive/ZipCipher.h"
#include "archive/x86/CpuFeatures.h"

#ifdef TESSARY_X86

namespace tessary::x86 {

// TZipCipher::DecryptSideBySide with 8 entries per 256-bit vector, each 32-bit lane holding one
// entry's keys, the CRC table read by gathering; the last few entries run on in
// TZipCipher::DecryptSideBySideScalar. Call only when CpuFeatures() reports avx2. The tasks'
// buffers must not overlap.
void DecryptSideBySideAvx2(std::span<const TZipCipher::TDecryptTask> tasks);

}  // namespace tessary::x86

#endif

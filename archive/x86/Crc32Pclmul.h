#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/x86/CpuFeatures.h"

#ifdef TESSARY_X86

namespace tessary::x86 {

// CRC-32 of ZIP by folding the message with carry-less multiplication: the same register as
// UpdateCRC32Slicing16 for any input. Call only when CpuFeatures() reports the instructions.

// Four 128-bit accumulators; needs pclmul.
uint32_t UpdateCRC32Pclmul(uint32_t reg, const void* data, size_t len);
// Four 256-bit accumulators; needs vpclmulqdq (which implies avx2 and pclmul).
uint32_t UpdateCRC32VpclmulAvx2(uint32_t reg, const void* data, size_t len);

}  // namespace tessary::x86

#endif

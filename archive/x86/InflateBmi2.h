#pragma once

#include "archive/InflateFastLoop.h"
#include "archive/x86/CpuFeatures.h"

#ifdef TESSARY_X86

namespace tessary::x86 {

// The inflate fast loop compiled for shifts and bit extraction without flags (shrx, shlx,
// bzhi): the bit buffer's shifts by variable counts no longer go through the cl register.
// Call only when CpuFeatures() reports bmi2.
int FastLoopBmi2(inflate::TFastState& s);

}  // namespace tessary::x86

#endif

#include "archive/x86/InflateBmi2.h"

#ifdef TESSARY_X86

namespace tessary::x86 {

__attribute__((target("bmi,bmi2"))) int FastLoopBmi2(inflate::TFastState& s) {
    return inflate::FastLoopBody(s);
}

}  // namespace tessary::x86

#endif

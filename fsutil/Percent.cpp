/*
 * Computes rounded percentages in 128-bit arithmetic, so part * 100 cannot overflow, and provides
 * 64-bit minimum and maximum.
 */
#include "fsutil/Percent.h"

#include <limits>

namespace tessary {

namespace {

using Wide = __int128;

// round(numerator / denominator) with halves to even; denominator > 0.
Wide DivideRoundHalfEven(Wide numerator, Wide denominator) {
    Wide quotient = numerator / denominator;
    Wide remainder = numerator % denominator;
    // Division truncates toward zero: -7 / 2 gives -3 remainder -1, which becomes -4 remainder 1,
    // so the half test sees a non-negative remainder.
    if (remainder < 0) {  // turn truncation into floor division
        --quotient;
        remainder += denominator;
    }
    const Wide twice = remainder * 2;
    // Halves go to the even quotient: total 8, part 1 gives 100 / 8 = 12 remainder 4; twice 4
    // equals 8 and 12 is even, so the result stays 12.
    if (twice > denominator || (twice == denominator && quotient % 2 != 0)) ++quotient;
    return quotient;
}

template <typename Int>
Int PercentOf(Int total, Int part) {
    if (total <= 0) return 0;
    const Wide rounded = DivideRoundHalfEven(static_cast<Wide>(part) * 100, total);
    if (rounded > 100) return 100;
    if (rounded < std::numeric_limits<Int>::min()) return std::numeric_limits<Int>::min();
    return static_cast<Int>(rounded);
}

}  // namespace

int64_t Min64(int64_t a, int64_t b) {
    return a < b ? a : b;
}

int64_t Max64(int64_t a, int64_t b) {
    return a > b ? a : b;
}

int32_t Percent(int32_t total, int32_t part) {
    return PercentOf<int32_t>(total, part);
}

int64_t Percent64(int64_t total, int64_t part) {
    return PercentOf<int64_t>(total, part);
}

}  // namespace tessary

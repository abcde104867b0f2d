#pragma once

#include <cstdint>

namespace tessary {

int64_t Min64(int64_t a, int64_t b);
int64_t Max64(int64_t a, int64_t b);

// Part as a percentage of Total: 0 when Total <= 0, otherwise Part * 100 / Total rounded to the
// nearest integer with halves going to the even neighbour, and never above 100. The quotient is
// computed exactly, so rounding stays right for totals of any size. A negative Part gives a
// negative result, held at the smallest value of the result type.
int32_t Percent(int32_t total, int32_t part);
int64_t Percent64(int64_t total, int64_t part);

}  // namespace tessary

#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace tessary::test {

// Checks what a call of platform/ reported: nothing when error is 0, else that system error,
// which errno holds too (for callers that pass errno on).
inline void ExpectSystemOutcome(const std::error_code& ec, int error) {
    const int left = errno;
    if (error == 0) {
        EXPECT_FALSE(ec) << ec.message();
        return;
    }
    EXPECT_EQ(ec, std::error_code(error, std::generic_category())) << ec.message();
    EXPECT_EQ(left, error);
}

}  // namespace tessary::test

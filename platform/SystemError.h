#pragma once

#include <cerrno>
#include <system_error>

namespace tessary::sys {

// The error the last failed system call left in errno.
inline std::error_code LastSystemError() {
    return std::error_code(errno, std::generic_category());
}

// The outcome of a call that returns 0 on success and sets errno otherwise.
inline std::error_code Outcome(int result) {
    return result == 0 ? std::error_code() : LastSystemError();
}

}  // namespace tessary::sys

#include "platform/ProcessIdentity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tessary {
namespace {

// Reading the mask leaves it as it was (it can only be read by setting it).
TEST(ProcessIdentity, CreationMaskIsReadWithoutChangingIt) {
    const mode_t before = ::umask(027);
    EXPECT_EQ(sys::CreationMask(), 027u);
    EXPECT_EQ(sys::CreationMask(), 027u);
    EXPECT_EQ(::umask(before), 027u);
}

}  // namespace
}  // namespace tessary

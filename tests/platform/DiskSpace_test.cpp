#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "platform/DiskSpace.h"
#include "support/TestSupport.h"

namespace tessary {
namespace {

TEST(DiskSpace, ReportsTheFreeBytesOfTheFileSystemOrMinusOne) {
    test::TempDir dir;
    test::WriteFileText(dir / "f", "x");
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(dir.Path().c_str(), &vfs), 0);
    const int64_t expected =
        static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    // Others may write meanwhile; the figure must be in the right region, not exact.
    const int64_t free = DiskFree(dir.Path().string());
    EXPECT_GT(free, 0);
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(expected), 64.0 * 1024 * 1024);
    EXPECT_NEAR(static_cast<double>(DiskFree(dir / "f")), static_cast<double>(free),
                64.0 * 1024 * 1024);
    EXPECT_EQ(DiskFree(dir / "missing/x"), -1);
}

}  // namespace
}  // namespace tessary

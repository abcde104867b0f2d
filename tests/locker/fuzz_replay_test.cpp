// Every input of the unlock fuzzer's corpus is unlocked again: whatever a hostile archive holds,
// a failed unlock keeps it byte for byte and nothing is written outside the shown folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/locker/LockerTestEnvironment.h"
#include "tests/locker/UnlockFuzz.h"
#include "tests/support/TestSupport.h"

namespace tessary {
namespace {

TEST(UnlockFuzzReplay, Corpus) {
    const test::TempDir folder;
    int inputs = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(test::TestDataDir() / "fuzz" / "unlock")) {
        SCOPED_TRACE(entry.path().filename().string());
        test::FuzzUnlock(test::ReadFileBytes(entry.path()), folder.Path());
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
    return tessary::test::RunLockerTests(argc, argv);
}

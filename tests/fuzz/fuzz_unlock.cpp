#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "tests/locker/UnlockFuzz.h"
#include "tests/support/TestSupport.h"

namespace {

// The locker's key store goes to a folder of the fuzzer's own, as in the tests. The current
// folder (where the settings file would be) stays: the corpus folders are named relative to it.
const tessary::test::TempDir& Base() {
    static const tessary::test::TempDir base;
    return base;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::filesystem::path base = Base().Path();
    std::filesystem::create_directories(base / "config");
    std::filesystem::create_directories(base / "work");
    setenv("TESSARY_CONFIG_DIR", (base / "config").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessary::test::FuzzUnlock({data, size}, Base().Path() / "work");
    return 0;
}

/*
 * Passes each fuzzer input to the update target, working in one temporary folder kept for all
 * inputs.
 */
#include <cstddef>
#include <cstdint>

#include "support/FuzzTargets.h"
#include "support/TestSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tessary::test::TempDir folder;
    tessary::test::FuzzUpdate({data, size}, folder.Path().string());
    return 0;
}

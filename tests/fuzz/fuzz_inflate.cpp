/*
 * Hands each fuzzer input unchanged to the shared inflate fuzz target.
 */
#include <cstddef>
#include <cstdint>

#include "support/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tessary::test::FuzzInflate({data, size});
    return 0;
}

#pragma once

#include <cstdint>
#include <functional>

namespace tessary {

// How far one step of a lock or an unlock has come: done of total units (bytes or items). It is
// called on the thread that runs the step, often; the receiver shows it (at its own pace) and
// may end the step by raising an exception from it where the step says so.
using TWorkProgress = std::function<void(int64_t done, int64_t total)>;

}  // namespace tessary

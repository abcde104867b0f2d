#pragma once

#include <cstdint>

namespace tessary::sys {

// The wall clock, in nanoseconds since the epoch: the time the file system gives an item it
// changes now.
int64_t RealtimeNs();
// The same clock as it stood at the last tick of the system's timer: what a file system that
// stamps times by that tick (as most do) gives a change made now. Cheaper to read than RealtimeNs.
int64_t CoarseRealtimeNs();

}  // namespace tessary::sys

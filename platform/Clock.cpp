/*
 * Reads the fine or coarse wall clock with clock_gettime and converts the timespec to nanoseconds.
 */
#include "platform/Clock.h"

#include <ctime>

#include "platform/FileIdentity.h"

namespace tessary::sys {

namespace {

int64_t Read(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return TFileIdentity::Nanoseconds(now);
}

}  // namespace

int64_t RealtimeNs() {
    return Read(CLOCK_REALTIME);
}

int64_t CoarseRealtimeNs() {
    return Read(CLOCK_REALTIME_COARSE);
}

}  // namespace tessary::sys

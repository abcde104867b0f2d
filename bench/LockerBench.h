#pragma once

// The locker's own lock and unlock, timed by the benchmark loop of BenchSupport; for the
// benchmarks that link the locker.

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "locker/LockerCommands.h"

namespace tessary::bench {

// Each iteration locks the folder top (named name, inside work) and unlocks its archive again
// with one TLockerCommands, in the settings the caller has set up.
inline void TimeLockerLockAndUnlock(benchmark::State& state, const std::string& key, int64_t bytes,
                                    const std::filesystem::path& top, const std::string& name,
                                    const std::filesystem::path& work) {
    TLockerCommands commands;
    const std::string archive = (work / (name + TLockerCommands::kExtFolder)).string();
    TimeLockAndUnlock(
        state, key, bytes, RUSAGE_SELF,
        [&] { return commands.Lock(top.string(), name, work.string()) == TLockResult::lrLocked; },
        [&] { return commands.Unlock(archive, work.string()) == TUnlockResult::urUnlocked; },
        [&](bool lockFailed) {
            return (lockFailed ? "lock failed: " : "unlock failed: ") + commands.LastReason;
        });
    // Peak memory of the whole process so far (the trees are written with small buffers).
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace tessary::bench

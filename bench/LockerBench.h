#pragma once

// The locker's own lock and unlock, timed by the benchmark loop of BenchSupport; for the
// benchmarks that link the locker.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "BenchSupport.h"
#include "locker/LockerCommands.h"

namespace tessary::bench {

// Prints to standard error how long each phase of a lock or unlock of commands took, as the
// phases end; the last phase ends with Finish.
class TPhaseLaps {
  public:
    explicit TPhaseLaps(TLockerCommands& commands) : start_(Clock::now()), last_(start_) {
        commands.OnPhase = [this](TLockPhase phase) {
            Lap(Name(previous_));
            previous_ = static_cast<int>(phase) + 1;
        };
    }
    // Ends the last phase and prints the whole under title.
    void Finish(const char* title) {
        Lap(Name(previous_));
        std::fprintf(stderr, "  %-22s %8.3f s\n", title,
                     std::chrono::duration<double>(last_ - start_).count());
        previous_ = 0;
        start_ = last_ = Clock::now();
    }

  private:
    using Clock = std::chrono::steady_clock;
    static const char* Name(int phase) {
        static const char* const kNames[] = {
            "(start, inventory)", "packing",    "proving", "checking",        "publishing",
            "deleting",           "extracting", "syncing", "removing archive"};
        return phase >= 0 && phase < static_cast<int>(std::size(kNames)) ? kNames[phase] : "?";
    }
    void Lap(const char* what) {
        const auto now = Clock::now();
        std::fprintf(stderr, "  %-22s %8.3f s\n", what,
                     std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

    Clock::time_point start_;
    Clock::time_point last_;
    int previous_ = 0;  // the phase under way: 0 before the first, else TLockPhase + 1
};

// Each iteration locks the folder top (named name, inside work) and unlocks its archive again
// with one TLockerCommands, in the settings the caller has set up.
inline void TimeLockerLockAndUnlock(benchmark::State& state, const std::string& key, int64_t bytes,
                                    const std::filesystem::path& top, const std::string& name,
                                    const std::filesystem::path& work) {
    TLockerCommands commands;
    // TESSARY_BENCH_PHASES=1: where the time of each lock and unlock goes.
    std::optional<TPhaseLaps> laps;
    if (EnvInt("TESSARY_BENCH_PHASES", 0) != 0) laps.emplace(commands);
    const auto finish = [&laps](const char* title, bool ok) {
        if (laps) laps->Finish(title);
        return ok;
    };
    const std::string archive = (work / (name + TLockerCommands::kExtFolder)).string();
    TimeLockAndUnlock(
        state, key, bytes, RUSAGE_SELF,
        [&] {
            return finish(
                "lock", commands.Lock(top.string(), name, work.string()) == TLockResult::lrLocked);
        },
        [&] {
            return finish("unlock",
                          commands.Unlock(archive, work.string()) == TUnlockResult::urUnlocked);
        },
        [&](bool lockFailed) {
            return (lockFailed ? "lock failed: " : "unlock failed: ") + commands.LastReason;
        });
    // Peak memory of the whole process so far (the trees are written with small buffers).
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace tessary::bench

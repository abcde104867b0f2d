#pragma once

#include <signal.h>

#include <atomic>

namespace tessary::cli {

// While it lives, Ctrl+C (SIGINT) and SIGTERM set a flag instead of ending the program, so that
// the command stops at its next step and takes away what it left unfinished: a lock deletes
// nothing and leaves no archive, an unlock keeps the archive and removes what came back of it,
// a zip removes the archive it was making (an updated one stays as it was), an unzip removes
// the file it was writing.
class TInterruptScope {
  public:
    explicit TInterruptScope(std::atomic<bool>& flag);
    ~TInterruptScope();
    TInterruptScope(const TInterruptScope&) = delete;
    TInterruptScope& operator=(const TInterruptScope&) = delete;

  private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

// Raises EUserCanceled once the flag is set: called from a component's progress events, it ends
// the call the way any failure does, with the component's own clean-up.
void StopWhenInterrupted(const std::atomic<bool>& flag);

}  // namespace tessary::cli

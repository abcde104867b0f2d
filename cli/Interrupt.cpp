/*
 * Routes SIGINT and SIGTERM to an atomic flag while a TInterruptScope lives, and turns a set flag
 * into EUserCanceled when a progress event checks it. The scope points the shared gFlag at the
 * caller's flag. Its destructor restores the previous handlers before clearing gFlag.
 */
#include "cli/Interrupt.h"

#include "archive/ZipExceptions.h"

namespace tessary::cli {

namespace {

// The flag of the command that runs, for the handler.
std::atomic<bool>* gFlag = nullptr;

void OnInterrupt(int) {
    if (std::atomic<bool>* flag = gFlag) flag->store(true);
}

}  // namespace

TInterruptScope::TInterruptScope(std::atomic<bool>& flag) {
    gFlag = &flag;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
}

TInterruptScope::~TInterruptScope() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    gFlag = nullptr;
}

void StopWhenInterrupted(const std::atomic<bool>& flag) {
    if (flag.load()) throw EUserCanceled("cancelled");
}

}  // namespace tessary::cli

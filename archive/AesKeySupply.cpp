/*
 * Keeps a queue of salts with their derived keys, filled by producer threads and drained through
 * Take. The constructor starts the threads. Each thread reserves a place under the mutex, makes a
 * salt and derives its keys outside the lock, then queues the pair and wakes Take. Take hands
 * pairs out in queue order and wakes one producer for the freed place. The first failure stops
 * further production and reaches Take once the queue is empty.
 */
#include "archive/AesKeySupply.h"

#include <algorithm>

namespace tessary {

namespace {

// Pairs made ahead per thread: enough that the writer seldom waits, few enough that a short
// archive wastes next to nothing.
constexpr size_t kAheadPerThread = 2;

}  // namespace

TAesKeySupply::TAesKeySupply(TAesStrength strength, std::string_view password, unsigned threads)
    : strength_(strength), password_(password), ahead_(kAheadPerThread * std::max(threads, 1u)) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
        threads_.emplace_back([this](std::stop_token stop) { Produce(stop); });
    }
}

TAesKeySupply::~TAesKeySupply() {
    // Stop is requested from every thread before any is joined, so threads waiting for room all
    // wake at once and wind down together instead of one after another.
    for (std::jthread& thread : threads_)
        thread.request_stop();
    threads_.clear();
    std::fill(password_.begin(), password_.end(), '\0');
}

bool TAesKeySupply::Serves(TAesStrength strength, std::string_view password) const {
    return strength == strength_ && password == password_;
}

TAesKeySupply::TItem TAesKeySupply::Take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !items_.empty() || error_; });
    // Pairs already made are still handed out after a failure; the error is raised only once the
    // queue is empty.
    if (items_.empty()) std::rethrow_exception(error_);
    TItem item = std::move(items_.front());
    items_.pop_front();
    wanted_.notify_one();
    return item;
}

void TAesKeySupply::Produce(std::stop_token stop) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            const bool room = wanted_.wait(
                lock, stop, [this] { return !error_ && items_.size() + making_ < ahead_; });
            // The wait gives false only when stop was requested.
            if (!room) return;
            ++making_;
        }
        TItem item;
        std::exception_ptr error;
        // The derivation runs outside the lock, so threads derive in parallel and Take is not held
        // up.
        try {
            MakeAesSalt(strength_, item.Salt.data());
            item.Keys = DeriveAesKeys(strength_, password_,
                                      std::span(item.Salt.data(), AesSaltSize(strength_)));
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            --making_;
            if (error) {
                // Only the first failure is kept.
                if (!error_) error_ = error;
            } else {
                items_.push_back(std::move(item));
            }
        }
        ready_.notify_one();
    }
}

}  // namespace tessary

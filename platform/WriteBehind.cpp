/*
 * Runs a single writer thread per object: Submit queues a filled buffer under mutex_, and Run
 * takes the buffers off in order and writes each at its own offset. One condition variable,
 * changed_, serves every wait: room in the queue for Submit, work or stop for Run, and an empty
 * queue with no write in flight for Wait. Written buffers go to spare_, and Submit hands them back
 * for reuse.
 */
#include "platform/WriteBehind.h"

#include <utility>

#include "platform/Fs.h"

namespace tessary {

TWriteBehind::TWriteBehind(int fd) : fd_(fd), thread_([this] { Run(); }) {}

TWriteBehind::~TWriteBehind() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

std::vector<uint8_t> TWriteBehind::Submit(std::vector<uint8_t>&& chunk, size_t size,
                                          int64_t offset) {
    const size_t capacity = chunk.size();
    std::vector<uint8_t> next;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
        queue_.push_back(TChunk{std::move(chunk), size, offset});
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    changed_.notify_all();
    // With no written buffer to reuse yet, next is empty and is sized here to the chunk's
    // capacity. For example, the first 64 KiB chunk gets back a new 64 KiB vector.
    if (next.size() < capacity) next.resize(capacity);
    return next;
}

void TWriteBehind::Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !writing_; });
}

void TWriteBehind::Run() {
    for (;;) {
        TChunk chunk;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            // Everything queued is written before the thread stops.
            if (queue_.empty()) return;
            chunk = std::move(queue_.front());
            queue_.pop_front();
            // This is set while the lock is still held, so Wait cannot see the queue empty while
            // this last chunk is still being written.
            writing_ = true;
        }
        changed_.notify_all();  // room in the queue
        if (Error() == 0) WriteChunk(chunk);
        {
            std::lock_guard lock(mutex_);
            writing_ = false;
            spare_.push_back(std::move(chunk.bytes));
        }
        changed_.notify_all();
    }
}

void TWriteBehind::WriteChunk(const TChunk& chunk) {
    if (const std::error_code error =
            sys::WriteAllAt(fd_, chunk.bytes.data(), chunk.size, chunk.offset))
        error_.store(error.value(), std::memory_order_release);
}

}  // namespace tessary

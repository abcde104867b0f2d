#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary {

// Writes buffers to a file descriptor on a thread of its own, in the order they were handed
// over, each at the file offset given with it, so that producing the next buffer overlaps
// with writing the last one. After the first failed write nothing more is written and the
// error stays available through Error().
class TWriteBehind {
  public:
    explicit TWriteBehind(int fd);
    // Waits for the queued writes, then stops the thread (the descriptor stays open).
    ~TWriteBehind();
    TWriteBehind(const TWriteBehind&) = delete;
    TWriteBehind& operator=(const TWriteBehind&) = delete;

    // Queues the first size bytes of chunk for writing at offset and returns a buffer, at
    // least as large as chunk, to fill next. Waits while enough writes are queued already.
    std::vector<uint8_t> Submit(std::vector<uint8_t>&& chunk, size_t size, int64_t offset);
    // Waits until every queued write is done.
    void Wait();
    // errno of the first failed write, 0 while none failed.
    int Error() const { return error_.load(std::memory_order_acquire); }

  private:
    struct TChunk {
        std::vector<uint8_t> bytes;
        size_t size = 0;
        int64_t offset = 0;
    };
    static constexpr size_t kMaxQueued = 2;

    void Run();
    void WriteChunk(const TChunk& chunk);

    const int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TChunk> queue_;
    std::vector<std::vector<uint8_t>> spare_;
    bool writing_ = false;
    bool stop_ = false;
    std::atomic<int> error_{0};
    std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace tessary

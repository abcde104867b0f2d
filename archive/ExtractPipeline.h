#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/EntryJob.h"
#include "platform/TextUtil.h"

namespace tessary {

// The threads a Threads setting stands for: the setting itself when positive, otherwise one per
// processor.
unsigned EffectiveThreadCount(int threads);

// Runs the data stage of file entries on worker threads while the caller prepares the next
// ones. Jobs are handed over in the archive's order and taken back in that order, so that the
// caller concludes them (events, counts) on its own thread as it would one by one. At most
// Capacity() jobs are under way at once, which bounds the open files and the memory; every
// worker reads the archive through its own positional reads of one shared descriptor.
class TExtractPipeline {
  public:
    // archiveFd stays open for the pipeline's life; workers threads besides the caller's.
    TExtractPipeline(int archiveFd, unsigned workers);
    // Waits for the jobs under way; jobs not yet started are dropped (their files discarded).
    ~TExtractPipeline();
    TExtractPipeline(const TExtractPipeline&) = delete;
    TExtractPipeline& operator=(const TExtractPipeline&) = delete;

    size_t Capacity() const { return capacity_; }
    // Jobs handed over and not yet taken back.
    size_t Pending() const { return jobs_.size(); }
    // True when a job under way writes to target, or to a name that differs only in the case
    // of its letters (one file on a file system that ignores case).
    bool Writes(const std::string& target) const { return targets_.count(LowerCase(target)) != 0; }
    // Starts the data stage of a prepared job. A job too small to be worth handing to another
    // thread (a few bytes checked into nothing) is run at once on the caller's thread; it is
    // still taken back in its turn.
    void Submit(std::unique_ptr<TEntryJob> job);
    // Reports the new blocks of the oldest job (events on the caller's thread).
    using TReportBlocks = std::function<void(TEntryJob& job)>;
    // The oldest job once it has finished; waits at most `wait` for it, nullptr when it is
    // still running then (or when there is none). While it waits, the caller's thread runs
    // jobs that no worker has started yet, rather than sleeping until a worker gets to them;
    // when it runs the oldest one, `report` hears of its blocks as they are written. What
    // `report` raises stops that job (its file is discarded) and is kept for
    // TakeReportFailure.
    std::unique_ptr<TEntryJob> TakeFinished(std::chrono::milliseconds wait,
                                            const TReportBlocks& report = nullptr);
    // What a report raised during TakeFinished, once; nullptr when nothing did.
    std::exception_ptr TakeReportFailure() { return std::exchange(reportFailure_, nullptr); }
    // Marks the jobs nobody has started as finished without running them (their files are
    // discarded when they are taken back).
    void DropWaiting();
    // Once the extraction ends with a failure (a cancel, say): the jobs under way stop at their
    // next block and their files are discarded, as the entry the caller's own thread was
    // writing would be.
    void StopRunning() { stopRunning_ = true; }
    // The oldest job, still under way or finished; nullptr when there is none.
    TEntryJob* Oldest() { return jobs_.empty() ? nullptr : jobs_.front().get(); }

  private:
    void Work(std::stop_token stop);
    // Runs job reading its data from the archive, or from range through decipher.
    void Run(TEntryJob& job);
    void Run(TEntryJob& job, TEntryRange& range, TExtractContext::TDecipher decipher);
    // Jobs taken together by one thread: one job, or small entries under the traditional cipher
    // whose data is read whole and deciphered side by side.
    struct TBatch {
        static constexpr size_t kMostJobs = 32;
        std::array<TEntryJob*, kMostJobs> Jobs{};
        size_t Count = 0;
    };
    // Runs job on this thread and marks it finished.
    void RunAndMark(TEntryJob& job);
    // Runs the batch's jobs on this thread and marks each finished in turn.
    void RunAndMark(const TBatch& batch);
    void Mark(TEntryJob& job);
    // Reports job's new blocks from the caller's thread; what the report raises is kept and
    // the job stopped.
    void ReportFromCaller(TEntryJob& job);
    // Reads job's stored bytes whole into data; false when the archive ends first.
    bool ReadWhole(const TEntryJob& job, std::span<uint8_t> data) const;
    // The next job nobody has started, with the waiting jobs to decipher side by side with it
    // when there are any; an empty batch when no job waits.
    TBatch NextWaiting();
    // The same with the mutex held.
    TBatch TakeWaiting();

    const int archiveFd_;
    const size_t capacity_;
    const std::thread::id callerThread_;           // the thread that made the pipeline
    std::deque<std::unique_ptr<TEntryJob>> jobs_;  // the caller's view, in order
    std::multiset<std::string> targets_;

    mutable std::mutex mutex_;
    std::condition_variable_any wake_;      // a job is waiting to start
    std::condition_variable_any finished_;  // a job finished
    std::deque<TEntryJob*> waiting_;        // jobs not yet started, in order
    unsigned idleWorkers_ = 0;              // workers asleep on wake_
    bool callerWaits_ = false;              // the caller sleeps on finished_
    std::atomic<bool> stopRunning_{false};
    // While the caller's thread runs a job in TakeFinished: the oldest job and its reporter.
    const TEntryJob* reportedJob_ = nullptr;
    const TReportBlocks* report_ = nullptr;
    std::exception_ptr reportFailure_;
    std::vector<std::jthread> workers_;
};

}  // namespace tessary

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/PackJob.h"

namespace tessary {

// Packs new entries on worker threads while the caller writes them out in the archive's order.
//
// The caller hands jobs over in order and concludes the oldest one at a time. The oldest job is
// the caller's own: when nobody has started it, the caller packs it straight into the archive.
// Workers pack later jobs ahead. A job whose place in the archive is known (its DataOffset) is
// written there by whoever packs it, through writeAt, and holds no memory. Any other job is
// packed into memory, only once its whole output bound fits in the memory budget besides what
// the others hold, so the memory stays bounded whatever the tree: a job too large for the budget
// simply waits until it is the oldest. Whoever packs a job, the archive gets the same bytes.
class TPackPipeline {
  public:
    // workers: threads besides the caller's (0: the caller packs every job itself, one by one);
    // budget: bytes of packed output held in memory at most; writeAt: where jobs with a known
    // DataOffset are written (none: every job is packed into memory).
    TPackPipeline(unsigned workers, int64_t budget, TWriteAt writeAt = {});
    // Stops the workers; jobs not yet started are dropped.
    ~TPackPipeline();
    TPackPipeline(const TPackPipeline&) = delete;
    TPackPipeline& operator=(const TPackPipeline&) = delete;

    // Jobs handed over and not yet taken back.
    size_t Pending() const { return jobs_.size(); }
    // True when the caller may hand over another job: fewer than the most jobs that hold their
    // source open (enough that a worker rarely waits for the caller's next one), and fewer than
    // the most jobs handed over in all (packed jobs wait for their turn in memory, which the
    // budget bounds).
    bool MayTakeMore() const;
    void Submit(std::unique_ptr<TPackJob> job);
    // The oldest job, under way or finished.
    TPackJob& Oldest() { return *jobs_.front(); }

    enum class TClaim {
        RunHere,      // nobody had started the oldest job: the caller is now to run it
        Packed,       // a worker packed it: finished, its output or error in the job
        PrepareMore,  // a worker still packs it, and the caller may hand over more jobs
    };
    // Makes the oldest job ready for the caller. While a worker is still at it, the caller packs
    // other waiting jobs; when none is left to pack and moreToCome, it returns PrepareMore as
    // soon as MayTakeMore() holds, rather than wait for the oldest.
    TClaim ClaimOldest(bool moreToCome);
    // Takes back the oldest job once the caller concluded it; memory it held goes back to the
    // budget.
    std::unique_ptr<TPackJob> PopOldest();

  private:
    // A sink into the job's memory; raises when the job outgrows its bound or the pipeline
    // is being stopped.
    class TMemorySink;

    void Work(std::stop_token stop);
    // The first waiting job besides the oldest whose bound fits the budget, taken off the
    // waiting list with its bound reserved; nullptr when there is none. The mutex is held.
    TPackJob* TakeFitting();
    // With a pairable job taken, the next fitting job when it is pairable too, taken as
    // TakeFitting takes it; nullptr otherwise. The mutex is held.
    TPackJob* TakePartner(const TPackJob& job);
    // Packs job (and partner, when there is one, the two enciphered side by side) on this
    // thread, each to its place in the archive or into memory, and marks them finished.
    void RunAhead(TPackJob& job, TPackJob* partner);
    void RunPair(TPackJob& first, TPackJob& second);
    // Packs job, whatever Load did for it already; its failure is kept in the job.
    void Pack(TPackJob& job);
    // Keeps the failure being handled in the job.
    static void Fail(TPackJob& job);
    void MarkFinished(TPackJob& job);
    // True when job is written to its place in the archive when packed ahead.
    bool Placed(const TPackJob& job) const { return writeAt_ && job.DataOffset >= 0; }
    // The bytes of the memory budget job takes while it waits to be concluded.
    int64_t Held(const TPackJob& job) const { return Placed(job) ? 0 : job.OutputBound; }

    const size_t capacity_;  // jobs holding their source open at most
    const int64_t budget_;
    const TWriteAt writeAt_;
    std::deque<std::unique_ptr<TPackJob>> jobs_;  // the caller's view, in order

    std::mutex mutex_;
    std::condition_variable_any wake_;      // a job waits, or memory was freed
    std::condition_variable_any finished_;  // a job finished
    std::deque<TPackJob*> waiting_;         // jobs nobody has started, in order
    const TPackJob* oldest_ = nullptr;      // the caller's job: never taken by a worker
    int64_t reserved_ = 0;                  // bounds of the jobs packed into memory
    std::atomic<size_t> open_{0};           // jobs handed over whose source is still open
    std::atomic<bool> stopping_{false};
    std::vector<std::jthread> workers_;
};

}  // namespace tessary

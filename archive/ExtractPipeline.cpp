#include "archive/ExtractPipeline.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <thread>

#include "archive/ZipExceptions.h"
#include "platform/OpenFileLimit.h"
#include "platform/ReadAt.h"

namespace tessary {

namespace {

// Jobs under way per worker: enough that a worker never waits for the caller's next one, and
// that small enciphered entries gather into batches (below). Each holds its output file open, so
// a low limit of open files bounds them too.
constexpr size_t kJobsPerWorker = 32;
// Below this many stored bytes, an entry checked into nothing takes less time than waking a
// worker for it.
constexpr int64_t kHandOverBytes = 4096;
// Up to this many stored bytes, an entry under the traditional cipher is read whole and
// deciphered together with the next such entries on the same thread: the cipher is one long
// chain of dependent steps per entry, and chains side by side (many at once in vector registers
// where the processor has them) take little more time than one. A batch holds up to kBatchBytes
// (or one such entry), read into one buffer per thread.
constexpr int64_t kPairBytes = int64_t{1} << 20;
constexpr int64_t kBatchBytes = int64_t{4} << 20;
// A small enciphered entry waits until this many jobs wait before a worker is woken for them,
// so that the worker finds a batch to fill its lanes with; the caller takes waiting jobs itself
// when it has to wait.
constexpr size_t kBatchWake = 16;

bool Pairable(const TEntryJob& job) {
    return job.Encrypted && !job.Aes && job.Compressed > 0 && job.Compressed <= kPairBytes;
}

// An entry's stored bytes read and deciphered in advance.
class TBufferRange final : public TEntryRange {
  public:
    explicit TBufferRange(std::span<const uint8_t> data) : data_(data) {}
    void Read(uint8_t* buffer, int32_t count) override {
        if (count <= 0) return;
        if (static_cast<size_t>(count) > data_.size() - used_) {
            throw EFatalUnzipError("Premature end of file reached");
        }
        std::memcpy(buffer, data_.data() + used_, static_cast<size_t>(count));
        used_ += static_cast<size_t>(count);
    }

  private:
    const std::span<const uint8_t> data_;
    size_t used_ = 0;
};

// A stretch of the archive read by offset, independent of any other reader of the file.
class TPositionalRange final : public TEntryRange {
  public:
    TPositionalRange(int fd, int64_t offset) : fd_(fd), offset_(offset) {}
    void Read(uint8_t* buffer, int32_t count) override {
        if (count <= 0) return;
        if (ReadAt(fd_, buffer, static_cast<size_t>(count), offset_) != count) {
            throw EFatalUnzipError("Premature end of file reached");
        }
        offset_ += count;
    }

  private:
    const int fd_;
    int64_t offset_;
};

}  // namespace

unsigned EffectiveThreadCount(int threads) {
    if (threads > 0) return static_cast<unsigned>(threads);
    return std::max(std::thread::hardware_concurrency(), 1u);
}

TExtractPipeline::TExtractPipeline(int archiveFd, unsigned workers)
    : archiveFd_(archiveFd),
      capacity_(sys::OpenFileShare(kJobsPerWorker * std::max(workers, 1u))),
      callerThread_(std::this_thread::get_id()) {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
    }
}

TExtractPipeline::~TExtractPipeline() {
    {
        const std::lock_guard lock(mutex_);
        waiting_.clear();
    }
    for (std::jthread& worker : workers_)
        worker.request_stop();
    workers_.clear();  // joins; jobs_ then discards what was not committed
}

void TExtractPipeline::Submit(std::unique_ptr<TEntryJob> job) {
    TEntryJob* const raw = job.get();
    targets_.insert(LowerCase(job->Target));
    jobs_.push_back(std::move(job));
    const bool derivesKeys = raw->Aes && !raw->Aes->Keys;
    if (raw->Output.IsSink() && raw->Compressed < kHandOverBytes && !derivesKeys) {
        RunAndMark(*raw);
        return;
    }
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        waiting_.push_back(raw);
        // A small enciphered entry waits for others, to be deciphered side by side with them.
        // (Half the jobs under way at most, so that a worker is woken while the caller goes on.)
        const size_t batch = std::clamp(capacity_ / 2, size_t{2}, kBatchWake);
        wake = idleWorkers_ > 0 && (!Pairable(*raw) || waiting_.size() >= batch);
    }
    if (wake) wake_.notify_one();
}

void TExtractPipeline::DropWaiting() {
    const std::lock_guard lock(mutex_);
    for (TEntryJob* job : waiting_)
        job->Finished.store(true);
    waiting_.clear();
    finished_.notify_all();
}

TExtractPipeline::TBatch TExtractPipeline::NextWaiting() {
    const std::lock_guard lock(mutex_);
    return TakeWaiting();
}

TExtractPipeline::TBatch TExtractPipeline::TakeWaiting() {
    TBatch batch;
    if (waiting_.empty()) return batch;
    batch.Jobs[batch.Count++] = waiting_.front();
    waiting_.pop_front();
    if (!Pairable(*batch.Jobs[0])) return batch;
    int64_t bytes = batch.Jobs[0]->Compressed;
    while (batch.Count < TBatch::kMostJobs && !waiting_.empty() && Pairable(*waiting_.front()) &&
           bytes + waiting_.front()->Compressed <= kBatchBytes) {
        bytes += waiting_.front()->Compressed;
        batch.Jobs[batch.Count++] = waiting_.front();
        waiting_.pop_front();
    }
    return batch;
}

void TExtractPipeline::RunAndMark(TEntryJob& job) {
    Run(job);
    Mark(job);
}

void TExtractPipeline::Mark(TEntryJob& job) {
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        job.Finished.store(true);
        wake = callerWaits_;
    }
    if (wake) finished_.notify_all();
}

bool TExtractPipeline::ReadWhole(const TEntryJob& job, std::span<uint8_t> data) const {
    return ReadAt(archiveFd_, data.data(), data.size(), job.DataStart) ==
           static_cast<ssize_t>(data.size());
}

void TExtractPipeline::RunAndMark(const TBatch& batch) {
    if (batch.Count == 1) {
        RunAndMark(*batch.Jobs[0]);
        return;
    }
    // The batch's entries back to back, kBatchBytes at most.
    thread_local std::vector<uint8_t> data;
    std::array<std::span<uint8_t>, TBatch::kMostJobs> parts;
    std::array<TZipCipher::TDecryptTask, TBatch::kMostJobs> tasks{};
    size_t total = 0;
    for (size_t i = 0; i < batch.Count; ++i)
        total += static_cast<size_t>(batch.Jobs[i]->Compressed);
    data.resize(total);
    size_t at = 0;
    for (size_t i = 0; i < batch.Count; ++i) {
        TEntryJob& job = *batch.Jobs[i];
        parts[i] = std::span(data).subspan(at, static_cast<size_t>(job.Compressed));
        at += parts[i].size();
        if (!ReadWhole(job, parts[i])) {
            // The archive ends early: each job meets that on its own, as it would alone.
            for (size_t j = 0; j < batch.Count; ++j)
                RunAndMark(*batch.Jobs[j]);
            return;
        }
        tasks[i] = {&job.Cipher, parts[i].data(), parts[i].size()};
    }
    TZipCipher::DecryptSideBySide(std::span(tasks.data(), batch.Count));
    for (size_t i = 0; i < batch.Count; ++i) {
        TBufferRange range(parts[i]);
        Run(*batch.Jobs[i], range, {});
        Mark(*batch.Jobs[i]);
    }
}

std::unique_ptr<TEntryJob> TExtractPipeline::TakeFinished(std::chrono::milliseconds wait,
                                                          const TReportBlocks& report) {
    if (jobs_.empty()) return nullptr;
    TEntryJob& oldest = *jobs_.front();
    if (wait.count() > 0) {
        // Lend a hand first: a job nobody has started is done soonest by this thread.
        reportedJob_ = &oldest;
        report_ = report ? &report : nullptr;
        while (!oldest.Finished.load() && !reportFailure_) {
            const TBatch batch = NextWaiting();
            if (batch.Count == 0) break;
            RunAndMark(batch);
        }
        report_ = nullptr;
        reportedJob_ = nullptr;
        std::unique_lock lock(mutex_);
        callerWaits_ = true;
        finished_.wait_for(lock, wait, [&oldest] { return oldest.Finished.load(); });
        callerWaits_ = false;
    }
    if (!oldest.Finished.load()) return nullptr;
    std::unique_ptr<TEntryJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    targets_.erase(targets_.find(LowerCase(job->Target)));
    return job;
}

void TExtractPipeline::Work(std::stop_token stop) {
    for (;;) {
        TBatch batch;
        {
            std::unique_lock lock(mutex_);
            ++idleWorkers_;
            const bool got = wake_.wait(lock, stop, [this] { return !waiting_.empty(); });
            --idleWorkers_;
            if (!got) return;
            batch = TakeWaiting();
        }
        RunAndMark(batch);
    }
}

void TExtractPipeline::Run(TEntryJob& job) {
    TPositionalRange range(archiveFd_, job.DataStart);
    TExtractContext::TDecipher decipher;
    if (job.Encrypted) {
        decipher = [&job](uint8_t* buffer, int32_t count) {
            job.Cipher.DecryptBuffer(buffer, static_cast<size_t>(count));
        };
    }
    Run(job, range, std::move(decipher));
}

void TExtractPipeline::Run(TEntryJob& job, TEntryRange& range,
                           TExtractContext::TDecipher decipher) {
    // One context per worker: its buffers and decoder tables serve all the worker's jobs.
    thread_local TExtractContext context;
    // Only the caller's thread, in TakeFinished, has a reporter; workers never look at it.
    const bool reported =
        std::this_thread::get_id() == callerThread_ && report_ != nullptr && &job == reportedJob_;
    RunEntryJob(job, context, range, std::move(decipher),
                [this, &job, reported](int64_t written, int32_t count) {
                    if (stopRunning_.load(std::memory_order_relaxed))
                        throw EUserCanceled("Extraction stopped");
                    job.NoteBlock(written, count);
                    if (reported) ReportFromCaller(job);
                });
}

void TExtractPipeline::ReportFromCaller(TEntryJob& job) {
    try {
        (*report_)(job);
    } catch (...) {
        // The extraction ends: this job stops here, the others at their next block.
        reportFailure_ = std::current_exception();
        stopRunning_ = true;
        throw EUserCanceled("Extraction stopped");
    }
}

}  // namespace tessary

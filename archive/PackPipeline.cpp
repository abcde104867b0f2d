#include "archive/PackPipeline.h"

#include <algorithm>

#include "archive/ZipExceptions.h"
#include "platform/OpenFileLimit.h"

namespace tessary {

namespace {

// Jobs under way per worker: enough that the workers keep packing small entries ahead while the
// caller packs a large one itself (the memory budget bounds what they hold).
constexpr size_t kJobsPerWorker = 64;
// Every job waiting holds its source open: the total stays well inside the usual limit of 1,024
// open files, and within a quarter of a lower limit.
constexpr size_t kMostJobs = 256;
// Jobs handed over at most, packed ones included: while a worker packs a large oldest entry,
// the caller goes on preparing and packing later ones, whose output waits in memory.
constexpr size_t kMostPending = 4096;

}  // namespace

class TPackPipeline::TMemorySink final : public TPackSink {
  public:
    TMemorySink(TPackJob& job, const std::atomic<bool>& stopping) : job_(job), stopping_(stopping) {
        job_.Output.reserve(static_cast<size_t>(std::max<int64_t>(job_.OutputBound, 0)));
    }
    void Write(const uint8_t* data, int32_t count) override {
        if (count <= 0) return;
        if (static_cast<int64_t>(job_.Output.size()) + count > job_.OutputBound)
            throw SourceChanged(job_.Path);
        if (stopping_.load(std::memory_order_relaxed)) throw EUserCanceled("Zip stopped");
        job_.Output.insert(job_.Output.end(), data, data + count);
    }

  private:
    TPackJob& job_;
    const std::atomic<bool>& stopping_;
};

TPackPipeline::TPackPipeline(unsigned workers, int64_t budget, TWriteAt writeAt)
    : capacity_(workers == 0 ? 1
                             : sys::OpenFileShare(std::min(kJobsPerWorker * workers, kMostJobs))),
      budget_(budget),
      writeAt_(std::move(writeAt)) {
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i)
        workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
}

TPackPipeline::~TPackPipeline() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    for (std::jthread& worker : workers_)
        worker.request_stop();
    workers_.clear();  // joins; the jobs go with jobs_
}

bool TPackPipeline::MayTakeMore() const {
    return open_.load() < capacity_ && jobs_.size() < kMostPending;
}

void TPackPipeline::Submit(std::unique_ptr<TPackJob> job) {
    TPackJob* const raw = job.get();
    jobs_.push_back(std::move(job));
    ++open_;
    {
        const std::lock_guard lock(mutex_);
        if (oldest_ == nullptr) oldest_ = raw;
        waiting_.push_back(raw);
    }
    wake_.notify_one();
}

TPackJob* TPackPipeline::TakeFitting() {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        TPackJob* job = *it;
        if (job == oldest_) continue;
        const int64_t held = Held(*job);
        if (held > budget_ - reserved_) continue;
        reserved_ += held;
        waiting_.erase(it);
        return job;
    }
    return nullptr;
}

TPackJob* TPackPipeline::TakePartner(const TPackJob& job) {
    if (!job.Pairable()) return nullptr;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        TPackJob* partner = *it;
        if (partner == oldest_) continue;
        const int64_t held = Held(*partner);
        if (!partner->Pairable() || held > budget_ - reserved_) return nullptr;
        reserved_ += held;
        waiting_.erase(it);
        return partner;
    }
    return nullptr;
}

TPackPipeline::TClaim TPackPipeline::ClaimOldest(bool moreToCome) {
    TPackJob& oldest = *jobs_.front();
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto it = std::find(waiting_.begin(), waiting_.end(), &oldest);
        if (it != waiting_.end()) {
            waiting_.erase(it);
            return TClaim::RunHere;
        }
        if (oldest.Finished.load()) return TClaim::Packed;
        if (moreToCome && MayTakeMore()) return TClaim::PrepareMore;
        // Lend a hand rather than sleep until the worker is done.
        if (TPackJob* job = TakeFitting()) {
            TPackJob* partner = TakePartner(*job);
            lock.unlock();
            RunAhead(*job, partner);
            lock.lock();
            continue;
        }
        finished_.wait(lock,
                       [&] { return oldest.Finished.load() || (moreToCome && MayTakeMore()); });
    }
}

std::unique_ptr<TPackJob> TPackPipeline::PopOldest() {
    std::unique_ptr<TPackJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    {
        const std::lock_guard lock(mutex_);
        // A job packed into memory gives its share of the budget back; one the caller packed
        // closed its source meanwhile.
        if (job->Finished.load())
            reserved_ -= Held(*job);
        else
            --open_;
        oldest_ = jobs_.empty() ? nullptr : jobs_.front().get();
    }
    // Memory was freed, and the new oldest job is no longer any worker's to take.
    wake_.notify_all();
    return job;
}

void TPackPipeline::RunAhead(TPackJob& job, TPackJob* partner) {
    if (partner != nullptr) {
        RunPair(job, *partner);
        return;
    }
    Pack(job);
    MarkFinished(job);
}

void TPackPipeline::RunPair(TPackJob& first, TPackJob& second) {
    // Both are read whole and keyed, then enciphered side by side. A job that fails on the way
    // fails alone; the other goes on as it would alone.
    bool ready = true;
    for (TPackJob* job : {&first, &second}) {
        try {
            job->Load(job == &first ? 0 : 1);
        } catch (...) {
            Fail(*job);
            ready = false;
        }
    }
    if (ready) TPackJob::EncipherPair(first, second);
    for (TPackJob* job : {&first, &second}) {
        if (!job->Error) Pack(*job);
        MarkFinished(*job);
    }
}

void TPackPipeline::Pack(TPackJob& job) {
    try {
        const std::function<void(int32_t)> note = [&job](int32_t n) { job.Blocks.push_back(n); };
        if (Placed(job)) {
            TPlacedSink sink(job, writeAt_, &stopping_);
            job.Run(sink, note);
        } else {
            TMemorySink sink(job, stopping_);
            job.Run(sink, note);
        }
    } catch (...) {
        Fail(job);
    }
}

void TPackPipeline::Fail(TPackJob& job) {
    job.Error = std::current_exception();
    job.Output = {};
    job.Source.reset();
}

void TPackPipeline::MarkFinished(TPackJob& job) {
    {
        const std::lock_guard lock(mutex_);
        job.Finished.store(true);
        --open_;
    }
    finished_.notify_all();
}

void TPackPipeline::Work(std::stop_token stop) {
    for (;;) {
        TPackJob* job = nullptr;
        TPackJob* partner = nullptr;
        {
            std::unique_lock lock(mutex_);
            const bool got =
                wake_.wait(lock, stop, [this, &job] { return (job = TakeFitting()) != nullptr; });
            if (!got) return;
            partner = TakePartner(*job);
        }
        RunAhead(*job, partner);
    }
}

}  // namespace tessary

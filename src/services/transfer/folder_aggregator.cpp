/*
 * Runs queued jobs one at a time on a single thread. Senders append under mu_ and signal cv_;
 * loop() takes the front job under the same lock and runs it after letting go. A waiting caller
 * shares a Waiter with its job, whose phase settles whether the job starts or the caller gives up
 * first. Stop() refuses new jobs but lets those already queued run before the join.
 */
#include "services/transfer/folder_aggregator.h"

namespace zentora::transfer {

FolderAggregator::FolderAggregator() {
  thread_ = std::thread([this] { loop(); });
  thread_id_ = thread_.get_id();
}

FolderAggregator::~FolderAggregator() { Stop(); }

void FolderAggregator::Post(std::function<void()> job) { (void)enqueue(std::make_shared<Job>(Job{std::move(job), 0})); }

bool FolderAggregator::enqueue(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

// `child` must not be 0: loop() reads 0 as "not a report" and would leave the entry in reports_.
void FolderAggregator::PostReport(int64_t child, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    auto& queued = reports_[child];
    // The newer report takes over the older one's place in the queue, so no second wake-up is
    // needed.
    if (queued) {
      queued->run = std::move(job);
      return;
    }
    queued = std::make_shared<Job>(Job{std::move(job), child});
    queue_.push_back(queued);
  }
  cv_.notify_one();
}

Result<void> FolderAggregator::Drain(const Context& ctx) {
  return Call(ctx, []() -> Result<void> { return Ok(); });
}

void FolderAggregator::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void FolderAggregator::loop() {
  for (;;) {
    std::function<void()> run;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Empty here means stopping_ is set; until then a stop still works off the queue.
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      // Erased under the lock that takes the job, so a report arriving from now on queues a new
      // job instead of changing one already taken.
      if (job->child != 0) reports_.erase(job->child);
      run = std::move(job->run);
    }
    run();
  }
}

bool FolderAggregator::Waiter::Begin() {
  std::lock_guard lock(mu_);
  if (phase_ == Phase::kDropped) return false;
  phase_ = Phase::kRunning;
  return true;
}

void FolderAggregator::Waiter::End() {
  {
    std::lock_guard lock(mu_);
    phase_ = Phase::kDone;
  }
  cv_.notify_all();
}

bool FolderAggregator::Waiter::Await(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    // Taking mu_ keeps this wake-up from falling between Await's test of ctx and its sleep.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // A running job is waited for even after ctx ends, because it uses the caller's stack frame.
  cv_.wait(lock, [&] { return phase_ == Phase::kDone || (phase_ == Phase::kQueued && ctx.Done()); });
  if (phase_ == Phase::kDone) return true;
  phase_ = Phase::kDropped;
  return false;
}

}  // namespace zentora::transfer

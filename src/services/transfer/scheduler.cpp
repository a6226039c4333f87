/*
 * Moves IDs from Enqueue into the channel, directly or through pending_ and the dispatcher, and
 * from there to a worker that calls run_. Slots are counted separately: whoever takes one with
 * AcquireSlot gives it back with ReleaseSlot.
 */
#include "services/transfer/scheduler.h"

namespace zentora::transfer {

Scheduler::Scheduler(size_t capacity, std::chrono::milliseconds slotWait, std::function<int()> limit)
    : slot_wait_(slotWait), limit_(std::move(limit)), channel_(capacity) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start(int workers, std::function<void(int64_t)> run) {
  run_ = std::move(run);
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  threads_.emplace_back([this] { dispatch(); });
}

void Scheduler::Enqueue(int64_t id) {
  std::lock_guard lock(mu_);
  // While older IDs wait in the list, a new one queues behind them instead of overtaking through
  // the channel.
  if (!pending_.empty() || !channel_.TrySend(id)) {
    pending_.push_back(id);
    pending_cv_.notify_one();
  }
}

void Scheduler::dispatch() {
  for (;;) {
    int64_t head = 0;
    {
      std::unique_lock lock(mu_);
      pending_cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      // Stays in the list until sent, so Enqueue still sees a waiting ID and keeps the order.
      head = pending_.front();
    }
    if (!channel_.Send(head)) return;
    std::lock_guard lock(mu_);
    pending_.pop_front();
    if (pending_.empty()) pending_.shrink_to_fit();
  }
}

void Scheduler::work() {
  while (auto id = channel_.Receive()) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    run_(*id);
  }
}

bool Scheduler::AcquireSlot() {
  for (;;) {
    // Read before locking, so limit_ runs without mu_ held.
    const int limit = limit_();
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    if (running_ < limit) {
      ++running_;
      return true;
    }
    slot_cv_.wait_for(lock, slot_wait_, [&] { return stopping_; });
  }
}

void Scheduler::ReleaseSlot() {
  std::lock_guard lock(mu_);
  // Wakes nobody; a waiter sees the free slot at its next timed look.
  if (running_ > 0) --running_;
}

int Scheduler::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  pending_cv_.notify_all();
  slot_cv_.notify_all();
  channel_.Close();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace zentora::transfer

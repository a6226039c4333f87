/*
 * Runs tasks on threads that are started as work arrives. Submit queues a task and wakes an idle
 * thread or spawns another, while Run loops on each thread, taking tasks from the front and
 * calling them without the lock. The queue, the counters and the stop flag are shared under mu_.
 * Shutdown sets the flag, and Run then leaves once the queue is empty.
 */
#include "shell/worker_pool.h"

#include <exception>
#include <string>

namespace zentora::shell {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout, PanicFunc on_panic)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout), on_panic_(std::move(on_panic)) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> fn) {
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(fn));
    // A thread already notified still counts as idle until it runs, so idle_ is held against the
    // whole queue: with 1 idle and 2 queued, another thread is added if the limit allows.
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else if (workers_ < max_threads_) {
      // No thread to be had (a thread limit, no memory): a task the running
      // threads will reach waits for them; with none it is refused.
      if (threads_.Spawn([this] { Run(); })) {
        ++workers_;
      } else {
        if (workers_ == 0) {
          tasks_.pop_back();
          refused = true;
        } else {
          cv_.notify_one();
        }
      }
    } else {
      cv_.notify_one();
    }
  }
  threads_.Reap();
  return !refused;
}

void WorkerPool::Shutdown() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  threads_.JoinAll();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) {
      if (stopping_ || !woke) {
        // Leaving on idle: the next Submit joins this thread.
        --workers_;
        return;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      if (on_panic_) on_panic_(e.what());
    } catch (...) {
      if (on_panic_) on_panic_("unknown exception");
    }
    // Destroys the task's captures before the lock is retaken, so a destructor that calls Submit
    // cannot deadlock.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace zentora::shell

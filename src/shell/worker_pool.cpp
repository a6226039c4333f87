#include "shell/worker_pool.h"

#include <exception>
#include <string>
#include <system_error>

namespace zentora::shell {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout, PanicFunc on_panic)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout), on_panic_(std::move(on_panic)) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> fn) {
  std::vector<std::thread> reaped;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ReapLocked(reaped);
    tasks_.push_back(std::move(fn));
    if (idle_ >= tasks_.size()) {
      cv_.notify_one();
    } else if (threads_.size() < max_threads_) {
      try {
        std::thread t([this] { Run(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (const std::system_error&) {
        // No thread to be had (a thread limit, no memory): a task the
        // running threads will reach waits for them; with none it is refused.
        if (threads_.empty()) {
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
  for (auto& t : reaped) t.join();
  return !refused;
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    finished_.clear();
  }
  for (auto& t : all) {
    if (t.joinable()) t.join();
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) {
      if (stopping_ || !woke) {
        // Leaving on idle: the next Submit joins this thread. On shutdown the
        // joiner already holds it.
        if (!stopping_) finished_.push_back(std::this_thread::get_id());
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
    task = nullptr;
    lock.lock();
  }
}

}  // namespace zentora::shell

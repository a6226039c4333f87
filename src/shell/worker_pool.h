// A pool of threads for bound calls and other work that must stay off the
// UI thread. It grows on demand, so many long calls (a terminal read waiting
// for output, a download) can run at once without starving short ones, and
// idle threads leave after a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/thread_group.h"

namespace zentora::shell {

class WorkerPool {
 public:
  // Called with the exception's text when a task throws; the pool goes on.
  using PanicFunc = std::function<void(const std::string& what)>;

  // At most `max_threads` threads run tasks at once; more tasks wait in order.
  explicit WorkerPool(size_t max_threads, std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                      PanicFunc on_panic = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn; false (and fn dropped) once Shutdown has begun, or when no
  // thread runs and none can be started. Thread-safe.
  bool Submit(std::function<void()> fn);

  // Stops taking tasks, lets the queued and running ones finish, and joins
  // every thread. Must not be called from a pool thread.
  void Shutdown();

  size_t threads() const;

 private:
  void Run();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  PanicFunc on_panic_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t workers_ = 0;  // threads that have not left Run
  size_t idle_ = 0;
  bool stopping_ = false;
  ThreadGroup threads_;  // last: joined before the state its threads use goes
};

}  // namespace zentora::shell

// A gate that test functions wait at until the test opens it, with a count
// of those waiting. Every wait is bounded in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zentora::testing {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  // Waits until the gate opens (at most twenty seconds).
  void Wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Whether `n` callers reached the gate within ten seconds.
  bool WaitWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
};

}  // namespace zentora::testing

// The two limits every file-server operation passes: a token-bucket rate
// limiter and a gate with a fixed number of places. Both are thread-safe and
// wake waiters when their context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace zentora::fs {

// A bucket of at most `burst` tokens that starts full; a thread of its own
// adds one token every `period / limit` and drops it when the bucket is
// full. A limit of 0 or less counts as 1, an interval of 0 or less as 1 ms,
// a burst of 0 or less as 1. The refill thread runs under a context of the
// limiter's own, which its destructor cancels before joining the thread.
class RateLimiter {
 public:
  RateLimiter(int64_t limit, std::chrono::nanoseconds period, int burst);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token, waiting for the next refill when the bucket is empty;
  // the context's error (cancelled or deadline) when it ends first.
  Result<void> Wait(const Context& ctx);

  std::chrono::nanoseconds interval() const { return interval_; }
  int available() const;

 private:
  std::chrono::nanoseconds interval_;
  int burst_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int tokens_;
  ScopedContext life_ = Context::Background().Child();
  std::thread refill_;  // last: it starts once everything it reads exists
};

// A gate of `places` places, handed out first come, first served: a caller
// that waits is served before anyone who asks after it.
class Gate {
 public:
  explicit Gate(int places) : free_(places < 1 ? 1 : places) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Takes a place; the context's error when it ends first (no place is then
  // held).
  Result<void> Acquire(const Context& ctx);
  void Release();

  int free_places() const;
  int waiting() const;

 private:
  struct Waiter {
    bool granted = false;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  std::list<Waiter*> queue_;
};

}  // namespace zentora::fs

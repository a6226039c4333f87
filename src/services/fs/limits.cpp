/*
 * Holds callers back in two ways: RateLimiter spends tokens that its own thread adds at a steady
 * pace, and Gate lends places that must come back through Release. In both, the context's callback
 * raises a flag under the mutex the waiter sleeps on, so the end of a context is not missed.
 */
#include "services/fs/limits.h"

#include <algorithm>

namespace zentora::fs {

RateLimiter::RateLimiter(int64_t limit, std::chrono::nanoseconds period, int burst) {
  if (limit <= 0) limit = 1;
  interval_ = period / limit;
  // The division drops fractions, so a limit above the period's nanoseconds gives 0.
  if (interval_ <= std::chrono::nanoseconds::zero()) interval_ = std::chrono::milliseconds(1);
  burst_ = burst <= 0 ? 1 : burst;
  tokens_ = burst_;
  refill_ = std::thread([this, life = life_.ctx()] {
    auto next = std::chrono::steady_clock::now() + interval_;
    while (!life.WaitFor(next - std::chrono::steady_clock::now())) {
      // Steps from the planned time, not from now, so late wake-ups do not add up.
      next += interval_;
      std::lock_guard lock(mu_);
      if (tokens_ < burst_) {
        ++tokens_;
        cv_.notify_one();
      }
    }
  });
}

RateLimiter::~RateLimiter() {
  life_.Cancel(Error::Text("rate limiter stopped"));
  refill_.join();
}

Result<void> RateLimiter::Wait(const Context& ctx) {
  // The wake-up only raises a flag under mu_: asking the context itself while
  // holding mu_ could run this very callback on this thread.
  bool ended = false;
  auto wake = ctx.OnDone([this, &ended] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  // Declared after `wake`, so on return mu_ is unlocked before the registration goes.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return tokens_ > 0 || ended; });
  if (ended) return ctx.Err();
  --tokens_;
  return Ok();
}

int RateLimiter::available() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

Result<void> Gate::Acquire(const Context& ctx) {
  bool ended = false;
  auto wake = ctx.OnDone([this, &ended] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (ended) return ctx.Err();
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return Ok();
  }
  Waiter me;
  auto it = queue_.insert(queue_.end(), &me);
  cv_.wait(lock, [&] { return me.granted || ended; });
  if (!me.granted) {
    // `me` is on this stack and must leave the queue before returning; a granted waiter was
    // already popped by Release.
    queue_.erase(it);
    return ctx.Err();
  }
  if (!ended) return Ok();
  // Handed a place just as the context ended: pass it on.
  lock.unlock();
  Release();
  return ctx.Err();
}

void Gate::Release() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  // The place passes straight to the first waiter and free_ stays unchanged, so a newcomer cannot
  // take it. All are woken because they share cv_ and only one was granted.
  queue_.front()->granted = true;
  queue_.pop_front();
  cv_.notify_all();
}

int Gate::free_places() const {
  std::lock_guard lock(mu_);
  return free_;
}

int Gate::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(queue_.size());
}

}  // namespace zentora::fs

#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace zentora {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancellable = false;  // false only for Background
  bool done = false;
  bool deadline_passed = false;
  std::optional<Error> cause;  // set with done when the cancel named one
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  DoneRegistration parent_link;  // keeps the parent's wake-up of this child

  // The callback being run by Finish, so an unregistering thread can wait
  // for it to end (and the running thread itself need not).
  uint64_t running_id = 0;
  std::thread::id running_thread;

  // Marks the state done, then runs its callbacks one at a time outside mu:
  // a callback may drop the last handle of another context, whose teardown
  // unregisters from this one.
  void Finish(bool by_deadline, std::optional<Error> why = std::nullopt) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    deadline_passed = by_deadline;
    cause = std::move(why);
    cv.notify_all();
    running_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      lock.unlock();
      node.mapped()();
      lock.lock();
      running_id = 0;
      cv.notify_all();
    }
  }

  bool CheckDone() {
    std::unique_lock lock(mu);
    if (done) return true;
    if (deadline && Clock::now() >= *deadline) {
      lock.unlock();
      Finish(true);
      return true;
    }
    return false;
  }
};

struct DoneRegistration::Impl {
  std::shared_ptr<Context::State> state;
  uint64_t id = 0;
};

DoneRegistration::DoneRegistration(DoneRegistration&&) noexcept = default;
DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    DoneRegistration old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() {
  if (!impl_ || !impl_->state) return;
  auto& st = *impl_->state;
  std::unique_lock lock(st.mu);
  if (st.callbacks.erase(impl_->id) > 0) return;  // never ran, never will
  if (st.running_thread != std::this_thread::get_id()) {
    st.cv.wait(lock, [&] { return st.running_id != impl_->id; });
  }
}

namespace {

// One thread for the whole process that finishes contexts whose deadline has
// passed, so that blocking work waiting on OnDone wakes in time. It stays
// process-wide, like Background(): a deadline can be set by any code at any
// time (before `main` has built anything, in the stdio bridge, in a library's
// own thread), so no component could own it without every context carrying
// it. It holds only weak handles, starts with the first deadline and is
// joined when the process's statics go, after `main` has returned.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    // The thread sleeps until the earliest deadline; only a new earliest one
    // changes when it must wake.
    const bool earliest = queue_.empty() || when < queue_.top().when;
    queue_.push(Entry{when, std::move(state)});
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    if (earliest) cv_.notify_all();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, st, when, [&] { return !queue_.empty() && queue_.top().when < when; });
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->Finish(true);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;
};

}  // namespace

Context Context::Background() {
  static const auto state = std::make_shared<State>();
  return Context(state);
}

ScopedContext Context::Child() const { return ChildWithDeadline(Clock::time_point::max()); }

ScopedContext Context::ChildWithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->cancellable = true;
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
  }
  if (deadline != Clock::time_point::max() && (!child->deadline || deadline < *child->deadline)) {
    child->deadline = deadline;
  }
  if (state_->cancellable) {
    std::weak_ptr<State> weak = child;
    State* parent = state_.get();
    child->parent_link = OnDone([weak, parent] {
      // Runs once the parent is done; its reason is settled by then.
      if (auto c = weak.lock()) c->Finish(parent->deadline_passed, parent->cause);
    });
  }
  if (child->deadline) DeadlineTimer::Get().Add(*child->deadline, child);
  return ScopedContext(Context(child));
}

ScopedContext Context::ChildWithTimeout(Clock::duration timeout) const {
  return ChildWithDeadline(Clock::now() + timeout);
}

bool Context::Done() const { return state_->CheckDone(); }

Result<void> Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  return Fail(state_->deadline_passed ? Error::DeadlineExceeded() : Error::Cancelled());
}

Result<void> Context::Cause() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  if (state_->cause) return Fail(*state_->cause);
  return Fail(state_->deadline_passed ? Error::DeadlineExceeded() : Error::Cancelled());
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (Done()) return true;
  std::unique_lock lock(state_->mu);
  auto until = Clock::now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  state_->cv.wait_until(lock, until, [&] { return state_->done; });
  lock.unlock();
  return Done();
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  if (Done()) {
    fn();
    return reg;
  }
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    lock.unlock();
    fn();
    return reg;
  }
  if (!state_->cancellable) return reg;  // never done: nothing to wake
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  reg.impl_ = std::make_unique<DoneRegistration::Impl>();
  reg.impl_->state = state_;
  reg.impl_->id = id;
  return reg;
}

ScopedContext::ScopedContext(ScopedContext&& other) noexcept : ctx_(std::exchange(other.ctx_, Context::Background())) {}

ScopedContext& ScopedContext::operator=(ScopedContext&& other) noexcept {
  if (this != &other) {
    Cancel();
    ctx_ = std::exchange(other.ctx_, Context::Background());
  }
  return *this;
}

ScopedContext::~ScopedContext() { Cancel(); }

void ScopedContext::Cancel() const {
  if (ctx_.state_->cancellable) ctx_.state_->Finish(false);
}

void ScopedContext::Cancel(Error cause) const {
  if (ctx_.state_->cancellable) ctx_.state_->Finish(false, std::move(cause));
}

Context::CancelFunc ScopedContext::Canceller() const {
  if (!ctx_.state_->cancellable) return [] {};
  std::weak_ptr<Context::State> weak = ctx_.state_;
  return [weak] {
    if (auto c = weak.lock()) c->Finish(false);
  };
}

}  // namespace zentora

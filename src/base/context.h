// The call context: cancellation and an optional deadline, inherited from a
// parent. Every operation that touches the network or the database takes one.
//
// A Context is a cheap handle; copies share state. Done() turns true once the
// context or any ancestor is cancelled or its deadline passes; Err() then
// tells which, and Cause() why. Blocking work registers a wake-up with
// OnDone() (curl's transfer-info callback polls Done() instead). All members
// are thread-safe.
//
// A child is made with Child(), ChildWithTimeout() or ChildWithDeadline(),
// which return a ScopedContext: the child's owner, which cancels it when it
// goes out of scope, so the deadline's timer never outlives the work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zentora {

class Context;
class ScopedContext;

// Keeps an OnDone callback registered; destroying it unregisters the
// callback and waits until no call of it is running.
class [[nodiscard]] DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

 private:
  friend class Context;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child, owned by the returned scope: it ends when this context ends,
  // when the scope cancels it, or when the scope goes away.
  ScopedContext Child() const;
  // The same with a deadline (the earlier of this one's and the given one).
  ScopedContext ChildWithDeadline(Clock::time_point deadline) const;
  ScopedContext ChildWithTimeout(Clock::duration timeout) const;

  bool Done() const;
  // Cancelled() or DeadlineExceeded() once Done(); a success before. A
  // cancel that names a cause still reads as Cancelled() here.
  Result<void> Err() const;
  // Why the context ended: the cause its scope's Cancel(cause) named (or an
  // ancestor's, when the ancestor ended first), else what Err() says; a
  // success while not done.
  Result<void> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until Done() or the timeout passes; true when Done().
  bool WaitFor(Clock::duration timeout) const;

  // Runs fn once when the context becomes done (at once, on this thread, when
  // it already is), on the thread that ends the context. fn must be short and
  // must not block.
  DoneRegistration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend class ScopedContext;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The owner of a child context. Cancels the child when destroyed (or when
// another scope is moved into it); Cancel() ends it earlier, optionally with
// a cause that Cause() then reports. A default scope holds Background() and
// cancels nothing. Cancel() and the accessors are thread-safe; moving is not.
class [[nodiscard]] ScopedContext {
 public:
  ScopedContext() = default;
  ScopedContext(ScopedContext&& other) noexcept;
  ScopedContext& operator=(ScopedContext&& other) noexcept;
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext();

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT: passes where a Context is taken

  // Ends the child (and its children) as cancelled; a later cancel or a
  // deadline changes nothing once it has ended.
  void Cancel() const;
  // The same, with the reason Cause() reports.
  void Cancel(Error cause) const;

  // A function that cancels the child, for code that must end it from
  // elsewhere (a cancel request naming the call); it does nothing once the
  // child is gone.
  Context::CancelFunc Canceller() const;

 private:
  friend class Context;
  explicit ScopedContext(Context ctx) : ctx_(std::move(ctx)) {}
  Context ctx_ = Context::Background();
};

}  // namespace zentora

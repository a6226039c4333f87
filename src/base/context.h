// The call context: cancellation and an optional deadline, inherited from a
// parent. Every operation that touches the network or the database takes one.
//
// A Context is a cheap handle; copies share state. Done() turns true once the
// context or any ancestor is cancelled or its deadline passes, and Err() then
// tells which. Blocking work registers a wake-up with OnDone() (curl's
// transfer-info callback polls Done() instead). All members are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zentora {

class Context;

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

  // A child that is also cancelled when the returned function is called.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child with a deadline (the earlier of this one's and the given one).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  bool Done() const;
  // Cancelled() or DeadlineExceeded() once Done(); a success before.
  Result<void> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until Done() or the timeout passes; true when Done().
  bool WaitFor(Clock::duration timeout) const;

  // Runs fn once when the context becomes done (at once, on this thread, when
  // it already is), on the thread that ends the context. fn must be short and
  // must not block.
  DoneRegistration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zentora

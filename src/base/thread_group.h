// A set of threads that each run one function and are joined by their
// owner: the finished ones on the next Spawn or Reap, all of them on
// JoinAll or destruction. For owners that start threads on demand (a pool
// that grows, a handler per request) and must never leak or detach one.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace zentora {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // JoinAll.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Joins the threads that have finished, then runs `fn` on a new thread.
  // Fails with the system's reason (and `fn` dropped) when it gives no thread. Thread-safe;
  // never call it from inside one of the group's functions while another
  // thread runs JoinAll.
  Result<void> Spawn(std::function<void()> fn);

  // Joins the threads that have finished. Thread-safe.
  void Reap();

  // Joins every thread, waiting for the running ones to return. Called from
  // one of the group's own threads, that thread is detached instead of
  // joined. Spawn must not race it (owners refuse new work first).
  void JoinAll();

  // Threads whose function has not returned yet. Thread-safe.
  size_t Running() const;

 private:
  // Shared with the threads, so that a thread JoinAll detached may still
  // report its end after the group is gone.
  struct State {
    std::mutex mu;  // guards the next two
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread::id> finished;  // members of `threads` whose function returned
    // Moves the finished threads out; needs mu.
    std::vector<std::thread> TakeFinishedLocked();
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zentora

// The process's components in one ordered list: each one starts where it is
// registered and stops in the reverse order, so what started last stops
// first. `main` registers every long-lived component here (the database, the
// log, the services, the window shell, the tool server), and the shut-down is
// one call that never depends on the order of scopes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace zentora::lifecycle {

class Lifecycle {
 public:
  Lifecycle() = default;
  // Runs StopAll.
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Runs `start` now and, when it succeeds, registers `stop` to run before
  // every stop registered earlier. A failed start registers nothing; its
  // failure comes back wrapped with "<name> start-up". Refused once StopAll
  // has begun ("<name>: shutting down"), without running `start`.
  Result<void> Start(std::string name, const std::function<Result<void>()>& start, std::function<void()> stop);

  // Registers the stop of a component that is already running (built and
  // working by the time it is registered). Once StopAll has begun, `stop`
  // runs at once instead.
  void OnStop(std::string name, std::function<void()> stop);

  // Runs every registered stop once, newest first, each released as soon as
  // it has run (so what it holds goes in this order too). A stop that throws
  // is logged and the rest still run. Later calls do nothing; call from one
  // thread (the one that ran the start-up).
  void StopAll();

  // The names of the registered components still to stop, oldest first.
  std::vector<std::string> Running() const;

 private:
  struct Step {
    std::string name;
    std::function<void()> stop;
  };

  mutable std::mutex mu_;
  std::vector<Step> steps_;
  bool stopping_ = false;
};

}  // namespace zentora::lifecycle

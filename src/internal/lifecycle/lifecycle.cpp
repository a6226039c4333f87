/*
 * Keeps stop functions in a list under a mutex and takes them from the back at shut-down.
 * `stopping_` only goes from false to true, and it decides whether a new stop is queued or run on
 * the spot. Start and stop functions run with the mutex released, so they may call back into the
 * object.
 */
#include "internal/lifecycle/lifecycle.h"

#include <exception>
#include <utility>

#include "internal/logger/logger.h"

namespace zentora::lifecycle {

namespace {

void RunStop(const std::string& name, const std::function<void()>& stop) {
  if (!stop) return;
  // StopAll also runs from the destructor, where an escaping exception would end the process.
  try {
    stop();
  } catch (const std::exception& e) {
    logger::Error("component_stop_failed", {{"component", name}, {"error", e.what()}});
  } catch (...) {
    logger::Error("component_stop_failed", {{"component", name}, {"error", "unknown exception"}});
  }
}

}  // namespace

Lifecycle::~Lifecycle() { StopAll(); }

Result<void> Lifecycle::Start(std::string name, const std::function<Result<void>()>& start,
                              std::function<void()> stop) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail(Error::Text(name + ": shutting down"));
  }
  if (start) {
    if (auto started = start(); !started) return Fail(started.error().Wrap(name + " start-up"));
  }
  // StopAll may have begun while `start` ran unlocked. OnStop checks again and then stops the
  // component at once, though Start still returns success.
  OnStop(std::move(name), std::move(stop));
  return Ok();
}

void Lifecycle::OnStop(std::string name, std::function<void()> stop) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      steps_.push_back(Step{std::move(name), std::move(stop)});
      return;
    }
  }
  RunStop(name, stop);
}

void Lifecycle::StopAll() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  for (;;) {
    // Declared inside the loop, so what the stop function holds is released before the next step
    // is taken.
    Step step;
    {
      std::lock_guard lock(mu_);
      if (steps_.empty()) return;
      step = std::move(steps_.back());
      steps_.pop_back();
    }
    RunStop(step.name, step.stop);
  }
}

std::vector<std::string> Lifecycle::Running() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(steps_.size());
  for (const auto& s : steps_) names.push_back(s.name);
  return names;
}

}  // namespace zentora::lifecycle

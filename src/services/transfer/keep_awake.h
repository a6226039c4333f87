// The engine's keep-awake hold: the system is asked to stay awake while a
// transfer is active, as each poll of the task rows finds; a poll that
// fails is logged at most once per warning interval. Use, then Apply from
// one polling thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"

namespace zentora::power {
class Guard;
}

namespace zentora::transfer {

class KeepAwake {
 public:
  KeepAwake(const Clock* clock, std::chrono::milliseconds warnInterval);
  ~KeepAwake();
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

  // Takes the guard the hold acts through; before the poller starts.
  void Use(std::unique_ptr<power::Guard> guard);
  // One poll's answer: whether a transfer is active, or why it is unknown.
  void Apply(const Result<bool>& active);

 private:
  const Clock* clock_;
  std::chrono::milliseconds warn_interval_;
  std::unique_ptr<power::Guard> guard_;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

}  // namespace zentora::transfer

/*
 * Hands each successful poll's answer to the guard; a failed poll leaves the guard as it was.
 */
#include "services/transfer/keep_awake.h"

#include "internal/logger/logger.h"
#include "internal/power/guard.h"

namespace zentora::transfer {

KeepAwake::KeepAwake(const Clock* clock, std::chrono::milliseconds warnInterval)
    : clock_(clock), warn_interval_(warnInterval) {}

// Defined here because the header only forward-declares the guard's type.
KeepAwake::~KeepAwake() = default;

void KeepAwake::Use(std::unique_ptr<power::Guard> guard) { guard_ = std::move(guard); }

void KeepAwake::Apply(const Result<bool>& active) {
  if (active) {
    if (guard_) guard_->SetActive(*active);
    return;
  }
  if (!logger::Default()) return;
  const auto now = clock_->Steady();
  // With no earlier warning, the first failure is logged.
  if (last_warning_ && now - *last_warning_ < warn_interval_) return;
  last_warning_ = now;
  logger::Warn("keep_awake_poll_failed", {{"error", active.error().Text()}});
}

}  // namespace zentora::transfer

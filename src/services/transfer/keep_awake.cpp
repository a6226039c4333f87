#include "services/transfer/keep_awake.h"

#include "internal/logger/logger.h"
#include "internal/power/guard.h"

namespace zentora::transfer {

KeepAwake::KeepAwake(const Clock* clock, std::chrono::milliseconds warnInterval)
    : clock_(clock), warnInterval_(warnInterval) {}

KeepAwake::~KeepAwake() = default;

void KeepAwake::Use(std::unique_ptr<power::Guard> guard) { guard_ = std::move(guard); }

void KeepAwake::Apply(const Result<bool>& active) {
  if (active) {
    if (guard_) guard_->SetActive(*active);
    return;
  }
  if (!logger::Default()) return;
  const auto now = clock_->Steady();
  if (lastWarning_ && now - *lastWarning_ < warnInterval_) return;
  lastWarning_ = now;
  logger::Warn("keep_awake_poll_failed", {{"error", active.error().Text()}});
}

}  // namespace zentora::transfer

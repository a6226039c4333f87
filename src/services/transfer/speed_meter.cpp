/*
 * Turns byte counts reported over time into bytes-per-second rates, and limits how often a check
 * passes for an ID. A report to File or Folder goes through Record, which stores it and hands back
 * the state from before, and then Measure, which needs both. State builds up per ID until a Forget
 * call drops it.
 */
#include "services/transfer/speed_meter.h"

namespace zentora::transfer {

namespace {

using Steady = std::chrono::steady_clock;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The previous count and time, when the state held a report before.
struct Previous {
  bool had = false;
  int64_t written = 0;
  Steady::time_point updated;
};

// Records a report into the state; what it held before.
Previous Record(SpeedMeter::State& s, int64_t transferred, Steady::time_point now, std::chrono::milliseconds window) {
  Previous prev;
  if (s.lastUpdated) prev = Previous{true, s.lastWritten, *s.lastUpdated};
  s.lastWritten = transferred;
  s.lastUpdated = now;
  // The new sample goes in before the trim, which drops only samples older than the window. With a
  // 3 s window and now at 4 s, a sample at exactly 1 s stays.
  s.samples.push_back({transferred, now});
  while (!s.samples.empty() && s.samples.front().at < now - window) s.samples.pop_front();
  return prev;
}

// The window rate, else the step rate; nothing when neither grows.
std::optional<int64_t> Measure(SpeedMeter::State& s, const Previous& prev, int64_t transferred,
                               Steady::time_point now) {
  if (s.samples.size() >= 2) {
    const auto& oldest = s.samples.front();
    const auto& newest = s.samples.back();
    const double span = Seconds(newest.at - oldest.at);
    const int64_t gain = newest.bytes - oldest.bytes;
    // A zero span would divide by zero. A count that fell over the window goes on to the step
    // rate.
    if (span > 0 && gain > 0) {
      s.lastNonZero = now;
      return static_cast<int64_t>(static_cast<double>(gain) / span);
    }
  }
  // Reports further apart than the window leave one sample, so the step rate covers them: 50000
  // bytes gained in 10 s gives 5000.
  if (prev.had && transferred > prev.written) {
    const double elapsed = Seconds(now - prev.updated);
    if (elapsed > 0) {
      s.lastNonZero = now;
      return static_cast<int64_t>(static_cast<double>(transferred - prev.written) / elapsed);
    }
  }
  return std::nullopt;
}

}  // namespace

int64_t SpeedMeter::File(int64_t id, int64_t transferred, int64_t reported) {
  const auto now = clock_->Steady();
  std::lock_guard lock(mu_);
  auto& s = files_[id];
  const Previous prev = Record(s, transferred, now, window_);
  if (auto rate = Measure(s, prev, transferred, now)) return *rate;
  // A file that has never grown returns 0, whatever speed was reported.
  if (!s.lastNonZero || now - *s.lastNonZero >= hold_) return 0;
  return reported > 0 ? reported : 0;
}

int64_t SpeedMeter::Folder(int64_t id, int64_t transferred) {
  const auto now = clock_->Steady();
  std::lock_guard lock(mu_);
  auto [it, fresh] = folders_.try_emplace(id);
  // The first report only sets the baseline for later ones.
  if (fresh) {
    (void)Record(it->second, transferred, now, window_);
    return 0;
  }
  const Previous prev = Record(it->second, transferred, now, window_);
  return Measure(it->second, prev, transferred, now).value_or(0);
}

void SpeedMeter::ForgetFile(int64_t id) {
  std::lock_guard lock(mu_);
  files_.erase(id);
}

void SpeedMeter::ForgetFolder(int64_t id) {
  std::lock_guard lock(mu_);
  folders_.erase(id);
}

size_t SpeedMeter::Folders() const {
  std::lock_guard lock(mu_);
  return folders_.size();
}

bool IntervalGate::Due(int64_t id) {
  const auto now = clock_->Steady();
  std::lock_guard lock(mu_);
  auto [it, fresh] = last_.try_emplace(id, now);
  if (fresh) return true;
  // A refused check leaves the stored time alone. With a 500 ms interval, checks at 0, 300 and 600
  // ms pass, fail and pass.
  if (now - it->second < interval_) return false;
  it->second = now;
  return true;
}

void IntervalGate::Forget(int64_t id) {
  std::lock_guard lock(mu_);
  last_.erase(id);
}

size_t IntervalGate::Size() const {
  std::lock_guard lock(mu_);
  return last_.size();
}

}  // namespace zentora::transfer

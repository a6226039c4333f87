// Progress of running transfers: the smoothed speed, the one-second event
// and write throttles, and the report of a child to its folder.
#include "services/transfer/service.h"

namespace zentora::transfer {

namespace {

using Steady = std::chrono::steady_clock;

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Records a report into the state; the previous count and time, when the
// state held a report before.
struct Previous {
  bool had = false;
  int64_t written = 0;
  Steady::time_point updated;
};

Previous Record(TransferService::speedState& s, int64_t transferred, Steady::time_point now,
                std::chrono::milliseconds window) {
  Previous prev;
  if (s.lastUpdated) prev = Previous{true, s.lastWritten, *s.lastUpdated};
  s.lastWritten = transferred;
  s.lastUpdated = now;
  s.samples.push_back({transferred, now});
  while (!s.samples.empty() && s.samples.front().at < now - window) s.samples.pop_front();
  return prev;
}

// The window rate, else the step rate; nothing when neither grows.
std::optional<int64_t> Measure(TransferService::speedState& s, const Previous& prev, int64_t transferred,
                               Steady::time_point now) {
  if (s.samples.size() >= 2) {
    const auto& oldest = s.samples.front();
    const auto& newest = s.samples.back();
    const double span = Seconds(newest.at - oldest.at);
    const int64_t gain = newest.bytes - oldest.bytes;
    if (span > 0 && gain > 0) {
      s.lastNonZero = now;
      return static_cast<int64_t>(static_cast<double>(gain) / span);
    }
  }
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

int64_t TransferService::smoothSpeed(int64_t id, int64_t transferred, int64_t reported) {
  const auto now = steadyNow();
  Previous prev;
  {
    std::lock_guard lock(speedMu_);
    prev = Record(speedStates_[id], transferred, now, opt_.speed_window);
  }
  std::lock_guard lock(speedMu_);
  auto& s = speedStates_[id];
  if (auto rate = Measure(s, prev, transferred, now)) return *rate;
  if (!s.lastNonZero) return 0;
  if (now - *s.lastNonZero >= opt_.speed_hold) return 0;
  return reported > 0 ? reported : 0;
}

void TransferService::clearSpeed(int64_t id) {
  std::lock_guard lock(speedMu_);
  speedStates_.erase(id);
}

int64_t TransferService::smoothParentSpeed(int64_t id, int64_t transferred) {
  const auto now = steadyNow();
  Previous prev;
  {
    std::lock_guard lock(parentSpeedMu_);
    auto [it, fresh] = parentSpeeds_.try_emplace(id);
    if (fresh) {
      it->second.lastWritten = transferred;
      it->second.lastUpdated = now;
      it->second.samples.push_back({transferred, now});
      return 0;
    }
    prev = Record(it->second, transferred, now, opt_.speed_window);
  }
  std::lock_guard lock(parentSpeedMu_);
  return Measure(parentSpeeds_[id], prev, transferred, now).value_or(0);
}

void TransferService::clearParentSpeed(int64_t id) {
  std::lock_guard lock(parentSpeedMu_);
  parentSpeeds_.erase(id);
}

namespace {

// Lets a check through once per interval per ID; moves the clock when it does.
bool Due(std::unordered_map<int64_t, Steady::time_point>& clocks, int64_t id, Steady::time_point now,
         std::chrono::milliseconds interval) {
  auto it = clocks.find(id);
  if (it != clocks.end() && now - it->second < interval) return false;
  clocks[id] = now;
  return true;
}

}  // namespace

bool TransferService::shouldThrottle(int64_t id) {
  std::lock_guard lock(emitMu_);
  return !Due(lastEmit_, id, steadyNow(), opt_.emit_interval);
}

bool TransferService::shouldPersistProgress(int64_t id) {
  std::lock_guard lock(emitMu_);
  return Due(lastPersist_, id, steadyNow(), opt_.persist_interval);
}

bool TransferService::shouldPersistParentProgress(int64_t id) {
  std::lock_guard lock(emitMu_);
  return Due(lastParentPersist_, id, steadyNow(), opt_.parent_persist_interval);
}

void TransferService::emitProgress(const TransferTask& task) {
  if (task.id == 0 || shouldThrottle(task.id)) return;
  emit(task);
}

void TransferService::reportProgress(TransferTask& task, int64_t transferred, int64_t reported) {
  if (!queries_ || task.id == 0) return;
  if (!isCurrentUserTaskUserID(task.userID)) {
    // Signed out, or another user signed in: the run ends paused, and the
    // owner's tasks are taken up again when the owner signs in.
    resumeOnSignIn_ = true;
    (void)requestCancel(task.id, std::string(kReasonSignedOut));
    return;
  }
  const int64_t speed = smoothSpeed(task.id, transferred, reported);
  const int64_t now = nowUnix();
  {
    std::lock_guard lock(stateLock(task.id));
    if (shouldPersistProgress(task.id)) {
      // Only over the run's own "running" row: a final state written by
      // anyone else is never overwritten by a late report.
      auto wrote = persistTaskProgressIf(own(),
                                         {transferred, speed, std::string(kStatusRunning), "", now, task.id},
                                         std::string(kStatusRunning));
      if (!wrote) return;
    }
    task.transferredBytes = transferred;
    task.speedBps = speed;
    task.status = kStatusRunning;
    task.updatedAt = now;
    emitProgress(task);
  }
  updateParentProgress(task);
}

}  // namespace zentora::transfer

// The smoothed speeds of running transfers and folders, and the
// once-per-interval gates of their events and progress writes. Each object
// is thread-safe under one lock of its own, held only for in-memory work.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/clock.h"

namespace zentora::transfer {

class SpeedMeter {
 public:
  // `window`: the span the rate is measured over; `hold`: how long a
  // transfer that stops growing keeps showing its reported speed.
  SpeedMeter(const Clock* clock, std::chrono::milliseconds window, std::chrono::milliseconds hold)
      : clock_(clock), window_(window), hold_(hold) {}

  // A file's bytes so far and the speed its transfer reported: the rate
  // over the window, else since the last report, else the reported speed
  // while the last growth is within the hold, else 0.
  int64_t File(int64_t id, int64_t transferred, int64_t reported);
  // A folder's bytes so far: the rate over the window, else since the last
  // report; 0 at the first report and while nothing grows.
  int64_t Folder(int64_t id, int64_t transferred);
  void ForgetFile(int64_t id);
  void ForgetFolder(int64_t id);
  // The folders with a state in memory.
  size_t Folders() const;

  struct Sample {
    int64_t bytes = 0;
    std::chrono::steady_clock::time_point at;
  };
  struct State {
    int64_t lastWritten = 0;
    std::optional<std::chrono::steady_clock::time_point> lastUpdated;
    std::optional<std::chrono::steady_clock::time_point> lastNonZero;
    std::deque<Sample> samples;
  };

 private:
  const Clock* clock_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds hold_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, State> files_;
  std::unordered_map<int64_t, State> folders_;
};

// Lets a check through once per interval per ID.
class IntervalGate {
 public:
  IntervalGate(const Clock* clock, std::chrono::milliseconds interval) : clock_(clock), interval_(interval) {}
  // True, and the ID's clock moved to now, when the interval has passed
  // since the last check let through (or there was none).
  bool Due(int64_t id);
  void Forget(int64_t id);
  size_t Size() const;

 private:
  const Clock* clock_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> last_;
};

}  // namespace zentora::transfer

// The keep-awake guard: holds or releases the system's request to stay awake
// (the machine, not the screen) and remembers which is in force. The transfer
// engine makes one at start and tells it, each time it looks, whether any
// transfer is active.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace zentora::power {

// What the guard acts through.
class Holder {
 public:
  virtual ~Holder() = default;
  virtual Result<void> Hold() = 0;
  virtual Result<void> Release() = 0;
};

// Runs a platform holder on one thread of its own, for its whole life: a
// keep-awake request may belong to the thread (or connection) that made it,
// so making and dropping it must happen in one place. Hold and Release hand
// their command to that thread, wait until it takes it and wait for its
// answer; commands are served one at a time in order of arrival.
class ThreadHolder final : public Holder {
 public:
  // `make` runs on the holder's thread and builds the holder that thread
  // serves.
  explicit ThreadHolder(std::function<std::unique_ptr<Holder>()> make);
  ~ThreadHolder() override;

  Result<void> Hold() override { return Send(true); }
  Result<void> Release() override { return Send(false); }

 private:
  Result<void> Send(bool hold);
  void Run(std::function<std::unique_ptr<Holder>()> make);

  std::mutex send_mu_;  // one sender at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> command_;
  std::optional<Result<void>> answer_;
  bool closed_ = false;
  std::thread thread_;
};

class Guard {
 public:
  explicit Guard(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}

  // Brings the request into the asked state; true only when the state
  // changed. Asking for the state in force calls and logs nothing. A failure
  // is logged ("keep_awake_acquire_failed" or "keep_awake_release_failed",
  // "warn", field `error`) and leaves the state, so the next call tries
  // again. Holds the guard's lock for the whole call, the wait for the
  // holder's thread included. Thread-safe.
  bool SetActive(bool active);

  // The state in force. Thread-safe.
  bool Active() const;

 private:
  mutable std::mutex mu_;
  bool active_ = false;
  std::unique_ptr<Holder> holder_;
};

// Makes the platform's holder for a reason text (shown by the system where it
// shows one).
using HolderFactory = std::function<std::unique_ptr<Holder>(const std::string& reason)>;

// A guard, not active, over the holder `factory` makes for `reason` (the
// process passes logind's). Without a factory every hold fails with
// "keep-awake is not available".
std::unique_ptr<Guard> NewGuard(const HolderFactory& factory, const std::string& reason);

}  // namespace zentora::power

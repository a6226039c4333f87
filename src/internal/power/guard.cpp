/*
 * Keeps a system keep-awake request in step with a wanted state. Guard compares the asked state
 * with the one in force and calls its holder only on a difference. A ThreadHolder passes that call
 * through a one-slot command and a one-slot answer, both under mu_, to the thread in Run, which
 * owns the platform holder, and the sender sleeps until the answer is back.
 */
#include "internal/power/guard.h"

#include "internal/logger/logger.h"

namespace zentora::power {

namespace {

class UnavailableHolder final : public Holder {
 public:
  Result<void> Hold() override { return Fail(Error::Text("keep-awake is not available")); }
  Result<void> Release() override { return Fail(Error::Text("keep-awake is not available")); }
};

void LogPower(logger::Level level, std::string_view message, const Error* failure) {
  auto log = logger::Default();
  if (!log) return;
  logger::Fields fields;
  if (failure) fields = {{"error", failure->Text()}};
  log->Log(logger::Source::kBackend, level, message, fields);
}

}  // namespace

// The header declares thread_ last, so the mutexes, the condition variable and the slots exist
// before Run touches them.
ThreadHolder::ThreadHolder(std::function<std::unique_ptr<Holder>()> make)
    : thread_([this, make = std::move(make)]() mutable { Run(std::move(make)); }) {}

ThreadHolder::~ThreadHolder() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // Run destroys the platform holder on its own thread as it returns; joining makes that happen
  // before the shared members go away.
  thread_.join();
}

Result<void> ThreadHolder::Send(bool hold) {
  // Held until the answer is taken, so a second sender cannot overwrite either slot.
  std::lock_guard send(send_mu_);
  std::unique_lock lock(mu_);
  command_ = hold;
  answer_.reset();
  cv_.notify_all();
  cv_.wait(lock, [this] { return answer_.has_value(); });
  Result<void> out = std::move(*answer_);
  answer_.reset();
  return out;
}

void ThreadHolder::Run(std::function<std::unique_ptr<Holder>()> make) {
  std::unique_ptr<Holder> holder = make();
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || command_.has_value(); });
    if (closed_) return;
    bool hold = *command_;
    command_.reset();
    // The platform call may be slow, so mu_ is not held across it.
    lock.unlock();
    Result<void> result =
        holder ? (hold ? holder->Hold() : holder->Release()) : Fail(Error::Text("keep-awake is not available"));
    lock.lock();
    answer_ = std::move(result);
    cv_.notify_all();
  }
}

bool Guard::SetActive(bool active) {
  std::lock_guard lock(mu_);
  if (active == active_) return false;
  if (active) {
    auto ok = holder_ ? holder_->Hold() : Fail(Error::Text("keep-awake is not available"));
    if (!ok) {
      LogPower(logger::Level::kWarn, "keep_awake_acquire_failed", &ok.error());
      return false;
    }
    active_ = true;
    LogPower(logger::Level::kInfo, "keep_awake_acquired", nullptr);
    return true;
  }
  auto ok = holder_ ? holder_->Release() : Fail(Error::Text("keep-awake is not available"));
  if (!ok) {
    LogPower(logger::Level::kWarn, "keep_awake_release_failed", &ok.error());
    return false;
  }
  active_ = false;
  LogPower(logger::Level::kInfo, "keep_awake_released", nullptr);
  return true;
}

bool Guard::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

std::unique_ptr<Guard> NewGuard(const HolderFactory& factory, const std::string& reason) {
  // A factory may also return null; SetActive then fails the same way as with UnavailableHolder.
  std::unique_ptr<Holder> holder = factory ? factory(reason) : std::make_unique<UnavailableHolder>();
  return std::make_unique<Guard>(std::move(holder));
}

}  // namespace zentora::power

// The keep-awake poller, which also watches the signed-in user: when
// another user (or the same one again) signs in, that user's stored tasks
// are resumed or paused as at start.
#include <limits>

#include "internal/power/guard.h"
#include "services/transfer/service.h"

namespace zentora::transfer {

void TransferService::startWakeGuard() {
  wake_.Use(opt_.make_guard("com.quorrel.desktop transfers in progress"));
  std::lock_guard lock(threads_mu_);
  if (stopping_) return;
  threads_.emplace_back([this] { runWakeGuard(); });
}

void TransferService::runWakeGuard() {
  for (;;) {
    {
      std::unique_lock lock(life_mu_);
      if (life_cv_.wait_for(lock, opt_.wake_interval, [&] { return stopping_.load(); })) return;
    }
    // Read before the user: a row stored after this read is not counted as
    // stored before this look, whoever signs in meanwhile.
    const int64_t stored = storedUpTo();
    const std::string user = currentUserID();
    if (user != watched_user_ || (!user.empty() && resume_on_sign_in_)) {
      // Another user: what they stored before this session is what an
      // earlier session left. The same user again (their runs were ended
      // by the sign-out): every row of theirs is taken up, as before.
      const int64_t upTo = user != watched_user_ ? stored_at_last_look_ : std::numeric_limits<int64_t>::max();
      watched_user_ = user;
      if (!user.empty()) {
        resume_on_sign_in_ = false;
        resumePending(false, upTo);
      }
    }
    stored_at_last_look_ = stored;
    wake_.Apply(hasActiveTransferTasks());
    if (opt_.on_wake_poll) opt_.on_wake_poll();
  }
}

Result<bool> TransferService::hasActiveTransferTasks() {
  if (!queries_) return false;
  auto count = TRY(queries_->CountActiveTransferTasks(own(), currentUserID()));
  return count > 0;
}

}  // namespace zentora::transfer

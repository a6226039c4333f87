// Cancelling a call that waits on a held stand-in, and telling whether the
// cancel ended it.
#pragma once

#include <chrono>
#include <functional>
#include <future>

namespace zentora::testing {

// Runs `cancel`, waits up to `limit` for `call`, then runs `release` (which
// lets the stand-in go, so the call ends either way); whether the call had
// returned before the release.
template <typename T>
bool ReturnsOnCancel(std::future<T>& call, const std::function<void()>& cancel, const std::function<void()>& release,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  cancel();
  bool returned = call.wait_for(limit) == std::future_status::ready;
  release();
  return returned;
}

}  // namespace zentora::testing

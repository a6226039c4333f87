/*
 * Keeps a list of runs per task under one mutex and tells the runs of a task apart by token. Stop
 * writes its cause on each listed run before cancelling it, and End hands that cause back to the
 * run if it holds the claim.
 */
#include "services/transfer/run_registry.h"

#include <algorithm>

namespace zentora::transfer {

uint64_t RunRegistry::Register(int64_t id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  const uint64_t token = ++next_token_;
  runs_[id].push_back(Run{token, std::move(cancel), false, {}});
  return token;
}

bool RunRegistry::Claim(int64_t id, uint64_t token) {
  std::lock_guard lock(mu_);
  // Creates an empty list for an unknown ID, which is why Stop, HasLive and ClaimDiscard also test
  // for an empty one.
  auto& runs = runs_[id];
  if (std::ranges::any_of(runs, [&](const Run& r) { return r.claimed && r.token != token; })) return false;
  for (auto& r : runs) {
    if (r.token == token) r.claimed = true;
  }
  return true;
}

std::string RunRegistry::End(int64_t id, uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end()) return {};
  std::string cause;
  std::erase_if(it->second, [&](Run& r) {
    if (r.token != token) return false;
    if (r.claimed) cause = std::move(r.cause);
    return true;
  });
  if (it->second.empty()) runs_.erase(it);
  return cause;
}

bool RunRegistry::Stop(int64_t id, const std::string& cause) {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end() || it->second.empty()) return false;
    for (auto& r : it->second) {
      r.cause = cause;
      cancels.push_back(r.cancel);
    }
  }
  // Called after the lock is released, so a cancel may call back into the registry without
  // deadlock.
  for (auto& c : cancels) c();
  return true;
}

bool RunRegistry::HasLive(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  return it != runs_.end() && !it->second.empty();
}

bool RunRegistry::ClaimDiscard(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it != runs_.end() && !it->second.empty()) {
    discard_on_end_.insert(id);
    return false;
  }
  return true;
}

bool RunRegistry::TakeDiscard(int64_t id) {
  std::lock_guard lock(mu_);
  return discard_on_end_.erase(id) > 0;
}

}  // namespace zentora::transfer

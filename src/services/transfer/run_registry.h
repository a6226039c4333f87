// The runs under way of the engine's tasks and the way to stop each. A stop
// carries its cause (the status the run ends in, or the signed-out reason),
// kept on the run it stopped, so the run reads why it was stopped as it
// ends. Also decides which party removes a deleted download's partial file.
// Thread-safe; one lock, held only for in-memory work and never across a
// run's cancel call.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zentora::transfer {

class RunRegistry {
 public:
  // Registers a run of the task that `cancel` stops; its token.
  uint64_t Register(int64_t id, std::function<void()> cancel);
  // Marks the run as the one that claims the task; false when another
  // registered run of it has claimed it already.
  bool Claim(int64_t id, uint64_t token);
  // Removes the run; the cause of a stop that reached it while it held the
  // claim, else empty. A second call answers empty.
  std::string End(int64_t id, uint64_t token);
  // Stops every registered run of the task with the cause; true when there
  // was one. A stop of a task without a run is not kept.
  bool Stop(int64_t id, const std::string& cause);
  // Whether a run of the task is registered now.
  bool HasLive(int64_t id) const;
  // Exactly one party removes a deleted download's partial files: the
  // deleter when no run of the task is registered (ClaimDiscard answers
  // true), else that run as it ends (TakeDiscard answers true once).
  bool ClaimDiscard(int64_t id);
  bool TakeDiscard(int64_t id);

 private:
  struct Run {
    uint64_t token = 0;
    std::function<void()> cancel;
    bool claimed = false;
    std::string cause;
  };

  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::vector<Run>> runs_;
  std::unordered_set<int64_t> discard_on_end_;
  uint64_t next_token_ = 0;
};

}  // namespace zentora::transfer

// Scheduler: the queue of task IDs, the workers that take them and the
// slots that bound how many of them transfer at once.
//
// Enqueue never blocks: IDs beyond the channel's capacity wait, first in
// first out, in a list that a dispatcher thread feeds into the channel. A
// worker runs each ID it takes through the function given to Start; a run
// holds a slot while it transfers, and the limit is read anew at every
// try, so a changed setting applies to the next run. One mutex guards the
// list, the slot count and the stop flag; it is never held while a task
// runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "services/transfer/id_channel.h"

namespace zentora::transfer {

class Scheduler {
 public:
  // `limit` gives the number of slots; a slot's waiter looks again every
  // `slotWait`.
  Scheduler(size_t capacity, std::chrono::milliseconds slotWait, std::function<int()> limit);
  // Stop().
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts `workers` workers, each running `run` on the IDs it takes, and
  // the dispatcher. Once, before any Stop.
  void Start(int workers, std::function<void(int64_t)> run);
  void Enqueue(int64_t id);
  // Waits for a free slot and takes it; false once stopped.
  bool AcquireSlot();
  void ReleaseSlot();
  // The slots held now.
  int Running() const;
  // Closes the queue (the IDs still in it are dropped), wakes every waiter
  // and joins the threads. Idempotent.
  void Stop();

 private:
  void dispatch();
  void work();

  const std::chrono::milliseconds slot_wait_;
  const std::function<int()> limit_;
  std::function<void(int64_t)> run_;
  TaskIDChannel channel_;

  mutable std::mutex mu_;
  std::condition_variable pending_cv_;  // the dispatcher waits here
  std::condition_variable slot_cv_;     // slot waiters wait here
  std::deque<int64_t> pending_;
  int running_ = 0;
  bool stopping_ = false;

  std::vector<std::thread> threads_;  // Start and Stop only
};

}  // namespace zentora::transfer

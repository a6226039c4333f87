// FolderAggregator: the one thread on which the engine's folder work runs.
// Children's reports and the controls of folders arrive as jobs on one
// queue and run in turn, so the aggregates and the folder rows derived
// from them have one writer and need no lock of their own: a job may read
// and write SQLite freely, since nothing waits on a lock it holds.
//
// A report never blocks its sender. A control that needs the outcome waits
// for its job under the caller's context: cancelled before the job starts,
// the job is dropped and the caller gets the context's error; once started,
// the job runs to its end (it runs under that same context, so it ends
// soon). Jobs run from the aggregator's own thread are run at once, so a
// job may call any entry point.
//
// The one mutex guards only the queue; it is never held while a job runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

namespace zentora::transfer {

class FolderAggregator {
 public:
  // Starts the thread.
  FolderAggregator();
  // Stop().
  ~FolderAggregator();
  FolderAggregator(const FolderAggregator&) = delete;
  FolderAggregator& operator=(const FolderAggregator&) = delete;

  // Queues `job` behind the jobs queued before it. Never blocks; dropped
  // once stopped.
  void Post(std::function<void()> job);
  // Queues the report of `child`: while an earlier report of the same child
  // still waits, it is replaced by this one (a child's latest report holds
  // all the aggregate keeps of it), so the queue never holds more than one
  // report per child.
  void PostReport(int64_t child, std::function<void()> job);

  // Runs `job` on the aggregator's thread and returns its result; see the
  // header comment for cancellation. After Stop it runs on the caller. A
  // call whose context has already ended runs nothing and returns its
  // error (from the aggregator's own thread it runs at once, as the job
  // that made it has started).
  template <typename F>
  auto Call(const Context& ctx, F&& job) -> decltype(job()) {
    using R = decltype(job());
    if (OnThread()) return job();
    if (ctx.Done()) return Fail(ctx.Err().error());
    std::optional<R> out;
    auto wait = std::make_shared<Waiter>();
    // The job reads `job` and writes `out` on this frame: the caller waits
    // for any job that has started, and a dropped one never touches them.
    const bool queued = enqueue(std::make_shared<Job>(Job{[wait, &job, &out] {
                                                            if (!wait->Begin()) return;
                                                            out.emplace(job());
                                                            wait->End();
                                                          },
                                                          0}));
    if (!queued) return job();
    if (!wait->Await(ctx)) return Fail(ctx.Err().error());
    return std::move(*out);
  }

  // Waits, under ctx, until every job queued before this call has run.
  Result<void> Drain(const Context& ctx);
  // Runs the queued jobs, then ends the thread. Idempotent; not to be
  // called from the aggregator's thread.
  void Stop();

  bool OnThread() const { return std::this_thread::get_id() == thread_id_; }

 private:
  // The handshake between a waiting caller and its job.
  class Waiter {
   public:
    // The job's start: false when the caller gave up first.
    bool Begin();
    void End();
    // Waits for the end of the job, or for ctx's end before its start
    // (false: the job will not run).
    bool Await(const Context& ctx);

   private:
    enum class Phase { kQueued, kRunning, kDone, kDropped };
    std::mutex mu_;
    std::condition_variable cv_;
    Phase phase_ = Phase::kQueued;
  };
  struct Job {
    std::function<void()> run;
    int64_t child = 0;  // 0: not a report
  };

  // Queues the job; false once stopped.
  bool enqueue(std::shared_ptr<Job> job);
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::unordered_map<int64_t, std::shared_ptr<Job>> reports_;  // the queued report of each child
  bool stopping_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace zentora::transfer

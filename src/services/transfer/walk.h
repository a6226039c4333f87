// The breadth-first walk of a folder tree with four listings at once: the
// listers only list, the walking thread processes each listing in the order
// the listings finish and hands out the subfolders it returns in the order
// they were found. A subfolder that cannot be listed is handed to
// `unlisted` and the walk goes on; the root's failure, a cancellation or a
// tree deeper than kWalkDepthLimit levels ends it. However the walk ends, it
// waits for every lister.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace zentora::transfer {

inline constexpr int kWalkListers = 4;
inline constexpr size_t kWalkQueueCapacity = 4;
// Folder levels below the root a walk descends into; a deeper tree (a
// looping or hostile listing) ends the walk with a failure that says so.
inline constexpr int kWalkDepthLimit = 256;

inline Error walkTooDeep() {
  return Error::Text("文件夹层级超过 " + std::to_string(kWalkDepthLimit) + " 层，已停止读取");
}

template <typename Node, typename Entry>
Result<void> walkDirectoryTree(
    Node root, const std::function<Result<std::vector<Entry>>(const Node&)>& lister,
    const std::function<Result<std::vector<Node>>(const Node&, std::vector<Entry>&)>& processor,
    const std::function<Result<void>(const Node&, const Error&)>& unlisted, const std::function<bool()>& canceled) {
  struct WalkJob {
    Node node;
    int depth = 0;
  };
  struct WalkResult {
    Node node;
    int depth = 0;
    Result<std::vector<Entry>> items;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WalkJob> jobs;
  std::deque<WalkResult> results;
  bool stop = false;

  auto listerLoop = [&] {
    for (;;) {
      WalkJob job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !jobs.empty(); });
        if (stop) return;
        job = std::move(jobs.front());
        jobs.pop_front();
        cv.notify_all();
      }
      Result<std::vector<Entry>> items =
          canceled() ? Result<std::vector<Entry>>(Fail(Error::Cancelled())) : lister(job.node);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop || results.size() < kWalkQueueCapacity; });
      if (stop) return;
      results.push_back(WalkResult{std::move(job.node), job.depth, std::move(items)});
      cv.notify_all();
    }
  };
  std::vector<std::thread> listers;
  for (int i = 0; i < kWalkListers; ++i) listers.emplace_back(listerLoop);

  Result<void> outcome = Ok();
  {
    std::deque<WalkJob> waiting;
    waiting.push_back(WalkJob{std::move(root), 0});
    size_t outstanding = 1;
    while (outstanding > 0) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !results.empty() || (!waiting.empty() && jobs.size() < kWalkQueueCapacity); });
      if (!waiting.empty() && jobs.size() < kWalkQueueCapacity) {
        jobs.push_back(std::move(waiting.front()));
        waiting.pop_front();
        cv.notify_all();
        continue;
      }
      WalkResult r = std::move(results.front());
      results.pop_front();
      cv.notify_all();
      lock.unlock();
      if (!r.items) {
        // Only a subfolder's own failure becomes one entry of the walk; the
        // root's, or a stop, ends the walk.
        const Error& e = r.items.error();
        if (r.depth == 0 || !unlisted || e.Is(ErrorKind::kCancelled) || canceled()) {
          outcome = Fail(e);
          break;
        }
        if (auto noted = unlisted(r.node, e); !noted) {
          outcome = Fail(noted.error());
          break;
        }
        outstanding -= 1;
        continue;
      }
      auto next = processor(r.node, *r.items);
      if (!next) {
        outcome = Fail(next.error());
        break;
      }
      if (!next->empty() && r.depth >= kWalkDepthLimit) {
        outcome = Fail(walkTooDeep());
        break;
      }
      for (auto& n : *next) waiting.push_back(WalkJob{std::move(n), r.depth + 1});
      outstanding += next->size();
      outstanding -= 1;
    }
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  for (auto& t : listers) t.join();
  return outcome;
}

}  // namespace zentora::transfer

// The breadth-first walk of a folder tree with four listings at once: the
// listers only list, the walking thread processes each listing in the order
// the listings finish and hands out the subfolders it returns in the order
// they were found. However the walk ends, it waits for every lister.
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

template <typename Node, typename Entry>
Result<void> walkDirectoryTree(
    Node root, const std::function<Result<std::vector<Entry>>(const Node&)>& lister,
    const std::function<Result<std::vector<Node>>(const Node&, std::vector<Entry>&)>& processor,
    const std::function<bool()>& canceled) {
  struct walkResult {
    Node node;
    Result<std::vector<Entry>> items;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Node> jobs;
  std::deque<walkResult> results;
  bool stop = false;

  auto listerLoop = [&] {
    for (;;) {
      Node node;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !jobs.empty(); });
        if (stop) return;
        node = std::move(jobs.front());
        jobs.pop_front();
        cv.notify_all();
      }
      Result<std::vector<Entry>> items =
          canceled() ? Result<std::vector<Entry>>(Fail(Error::Cancelled())) : lister(node);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stop || results.size() < kWalkQueueCapacity; });
      if (stop) return;
      results.push_back(walkResult{std::move(node), std::move(items)});
      cv.notify_all();
    }
  };
  std::vector<std::thread> listers;
  for (int i = 0; i < kWalkListers; ++i) listers.emplace_back(listerLoop);

  Result<void> outcome = Ok();
  {
    std::deque<Node> waiting;
    waiting.push_back(std::move(root));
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
      walkResult r = std::move(results.front());
      results.pop_front();
      cv.notify_all();
      lock.unlock();
      if (!r.items) {
        outcome = Fail(r.items.error());
        break;
      }
      auto next = processor(r.node, *r.items);
      if (!next) {
        outcome = Fail(next.error());
        break;
      }
      for (auto& n : *next) waiting.push_back(std::move(n));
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

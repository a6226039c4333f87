// The scheduler: IDs run in the order they were queued even past the
// channel's capacity, slots bounded by the live limit, and a stop that
// wakes a waiting slot and drops what is still queued.
#include "services/transfer/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testlib/gate.h"

namespace zentora::transfer {
namespace {

using namespace std::chrono_literals;

TEST(Scheduler, RunsIDsInQueueOrderPastTheChannelsCapacity) {
  Scheduler scheduler(2, 10ms, [] { return 5; });
  testing::Gate first;
  testing::Gate all;
  std::mutex mu;
  std::vector<int64_t> ran;
  scheduler.Start(1, [&](int64_t id) {
    if (id == 1) first.Wait();
    std::lock_guard lock(mu);
    ran.push_back(id);
    if (ran.size() == 40) all.Open();
  });
  scheduler.Enqueue(1);
  ASSERT_TRUE(first.WaitWaiting(1));
  for (int64_t id = 2; id <= 40; ++id) scheduler.Enqueue(id);
  first.Open();
  all.Wait();
  std::lock_guard lock(mu);
  ASSERT_EQ(ran.size(), 40u);
  for (size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(ran[i], static_cast<int64_t>(i + 1));
}

TEST(Scheduler, SlotsFollowTheLiveLimitAndStopWakesAWaiter) {
  std::atomic<int> limit{1};
  Scheduler scheduler(4, 5ms, [&] { return limit.load(); });
  ASSERT_TRUE(scheduler.AcquireSlot());
  EXPECT_EQ(scheduler.Running(), 1);
  // A raised limit frees a slot for a waiter without any release.
  std::atomic<bool> second{false};
  std::thread waiter([&] { second = scheduler.AcquireSlot(); });
  limit = 2;
  waiter.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(scheduler.Running(), 2);
  // At the limit a waiter waits until the stop, which it reports.
  std::atomic<int> result{-1};
  std::thread blocked([&] { result = scheduler.AcquireSlot() ? 1 : 0; });
  scheduler.Stop();
  blocked.join();
  EXPECT_EQ(result, 0);
  scheduler.ReleaseSlot();
  scheduler.ReleaseSlot();
  scheduler.ReleaseSlot();
  EXPECT_EQ(scheduler.Running(), 0);
}

}  // namespace
}  // namespace zentora::transfer

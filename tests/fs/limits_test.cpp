#include "services/fs/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zentora::fs {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiterTest, BurstThenOneTokenPerInterval) {
  RateLimiter limiter(1, 1h, 5);  // no refill during the test
  auto ctx = Context::Background();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(limiter.Wait(ctx)) << i;
  {
    auto short_ctx = ctx.ChildWithTimeout(50ms);
    auto r = limiter.Wait(short_ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded));
  }

  RateLimiter fast(1200, 60s, 5);
  EXPECT_EQ(fast.interval(), 50ms);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(fast.Wait(ctx)) << i;  // the sixth waits for a refill
}

TEST(RateLimiterTest, OddSettingsAreClamped) {
  RateLimiter limiter(0, 0s, 0);
  EXPECT_EQ(limiter.interval(), 1ms);
  EXPECT_EQ(limiter.available(), 1);
}

TEST(RateLimiterTest, CancelWakesAWaiter) {
  RateLimiter limiter(1, 1h, 1);
  ASSERT_TRUE(limiter.Wait(Context::Background()));
  auto ctx = Context::Background().Child();
  std::thread t([c = ctx.Canceller()] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto r = limiter.Wait(ctx);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
}

TEST(GateTest, PlacesAreHandedOutInArrivalOrder) {
  Gate g(1);
  auto ctx = Context::Background();
  ASSERT_TRUE(g.Acquire(ctx));
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(g.Acquire(ctx));
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      g.Release();
    });
    // Each waiter queues before the next one starts.
    for (int k = 0; k < 2000 && g.waiting() != i + 1; ++k) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(g.waiting(), i + 1);
  }
  g.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(g.free_places(), 1);
}

TEST(GateTest, AWaiterWhoseContextEndsHoldsNoPlace) {
  Gate g(1);
  ASSERT_TRUE(g.Acquire(Context::Background()));
  auto ctx = Context::Background().ChildWithTimeout(30ms);
  auto r = g.Acquire(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(g.waiting(), 0);
  g.Release();
  EXPECT_EQ(g.free_places(), 1);
}

}  // namespace
}  // namespace zentora::fs

#include "base/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "testlib/gate.h"

namespace zentora {
namespace {

using testing::Gate;

// Waits (at most ten seconds) until the group counts `n` running threads.
bool RunningBecomes(const ThreadGroup& group, size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (group.Running() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ThreadGroup, CountsRunningThreadsAndJoinsFinishedOnesOnReap) {
  Gate gate;
  ThreadGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Spawn([&] {
      gate.Wait();
      ++ran;
    }));
  }
  ASSERT_TRUE(gate.WaitWaiting(3));
  EXPECT_EQ(group.Running(), 3u);
  group.Reap();  // none has finished: nothing to join, nothing waits
  EXPECT_EQ(group.Running(), 3u);
  gate.Open();
  ASSERT_TRUE(RunningBecomes(group, 0));
  group.Reap();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(ThreadGroup, JoinAllWaitsForEveryFunction) {
  std::atomic<int> ran{0};
  {
    ThreadGroup group;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(group.Spawn([&] {
        std::this_thread::yield();
        ++ran;
      }));
    }
    group.JoinAll();
    EXPECT_EQ(ran.load(), 8);
    EXPECT_EQ(group.Running(), 0u);
  }
}

TEST(ThreadGroup, JoinAllFromItsOwnThreadOutlivesTheGroup) {
  auto group = std::make_unique<ThreadGroup>();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ASSERT_TRUE(group->Spawn([&] {
    // The owner is torn down from inside its own handler: the group goes
    // while this thread still runs, and its end must not touch it.
    group->JoinAll();
    group.reset();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
}

}  // namespace
}  // namespace zentora

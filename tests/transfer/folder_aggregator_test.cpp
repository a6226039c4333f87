// The folder aggregator's queue: jobs in order on one thread of its own, a
// child's waiting report replaced by its newer one, calls that wait for
// their job under the caller's context, and the end of the thread.
#include "services/transfer/folder_aggregator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "testlib/gate.h"

namespace zentora::transfer {
namespace {

// What the jobs did, in the order they did it.
struct Journal {
  std::mutex mu;
  std::vector<int> entries;
  void Add(int v) {
    std::lock_guard lock(mu);
    entries.push_back(v);
  }
  std::vector<int> Read() {
    std::lock_guard lock(mu);
    return entries;
  }
};

// Holds the aggregator's thread in a job until the gate opens.
void Hold(FolderAggregator& agg, testing::Gate& gate) {
  agg.Post([&gate] { gate.Wait(); });
  ASSERT_TRUE(gate.WaitWaiting(1));
}

TEST(FolderAggregator, RunsJobsInOrderOnItsOwnThread) {
  FolderAggregator agg;
  Journal journal;
  std::thread::id ran;
  for (int i = 0; i < 5; ++i) agg.Post([&journal, i] { journal.Add(i); });
  agg.Post([&] { ran = std::this_thread::get_id(); });
  ASSERT_TRUE(agg.Drain(Context::Background()));
  EXPECT_EQ(journal.Read(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_FALSE(agg.OnThread());
}

TEST(FolderAggregator, WaitingReportOfAChildIsReplacedByItsNewerOne) {
  FolderAggregator agg;
  testing::Gate gate;
  Hold(agg, gate);
  Journal journal;
  agg.PostReport(7, [&] { journal.Add(71); });
  agg.PostReport(8, [&] { journal.Add(81); });
  agg.PostReport(7, [&] { journal.Add(72); });
  agg.Post([&] { journal.Add(0); });
  agg.PostReport(7, [&] { journal.Add(73); });
  gate.Open();
  ASSERT_TRUE(agg.Drain(Context::Background()));
  // Child 7's latest report takes the place of its first; a report sent
  // after that one ran is queued anew.
  EXPECT_EQ(journal.Read(), (std::vector<int>{73, 81, 0}));
  agg.PostReport(7, [&] { journal.Add(74); });
  ASSERT_TRUE(agg.Drain(Context::Background()));
  EXPECT_EQ(journal.Read(), (std::vector<int>{73, 81, 0, 74}));
}

TEST(FolderAggregator, CallReturnsTheJobsResultAndNestsWithoutWaiting) {
  FolderAggregator agg;
  auto got = agg.Call(Context::Background(), [&]() -> Result<int> {
    EXPECT_TRUE(agg.OnThread());
    // A job calling an entry point that waits runs it at once.
    auto inner = agg.Call(Context::Background(), []() -> Result<int> { return 20; });
    if (!inner) return Fail(inner.error());
    return *inner + 1;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 21);
  auto failed = agg.Call(Context::Background(), []() -> Result<int> { return Fail(Error::Text("boom")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "boom");
}

TEST(FolderAggregator, CallCancelledBeforeItsJobStartsDropsTheJob) {
  FolderAggregator agg;
  testing::Gate gate;
  Hold(agg, gate);
  auto scope = Context::Background().Child();
  bool ran = false;
  std::thread caller([&] {
    auto got = agg.Call(scope.ctx(), [&]() -> Result<void> {
      ran = true;
      return Ok();
    });
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
  });
  scope.Cancel();
  caller.join();
  gate.Open();
  ASSERT_TRUE(agg.Drain(Context::Background()));
  EXPECT_FALSE(ran);
}

TEST(FolderAggregator, CallCancelledWhileItsJobRunsWaitsForItsEnd) {
  FolderAggregator agg;
  testing::Gate started;
  testing::Gate release;
  auto scope = Context::Background().Child();
  int out = 0;
  std::thread caller([&] {
    auto got = agg.Call(scope.ctx(), [&]() -> Result<int> {
      started.Wait();
      release.Wait();
      return 5;
    });
    ASSERT_TRUE(got);
    out = *got;
  });
  ASSERT_TRUE(started.WaitWaiting(1));
  started.Open();
  ASSERT_TRUE(release.WaitWaiting(1));
  scope.Cancel();
  release.Open();
  caller.join();
  EXPECT_EQ(out, 5);
}

TEST(FolderAggregator, StopRunsWhatIsQueuedThenRunsCallsOnTheCaller) {
  FolderAggregator agg;
  testing::Gate gate;
  Hold(agg, gate);
  Journal journal;
  agg.Post([&] { journal.Add(1); });
  std::thread stopper([&] { agg.Stop(); });
  gate.Open();
  stopper.join();
  EXPECT_EQ(journal.Read(), (std::vector<int>{1}));
  agg.Post([&] { journal.Add(2); });
  std::thread::id ran;
  auto got = agg.Call(Context::Background(), [&]() -> Result<void> {
    ran = std::this_thread::get_id();
    return Ok();
  });
  EXPECT_TRUE(got);
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_EQ(journal.Read(), (std::vector<int>{1}));
}

// The engine's own folder jobs run under its life: once that has ended
// (shut-down), a job asked for is neither queued nor run on the caller, so
// none starts that could be cut off half-way.
TEST(FolderAggregator, ACallWhoseContextHasEndedRunsNothing) {
  FolderAggregator agg;
  auto life = Context::Background().Child();
  life.Cancel();
  int ran = 0;
  auto job = [&]() -> Result<void> {
    ++ran;
    return Ok();
  };
  auto live = agg.Call(life.ctx(), job);
  ASSERT_FALSE(live);
  EXPECT_TRUE(live.error().Is(ErrorKind::kCancelled));
  agg.Stop();
  auto stopped = agg.Call(life.ctx(), job);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrorKind::kCancelled));
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace zentora::transfer

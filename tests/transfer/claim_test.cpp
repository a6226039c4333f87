// A worker runs a task only when its claim of the row ("queued" to
// "running") changed that row: a task paused after the worker took it from
// the queue and before the claim is left paused and never transferred.
#include <algorithm>

#include "transfer/engine_fixture.h"

namespace zentora::transfer::testing {
namespace {

TEST_F(EngineTest, ATaskPausedBetweenDispatchAndClaimNeverRuns) {
  // An import stored without its size makes the worker look the size up
  // after its last read of the row and before its claim; the first lookup
  // is held there until the test has paused the task.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  // Queueing looks the size up too, on this thread; only the worker's first
  // lookup is held.
  const auto test_thread = std::this_thread::get_id();
  files().SetSizeHook([&] {
    if (std::this_thread::get_id() == test_thread) return;
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
  });
  files().SetScript(Succeed(1000));
  // One transfer at a time, so a later task shows when this one's pass ended.
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", "1"));
  svc().Start();

  ImportRequest item;
  item.targetPath = "/in/a.bin";
  item.totalBytes = 0;
  item.options.sourceType = "http";
  item.options.httpURL = "https://example.test/a.bin";
  auto queued = svc().QueueImports(ctx_, 1, kLine, {item}, "", 0);
  ASSERT_TRUE(queued) << queued.error().Text();
  ASSERT_EQ(queued->size(), 1u);
  const int64_t id = queued->front().id;

  ASSERT_TRUE(WaitUntil(mu, cv, [&] { return held; }));
  ASSERT_TRUE(svc().PauseImportTask(ctx_, id));
  ASSERT_EQ(Status(id), "paused");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();

  // The later event: a second task, which can take the one slot only once
  // the first worker's pass has ended, runs to its end. Until then nothing
  // of the paused task may have reached the cloud file service.
  item.targetPath = "/in/b.bin";
  item.totalBytes = 1000;
  auto second = svc().QueueImports(ctx_, 1, kLine, {item}, "", 0);
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->size(), 1u);
  ASSERT_TRUE(WaitRowStatus(second->front().id, "completed"));
  EXPECT_EQ(files().Calls("/in/a.bin"), 0);
  EXPECT_EQ(Status(id), "paused");
  auto statuses = events_.Statuses(id);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "running"), 0) << ::testing::PrintToString(statuses);

  // Resumed, it runs once.
  ASSERT_TRUE(svc().ResumeImportTask(ctx_, id));
  ASSERT_TRUE(WaitRowStatus(id, "completed"));
  EXPECT_EQ(files().Calls("/in/a.bin"), 1);
}

}  // namespace
}  // namespace zentora::transfer::testing

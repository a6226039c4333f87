// Eight threads steer 200 tasks at random while the workers run them; run
// it under ThreadSanitizer as well (cmake -DZENTORA_SANITIZER=thread).
#include <future>
#include <random>

#include "transfer/engine_fixture.h"

namespace zentora::transfer::testing {
namespace {

// Judges the engine by its end state: whatever order the controls and workers took, a task's last
// event and its stored row must agree once nothing is moving. The transfers are scripted, so their
// length and outcome vary without real files.
TEST_F(EngineTest, RandomControlsKeepEveryTaskConsistent) {
  options_.slot_wait = 5ms;
  options_.wake_interval = 20ms;
  files().SetScript([](const Context& ctx, const CallInfo& call, fs::ProgressReporter* r) -> Result<void> {
    // The clock is mixed into the seed so that a retry of the same key can take another course;
    // the key alone would repeat the same waits and the same outcome.
    std::minstd_rand rng(static_cast<unsigned>(std::hash<std::string>{}(call.key)) ^
                         static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int64_t step = 1; step <= 8; ++step) {
      // Each step waits 0 to 1999 microseconds, which leaves room for a control to land in
      // mid-transfer. An interrupted wait ends the transfer as cancelled.
      if (ctx.WaitFor(std::chrono::microseconds(rng() % 2000))) return Fail(Error::Cancelled());
      r->Report(step * 100, 50);
    }
    // About one finished transfer in four fails, so that retries have something to act on.
    if (rng() % 4 == 0) return Fail(Error::Coded(apperr::kNetwork, "网络异常，请稍后再试"));
    return Ok();
  });
  svc().Start();
  std::vector<DownloadRequest> items;
  // The size of 800 matches the script's last report, step 8 times 100.
  for (int i = 0; i < 200; ++i) items.push_back(DownloadRequest{"", "/s/" + std::to_string(i), false, 800});
  auto queued = svc().QueueDownloads(ctx_, 1, kLine, items, "", 0);
  ASSERT_TRUE(queued);
  std::vector<int64_t> ids;
  for (auto& t : *queued) ids.push_back(t.id);

  auto steer = [&](unsigned seed) {
    std::minstd_rand rng(seed);
    for (int i = 0; i < 1500; ++i) {
      const int64_t id = ids[rng() % ids.size()];
      const unsigned roll = rng() % 1000;
      // Rolls 0 and 1 cancel, 2 clears, 3 to 19 give case 4, and the rest give 3, which falls to
      // default. So roll 7 pauses everything and roll 500 pauses, resumes or retries one task.
      // Cancel and clear stay rare, about 36 of 12,000 steps, so that most tasks live on.
      switch (roll < 3 ? roll : 3 + (roll < 20)) {
        case 0:
        case 1:
          (void)svc().CancelDownloadTask(ctx_, id);
          break;
        case 2:
          (void)svc().ClearDownloadTask(ctx_, id);
          break;
        case 4:
          (void)svc().PauseAllTransfers(ctx_);
          break;
        default: {
          const unsigned op = rng() % 3;
          if (op == 0) (void)svc().PauseDownloadTask(ctx_, id);
          if (op == 1) (void)svc().ResumeDownloadTask(ctx_, id);
          if (op == 2) (void)svc().RetryDownloadTask(ctx_, id);
        }
      }
      std::this_thread::yield();
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::future<void>> threads;
  for (unsigned t = 0; t < 8; ++t) threads.push_back(std::async(std::launch::async, steer, 1000 + t));
  for (auto& t : threads) {
    ASSERT_EQ(t.wait_until(deadline), std::future_status::ready) << "the controls did not finish within 30 s";
  }
  // Let everything still queued run out: nothing queued or running remains.
  auto settled = [&] {
    for (int64_t id : ids) {
      auto s = Status(id);
      if (s == "queued" || s == "running") return false;
    }
    // Settled statuses are not enough: a worker may still be finishing its call.
    return svc().runningTransfers() == 0 && files().Active() == 0;
  };
  // The extra second leaves time to settle even when the controls ended right at the deadline.
  ASSERT_TRUE(Eventually(
      settled, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now() + 1s)))
      << "tasks did not settle within 30 s";

  EXPECT_FALSE(files().Overlapped()) << "one task was transferred twice at once";
  int rows = 0;
  for (int64_t id : ids) {
    auto row = queries_->GetTransferTask(ctx_, id);
    // A task whose row cannot be read, as after a clear, has nothing to compare. The count of rows
    // keeps the test from passing on no comparisons at all.
    if (!row) continue;
    ++rows;
    EXPECT_NE(row->Status, "running") << "task " << id << " is running without a worker";
    auto sent = events_.For(id);
    ASSERT_FALSE(sent.empty()) << "task " << id;
    const auto& last = sent.back();
    // Pause-all pauses the queued tasks as one set, without an event for
    // each (the page reads its lists again): such a task's last event still
    // says "queued". Every other task's last event shows its stored state.
    const bool pausedAsASet = statusText(last.status) == "queued" && row->Status == "paused";
    if (!pausedAsASet) {
      EXPECT_EQ(statusText(last.status), row->Status) << "task " << id;
    }
    // These fields must match for tasks paused as a set too; only the status is excused.
    EXPECT_EQ(last.transferredBytes, row->TransferredBytes) << "task " << id;
    EXPECT_EQ(last.retryCount, row->RetryCount) << "task " << id;
    EXPECT_EQ(last.errorMsg, row->ErrorMsg) << "task " << id;
    EXPECT_EQ(last.speedBps, row->SpeedBps) << "task " << id;
  }
  EXPECT_GT(rows, 0);
  std::map<std::string, int> by_status;
  for (int64_t id : ids) ++by_status[Status(id)];
  std::string summary;
  for (auto& [s, n] : by_status) summary += s + "=" + std::to_string(n) + " ";
  std::printf("transfers started: %zu; rows: %s\n", files().CallLog().size(), summary.c_str());
}

}  // namespace
}  // namespace zentora::transfer::testing

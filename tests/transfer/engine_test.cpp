// The engine in process: a real SQLite file, a real settings store, the
// cloud file operations scripted.
#include <algorithm>
#include <fstream>
#include <future>

#include "httpclient/recording_logger.h"
#include "transfer/engine_fixture.h"

namespace zentora::transfer::testing {
namespace {

// ------------------------------------------------------------ life of a task

struct KindCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::string kind;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
std::ostream& operator<<(std::ostream& os, const KindCase& c) { return os << c.name; }

// Runs the same expectations for downloads, uploads and imports. QueueKind hides how each is
// queued, giving every kind a task of 1000 bytes.
class FileTaskLife : public EngineTest, public ::testing::WithParamInterface<KindCase> {
 protected:
  // Queues one file task of the case's kind.
  int64_t QueueKind(const std::string& kind) {
    Result<std::vector<TransferTask>> queued = std::vector<TransferTask>{};
    if (kind == "download") {
      queued = svc().QueueDownloads(ctx_, 1, kLine, {DownloadRequest{"", "/data/a.bin", false, 1000}}, "", 0);
    } else if (kind == "upload") {
      auto local = dir_ / "up.bin";
      // The temporary stream closes at the end of this statement, so all 1000 bytes are on disk
      // before the upload is queued.
      std::ofstream(local) << std::string(1000, 'u');
      queued = svc().QueueUploads(ctx_, 1, kLine, "/in", {UploadRequest{local.string()}}, "", 0);
    } else {
      ImportRequest item;
      item.targetPath = "/in/a.bin";
      item.totalBytes = 1000;
      item.options.sourceType = "http";
      item.options.httpURL = "https://example.test/a.bin";
      queued = svc().QueueImports(ctx_, 1, kLine, {item}, "", 0);
    }
    EXPECT_TRUE(queued) << (queued ? "" : queued.error().Text());
    return queued && !queued->empty() ? queued->front().id : 0;
  }
};

TEST_P(FileTaskLife, QueuedRunningCompleted) {
  // Set before Start, so no worker can pick up a task while the default script is still in place.
  files().SetScript(Succeed(1000));
  svc().Start();
  const int64_t id = QueueKind(GetParam().kind);
  // The row is read straight after this event, so the test also requires the final state to be
  // stored before "completed" is sent.
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  auto statuses = events_.Statuses(id);
  // Progress may add further events in between, so only the first two and the last are fixed.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), "queued");
  EXPECT_EQ(statuses[1], "running");
  EXPECT_EQ(statuses.back(), "completed");
  auto row = Row(id);
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.TransferredBytes, 1000);
  EXPECT_EQ(row.SpeedBps, 0);
  EXPECT_EQ(row.ErrorMsg, "");
  EXPECT_EQ(row.RetryCount, 0);
  EXPECT_EQ(row.MaxRetries, 3);
}

TEST_P(FileTaskLife, FourFailuresRetryThreeTimesThenFail) {
  const std::string kind = GetParam().kind;
  // Each attempt moves 100 bytes and then fails with a network error. With three retries allowed,
  // that makes 1 + 3 = 4 calls.
  files().SetScript([](const Context&, const CallInfo&, fs::ProgressReporter* r) -> Result<void> {
    r->Report(100, 0);
    return Fail(Error::Coded(apperr::kNetwork, "请求超时，请稍后再试"));
  });
  svc().Start();
  const int64_t id = QueueKind(kind);
  ASSERT_TRUE(events_.WaitStatus(id, "failed"));
  std::vector<std::string> retryTexts;
  std::vector<int64_t> retryBytes;
  for (auto& t : events_.For(id)) {
    // The first queued event has no error text, so this filter keeps only the returns to the queue
    // after a failure.
    if (statusText(t.status) == "queued" && !t.errorMsg.empty()) {
      retryTexts.push_back(t.errorMsg);
      retryBytes.push_back(t.transferredBytes);
    }
  }
  EXPECT_EQ(retryTexts,
            (std::vector<std::string>{"请求超时，请稍后再试，自动重试 1/3", "请求超时，请稍后再试，自动重试 2/3",
                                      "请求超时，请稍后再试，自动重试 3/3"}));
  // A download resumes from its partial file and keeps the 100 bytes between attempts, while
  // uploads and imports start again from 0.
  const int64_t kept = kind == "download" ? 100 : 0;
  EXPECT_EQ(retryBytes, (std::vector<int64_t>{kept, kept, kept}));
  auto row = Row(id);
  EXPECT_EQ(row.Status, "failed");
  // The final message is the bare error: the retry suffix belongs only to attempts that will be
  // repeated.
  EXPECT_EQ(row.ErrorMsg, "请求超时，请稍后再试");
  EXPECT_EQ(row.RetryCount, 3);
  EXPECT_EQ(files().CallLog().size(), 4u);
}

// Three kinds with two tests each give six tests, named after the kind.
INSTANTIATE_TEST_SUITE_P(Kinds, FileTaskLife,
                         ::testing::Values(KindCase{"download", "download"}, KindCase{"upload", "upload"},
                                           KindCase{"import", "import"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ pause points

struct PauseCase {
  const char* name;
  // Arranges the moment, pauses the task and returns once the pause was
  // asked for.
  std::function<void(EngineTest&, TransferService&, FakeFiles&, int64_t& id)> run;
  // Zero when the pause comes before the operation starts, one when it interrupts it; a higher
  // count would mean the paused task was run again.
  int transfer_calls;  // calls of the file operation the paused task got
};
std::ostream& operator<<(std::ostream& os, const PauseCase& c) { return os << c.name; }

class PausePoints : public EngineTest, public ::testing::WithParamInterface<PauseCase> {};

// Each case pauses a task at a different moment, and the end must be the same: status "paused", no
// retry counted and no error text.
TEST_P(PausePoints, EndsPausedAndIsNotRetried) {
  const auto& c = GetParam();
  int64_t id = 0;
  // The ID comes back through a reference because ASSERT macros need a function returning void.
  // Cases that rebuild the engine must not use the service and files passed here, since
  // svc_.reset() destroys both; they leave those parameters unnamed and ask the fixture again.
  c.run(*this, svc(), files(), id);
  ASSERT_TRUE(WaitRowStatus(id, "paused")) << Status(id);
  ASSERT_TRUE(events_.WaitStatus(id, "paused"));
  // A later task runs to its end; the paused one was not picked up again.
  files().SetScript(Succeed(10));
  // The waiting_for_one case lowered the limit to 1, so this gives the later task room to run in
  // every case.
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", "5"));
  const int64_t later = QueueOne("/later.bin");
  ASSERT_TRUE(events_.WaitStatus(later, "completed"));
  EXPECT_EQ(Status(id), "paused");
  // Downloads are logged under their remote path, so this counts the paused task's own calls.
  EXPECT_EQ(files().Calls(Row(id).RemotePath), c.transfer_calls);
  auto row = Row(id);
  // Pausing must not count as a failure, even when the operation answers with a network error as
  // in at_the_rate_limiter.
  EXPECT_EQ(row.RetryCount, 0);
  EXPECT_EQ(row.ErrorMsg, "");
  EXPECT_EQ(events_.Statuses(id).back(), "paused");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, PausePoints,
    ::testing::Values(PauseCase{"before_its_slot",
                                [](EngineTest& t, TransferService&, FakeFiles&, int64_t& id) {
                                  // One worker, busy: the ID waits in the queue.
                                  auto& self = t;
                                  // The engine takes its options when it is built, so the one
                                  // already made for the arguments of run is dropped and a new one
                                  // built with a single worker.
                                  self.options_.workers = 1;
                                  self.svc_.reset();
                                  auto& s = self.svc();
                                  self.files().SetScript(BlockAfter(0));
                                  s.Start();
                                  const int64_t blocker = self.QueueOne("/blocker.bin");
                                  // The blocker must hold the only worker before the second task
                                  // is queued, or that task could start first.
                                  ASSERT_TRUE(self.files().WaitActive(1));
                                  id = self.QueueOne("/a.bin");
                                  ASSERT_TRUE(s.PauseDownloadTask(Context::Background(), id));
                                  // Cancelling the blocker frees the worker, which then comes to
                                  // the ID of a task already paused and has to pass over it
                                  // without calling the file operation.
                                  ASSERT_TRUE(s.CancelDownloadTask(Context::Background(), blocker));
                                },
                                0},
                      PauseCase{"waiting_for_one",
                                [](EngineTest& t, TransferService& s, FakeFiles& f, int64_t& id) {
                                  auto& self = t;
                                  // Here the setting, not the number of workers, holds the task
                                  // back: it waits for the one slot that the blocker occupies.
                                  ASSERT_TRUE(
                                      self.store_->Set(Context::Background(), "setting.transfer_concurrency", "1"));
                                  f.SetScript(BlockAfter(0));
                                  s.Start();
                                  const int64_t blocker = self.QueueOne("/blocker.bin");
                                  ASSERT_TRUE(f.WaitActive(1));
                                  id = self.QueueOne("/a.bin");
                                  ASSERT_TRUE(s.PauseDownloadTask(Context::Background(), id));
                                  ASSERT_TRUE(s.CancelDownloadTask(Context::Background(), blocker));
                                },
                                0},
                      PauseCase{"just_after_the_claim",
                                [](EngineTest& t, TransferService&, FakeFiles&, int64_t& id) {
                                  auto& self = t;
                                  // The pause arrives as the "running" event leaves, before
                                  // the file operation is called.
                                  auto target = std::make_shared<std::atomic<int64_t>>(0);
                                  // The replacement must still add to events_, because the test
                                  // body waits on that log. The target is atomic since the engine
                                  // may send events from its own threads, and the pause is made
                                  // from inside the callback, so the engine must accept calls
                                  // there.
                                  self.options_.emit = [&self, target](const TransferEvent& e) {
                                    self.events_.Add(e);
                                    if (e.task.id == *target && statusText(e.task.status) == "running") {
                                      (void)self.svc_->PauseDownloadTask(Context::Background(), e.task.id);
                                    }
                                  };
                                  self.svc_.reset();
                                  auto& fresh = self.svc();
                                  id = self.QueueOne("/a.bin");
                                  *target = id;
                                  // Started only after the target is set. With a worker already
                                  // running, the "running" event could leave before the ID was
                                  // known, and the pause would never be asked for.
                                  fresh.Start();
                                },
                                0},
                      PauseCase{"mid_transfer",
                                [](EngineTest& t, TransferService& s, FakeFiles& f, int64_t& id) {
                                  // Fifty bytes are reported first, so the pause hits a transfer
                                  // that has already made progress.
                                  f.SetScript(BlockAfter(50));
                                  s.Start();
                                  id = t.QueueOne("/a.bin");
                                  ASSERT_TRUE(f.WaitActive(1));
                                  ASSERT_TRUE(s.PauseDownloadTask(Context::Background(), id));
                                },
                                1},
                      PauseCase{"at_the_rate_limiter",
                                [](EngineTest& t, TransferService& s, FakeFiles& f, int64_t& id) {
                                  // When cancelled, the operation answers with the same error code
                                  // that FourFailuresRetryThreeTimesThenFail sees retried. The
                                  // pause has to win over that error.
                                  f.SetScript(
                                      BlockAfter(0, Error::Coded(apperr::kNetwork, "请求过于频繁，请稍后再试")));
                                  s.Start();
                                  id = t.QueueOne("/a.bin");
                                  ASSERT_TRUE(f.WaitActive(1));
                                  ASSERT_TRUE(s.PauseDownloadTask(Context::Background(), id));
                                },
                                1}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ cancel

TEST_F(EngineTest, CancelOfARunningTaskDeletesTheRowWithOneEvent) {
  files().SetScript(BlockAfter(10));
  svc().Start();
  const int64_t id = QueueOne("/a.bin");
  ASSERT_TRUE(files().WaitActive(1));
  // The transfer's own report of its first bytes has been sent.
  ASSERT_TRUE(Eventually([&] {
    // WaitActive returns before the script has reported anything. Without this wait the progress
    // event could arrive after the count below and look like a second event of the cancellation.
    auto sent = events_.For(id);
    return !sent.empty() && sent.back().transferredBytes == 10;
  }));
  const size_t before = events_.For(id).size();
  ASSERT_TRUE(svc().CancelDownloadTask(ctx_, id));
  // Checked without waiting, so the row must be deleted by the time the cancel call returns.
  EXPECT_EQ(Status(id), "<gone>");
  auto listed = svc().ListDownloadTasks(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(events_.WaitStatus(id, "canceled"));
  // A later task completes; by then no further event came for the canceled one.
  files().SetScript(Succeed(10));
  const int64_t later = QueueOne("/later.bin");
  ASSERT_TRUE(events_.WaitStatus(later, "completed"));
  auto after = events_.For(id);
  // If three events had been sent before, there must now be four, the last of them the
  // cancellation.
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(statusText(after.back().status), "canceled");
  EXPECT_EQ(after.back().errorMsg, "已取消");
}

// ------------------------------------------------------------ partial files

// What a download keeps for its resumption goes once nothing can resume it
// (its row is gone), and never while a transfer to it runs.
struct PartialCase {
  const char* name;
  std::string kind;
  std::string stored;  // the status before the action; "running": a transfer under way
  bool cancel;         // cancel, else clear
  bool runSucceeds;    // how a cleared running transfer ends
  // Whether the local path is expected among the discarded files. It is false for uploads, which
  // have no partial download, and for a download that completes, whose file is whole.
  bool discarded;
  std::string lastEvent = "";  // the status of the running task's last event
};
std::ostream& operator<<(std::ostream& os, const PartialCase& c) { return os << c.name; }
class PartialFiles : public EngineTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialFiles, GoOnceNothingCanResumeThem) {
  const auto& c = GetParam();
  // With a single slot, /later.bin cannot start until the cleared or cancelled run has given its
  // slot back.
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", "1"));
  std::atomic<bool> release = false;
  files().SetScript([&](const Context& ctx, const CallInfo& call, fs::ProgressReporter* r) -> Result<void> {
    if (call.key == "/later.bin") return Ok();
    r->Report(10, 0);
    // Holds the transfer until it is released or cancelled, for at most 4000 waits of 5 ms, or 20
    // seconds.
    for (int i = 0; i < 4000 && !release; ++i) {
      if (ctx.WaitFor(5ms)) return Fail(Error::Cancelled());
    }
    return c.runSucceeds ? Result<void>(Ok()) : Fail(Error::Text("connection reset"));
  });
  int64_t id = 0;
  if (c.stored == "running") {
    svc().Start();
    if (c.kind == "download") {
      id = QueueOne("/a.bin");
    } else {
      std::ofstream(dir_ / "up.bin") << "bytes";
      auto q = svc().QueueUploads(ctx_, 1, kLine, "/dst", {UploadRequest{(dir_ / "up.bin").string()}}, "", 0);
      ASSERT_TRUE(q);
      id = q->front().id;
    }
    // The action below has to meet a transfer under way, not a task that is still queued.
    ASSERT_TRUE(files().WaitActive(1));
  } else {
    // The engine is not started for stored rows, so cancelling or clearing must do its work
    // without a worker.
    id = InsertRow(c.kind, c.stored);
  }
  // Read now, because the action deletes the row that holds the path.
  const std::string local = Row(id).LocalPath;
  Result<void> done = Ok();
  if (c.kind == "download") {
    done = c.cancel ? svc().CancelDownloadTask(ctx_, id) : svc().ClearDownloadTask(ctx_, id);
  } else {
    done = c.cancel ? svc().CancelUploadTask(ctx_, id) : svc().ClearUploadTask(ctx_, id);
  }
  ASSERT_TRUE(done) << done.error().Text();
  // Released only after the action, so a cleared transfer is still running when its row goes and
  // then ends as the case says.
  release = true;
  if (c.stored == "running") {
    // With one slot, a later task runs only once this run has ended.
    svc().Start();
    const int64_t later = QueueOne("/later.bin");
    ASSERT_TRUE(events_.WaitStatus(later, "completed"));
    // Its row is gone, yet the run's own end is still sent.
    auto statuses = events_.Statuses(id);
    ASSERT_FALSE(statuses.empty());
    // A cleared run that fails ends with "queued", the event of an ordinary retry, although there
    // is no row left to run again.
    EXPECT_EQ(statuses.back(), c.lastEvent) << ::testing::PrintToString(statuses);
  }
  std::vector<std::string> want;
  if (c.discarded) want.push_back(local);
  // An exact match also rules out discarding the same file twice.
  EXPECT_EQ(files().Discarded(), want);
  // The flag reacts to any active transfer, so the discard must not overlap /later.bin any more
  // than the run it belongs to.
  EXPECT_FALSE(files().DiscardedWhileActive());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialFiles,
    ::testing::Values(
        PartialCase{"cancel_running_download", "download", "running", true, false, true, "canceled"},
        PartialCase{"cancel_paused_download", "download", "paused", true, false, true},
        PartialCase{"clear_failed_download", "download", "failed", false, false, true},
        PartialCase{"clear_running_download_that_fails", "download", "running", false, false, true, "queued"},
        PartialCase{"clear_running_download_that_completes", "download", "running", false, true, false, "completed"},
        PartialCase{"cancel_running_upload", "upload", "running", true, false, false, "canceled"},
        PartialCase{"clear_paused_upload", "upload", "paused", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the live limit

TEST_F(EngineTest, LiveConcurrencyLimit) {
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", "2"));
  // Set before files() builds the engine, and long enough to make the wait for a raised limit
  // measurable.
  options_.slot_wait = 200ms;
  files().SetScript([](const Context& ctx, const CallInfo&, fs::ProgressReporter*) -> Result<void> {
    if (!ctx.WaitFor(30s)) return Fail(Error::Text("never released"));
    return Fail(Error::Cancelled());
  });
  svc().Start();
  std::vector<int64_t> ids;
  // The number in each key is the task's index in ids, which the cancellation below relies on.
  for (int i = 0; i < 5; ++i) ids.push_back(QueueOne("/f" + std::to_string(i)));
  ASSERT_TRUE(files().WaitActive(2));
  // One ends; another takes its place, and still only two run at once.
  const std::string first = files().CallLog().front().key;
  // Two tasks start together, so the first logged may not be /f0. Cutting off "/f" turns a key
  // such as "/f1" into index 1.
  ASSERT_TRUE(svc().CancelDownloadTask(ctx_, ids[std::stoi(first.substr(2))]));
  // The third call proves that a replacement started. WaitActive(2) alone could be met before the
  // cancelled transfer had left.
  ASSERT_TRUE(files().WaitCalls(3));
  ASSERT_TRUE(files().WaitActive(2));
  EXPECT_EQ(files().MaxActive(), 2);
  // Raising the limit starts more within one slot wait.
  const auto raised = std::chrono::steady_clock::now();
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", "4"));
  // Four of the five tasks remain, just enough to fill the new limit. The wait allows 2 seconds so
  // that a slow start fails on the measured time below.
  ASSERT_TRUE(files().WaitActive(4, 2s));
  const auto took = std::chrono::steady_clock::now() - raised;
  // One poll of the setting (200 ms) plus scheduling on a loaded machine.
  EXPECT_LT(took, 500ms);
  // Ends the blocked scripts now instead of after their 30 seconds. One task is already cancelled,
  // so the results are ignored.
  for (int64_t id : ids) (void)svc().CancelDownloadTask(ctx_, id);
}

struct LimitCase {
  const char* name;
  const char* stored;
  int want;
};
std::ostream& operator<<(std::ostream& os, const LimitCase& c) { return os << c.name; }
class LimitSetting : public EngineTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitSetting, ReadsOneToFiveElseFive) {
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", GetParam().stored));
  // Asks the engine for the limit directly, with no worker started.
  EXPECT_EQ(svc().concurrencyLimit(), GetParam().want);
}

// Values outside 1 to 5 and text that is no number give 5, not the nearest bound: "0" becomes 5,
// not 1. Spaces around a number are ignored, so " 3 " gives 3.
INSTANTIATE_TEST_SUITE_P(Values, LimitSetting,
                         ::testing::Values(LimitCase{"zero", "0", 5}, LimitCase{"six", "6", 5},
                                           LimitCase{"text", "many", 5}, LimitCase{"two", "2", 2},
                                           LimitCase{"padded_three", " 3 ", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ FIFO

TEST_F(EngineTest, ThousandIDsReachTheWorkerInOrderPastTheChannelCapacity) {
  // With one worker the order of the calls is the order in which IDs leave the queue; several
  // workers could log neighbouring tasks in either order.
  options_.workers = 1;
  files().SetScript([](const Context&, const CallInfo&, fs::ProgressReporter*) -> Result<void> { return Ok(); });
  std::vector<DownloadRequest> items;
  for (int i = 0; i < 1000; ++i) items.push_back(DownloadRequest{"", "/f/" + std::to_string(i), false, 1});
  // The worker is already running while the 1000 tasks are added, so it takes IDs out as others go
  // in.
  svc().Start();
  auto queued = svc().QueueDownloads(ctx_, 1, kLine, items, "", 0);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), 1000u);
  // A longer limit than usual, since each of the thousand tasks goes through the real database.
  ASSERT_TRUE(files().WaitCalls(1000, 60s));
  auto calls = files().CallLog();
  // Stops at the first position out of order, as one missing ID would shift all those after it.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(calls[i].key, "/f/" + std::to_string(i)) << "position " << i;
}

}  // namespace
}  // namespace zentora::transfer::testing

// The engine's session in process (a real SQLite file, a real settings
// store, the cloud file operations scripted): start-up, the signed-in user,
// claims, keep-awake, the end of a run at shut-down and leftover files.
#include <algorithm>
#include <fstream>
#include <future>

#include "httpclient/recording_logger.h"
#include "transfer/engine_fixture.h"

namespace zentora::transfer::testing {
namespace {

// ------------------------------------------------------------ start-up

struct StartCase {
  const char* name;
  const char* auto_resume;  // nullptr: not stored
  bool signed_in;
  std::string paused_becomes;
  std::string running_becomes;
  bool runs;
};
std::ostream& operator<<(std::ostream& os, const StartCase& c) { return os << c.name; }
class StartUp : public EngineTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUp, ResumesOrPausesStoredTasks) {
  const auto& c = GetParam();
  if (c.auto_resume) {
    ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_auto_resume", c.auto_resume));
  }
  if (!c.signed_in) {
    ASSERT_TRUE(store_->Delete(ctx_, "auth.user_id"));
  }
  const int64_t paused = InsertRow("download", "paused");
  const int64_t running = InsertRow("download", "running");
  const int64_t queued = InsertRow("upload", "queued");
  files().SetScript(Succeed(1000));
  svc().Start();
  if (c.runs) {
    ASSERT_TRUE(WaitRowStatus(paused, "completed"));
    ASSERT_TRUE(WaitRowStatus(running, "completed"));
    ASSERT_TRUE(WaitRowStatus(queued, "completed"));
    return;
  }
  EXPECT_EQ(Status(paused), c.paused_becomes);
  EXPECT_EQ(Status(running), c.running_becomes);
  // Signing in (again) later resumes or pauses as a start does; for the
  // signed-in cases a new task runs to its end first, showing the stored
  // ones were left alone.
  if (c.signed_in) {
    const int64_t later = QueueOne("/later.bin");
    ASSERT_TRUE(events_.WaitStatus(later, "completed"));
    EXPECT_EQ(Status(paused), "paused");
    EXPECT_EQ(Status(running), "paused");
    EXPECT_EQ(Status(queued), "paused");
    EXPECT_EQ(files().Calls(Row(paused).RemotePath), 0);
  } else {
    EXPECT_EQ(files().CallLog().size(), 0u);
    ASSERT_TRUE(store_->Set(ctx_, "auth.user_id", kUser));
    ASSERT_TRUE(WaitRowStatus(running, "completed"));
    ASSERT_TRUE(WaitRowStatus(paused, "completed"));
    ASSERT_TRUE(WaitRowStatus(queued, "completed"));
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, StartUp,
                         ::testing::Values(StartCase{"auto_resume_unset", nullptr, true, "", "", true},
                                           StartCase{"auto_resume_true", "true", true, "", "", true},
                                           StartCase{"auto_resume_word", "maybe", true, "", "", true},
                                           StartCase{"auto_resume_No", " No ", true, "paused", "paused", false},
                                           StartCase{"auto_resume_OFF", "OFF", true, "paused", "paused", false},
                                           StartCase{"no_user", nullptr, false, "paused", "running", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the signed-in user

TEST_F(EngineTest, SignOutMidTransferPausesAndSigningInAgainResumes) {
  std::atomic<bool> release{false};
  files().SetScript([&](const Context& ctx, const CallInfo&, fs::ProgressReporter* r) -> Result<void> {
    for (int64_t b = 1; b < 100000; ++b) {
      if (release) {
        r->Report(1000, 0);
        return Ok();
      }
      r->Report(b, 0);
      if (ctx.WaitFor(5ms)) return Fail(Error::Cancelled());
    }
    return Fail(Error::Text("never paused"));
  });
  svc().Start();
  const int64_t id = QueueOne("/a.bin");
  ASSERT_TRUE(files().WaitActive(1));
  ASSERT_TRUE(store_->Delete(ctx_, "auth.user_id"));
  ASSERT_TRUE(WaitRowStatus(id, "paused"));
  EXPECT_EQ(Row(id).RetryCount, 0);
  release = true;
  ASSERT_TRUE(store_->Set(ctx_, "auth.user_id", kUser));
  ASSERT_TRUE(WaitRowStatus(id, "completed"));
}

TEST_F(EngineTest, RowsOfAnotherUserBehaveAsMissing) {
  const int64_t other = InsertRow("download", "paused", "20002");
  const int64_t unowned = InsertRow("download", "failed", "");
  auto pause = svc().PauseDownloadTask(ctx_, other);
  ASSERT_FALSE(pause);
  EXPECT_TRUE(pause.error().Is(ErrorKind::kNoRows));
  auto listed = svc().ListDownloadTasks(ctx_);
  ASSERT_TRUE(listed);
  // The unowned row is adopted by the list; the other user's is not shown.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, unowned);
  EXPECT_EQ(Row(other).UserID, "20002");
  EXPECT_TRUE(events_.For(other).empty());
}

TEST_F(EngineTest, TasksTiedInCreationTimeListInIDOrder) {
  for (int i = 0; i < 4; ++i) InsertRow("download", "paused", kUser, "", 1'700'000'500);
  auto listed = svc().ListDownloadTasks(ctx_);
  ASSERT_TRUE(listed);
  std::vector<int64_t> ids;
  for (auto& t : *listed) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 3, 2, 1}));
  for (int i = 0; i < 3; ++i) InsertRow("upload", "queued", kUser, "", 1'700'000'500);
  auto pending = queries_->ListPendingTransferTasks(ctx_, {kUser, "upload"});
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<int64_t>{5, 6, 7}));
}

// ------------------------------------------------------------ claims

TEST_F(EngineTest, ATaskQueuedTwiceRunsOnce) {
  files().SetScript([](const Context& ctx, const CallInfo&, fs::ProgressReporter* r) -> Result<void> {
    r->Report(10, 0);
    (void)ctx.WaitFor(100ms);
    return Ok();
  });
  svc().Start();
  const int64_t id = QueueOne("/a.bin");
  for (int i = 0; i < 4; ++i) svc().enqueue(id);
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  const int64_t later = QueueOne("/later.bin");
  ASSERT_TRUE(events_.WaitStatus(later, "completed"));
  EXPECT_EQ(files().Calls("/a.bin"), 1);
  EXPECT_FALSE(files().Overlapped());
}

// ------------------------------------------------------------ keep-awake

TEST_F(EngineTest, KeepAwakeHeldWhileTasksAreActive) {
  files().SetScript(BlockAfter(10));
  svc().Start();
  const int64_t id = QueueOne("/a.bin");
  ASSERT_TRUE(Eventually([&] { return WakeLog() == std::vector<std::string>{"hold"}; }));
  ASSERT_TRUE(svc().PauseDownloadTask(ctx_, id));
  ASSERT_TRUE(Eventually([&] { return WakeLog() == std::vector<std::string>{"hold", "release"}; }));
}

TEST_F(EngineTest, KeepAwakePollFailureWarnsOncePerMinute) {
  auto log = std::make_shared<zentora::testing::RecordingLogger>();
  logger::SetDefault(log);
  FakeClock clock;
  options_.clock = &clock;
  std::mutex mu;
  std::condition_variable cv;
  int polls = 0;
  options_.on_wake_poll = [&] {
    std::lock_guard lock(mu);
    ++polls;
    cv.notify_all();
  };
  auto warnings = [&] {
    size_t n = 0;
    for (auto& e : log->Entries()) n += e.message == "keep_awake_poll_failed";
    return n;
  };
  svc().Start();
  db_->Close();  // every count fails from now on
  auto after = [&](int more) {
    int target = 0;
    {
      std::lock_guard lock(mu);
      target = polls + more;
    }
    return WaitUntil(mu, cv, [&] { return polls >= target; });
  };
  ASSERT_TRUE(after(5));
  EXPECT_EQ(warnings(), 1u);
  clock.Advance(59s);
  ASSERT_TRUE(after(3));
  EXPECT_EQ(warnings(), 1u);
  clock.Advance(1s);
  ASSERT_TRUE(after(3));
  EXPECT_EQ(warnings(), 2u);
  auto entry = log->Entries().front();
  EXPECT_EQ(entry.level, logger::Level::kWarn);
  EXPECT_TRUE(entry.fields.contains("error"));
  svc_->Shutdown();
  logger::SetDefault(nullptr);
}

// The pass at a sign-in takes up what an earlier session left, never what
// the user has queued since signing in: with automatic resuming off, the left
// row is paused while a download queued before the engine's next look goes on.
TEST_F(EngineTest, TheSignInPassLeavesWhatTheNewSessionQueued) {
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_auto_resume", "false"));
  ASSERT_TRUE(store_->Set(ctx_, "auth.user_id", ""));
  const int64_t left = InsertRow("download", "queued");
  // The poller stops after each look until the test lets it go on.
  struct Looks {
    std::mutex mu;
    std::condition_variable cv;
    int seen = 0;
    bool hold = true;
  };
  auto looks = std::make_shared<Looks>();
  options_.on_wake_poll = [looks] {
    std::unique_lock lock(looks->mu);
    ++looks->seen;
    looks->cv.notify_all();
    looks->cv.wait_for(lock, 10s, [&] { return !looks->hold; });
  };
  auto go_on = [looks] {
    {
      std::lock_guard lock(looks->mu);
      looks->hold = false;
    }
    looks->cv.notify_all();
  };
  files().SetScript(BlockAfter(50));
  svc().Start();
  // A look while nobody is signed in; the poller waits after it.
  ASSERT_TRUE(WaitUntil(looks->mu, looks->cv, [&] { return looks->seen >= 1; }));
  ASSERT_TRUE(store_->Set(ctx_, "auth.user_id", kUser));
  const int64_t fresh = QueueOne("/new.bin");
  const bool running = WaitRowStatus(fresh, "running");
  go_on();
  ASSERT_TRUE(running);
  // The next look sees the sign-in and runs its pass before it ends.
  ASSERT_TRUE(WaitUntil(looks->mu, looks->cv, [&] { return looks->seen >= 2; }));
  EXPECT_EQ(Status(left), "paused");
  EXPECT_EQ(Status(fresh), "running");
}

// A stop asked for a task that no worker runs is not kept to stop a later
// run of it.
TEST_F(EngineTest, AStopForATaskWithoutARunIsNotLeftBehind) {
  files().SetScript(Succeed(100));
  const int64_t id = QueueOne("/a.bin");
  EXPECT_FALSE(svc().requestCancel(id, "paused"));
  svc().Start();
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  EXPECT_EQ(Row(id).Status, "completed");
}

// A pause that arrives while a failed run is being re-queued for its
// automatic retry is not lost: the task ends paused and is not run again.
TEST_F(EngineTest, APauseRacingARunsEndIsNotLost) {
  std::vector<std::future<Result<void>>> pauses;
  std::mutex pauses_mu;
  options_.emit = [&](const TransferEvent& e) {
    events_.Add(e);
    if (statusText(e.task.status) == "queued" && e.task.retryCount == 1) {
      std::lock_guard lock(pauses_mu);
      pauses.push_back(std::async(
          std::launch::async, [this, id = e.task.id] { return svc_->PauseDownloadTask(Context::Background(), id); }));
    }
  };
  files().SetScript([](const Context&, const CallInfo&, fs::ProgressReporter* r) -> Result<void> {
    r->Report(10, 0);
    return Fail(Error::Coded(apperr::kNetwork, "网络异常，请稍后再试"));
  });
  svc().Start();
  const int64_t id = QueueOne("/a.bin");
  ASSERT_TRUE(WaitRowStatus(id, "paused")) << Status(id) << " " << ::testing::PrintToString(events_.Statuses(id));
  {
    std::lock_guard lock(pauses_mu);
    ASSERT_EQ(pauses.size(), 1u);
    ASSERT_TRUE(pauses.front().get());
  }
  const int calls = files().Calls("/a.bin");
  files().SetScript(Succeed(10));
  const int64_t later = QueueOne("/later.bin");
  ASSERT_TRUE(events_.WaitStatus(later, "completed"));
  svc_->Shutdown();
  EXPECT_EQ(Status(id), "paused");
  EXPECT_EQ(files().Calls("/a.bin"), calls);
  EXPECT_EQ(events_.Statuses(id).back(), "paused");
}

// A run whose last byte lands as shut-down begins is stored as completed,
// not reset and done again at the next start.
TEST_F(EngineTest, ARunCompletingAsShutDownBeginsIsStoredCompleted) {
  // Shut-down begins while the transfer runs, not between the claim and
  // its start.
  std::promise<void> transferring;
  std::atomic<bool> entered{false};
  files().SetScript([&](const Context& ctx, const CallInfo&, fs::ProgressReporter* r) -> Result<void> {
    r->Report(100, 100);
    if (!entered.exchange(true)) transferring.set_value();
    ctx.WaitFor(std::chrono::seconds(30));  // ends when shut-down cancels the run
    return Ok();
  });
  svc().Start();
  const int64_t id = QueueOne("/a.bin");
  ASSERT_EQ(transferring.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  svc_->Shutdown();
  EXPECT_EQ(Status(id), "completed");
  EXPECT_EQ(events_.Statuses(id).back(), "completed");
}

// A kill during the download record's atomic write leaves its temporary
// file beside the task's file; the next start removes it and nothing else.
TEST_F(EngineTest, StartRemovesLeftoverRecordTemporariesOnly) {
  const int64_t id = InsertRow("download", "completed");
  const std::filesystem::path file = Row(id).LocalPath;
  const std::filesystem::path folder = file.parent_path();
  const std::string name = file.filename().string();
  auto write = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  const auto leftover = folder / (name + ".part.info.tmp-31415926271828");
  const std::vector<std::filesystem::path> kept{
      folder / (name + ".part.info"),             // the record itself
      folder / (name + ".part"),                  // the partial download
      folder / (name + ".part.info.tmp-"),        // no digits
      folder / (name + ".part.info.tmp-12a"),     // not digits only
      folder / "someone-else.part.info.tmp-123",  // no task of that name
      folder / (name + " .part.info.tmp-123"),    // a name no task has
  };
  write(leftover);
  for (const auto& p : kept) write(p);
  std::filesystem::create_directory(folder / (name + ".part.info.tmp-77"));  // not a file
  svc().Start();
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(leftover); }));
  svc_->Shutdown();  // the clean-up has ended
  for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::is_directory(folder / (name + ".part.info.tmp-77")));
}

}  // namespace
}  // namespace zentora::transfer::testing

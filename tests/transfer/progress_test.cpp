// Speed, throttles and progress reports on a fake clock.
#include "transfer/engine_fixture.h"

namespace zentora::transfer::testing {
namespace {

struct Step {
  // Milliseconds from the start of the case, not from the step before. The loop advances the clock
  // by the difference, so steps must be listed in time order.
  int at_ms;
  int64_t bytes;
  // The rate handed in with the report. It matters only when the byte count yields none: a first
  // report ignores it (999 gives 0), while a fall in the count returns it.
  int64_t reported;
  int64_t want;
};
struct SpeedCase {
  const char* name;
  std::vector<Step> steps;
};
std::ostream& operator<<(std::ostream& os, const SpeedCase& c) { return os << c.name; }

class Speed : public EngineTest, public ::testing::WithParamInterface<SpeedCase> {};

// Each step uses the same id, 7, so the samples of earlier steps shape the later results.
TEST_P(Speed, SmoothsReports) {
  FakeClock clock;
  options_.clock = &clock;
  int at = 0;
  for (const auto& s : GetParam().steps) {
    clock.Advance(std::chrono::milliseconds(s.at_ms - at));
    at = s.at_ms;
    EXPECT_EQ(svc().smoothSpeed(7, s.bytes, s.reported), s.want) << "at " << s.at_ms << " ms";
  }
}

// The rate is the growth since the oldest sample kept, over the time between. In the steady case,
// 1000 ms still sees the sample at 0, so 400 bytes in 1 s give 400. By 3600 ms the samples at 0
// and 500 are over three seconds old and gone, no growth is left, and the reported 50 stands in.
// At 5000 ms the last growth is 4.5 s back, so the result is 0. After a fall the count restarts: 0
// to 100 in 500 ms gives 200.
INSTANTIATE_TEST_SUITE_P(
    Reports, Speed,
    ::testing::Values(
        SpeedCase{"window_0_400_800", {{0, 0, 0, 0}, {500, 400, 0, 800}, {1000, 800, 0, 800}}},
        SpeedCase{"first_report_gives_zero", {{0, 5000, 999, 0}}},
        SpeedCase{"fall_gives_reported_then_step_rate",
                  {{0, 1000, 0, 0}, {500, 2000, 0, 2000}, {1000, 0, 300, 300}, {1500, 100, 0, 200}}},
        SpeedCase{"fall_without_reported_gives_zero", {{0, 1000, 0, 0}, {500, 2000, 0, 2000}, {1000, 0, 0, 0}}},
        SpeedCase{"steady_count_holds_reported_for_four_seconds",
                  {{0, 0, 0, 0}, {500, 400, 0, 800}, {1000, 400, 50, 400}, {3600, 400, 50, 50}, {5000, 400, 50, 0}}},
        SpeedCase{"sample_exactly_three_seconds_old_stays", {{0, 0, 0, 0}, {3000, 300, 0, 100}}},
        SpeedCase{"older_sample_is_dropped", {{0, 0, 0, 0}, {3000, 300, 0, 100}, {3001, 301, 0, 1000}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the per-file speed, a folder has no reported rate to fall back on. After 3.5 s without
// growth the result is 0 straight away, where a file could still show its reported rate.
TEST_F(EngineTest, FolderSpeedStartsAtZeroAndDropsAtOnceWhenFlat) {
  FakeClock clock;
  options_.clock = &clock;
  EXPECT_EQ(svc().smoothParentSpeed(9, 1000), 0);
  clock.Advance(1s);
  EXPECT_EQ(svc().smoothParentSpeed(9, 3000), 2000);
  clock.Advance(3500ms);
  EXPECT_EQ(svc().smoothParentSpeed(9, 3000), 0);
}

// Reports at 0, 0.5, 1.0 and 1.6 s: events and row writes at 0 and 1.0 s.
TEST_F(EngineTest, ProgressEventsAndWritesAtMostOncePerSecond) {
  FakeClock clock;
  options_.clock = &clock;
  const int64_t id = InsertRow("download", "running");
  auto row = Row(id);
  TransferTask task;
  task.id = id;
  task.kind = TaskKind::kDownload;
  task.userID = kUser;
  task.status = TaskStatus::kRunning;
  struct Report {
    int at_ms;
    int64_t bytes;
    int64_t row_after;
  };
  // The gap is measured from the last report let through, not from the last one made: 1600 is held
  // back because it comes 600 ms after the one at 1000.
  const Report reports[] = {{0, 100, 100}, {500, 200, 100}, {1000, 300, 300}, {1600, 400, 300}};
  int at = 0;
  for (const auto& r : reports) {
    clock.Advance(std::chrono::milliseconds(r.at_ms - at));
    at = r.at_ms;
    svc().reportProgress(task, r.bytes, 10);
    EXPECT_EQ(Row(id).TransferredBytes, r.row_after) << "at " << r.at_ms << " ms";
    // The record in memory follows every report, including those the throttle keeps from the row
    // and the events.
    EXPECT_EQ(task.transferredBytes, r.bytes);
  }
  std::vector<int64_t> sent;
  for (auto& t : events_.For(id)) sent.push_back(t.transferredBytes);
  EXPECT_EQ(sent, (std::vector<int64_t>{100, 300}));
  EXPECT_EQ(statusText(events_.For(id).back().status), "running");
  (void)row;
}

TEST_F(EngineTest, AReportWhoseWriteFailsSendsNothing) {
  const int64_t id = InsertRow("download", "running");
  TransferTask task;
  task.id = id;
  task.kind = TaskKind::kDownload;
  task.userID = kUser;
  // Called while the database is still open, so that closing it next makes the report's write
  // fail.
  svc();
  db_->Close();
  svc().reportProgress(task, 100, 10);
  EXPECT_TRUE(events_.For(id).empty());
  // The record keeps its old count too: a failed write leaves memory, row and events in agreement.
  EXPECT_EQ(task.transferredBytes, 0);
}

TEST_F(EngineTest, AReportAfterSignOutWritesAndSendsNothing) {
  const int64_t id = InsertRow("download", "running");
  TransferTask task;
  task.id = id;
  task.kind = TaskKind::kDownload;
  task.userID = kUser;
  // The task still carries its user id and the row still exists; only the stored sign-in is gone,
  // and that alone must stop the report.
  ASSERT_TRUE(store_->Delete(ctx_, "auth.user_id"));
  svc().reportProgress(task, 100, 10);
  EXPECT_TRUE(events_.For(id).empty());
  EXPECT_EQ(Row(id).TransferredBytes, 0);
}

// The last report of a transfer that moved the whole file writes no row:
// the run's own end write follows and carries the bytes. Every other report
// is written as the throttle allows; each is applied to the record and sent.
struct FinalReportCase {
  const char* name;
  int64_t total;
  int64_t bytes;
  int64_t speed;
  int64_t row_after;
};
class FinalReport : public EngineTest, public ::testing::WithParamInterface<FinalReportCase> {};

// The row is skipped only when the size is known, the bytes reach it and the speed is 0. A speed
// of 50 at 1000 of 1000 is still written, and so are 400 bytes of an unknown size. Each case makes
// a single first report, so the throttle holds nothing back.
TEST_P(FinalReport, IsLeftToTheRunsEndWrite) {
  const auto& c = GetParam();
  const int64_t id = InsertRow("download", "running");
  TransferTask task;
  task.id = id;
  task.kind = TaskKind::kDownload;
  task.userID = kUser;
  task.status = TaskStatus::kRunning;
  task.totalBytes = c.total;
  svc().reportProgress(task, c.bytes, c.speed);
  EXPECT_EQ(Row(id).TransferredBytes, c.row_after);
  EXPECT_EQ(task.transferredBytes, c.bytes);
  ASSERT_EQ(events_.For(id).size(), 1u);
  EXPECT_EQ(events_.For(id).back().transferredBytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Reports, FinalReport,
                         ::testing::Values(FinalReportCase{"whole_file_at_its_end", 1000, 1000, 0, 0},
                                           FinalReportCase{"whole_file_still_moving", 1000, 1000, 50, 1000},
                                           FinalReportCase{"part_of_the_file", 1000, 400, 0, 400},
                                           FinalReportCase{"size_unknown", 0, 400, 0, 400}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run whose only report is its last one still stores the file's bytes
// with its completion.
TEST_F(EngineTest, ACompletedRunStoresTheBytesOfItsLastReport) {
  // 1000 of 1000 bytes at speed 0 is the report that skips its row write, so the 1000 read below
  // must come from the completion write.
  files().SetScript([](const Context&, const CallInfo&, fs::ProgressReporter* r) -> Result<void> {
    r->Report(1000, 0);
    return Ok();
  });
  svc().Start();
  const int64_t id = QueueOne("/whole.bin", 1000);
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  auto row = Row(id);
  EXPECT_EQ(row.Status, "completed");
  EXPECT_EQ(row.TransferredBytes, 1000);
}

// A late report never overwrites a state written by someone else.
TEST_F(EngineTest, ALateReportLeavesAFinalStateAlone) {
  // Only the row says the transfer is over; the task record built below is never given that
  // status.
  const int64_t id = InsertRow("download", "completed");
  TransferTask task;
  task.id = id;
  task.kind = TaskKind::kDownload;
  task.userID = kUser;
  svc().reportProgress(task, 100, 10);
  EXPECT_EQ(Row(id).Status, "completed");
}

}  // namespace
}  // namespace zentora::transfer::testing

// The controls of file and folder tasks over a real SQLite file, and the
// state a folder derives from its children's ends.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "folder_fixture.h"

namespace zentora::transfer::testing {
namespace {

// ---------------------------------------------------------------- controls

struct FileControlCase {
  // The suite uses this as the test's name suffix, so it must be unique among the cases and hold
  // only letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::string kind;
  std::string from;
  std::string action;  // pause, resume, retry, cancel, clear
  std::string want;    // the row's status after, "<gone>" when deleted
  // Compared only while the row still exists; the cases that delete the row put 0 here and never
  // read it.
  int64_t want_bytes;
};
// GoogleTest prints a parameter through this operator, so a failing case shows its name and not a
// dump of the struct.
std::ostream& operator<<(std::ostream& os, const FileControlCase& c) { return os << c.name; }
class FileControls : public FolderTest, public ::testing::WithParamInterface<FileControlCase> {};

// Each case sets up one row, applies one control through the method of the row's own kind, and
// then checks the stored row and the events against each other. A control that does not apply
// still has to answer success.
TEST_P(FileControls, Transitions) {
  const auto& c = GetParam();
  int64_t id = InsertRow(c.kind, c.from);
  // Gives the row a retry count of 2, 400 moved bytes and an old error. With these in place the
  // checks below can tell a row the control rewrote from one it left alone.
  ASSERT_TRUE(queries_->UpdateTransferTaskRetry(ctx_, {2, c.from, 0, 400, "old error", 1'700'000'001, id}));
  Result<void> r;
  const bool down = c.kind == "download";
  if (c.action == "pause") r = down ? svc().PauseDownloadTask(ctx_, id) : svc().PauseUploadTask(ctx_, id);
  if (c.action == "resume") r = down ? svc().ResumeDownloadTask(ctx_, id) : svc().ResumeUploadTask(ctx_, id);
  if (c.action == "retry") r = down ? svc().RetryDownloadTask(ctx_, id) : svc().RetryUploadTask(ctx_, id);
  if (c.action == "cancel") r = down ? svc().CancelDownloadTask(ctx_, id) : svc().CancelUploadTask(ctx_, id);
  if (c.action == "clear") r = down ? svc().ClearDownloadTask(ctx_, id) : svc().ClearUploadTask(ctx_, id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Status(id), c.want);
  // A deleted row has no columns left to compare, so the cancel and clear cases end here.
  if (c.want == "<gone>") return;
  auto row = Row(id);
  EXPECT_EQ(row.TransferredBytes, c.want_bytes);
  // A change of status clears the old error and is announced as the row's last event. Without a
  // change the error stays and no event is sent, so a control that wrote the same status again
  // would fail here.
  if (c.want != c.from) {
    EXPECT_EQ(row.ErrorMsg, "");
    EXPECT_EQ(events_.Statuses(id).back(), c.want);
  } else {
    EXPECT_EQ(row.ErrorMsg, "old error");
    EXPECT_TRUE(events_.Statuses(id).empty());
  }
  // The condition groups as (retry and changed) ? 0 : 2. A retry that takes hold starts the count
  // afresh, as failed to queued gives 0; a retry of a completed row, and every pause or resume,
  // keeps the 2.
  EXPECT_EQ(row.RetryCount, c.action == "retry" && c.want != c.from ? 0 : 2);
}

// The two failed retries differ by kind: a download keeps its 400 bytes and goes on from there,
// while an upload goes back to 0. A failed row can be paused but not resumed, and a completed one
// answers pause and retry without changing.
INSTANTIATE_TEST_SUITE_P(
    Folder, FileControls,
    ::testing::Values(FileControlCase{"queued_pause", "download", "queued", "pause", "paused", 400},
                      FileControlCase{"failed_pause", "download", "failed", "pause", "paused", 400},
                      FileControlCase{"completed_pause", "download", "completed", "pause", "completed", 400},
                      FileControlCase{"paused_pause", "upload", "paused", "pause", "paused", 400},
                      FileControlCase{"paused_resume", "download", "paused", "resume", "queued", 400},
                      FileControlCase{"queued_resume", "download", "queued", "resume", "queued", 400},
                      FileControlCase{"failed_resume", "upload", "failed", "resume", "failed", 400},
                      FileControlCase{"failed_retry_download_keeps_bytes", "download", "failed", "retry", "queued",
                                      400},
                      FileControlCase{"failed_retry_upload_from_zero", "upload", "failed", "retry", "queued", 0},
                      FileControlCase{"completed_retry", "download", "completed", "retry", "completed", 400},
                      FileControlCase{"paused_cancel", "download", "paused", "cancel", "<gone>", 0},
                      FileControlCase{"queued_clear", "upload", "queued", "clear", "<gone>", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The row is an upload while the calls are those of downloads. Pause and open refuse it with an
// error.
TEST_F(FolderTest, ControlsOfAnotherKind) {
  int64_t id = InsertRow("upload", "failed");
  auto p = svc().PauseDownloadTask(ctx_, id);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "invalid task type");
  // Unlike pause, a retry through the wrong kind's method answers success; the row staying failed
  // is the only sign that nothing was done.
  EXPECT_TRUE(svc().RetryDownloadTask(ctx_, id));
  EXPECT_EQ(Status(id), "failed");
  auto o = svc().OpenDownloadPath(ctx_, id);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "invalid task type");
}

TEST_F(FolderTest, OpenAndPickersWithoutTheApplication) {
  int64_t id = InsertRow("download", "completed");
  // The file has to exist at the row's local path, or the open would end at the missing file and
  // never reach the check for the application.
  std::ofstream(Row(id).LocalPath) << "x";
  auto o = svc().OpenDownloadPath(ctx_, id);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "application not ready");
  // No file is written for this second row. The application is absent here too, yet the error is
  // about the file, so the file is looked up first.
  auto missing = InsertRow("download", "completed");
  auto m = svc().OpenDownloadPath(ctx_, missing);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("No such file"), std::string::npos) << m.error().Text();
  auto s = svc().SelectUploadItems(ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "application not ready");
}

// A folder with children in every state, controlled as a whole.
class FolderControls : public FolderTest {
 protected:
  // Writes the folder and its children straight into the database, without a walk: f0 completed,
  // f1 failed, f2 paused, f3 queued. The listing names the same four files, so a later walk over
  // it finds nothing to add.
  int64_t Folder(const std::string& status) {
    files().SetListing("/t/", Files("/t/", 4));
    db::CreateTransferTaskParams p;
    p.UserID = kUser;
    p.Kind = "download";
    p.Name = "t";
    p.RemotePath = "/t/";
    p.LocalPath = (dir_ / "Downloads" / "t").string();
    p.Domain = 1;
    p.Line = kLine;
    p.ScopeType = "personal";
    p.Status = status;
    p.IsDir = 1;
    p.MaxRetries = 3;
    p.CreatedAt = 1'700'000'000;
    auto id = queries_->CreateTransferTask(ctx_, p);
    EXPECT_TRUE(id);
    const char* statuses[] = {"completed", "failed", "paused", "queued"};
    for (int i = 0; i < 4; ++i) {
      // The folder's parameters are reused for the children, so the user, kind, line and scope are
      // the same in both; only the fields set in this loop differ from the parent's.
      p.ParentID = *id;
      p.IsDir = 0;
      p.Name = "f" + std::to_string(i);
      p.RemotePath = "/t/f" + std::to_string(i);
      p.LocalPath = (dir_ / "Downloads" / "t" / p.Name).string();
      p.Status = statuses[i];
      p.CreatedAt = 1'700'000'001 + i;
      EXPECT_TRUE(queries_->CreateTransferTask(ctx_, p));
    }
    return *id;
  }
  // Keyed by name, which is enough because the names under one folder differ here. Tests compare
  // the whole map, so a child that is missing or added fails them as well as one in a wrong state.
  std::map<std::string, std::string> ChildStatuses(int64_t id) {
    std::map<std::string, std::string> out;
    for (auto& c : Children(id)) out[c.Name] = c.Status;
    return out;
  }
};

TEST_F(FolderControls, PausePausesEveryUnfinishedChildAndTheFolder) {
  int64_t id = Folder("running");
  ASSERT_TRUE(svc().PauseDownloadTask(ctx_, id));
  EXPECT_EQ(Status(id), "paused");
  // The failed f1 counts as unfinished and is paused together with the queued f3; only the
  // completed f0 keeps its state.
  EXPECT_EQ(ChildStatuses(id), (std::map<std::string, std::string>{
                                   {"f0", "completed"}, {"f1", "paused"}, {"f2", "paused"}, {"f3", "paused"}}));
  EXPECT_EQ(events_.Statuses(id).back(), "paused");
}

// A folder control runs under its caller's context to the end: a pause
// whose caller cancels while it works through the children stops at its
// next step and answers with the cancellation.
TEST_F(FolderControls, APauseCancelledByItsCallerChangesNoChild) {
  int64_t id = Folder("running");
  const auto before = ChildStatuses(id);
  auto call = ctx_.Child();
  // The context is cancelled before the pause is called, so the outcome does not depend on timing
  // between two threads.
  call.Cancel();
  auto paused = svc().PauseDownloadTask(call, id);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().Is(ErrorKind::kCancelled)) << paused.error().Text();
  // The children are paused as one set or not at all.
  EXPECT_EQ(ChildStatuses(id), before);
}

// Resume acts on the paused child only: f2 goes back to queued while f1 stays failed, which is
// left to a retry. The folder passes through preparing because it is walked again.
TEST_F(FolderControls, ResumeQueuesPausedChildrenAndWalksAgainAddingNothing) {
  int64_t id = Folder("paused");
  ASSERT_TRUE(svc().ResumeDownloadTask(ctx_, id));
  EXPECT_EQ(events_.Statuses(id).front(), "preparing");
  EXPECT_EQ(ChildStatuses(id)["f2"], "queued");
  EXPECT_EQ(ChildStatuses(id)["f1"], "failed");
  // The walk ends with the children as they are: one failed, none running.
  ASSERT_TRUE(Eventually([&] { return Row(id).TotalBytes == 0 && Status(id) == "running"; }));
  // The walk lists f0 to f3, all of which have rows already, so the count stays at four.
  EXPECT_EQ(Children(id).size(), 4u);
}

// Retry is the counterpart of resume: the failed f1 is queued and the paused f2 is left paused. It
// also moves the folder to the download folder set at that moment, which a mere restart must not
// do.
TEST_F(FolderControls, RetryQueuesFailedChildrenAndWalksUnderTheCurrentDownloadFolder) {
  int64_t id = Folder("failed");
  files().SetListing("/t/", fs::FileList{"/t/", {File("f0"), File("f1"), File("f2"), File("f3"), File("new")}});
  ASSERT_TRUE(store_->Set(ctx_, "setting.download_dir", (dir_ / "Moved").string()));
  ASSERT_TRUE(svc().RetryDownloadTask(ctx_, id));
  EXPECT_EQ(ChildStatuses(id)["f1"], "queued");
  EXPECT_EQ(ChildStatuses(id)["f2"], "paused");
  // Four children were there and the listing holds five names, so only the file called new gets a
  // row.
  ASSERT_TRUE(Eventually([&] { return Children(id).size() == 5; }));
  for (auto& c : Children(id)) {
    if (c.Name == "new") {
      EXPECT_EQ(c.LocalPath, (dir_ / "Moved" / "t" / "new").string());
    }
  }
  // The folder's stored place moved with it, so the next start expands it
  // there too (and the reveal shows it there).
  EXPECT_EQ(Row(id).LocalPath, (dir_ / "Moved" / "t").string());
  // The folder has to leave preparing before the shutdown. The start further down then meets a
  // folder whose walk had ended, and still has to walk it again to find the sixth file.
  ASSERT_TRUE(Eventually([&] { return Status(id) == "running"; }));
  svc_->Shutdown();
  svc_.reset();
  // A third place, set while no engine runs. The file called newer must land under Moved, which
  // shows that the start goes by the folder's stored path and not by the setting.
  ASSERT_TRUE(store_->Set(ctx_, "setting.download_dir", (dir_ / "Later").string()));
  files().SetListing("/t/",
                     fs::FileList{"/t/", {File("f0"), File("f1"), File("f2"), File("f3"), File("new"), File("newer")}});
  svc().Start();
  ASSERT_TRUE(Eventually([&] { return Children(id).size() == 6; }));
  for (auto& c : Children(id)) {
    if (c.Name == "newer") {
      EXPECT_EQ(c.LocalPath, (dir_ / "Moved" / "t" / "newer").string());
    }
  }
}

// A control that does not apply to the folder's state answers success and
// leaves the folder and its children as they are.
struct InapplicableControlCase {
  const char* name;
  const char* folder_status;
  // A pointer to member, so that one test body can drive different controls; it fits the methods
  // that take a context and a task id.
  Result<void> (TransferService::*control)(const Context&, int64_t);
};

class InapplicableControl : public FolderControls, public ::testing::WithParamInterface<InapplicableControlCase> {};

TEST_P(InapplicableControl, ChangesNothing) {
  const auto& c = GetParam();
  int64_t id = Folder(c.folder_status);
  const auto children = ChildStatuses(id);
  // The inner parentheses are needed: a call binds tighter than the .* operator, so without them
  // the expression would not compile.
  ASSERT_TRUE((svc().*c.control)(ctx_, id));
  EXPECT_EQ(Status(id), c.folder_status);
  EXPECT_EQ(ChildStatuses(id), children);
  EXPECT_TRUE(events_.Statuses(id).empty()) << ::testing::PrintToString(events_.Statuses(id));
}

INSTANTIATE_TEST_SUITE_P(Folder, InapplicableControl,
                         ::testing::Values(InapplicableControlCase{"resume_of_a_running_folder", "running",
                                                                   &TransferService::ResumeDownloadTask},
                                           InapplicableControlCase{"retry_of_a_paused_folder", "paused",
                                                                   &TransferService::RetryDownloadTask}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the same checks for both controls, each on a folder of its own, since cancel and clear must
// leave the same result behind.
TEST_F(FolderControls, CancelAndClearDeleteTheFolderAndItsChildren) {
  for (bool cancel : {true, false}) {
    int64_t id = Folder("running");
    // A completed child left no partial file: whatever lies at its partial
    // paths belongs to a later download of the same name, and stays.
    std::set<std::string> locals;
    // The paths are gathered before the control runs, because the rows that hold them are gone
    // afterwards. Of the four children f1, f2 and f3 count, hence the three.
    for (auto& c : Children(id)) {
      if (c.Status != "completed") locals.insert(c.LocalPath);
    }
    ASSERT_EQ(locals.size(), 3u);
    // The fake's list of discarded paths goes on growing over both rounds. Its length now marks
    // where this round's entries begin.
    const size_t before = files().Discarded().size();
    ASSERT_TRUE(cancel ? svc().CancelDownloadTask(ctx_, id) : svc().ClearDownloadTask(ctx_, id));
    EXPECT_EQ(Status(id), "<gone>");
    EXPECT_TRUE(Children(id).empty());
    EXPECT_EQ(svc().parentEntries(), 0u);
    // No child runs: what each unfinished one kept for its resumption goes
    // with it.
    auto discarded = files().Discarded();
    // Compared as sets, since the order in which the children are discarded does not matter.
    EXPECT_EQ(std::set<std::string>(discarded.begin() + static_cast<std::ptrdiff_t>(before), discarded.end()), locals);
  }
}

// The pause arrives while the walk is held in the subfolder. The child written after it must be
// born paused, or it would start to run under a paused folder.
TEST_F(FolderControls, PauseAllDuringExpansionPausesTheFolderAndItsLaterChildren) {
  files().SetListing("/t/", fs::FileList{"/t/", {File("a"), Dir("sub")}});
  files().SetListing("/t/sub/", fs::FileList{"/t/sub/", {File("b")}});
  Gate gate;
  files().SetListHook([&](const std::string& path) -> Result<fs::FileList> {
    // Only the subfolder waits, so the root's listing gets through. The empty list returned below
    // does not replace the prepared listing: the test still counts the file in the subfolder.
    if (path == "/t/sub/") gate.Wait();
    return fs::FileList{};
  });
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(gate.WaitWaiting(1));
  ASSERT_TRUE(svc().PauseAllTransfers(ctx_));
  EXPECT_EQ(Status(id), "paused");
  gate.Open();
  // Two files of 10 bytes make 20, so this total shows that the walk went on past the pause and
  // took in the subfolder.
  ASSERT_TRUE(Eventually([&] { return Row(id).TotalBytes == 20; }));
  for (auto& c : Children(id)) EXPECT_EQ(c.Status, "paused") << c.RemotePath;
}

// ---------------------------------------------------------------- folder state

TEST_F(FolderTest, ACanceledChildMakesTheFolderFailedWithTheKindsMessage) {
  files().SetListing("/t/", Files("/t/", 2));
  Gate gate;
  // The first file ends at once, while the second stays in its run until the gate opens and then
  // answers with its context's state. That leaves one completed child and one canceled child for
  // the folder to sum up.
  files().SetScript([&](const Context& ctx, const CallInfo& call, fs::ProgressReporter*) -> Result<void> {
    if (call.key != "/t/f1") return Ok();
    gate.Wait();
    return ctx.Err();
  });
  svc().Start();
  int64_t id = QueueFolder("/t");
  ASSERT_TRUE(gate.WaitWaiting(1));
  auto children = Children(id);
  ASSERT_EQ(children.size(), 2u);
  // The rows may come back in either order, so the child is picked by its path.
  int64_t f1 = children[0].RemotePath == "/t/f1" ? children[0].ID : children[1].ID;
  // Cancel from the worker's view: the run is stopped with "canceled".
  ASSERT_TRUE(svc().requestCancel(f1, "canceled"));
  // Opened only after the cancel was accepted; the other way round the run could end with success
  // before the cancel reached it.
  gate.Open();
  ASSERT_TRUE(events_.WaitStatus(id, "failed"));
  EXPECT_EQ(Row(id).ErrorMsg, "部分文件下载失败");
}

TEST_F(FolderTest, AStalledTransferIsRetried) {
  // Atomic because the script runs on the engine's threads and not on the test's.
  std::atomic<int> calls = 0;
  files().SetScript([&](const Context&, const CallInfo&, fs::ProgressReporter*) -> Result<void> {
    // Only the first run fails, with a deadline error wrapped in text. The engine has to see the
    // kind of error through the wrapping and queue the task again, and the second run then
    // succeeds.
    if (++calls == 1) return Fail(Error::DeadlineExceeded().Wrap("no bytes moved within the stall limit"));
    return Ok();
  });
  svc().Start();
  int64_t id = QueueOne("/s.bin");
  ASSERT_TRUE(events_.WaitStatus(id, "completed"));
  auto statuses = events_.For(id);
  bool retried = false;
  // The retry notice is looked for in all of the task's events, because it belongs to the state
  // between the two runs and not to the completed one.
  for (auto& t : statuses) retried = retried || t.errorMsg.find("自动重试 1/3") != std::string::npos;
  EXPECT_TRUE(retried);
  EXPECT_EQ(Row(id).RetryCount, 1);
}

}  // namespace
}  // namespace zentora::transfer::testing

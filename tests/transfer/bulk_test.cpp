// Queueing and the controls over many tasks at once, on a real SQLite file:
// a queue call stores all of its rows or none, pause-all leaves nothing
// running or queued, and a folder's pause, resume and retry move every
// child.
#include <fstream>

#include "engine_fixture.h"

namespace zentora::transfer::testing {
namespace {

// Adds to the engine fixture a way to make chosen inserts fail, row counts by SQL condition, and
// folders with many stored children. The tests drive the service and then compare three things:
// the rows in the table, the events sent, and the calls that reached files().
class BulkTest : public EngineTest {
 protected:
  // Makes every insert of a task named `name` fail inside SQLite itself.
  void FailInsertsNamed(const std::string& name) {
    // ABORT undoes only the statement that hit the trigger, so rows stored by earlier statements
    // vanish only if the queue call rolls them back. The name is pasted into the SQL text and must
    // hold no single quote.
    ASSERT_TRUE(db_->Exec(ctx_, "CREATE TRIGGER refuse_name BEFORE INSERT ON transfer_tasks WHEN NEW.name = '" + name +
                                    "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  }
  void AllowInserts() { ASSERT_TRUE(db_->Exec(ctx_, "DROP TRIGGER refuse_name")); }

  int64_t CountRows(const std::string& where) {
    // Starts at -1, which no count can be, so a failed query is not mistaken for an empty result.
    // The condition "1" counts the whole table.
    int64_t n = -1;
    EXPECT_TRUE(db_->Query(ctx_, "SELECT COUNT(*) FROM transfer_tasks WHERE " + where, {},
                           [&](const db::Row& r) -> Result<void> {
                             n = r.Int(0);
                             return Ok();
                           }));
    return n;
  }

  // A folder task with `n` children of each of the statuses given, stored
  // as an earlier run left them.
  int64_t FolderWith(const std::string& status, const std::vector<std::string>& childStatuses, int n) {
    const int64_t folder = InsertRow("download", status, kUser, "/big/");
    EXPECT_TRUE(db_->Exec(ctx_, "UPDATE transfer_tasks SET is_dir = 1 WHERE id = ?", std::vector<db::Arg>{folder}));
    // Runs on across the statuses, so names and paths stay distinct: {"queued", "failed"} with n =
    // 2 gives f0 and f1 queued, f2 and f3 failed. The creation times rise by one in the same
    // order.
    int made = 0;
    for (const auto& s : childStatuses) {
      for (int i = 0; i < n; ++i) {
        db::CreateTransferTaskParams p;
        p.ParentID = folder;
        p.UserID = kUser;
        p.Kind = "download";
        p.Name = "f" + std::to_string(made);
        p.RemotePath = "/big/f" + std::to_string(made);
        p.LocalPath = (dir_ / "Downloads" / "big" / p.Name).string();
        p.Domain = 1;
        p.Line = kLine;
        p.ScopeType = "personal";
        p.Status = s;
        p.TotalBytes = 10;
        // Partly done, 4 of 10 bytes, so a test can tell kept progress from a reset to 0.
        p.TransferredBytes = 4;
        // A failed child has used all 3 of its retries, which makes visible whether a control
        // resets the count.
        p.RetryCount = s == "failed" ? 3 : 0;
        p.MaxRetries = 3;
        p.ErrorMsg = s == "failed" ? "boom" : "";
        p.CreatedAt = 1'700'000'001 + made++;
        EXPECT_TRUE(queries_->CreateTransferTask(ctx_, p));
      }
    }
    files().SetListing("/big/", fs::FileList{"/big/", {}});
    return folder;
  }
};

TEST_F(BulkTest, AQueueCallThatFailsMidwayStoresNothing) {
  // The refused name is third of five items, so there are good ones both before and after it.
  FailInsertsNamed("c.txt");
  std::vector<DownloadRequest> items;
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    items.push_back(DownloadRequest{"", std::string("/x/") + name, false, 1});
  }
  items.push_back(DownloadRequest{"", "/dir", true, 0});
  auto failed = svc().QueueDownloads(ctx_, 1, kLine, items, "", 0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("refused by the test"), std::string::npos) << failed.error().Text();
  EXPECT_EQ(CountRows("1"), 0);
  // No event may announce a task whose row was not kept.
  EXPECT_EQ(events_.Size(), 0u);
  EXPECT_TRUE(files().CallLog().empty());

  // The names the failed call had chosen are free again.
  AllowInserts();
  auto again = svc().QueueDownloads(ctx_, 1, kLine, items, "", 0);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(again->size(), items.size());
  EXPECT_EQ(std::filesystem::path((*again)[0].localPath).filename(), "a.txt");
  // All five items are stored, the folder among them.
  EXPECT_EQ(CountRows("1"), static_cast<int64_t>(items.size()));
}

TEST_F(BulkTest, AQueueCallPastItsDeadlineStoresNothing) {
  // The call's own deadline ends it before the rows are stored.
  options_.insert_timeout = 0ms;
  auto failed = svc().QueueDownloads(ctx_, 1, kLine, {DownloadRequest{"", "/x/a.txt", false, 1}}, "", 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(CountRows("1"), 0);
  EXPECT_EQ(events_.Size(), 0u);
}

// In both calls the refused name "second" comes last, after an item that could be stored. For the
// uploads that means passing b, the file "first", before a.
TEST_F(BulkTest, ImportsAndUploadsAreStoredAsOneSetToo) {
  FailInsertsNamed("second");
  fs::ImportSourceOptions http;
  http.sourceType = "http";
  http.httpURL = "https://example.test/file";
  auto imports = svc().QueueImports(
      ctx_, 1, kLine, {ImportRequest{"first", "/in/first", 5, http}, ImportRequest{"second", "/in/second", 5, http}},
      "", 0);
  ASSERT_FALSE(imports);
  auto a = dir_ / "second";
  std::ofstream(a) << "12345";
  auto b = dir_ / "first";
  std::ofstream(b) << "1";
  auto uploads =
      svc().QueueUploads(ctx_, 1, kLine, "/in", {UploadRequest{b.string()}, UploadRequest{a.string()}}, "", 0);
  ASSERT_FALSE(uploads);
  EXPECT_EQ(CountRows("1"), 0);
  EXPECT_EQ(events_.Size(), 0u);
}

TEST_F(BulkTest, TwentyThousandFilesInOneCallAreAllStoredWithDistinctNames) {
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", "1"));
  files().SetScript(BlockAfter(0));
  std::vector<DownloadRequest> items;
  // Each remote path occurs twice: items 5 and 10005 are both /x/f5. Their local paths can differ
  // only if the call itself tells names chosen earlier in the same batch apart.
  for (int i = 0; i < 20000; ++i) items.push_back(DownloadRequest{"", "/x/f" + std::to_string(i % 10000), false, 1});
  auto queued = svc().QueueDownloads(ctx_, 1, kLine, items, "", 0);
  ASSERT_TRUE(queued) << queued.error().Text();
  ASSERT_EQ(queued->size(), items.size());
  EXPECT_EQ(CountRows("kind = 'download'"), 20000);
  int64_t distinct = -1;
  ASSERT_TRUE(db_->Query(ctx_, "SELECT COUNT(DISTINCT local_path) FROM transfer_tasks", {},
                         [&](const db::Row& r) -> Result<void> {
                           distinct = r.Int(0);
                           return Ok();
                         }));
  EXPECT_EQ(distinct, 20000);
  ASSERT_TRUE(svc().PauseAllDownloads(ctx_));
}

TEST_F(BulkTest, PauseAllLeavesNothingRunningAndEveryQueuedTaskPaused) {
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", "3"));
  files().SetScript(BlockAfter(1));
  svc().Start();
  std::vector<DownloadRequest> items;
  for (int i = 0; i < 40; ++i) items.push_back(DownloadRequest{"", "/x/f" + std::to_string(i), false, 10});
  auto queued = svc().QueueDownloads(ctx_, 1, kLine, items, "", 0);
  ASSERT_TRUE(queued);
  // Three of the 40 downloads now fill the three slots, so the pause meets both running and
  // waiting tasks.
  ASSERT_TRUE(files().WaitActive(3));
  const int64_t other = InsertRow("upload", "queued");

  ASSERT_TRUE(svc().PauseAllDownloads(ctx_));
  // Every running transfer stops and ends "paused" with its own event.
  ASSERT_TRUE(Eventually([&] { return files().Active() == 0; }));
  ASSERT_TRUE(Eventually([&] { return CountRows("kind = 'download' AND status <> 'paused'") == 0; }))
      << CountRows("kind = 'download' AND status = 'running'") << " running, "
      << CountRows("kind = 'download' AND status = 'queued'") << " queued";
  // The log names only the transfers that started, so an event of its own is required for those
  // and not for the tasks paused while queued.
  for (const auto& call : files().CallLog()) {
    for (const auto& t : *queued) {
      if (t.remotePath == call.key) {
        EXPECT_TRUE(events_.WaitStatus(t.id, "paused")) << t.remotePath;
      }
    }
  }
  // Another kind is left alone, and nothing starts again.
  EXPECT_EQ(Status(other), "queued");
  // Still the three calls from before the pause: the slots it freed were not given to waiting
  // downloads.
  EXPECT_EQ(files().CallLog().size(), 3u);
}

TEST_F(BulkTest, FolderPauseResumeAndRetryMoveEveryChild) {
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", "1"));
  files().SetScript(BlockAfter(0));
  // 300 children of each status, 900 in all, stored under a folder marked as running although the
  // engine has not started.
  const int64_t folder = FolderWith("running", {"queued", "failed", "completed"}, 300);

  ASSERT_TRUE(svc().PauseDownloadTask(ctx_, folder));
  EXPECT_EQ(Status(folder), "paused");
  // The 300 queued and 300 failed children make 600. The failed ones also lose their "boom"
  // message, while the completed ones keep their status.
  EXPECT_EQ(CountRows("parent_id = " + std::to_string(folder) + " AND status = 'paused' AND error_msg = ''"), 600);
  EXPECT_EQ(CountRows("parent_id = " + std::to_string(folder) + " AND status = 'completed'"), 300);

  svc().Start();
  ASSERT_TRUE(svc().ResumeDownloadTask(ctx_, folder));
  // Every paused child is queued again (one of them may already run); the
  // retry counts stay as they were.
  EXPECT_EQ(CountRows("parent_id = " + std::to_string(folder) + " AND status IN ('queued', 'running')"), 600);
  // These are the children that had failed: resuming queues them but leaves their count at 3,
  // unlike the retry further down.
  EXPECT_EQ(CountRows("parent_id = " + std::to_string(folder) + " AND retry_count = 3"), 300);
  // Waits for a child to be in transfer, so that the second pause has a running one to stop as
  // well.
  ASSERT_TRUE(files().WaitActive(1));

  ASSERT_TRUE(svc().PauseDownloadTask(ctx_, folder));
  ASSERT_TRUE(Eventually([&] { return files().Active() == 0; }));
  // Checked repeatedly, because a running child reaches "paused" only after its transfer has
  // stopped.
  ASSERT_TRUE(
      Eventually([&] { return CountRows("parent_id = " + std::to_string(folder) + " AND status = 'paused'") == 600; }));

  // A failed folder's retry queues its failed children with no retries
  // used and keeps a download's bytes; its queued ones are queued again.
  const int64_t failed = FolderWith("failed", {"failed", "queued", "completed"}, 300);
  ASSERT_TRUE(svc().RetryDownloadTask(ctx_, failed));
  const std::string children = "parent_id = " + std::to_string(failed);
  // The 300 failed children drop from 3 retries to 0 and the 300 queued ones had none, so all 600
  // match, each with its 4 bytes kept.
  EXPECT_EQ(CountRows(children + " AND status IN ('queued', 'running') AND retry_count = 0 AND transferred_bytes = 4"),
            600);
  EXPECT_EQ(CountRows(children + " AND status = 'completed'"), 300);
  ASSERT_TRUE(svc().PauseDownloadTask(ctx_, failed));
}

TEST_F(BulkTest, FolderCancelStopsItsRunningChildAndDeletesEveryRow) {
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", "1"));
  files().SetScript(BlockAfter(1));
  // 400 children and the folder itself make 401 rows, half of the children queued and half paused.
  const int64_t folder = FolderWith("running", {"queued", "paused"}, 200);
  svc().Start();
  ASSERT_TRUE(files().WaitActive(1));
  // Copied before the cancel, for the message of the last check.
  const auto running = files().CallLog().front().key;
  ASSERT_TRUE(svc().CancelDownloadTask(ctx_, folder));
  // The rows must be gone when the call returns, whereas the transfer is given time to stop
  // afterwards.
  EXPECT_EQ(CountRows("1"), 0);
  ASSERT_TRUE(Eventually([&] { return files().Active() == 0; }));
  // One call in total means that no queued sibling took the slot the cancelled child left.
  EXPECT_EQ(files().CallLog().size(), 1u) << running;
}

}  // namespace
}  // namespace zentora::transfer::testing

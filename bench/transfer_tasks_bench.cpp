// The transfer engine with 100,000 tasks in a real SQLite file: expanding
// one folder of that many files, listing, listing its children, resuming,
// pausing and cancelling the folder, pausing all, the keep-awake count,
// queueing 20,000 files in one call and pausing them all, and the start-up
// enqueue, each beside the bare SQLite statements that read or write the
// same rows. Prints seconds, the ratio, whether the goal (under 1 s, or the
// operation's own limit, and within 3x) is met, and the peak memory.
#include <sys/resource.h>
#include <time.h>
#include <cstdlib>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "services/transfer/service.h"

using namespace zentora;
using namespace zentora::transfer;
using Clock_ = std::chrono::steady_clock;

namespace {

// Cloud file operations that list one folder of `n` files and move nothing
// (workers find every child paused or never reach it).
class ListingOnly final : public FileOperations {
 public:
  explicit ListingOnly(int n) : n_(n) {}
  Result<void> DownloadFile(const Context& ctx, int64_t, const std::string&, const std::string&, const std::string&,
                            const std::string&, int64_t, fs::ProgressReporter*) override {
    ctx.WaitFor(std::chrono::hours(1));
    return Fail(Error::Cancelled());
  }
  Result<void> UploadFileWithChecksum(const Context&, int64_t, const std::string&, const std::string&,
                                      const std::string&, const std::string&, int64_t, const std::string&,
                                      fs::ProgressReporter*) override {
    return Ok();
  }
  Result<void> ImportFromSourceWithProgress(const Context&, int64_t, const std::string&, const std::string&,
                                            const std::string&, int64_t, const fs::ImportSourceOptions&,
                                            fs::ProgressReporter*) override {
    return Ok();
  }
  Result<int64_t> ResolveImportSourceSize(const Context&, const fs::ImportSourceOptions&) override { return 0; }
  Result<fs::FileList> ListImportSourceDirectory(const Context&, const fs::ImportSourceOptions&) override {
    return fs::FileList{};
  }
  Result<fs::FileList> ListFiles(const Context&, int64_t, const std::string&, const std::string& path,
                                 const std::string&, int64_t) override {
    fs::FileList l{path, {}};
    if (path != "/big/") return l;
    l.infos.reserve(n_);
    for (int i = 0; i < n_; ++i) {
      fs::FileItem f;
      f.name = "file-" + std::to_string(i) + ".bin";
      f.size = 4096;
      l.infos.push_back(std::move(f));
    }
    return l;
  }
  Result<void> CreateFolder(const Context&, int64_t, const std::string&, const std::string&, const std::string&,
                            int64_t) override {
    return Ok();
  }

 private:
  int n_;
};

// With TRANSFER_BENCH_MARKS set, each timed step prints its start and end on
// the monotonic clock, so a profile recorded with `perf record -k
// CLOCK_MONOTONIC` can be cut to one step (`perf report --time a,b`).
double Seconds(const std::function<void()>& fn) {
  static const bool marks = std::getenv("TRANSFER_BENCH_MARKS") != nullptr;
  timespec a{}, b{};
  clock_gettime(CLOCK_MONOTONIC, &a);
  auto t0 = Clock_::now();
  fn();
  const double s = std::chrono::duration<double>(Clock_::now() - t0).count();
  clock_gettime(CLOCK_MONOTONIC, &b);
  if (marks) std::printf("  mark %ld.%06ld,%ld.%06ld\n", a.tv_sec, a.tv_nsec / 1000, b.tv_sec, b.tv_nsec / 1000);
  return s;
}

constexpr double kNoise = 0.01;
// Where the bare statements' reads go, so that they are not optimised away.
volatile size_t sink = 0;

// Each operation's goal: under `limit` seconds and within 3x the bare
// statements that read or write the same rows.
void Print(const char* what, double engine, double reference, double limit = 1.0) {
  const double ratio = reference > 0 ? engine / reference : 0.0;
  // A step of a few milliseconds is within the timer's and the scheduler's
  // noise: its ratio says nothing.
  const char* verdict = engine >= limit                   ? "MISSED: too slow"
                        : ratio > 3.0 && engine >= kNoise ? "MISSED: over 3x"
                                                          : "met";
  std::printf("%-36s engine %8.3f s   bare SQLite %8.3f s   ratio %6.1f   goal <%.1f s, <=3x: %s\n", what, engine,
              reference, ratio, limit, verdict);
}
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const auto dir = std::filesystem::temp_directory_path() / ("transfer-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Context ctx = Context::Background();
  auto opened = db::OpenAt(ctx, dir / "data.db");
  if (!opened) return 1;
  std::shared_ptr<db::Database> database = std::move(*opened);
  db::Queries q(*database);
  auto store = appconfig::Store::New(ctx, q);
  if (!store) return 1;
  std::shared_ptr<appconfig::Store> settings = std::move(*store);
  (void)settings->Set(ctx, "auth.user_id", "10001");
  (void)settings->Set(ctx, "setting.download_dir", (dir / "Downloads").string());
  (void)settings->Set(ctx, "setting.transfer_concurrency", "1");

  TransferOptions options;
  options.emit = [](const TransferEvent&) {};
  auto engine = std::make_unique<TransferService>(database, settings, std::make_unique<ListingOnly>(n), options);
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("transfer engine, %d tasks in one folder (load average %.2f %.2f %.2f)\n", n, load[0], load[1], load[2]);

  int64_t folder = 0;
  const double expand = Seconds([&] {
    auto r = engine->QueueDownloads(ctx, 1, "http://127.0.0.1:1/line", {DownloadRequest{"", "/big", true, 0}}, "", 0);
    if (!r) return;
    folder = r->front().id;
    (void)engine->PauseDownloadTask(ctx, folder);  // nothing runs: the children are created paused
    for (int i = 0; i < 600000; ++i) {
      auto row = q.GetTransferTask(ctx, folder);
      if (row && row->TotalBytes == int64_t{4096} * n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // Reference: the same number of rows inserted in one bare transaction.
  const double insert = Seconds([&] {
    auto tx = database->Begin(ctx);
    if (!tx) return;
    auto t = q.WithTx(**tx);
    for (int i = 0; i < n; ++i) {
      db::CreateTransferTaskParams p;
      p.ParentID = -1;
      p.UserID = "other";
      p.Kind = "download";
      p.Name = "x";
      p.RemotePath = "/x/" + std::to_string(i);
      p.Status = "completed";
      (void)t.CreateTransferTask(ctx, p);
    }
    (void)(*tx)->Commit();
  });
  Print("expand one folder", expand, insert);

  // A bare statement reads every column of every row it returns, as any
  // reader of the rows must.
  auto bare = [&](const char* sql, db::Arg arg) {
    return Seconds([&] {
      std::vector<db::Arg> args{arg};
      size_t bytes = 0;
      (void)database->Query(ctx, sql, args, [&](const db::Row& r) -> Result<void> {
        for (int col = 0; col < 22; ++col) bytes += r.IsNull(col) ? 0 : r.Text(col).size();
        return Ok();
      });
      sink = bytes;
    });
  };
  const double listRef = bare("SELECT * FROM transfer_tasks WHERE parent_id IS NULL AND user_id = ?", db::Arg("10001"));
  Print("list top-level tasks", Seconds([&] { (void)engine->ListDownloadTasks(ctx); }), listRef);
  const double subRef = bare("SELECT * FROM transfer_tasks WHERE parent_id = ?", db::Arg(folder));
  Print("list the folder's children", Seconds([&] { (void)engine->ListDownloadSubtasks(ctx, folder); }), subRef);
  // The set operations, each beside the one bare statement that changes
  // the same rows. A resume walks the folder again (adding nothing): the
  // next step waits for that walk to end.
  auto walked = [&] {
    for (int i = 0; i < 600000; ++i) {
      auto row = q.GetTransferTask(ctx, folder);
      if (row && row->Status != "preparing") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto bareUpdate = [&](const char* sql) {
    return Seconds([&] {
      std::vector<db::Arg> args{int64_t{1}, folder};
      (void)database->Exec(ctx, sql, args);
    });
  };
  const char* kResumeSQL =
      "UPDATE transfer_tasks SET status = 'queued', speed_bps = 0, error_msg = '', updated_at = ? "
      "WHERE parent_id = ? AND status = 'paused'";
  const char* kPauseSQL =
      "UPDATE transfer_tasks SET status = 'paused', speed_bps = 0, error_msg = '', updated_at = ? "
      "WHERE parent_id = ? AND status IN ('queued', 'failed')";
  const double resumeFolder = Seconds([&] { (void)engine->ResumeDownloadTask(ctx, folder); });
  walked();
  const double pauseFolderRef = bareUpdate(kPauseSQL);
  const double resumeFolderRef = bareUpdate(kResumeSQL);
  Print("resume the folder", resumeFolder, resumeFolderRef);
  // The reference changes the same rows first, and they are queued again
  // for the engine.
  // A bulk change of one user's downloads.
  auto userUpdate = [&](const char* sql, const char* user) {
    std::vector<db::Arg> args{int64_t{1}, std::string(user), std::string("download")};
    (void)database->Exec(ctx, sql, args);
  };
  const char* kPausePendingSQL =
      "UPDATE transfer_tasks SET status = 'paused', speed_bps = 0, updated_at = ? "
      "WHERE user_id = ? AND kind = ? AND status IN ('preparing', 'queued', 'running')";
  const double pauseAllRef = Seconds([&] { userUpdate(kPausePendingSQL, "10001"); });
  (void)bareUpdate(kResumeSQL);
  const double pauseAll = Seconds([&] { (void)engine->PauseAllTransfers(ctx); });
  Print("pause all", pauseAll, pauseAllRef);
  (void)engine->ResumeDownloadTask(ctx, folder);
  walked();
  Print("pause the folder", Seconds([&] { (void)engine->PauseDownloadTask(ctx, folder); }), pauseFolderRef);
  const double countRef =
      bare("SELECT COUNT(*) FROM transfer_tasks WHERE user_id = ? AND status IN ('preparing','queued','running')",
           db::Arg("10001"));
  Print("active-task count (keep-awake poll)", Seconds([&] { (void)q.CountActiveTransferTasks(ctx, "10001"); }),
        countRef);
  const double cancelFolder = Seconds([&] { (void)engine->CancelDownloadTask(ctx, folder); });
  const double cancelRef = bare("DELETE FROM transfer_tasks WHERE parent_id = ?", db::Arg(int64_t{-1}));
  Print("cancel the folder", cancelFolder, cancelRef);

  // One call of 20,000 files, then pause-all over them.
  const int batch = 20000;
  std::vector<DownloadRequest> items;
  for (int i = 0; i < batch; ++i) items.push_back(DownloadRequest{"", "/many/f" + std::to_string(i), false, 4096});
  bool queuedAll = false;
  const double queue = Seconds([&] {
    auto r = engine->QueueDownloads(ctx, 1, "http://127.0.0.1:1/line", items, "", 0);
    queuedAll = r && r->size() == items.size();
  });
  const double queueRef = Seconds([&] {
    auto tx = database->Begin(ctx);
    if (!tx) return;
    auto t = q.WithTx(**tx);
    for (int i = 0; i < batch; ++i) {
      db::CreateTransferTaskParams p;
      p.ParentID = -2;
      p.UserID = "other";
      p.Kind = "download";
      p.Name = "x";
      p.RemotePath = "/x/" + std::to_string(i);
      p.LocalPath = "/l/" + std::to_string(i);
      p.Status = "queued";
      (void)t.CreateTransferTask(ctx, p);
    }
    (void)(*tx)->Commit();
  });
  Print(queuedAll ? "queue 20,000 files in one call" : "queue 20,000 files: FAILED", queue, queueRef, 2.0);
  const double pauseBatch = Seconds([&] { (void)engine->PauseAllDownloads(ctx); });
  const double pauseBatchRef = Seconds([&] { userUpdate(kPausePendingSQL, "other"); });
  Print("pause all of 20,000 queued", pauseBatch, pauseBatchRef, 0.2);
  engine->Shutdown();
  engine.reset();

  // Start-up with automatic resume: every paused child comes back queued
  // and is handed to the dispatcher.
  auto again = std::make_unique<TransferService>(database, settings, std::make_unique<ListingOnly>(0), options);
  // Reference: the same two statements (paused rows queued again, then the
  // pending IDs read in order) over the other user's 20,000 paused rows.
  const double startRef = Seconds([&] {
    userUpdate(
        "UPDATE transfer_tasks SET status = 'queued', speed_bps = 0, updated_at = ? "
        "WHERE user_id = ? AND kind = ? AND status = 'paused'",
        "other");
    std::vector<db::Arg> list{std::string("other"), std::string("download")};
    size_t ids = 0;
    (void)database->Query(ctx,
                          "SELECT id FROM transfer_tasks WHERE user_id = ? AND kind = ? AND is_dir = 0 "
                          "AND status IN ('queued', 'running') ORDER BY created_at ASC, id ASC",
                          list, [&](const db::Row&) -> Result<void> {
                            ++ids;
                            return Ok();
                          });
    sink = ids;
  });
  Print("start-up enqueue", Seconds([&] { again->Start(); }), startRef);
  again->Shutdown();
  (void)getloadavg(load, 3);
  std::printf("peak memory %ld MiB (load average %.2f %.2f %.2f)\n", PeakKiB() / 1024, load[0], load[1], load[2]);
  std::filesystem::remove_all(dir);
  return 0;
}

// A process running the engine killed with SIGKILL in the middle of a
// folder expansion, after some batches of child rows or inside a batch's
// transaction; the next start finds an intact database, and the folder is
// expanded again (or paused, without automatic resume) with no child twice.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "crash_child.h"
#include "engine_fixture.h"

namespace zentora::transfer::testing {
namespace {

// Stops a folder expansion at a chosen batch in a child process and lets the parent's engine
// finish it. The initializer of kChild diverts the child into RunChild, whose on_child_batch
// callback writes a marker file and then blocks. Crash::CrashChild waits for that marker before it
// kills, so the crash point does not depend on timing. The processes share only the fixture's
// folder, with data.db and the marker in it; each has its own FakeFiles, so the parent must set
// the same listing again before its engine starts.
constexpr const char* kChildVar = "ZENTORA_TRANSFER_CRASH_CHILD";
// Child rows are written 200 at a time, as the expected counts below show, so 450 files leave work
// to do after either the first or the second batch.
constexpr int kFiles = 450;

fs::FileList BigListing() {
  fs::FileList l{"/big/", {}};
  for (int i = 0; i < kFiles; ++i) {
    fs::FileItem f;
    f.name = "f" + std::to_string(i);
    f.size = 3;
    l.infos.push_back(f);
  }
  return l;
}

// The child: "<after|inside> <k> <folder>". Queues the folder and stops
// dead at its k-th batch, once written or still inside its transaction,
// after leaving a marker for the parent.
[[noreturn]] void RunChild(const std::string& spec) {
  std::istringstream in(spec);
  std::string mode, dir;
  int k = 0;
  in >> mode >> k >> dir;
  Context ctx = Context::Background();
  auto db = db::OpenAt(ctx, std::filesystem::path(dir) / "data.db");
  if (!db) std::_Exit(3);
  std::shared_ptr<db::Database> database = std::move(*db);
  auto store = appconfig::Store::New(ctx, db::Queries(*database));
  if (!store) std::_Exit(4);
  auto files = std::make_unique<FakeFiles>();
  files->SetListing("/big/", BigListing());
  // Children never finish in the child: its workers wait.
  files->SetScript(BlockAfter(0));
  TransferOptions options;
  options.emit = [](const TransferEvent&) {};
  // Counts committed batches. The callback holds it by reference, which stays valid because
  // RunChild never returns.
  std::atomic<int> batches = 0;
  options.on_child_batch = [&](size_t, bool committed) {
    if (committed) ++batches;
    // The count is raised before this test, so "after" with k = 2 stops on the second commit, with
    // 400 rows stored. "inside" looks at the commits so far: with k = 2 it stops in the
    // uncommitted call that comes when batches is 1, and only the first 200 rows survive.
    const bool stop = mode == "after" ? (committed && batches == k) : (!committed && batches == k - 1);
    if (!stop) return;
    // The temporary stream is closed at the end of this statement, so the marker exists before the
    // thread blocks.
    std::ofstream(std::filesystem::path(dir) / "marker") << "stop";
    // Blocking in the callback keeps the engine from going on; in "inside" mode the transaction is
    // still open when the kill comes.
    for (;;) ::pause();
  };
  auto svc = std::make_shared<TransferService>(database, std::shared_ptr<appconfig::Store>(std::move(*store)),
                                               std::move(files), options);
  svc->Start();
  auto r = svc->QueueDownloads(ctx, 1, kLine, {DownloadRequest{"", "/big", true, 0}}, "", 0);
  if (!r) std::_Exit(5);
  for (;;) ::pause();
}

[[maybe_unused]] const bool kChild = [] {
  if (const char* spec = std::getenv(kChildVar)) RunChild(spec);
  return false;
}();

struct CrashCase {
  const char* name;
  std::string mode;
  int k;
  bool autoResume;
  // Rows from committed batches only; an interrupted batch adds none.
  size_t childrenAtCrash;
};
// Lets the test framework print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const CrashCase& c) { return os << c.name; }

class Crash : public EngineTest, public ::testing::WithParamInterface<CrashCase> {
 protected:
  // Runs the child until it stops at its point, then kills it.
  void CrashChild(const std::string& spec) {
    const pid_t pid = SpawnSelf(kChildVar, spec);
    ASSERT_GT(pid, 0);
    const bool stopped = Eventually([&] { return std::filesystem::exists(dir_ / "marker"); }, 30s);
    int status = 0;
    // Killed before either result is asserted, so a child that never stopped is not left running.
    const bool killed = KillChild(pid, status);
    ASSERT_TRUE(stopped) << "the child never reached its stop";
    ASSERT_TRUE(killed) << status;
  }

  std::string IntegrityCheck() {
    std::string out;
    auto r = db_->Query(ctx_, "PRAGMA integrity_check", {}, [&](const db::Row& row) -> Result<void> {
      out += row.Text(0);
      return Ok();
    });
    // EXPECT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(r);
    return out;
  }
};

TEST_P(Crash, TheNextStartFindsEveryChildOnce) {
  const auto& c = GetParam();
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_auto_resume", c.autoResume ? "true" : "false"));
  CrashChild(c.mode + " " + std::to_string(c.k) + " " + dir_.path().string());
  EXPECT_EQ(IntegrityCheck(), "ok");

  auto folders = queries_->ListTransferTasksByKind(ctx_, {kUser, "download"});
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  const int64_t id = folders->front().ID;
  EXPECT_EQ(folders->front().Status, "preparing");
  auto children = queries_->ListTransferSubtasks(ctx_, {kUser, id});
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), c.childrenAtCrash);
  // Kept to check that the second expansion puts its children in the same local folder as the
  // first.
  const std::string localRoot = folders->front().LocalPath;

  files().SetListing("/big/", BigListing());
  svc().Start();
  if (!c.autoResume) {
    EXPECT_EQ(Status(id), "paused");
    auto paused = queries_->ListTransferSubtasks(ctx_, {kUser, id});
    ASSERT_TRUE(paused);
    // In the case stopped inside the first batch there are no children yet, and this loop checks
    // nothing.
    for (auto& ch : *paused) EXPECT_EQ(ch.Status, "paused");
    ASSERT_TRUE(svc().ResumeDownloadTask(ctx_, id));
  }
  ASSERT_TRUE(WaitRowStatus(id, "completed", 30s)) << Status(id);
  auto after = queries_->ListTransferSubtasks(ctx_, {kUser, id});
  ASSERT_TRUE(after);
  std::set<std::string> remotes;
  for (auto& ch : *after) {
    remotes.insert(ch.RemotePath);
    EXPECT_EQ(std::filesystem::path(ch.LocalPath).parent_path().string(), localRoot);
    EXPECT_EQ(ch.Status, "completed");
  }
  // Rows and distinct remote paths must both be 450. Adding all files again after a crash at 200
  // would give 650 rows but still 450 paths; a lost file would lower both.
  EXPECT_EQ(after->size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(remotes.size(), static_cast<size_t>(kFiles));
  // 450 files of 3 bytes make 1350, so children stored before the crash must not be counted twice.
  EXPECT_EQ(Row(id).TotalBytes, 3 * kFiles);
  EXPECT_EQ(IntegrityCheck(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Folder, Crash,
                         ::testing::Values(CrashCase{"after_one_batch_resumed", "after", 1, true, 200},
                                           CrashCase{"after_two_batches_paused", "after", 2, false, 400},
                                           CrashCase{"inside_the_second_batch_resumed", "inside", 2, true, 200},
                                           CrashCase{"inside_the_first_batch_paused", "inside", 1, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::transfer::testing

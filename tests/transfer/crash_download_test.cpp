// A process downloading through the real cloud file service from the region
// file server stand-in, killed with SIGKILL at byte N of the transfer; the
// next start resumes (or, without automatic resume, pauses) the download,
// which goes on from its partial file and arrives whole.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "fs/fs_fixture.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "services/transfer/service.h"

extern char** environ;

namespace zentora::transfer {
namespace {

using namespace std::chrono_literals;
using fs::testing::PatternBytes;
using fs::testing::ReadLocal;
using fs::testing::Sha256Hex;

// Two suites in one executable must not share this name, or the initializer that ran first would
// take the other suite's child.
constexpr const char* kChildVar = "ZENTORA_TRANSFER_DOWNLOAD_CRASH_CHILD";
constexpr const char* kUser = "10001";
constexpr int64_t kSize = 6 * 1024 * 1024 + 4321;
// The stall, at 2,097,229 bytes, lies above the 1 MiB the parent waits for and below the 6,295,777
// of kSize, so the kill lands in mid-transfer.
constexpr int64_t kStallAt = 2 * 1024 * 1024 + 77;

// The fixture's profile of the stand-in, for the child process.
struct StandinProfile : fs::testing::FsServiceTest {
  using FsServiceTest::ProfileFor;
  void TestBody() override {}
};

// Both processes call this, so the second engine works for the same user and download folder as
// the first. Null on any failure.
std::shared_ptr<appconfig::Store> OpenSettings(const Context& ctx, const std::shared_ptr<db::Database>& database,
                                               const std::filesystem::path& downloads) {
  auto store = appconfig::Store::New(ctx, db::Queries(*database));
  if (!store) return nullptr;
  std::shared_ptr<appconfig::Store> s = std::move(*store);
  if (!s->Set(ctx, "auth.user_id", kUser) || !s->Set(ctx, "setting.download_dir", downloads.string())) return nullptr;
  return s;
}

// The child: "<api base> <file server> <folder>": queues the download and
// runs until it is killed.
[[noreturn]] void RunChild(const std::string& spec) {
  // Fields are split at whitespace, so the folder's path must not contain any.
  std::istringstream in(spec);
  std::string api, line, dir;
  in >> api >> line >> dir;
  Context ctx = Context::Background();
  auto opened = db::OpenAt(ctx, std::filesystem::path(dir) / "data.db");
  // Each setup step has its own exit code, which the parent's failure message shows inside the raw
  // wait status: 3 appears there as 768.
  if (!opened) std::_Exit(3);
  std::shared_ptr<db::Database> database = std::move(*opened);
  auto settings = OpenSettings(ctx, database, std::filesystem::path(dir) / "Downloads");
  if (!settings) std::_Exit(4);
  auto tokens = auth::NewTokenStore(settings.get());
  // Saving a login forgets the user it belonged to: the user comes after.
  if (!tokens->Save(ctx, fs::testing::kLogin) || !settings->Set(ctx, "auth.user_id", kUser)) std::_Exit(5);
  fs::FsOptions options;
  options.api_base = api;
  options.start_background = false;
  auto profile = StandinProfile::ProfileFor(line);
  auto files = fs::NewFsService(
      tokens, [profile](const Context&) -> Result<auth::UserProfile> { return profile; }, options);
  TransferOptions topts;
  topts.emit = [](const TransferEvent&) {};
  auto engine = std::make_shared<TransferService>(database, settings, NewCloudFileOperations(files), topts);
  engine->Start();
  auto r =
      engine->QueueDownloads(ctx, fs::testing::kRegion, line, {DownloadRequest{"", "/big.bin", false, kSize}}, "", 0);
  if (!r) {
    std::fprintf(stderr, "queue: %s\n", r.error().Text().c_str());
    std::_Exit(6);
  }
  for (;;) ::pause();
}

// Runs before main. Without the variable getenv gives null and the tests run as usual.
[[maybe_unused]] const bool kChild = [] {
  if (const char* spec = std::getenv(kChildVar)) RunChild(spec);
  return false;
}();

class DownloadCrash : public fs::testing::FsServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DownloadCrash, ResumesFromThePartialFileAndArrivesWhole) {
  const bool autoResume = GetParam();
  const std::string bytes = PatternBytes(kSize, 99);
  files_.PutFile("personal", "/big.bin", bytes);
  fakes::DownloadFault fault;
  fault.stall_after = kStallAt;
  fault.times = 1;
  files_.SetDownloadFault(fault);
  const std::filesystem::path dir = local_.path();
  const auto part = dir / "Downloads" / "big.bin.part";

  std::string var = std::string(kChildVar) + "=" + api_.BaseURL() + " " + Line() + " " + dir.string();
  // The array holds pointers, not copies, so var must stay alive and unchanged until posix_spawn
  // returns; the null entry ends the list.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(var.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  bool stalled = false;
  for (int i = 0; i < 3000 && !stalled; ++i) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(part, ec);
    // The file does not exist at first, and on an error file_size returns the largest uintmax_t,
    // which would pass the size test alone; hence the check of ec.
    stalled = !ec && size >= 1024 * 1024;
    if (!stalled) std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  // Checked only after the kill and the wait, so a failed run leaves no child behind.
  ASSERT_TRUE(stalled) << "the partial file never reached 1 MiB"
                       << "; child status " << status << ", partial " << std::filesystem::file_size(part, ec)
                       << ", requests " << files_.Requests("GET", "/fs").size() << ", grants " << Grants().size();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Byte N: what the killed process left in its partial file.
  const auto n = std::filesystem::file_size(part);
  // The size is read after the child is reaped, when it can no longer grow.
  ASSERT_LE(n, static_cast<uintmax_t>(kStallAt));
  files_.ClearFaults();
  files_.Release();
  // With the journal emptied, the search for the Range header below sees only requests made after
  // the crash.
  files_.ClearJournal();

  auto opened = db::OpenAt(ctx_, dir / "data.db");
  ASSERT_TRUE(opened);
  std::shared_ptr<db::Database> database = std::move(*opened);
  // SQLite answers a single row "ok" for an intact database and rows of problems otherwise;
  // joining them makes any problem break the comparison.
  std::string integrity;
  ASSERT_TRUE(database->Query(ctx_, "PRAGMA integrity_check", {}, [&](const db::Row& row) -> Result<void> {
    integrity += row.Text(0);
    return Ok();
  }));
  EXPECT_EQ(integrity, "ok");
  auto settings = OpenSettings(ctx_, database, dir / "Downloads");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->Set(ctx_, "setting.transfer_auto_resume", autoResume ? "true" : "false"));
  db::Queries q(*database);
  auto rows = q.ListTransferTasksByKind(ctx_, {kUser, "download"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const int64_t id = rows->front().ID;
  EXPECT_EQ(rows->front().Status, "running");  // as the killed process left it

  // The emit callback refers to these three, so they are declared before the engine and outlive
  // it.
  std::mutex mu;
  std::condition_variable cv;
  std::string last;
  TransferOptions options;
  options.emit = [&](const TransferEvent& e) {
    std::lock_guard lock(mu);
    if (e.task.id == id) last = e.task.status;
    cv.notify_all();
  };
  // The comma runs svc() first for its effect on svc_ and drops its result.
  TransferService engine(database, settings, (svc(), NewCloudFileOperations(svc_)), options);
  engine.Start();
  if (!autoResume) {
    // Read without waiting: the row must already be paused when Start returns.
    EXPECT_EQ(q.GetTransferTask(ctx_, id)->Status, "paused");
    ASSERT_TRUE(engine.ResumeDownloadTask(ctx_, id));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return last == "completed"; })) << last;
  }
  engine.Shutdown();
  EXPECT_EQ(Sha256Hex(ReadLocal(dir / "Downloads" / "big.bin")), Sha256Hex(bytes));
  auto gets = files_.Requests("GET", "/fs");
  // The hash would also match after a download from byte 0, so the header is what proves the
  // resume: with n = 1,500,000 it must be "bytes=1500000-".
  bool resumed = false;
  for (auto& r : gets) {
    for (auto& [k, v] : r.headers) {
      if (k == "Range" && v == "bytes=" + std::to_string(n) + "-") resumed = true;
    }
  }
  EXPECT_TRUE(resumed) << "no request went on from byte " << n;
}

INSTANTIATE_TEST_SUITE_P(Transfer, DownloadCrash, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "auto_resume" : "paused_then_resumed"; });

}  // namespace
}  // namespace zentora::transfer

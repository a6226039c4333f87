// A process moving bytes through the real cloud file service and the
// region file server stand-in, killed with SIGKILL in the middle of a
// transfer; the next start resumes (or, without automatic resume, pauses)
// the task, which goes on from where the killed process left it and
// arrives whole: a download from its partial file, an upload under the
// checksum stored with its task, so the blocks the server already holds
// are not sent again.
#include <unistd.h>

#include <set>
#include <sstream>

#include "crash_child.h"
#include "fs/fs_fixture.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "services/transfer/service.h"

namespace zentora::transfer {
namespace {

using namespace std::chrono_literals;
using fs::testing::PatternBytes;
using fs::testing::ReadLocal;
using fs::testing::Sha256Hex;
using fs::testing::WriteLocal;

constexpr const char* kChildVar = "ZENTORA_TRANSFER_BYTES_CRASH_CHILD";
constexpr const char* kUser = "10001";
constexpr int64_t kDownloadSize = 6 * 1024 * 1024 + 4321;
constexpr int64_t kStallAt = 2 * 1024 * 1024 + 77;
// Six 4 MiB blocks, the last one short.
constexpr int64_t kUploadSize = 5 * 4 * 1024 * 1024 + 12345;
// The block whose reply the stand-in holds until the child is killed: the
// server has stored blocks 0 to 2 by then.
constexpr int kHeldBlock = 2;

// The fixture's profile of the stand-in, for the child process.
struct StandinProfile : fs::testing::FsServiceTest {
  using FsServiceTest::ProfileFor;
  void TestBody() override {}
};

std::shared_ptr<appconfig::Store> OpenSettings(const Context& ctx, const std::shared_ptr<db::Database>& database,
                                               const std::filesystem::path& downloads) {
  auto store = appconfig::Store::New(ctx, db::Queries(*database));
  if (!store) return nullptr;
  std::shared_ptr<appconfig::Store> s = std::move(*store);
  if (!s->Set(ctx, "auth.user_id", kUser) || !s->Set(ctx, "setting.download_dir", downloads.string())) return nullptr;
  return s;
}

std::filesystem::path UploadSource(const std::filesystem::path& dir) { return dir / "up" / "big.bin"; }

// The child: "<download|upload> <api base> <file server> <folder>": queues
// the transfer and runs until it is killed.
[[noreturn]] void RunChild(const std::string& spec) {
  std::istringstream in(spec);
  std::string kind, api, line, dir;
  in >> kind >> api >> line >> dir;
  Context ctx = Context::Background();
  auto opened = db::OpenAt(ctx, std::filesystem::path(dir) / "data.db");
  if (!opened) std::_Exit(3);
  std::shared_ptr<db::Database> database = std::move(*opened);
  auto settings = OpenSettings(ctx, database, std::filesystem::path(dir) / "Downloads");
  if (!settings) std::_Exit(4);
  auto tokens = auth::NewTokenStore(settings);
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
  Result<std::vector<TransferTask>> r = std::vector<TransferTask>{};
  if (kind == "download") {
    r = engine->QueueDownloads(ctx, fs::testing::kRegion, line, {DownloadRequest{"", "/big.bin", false, kDownloadSize}},
                               "", 0);
  } else {
    r = engine->QueueUploads(ctx, fs::testing::kRegion, line, "/incoming", {UploadRequest{UploadSource(dir).string()}},
                             "", 0);
  }
  if (!r) {
    std::fprintf(stderr, "queue: %s\n", r.error().Text().c_str());
    std::_Exit(6);
  }
  for (;;) ::pause();
}

[[maybe_unused]] const bool kChild = [] {
  if (const char* spec = std::getenv(kChildVar)) RunChild(spec);
  return false;
}();

struct CrashCase {
  const char* name;
  std::string kind;
  bool autoResume;
};
std::ostream& operator<<(std::ostream& os, const CrashCase& c) { return os << c.name; }

class BytesCrash : public fs::testing::FsServiceTest, public ::testing::WithParamInterface<CrashCase> {
 protected:
  // Starts the child on the transfer; `stopped` tells when it has reached
  // the point to kill it at. Kills it there.
  void CrashChild(const std::string& kind, const std::function<bool()>& stopped) {
    const pid_t pid = testing::SpawnSelf(kChildVar, kind + " " + api_.BaseURL() + " " + Line() + " " + dir().string());
    ASSERT_GT(pid, 0);
    bool reached = false;
    for (int i = 0; i < 3000 && !reached; ++i) {
      reached = stopped();
      if (!reached) std::this_thread::sleep_for(10ms);
    }
    int status = 0;
    const bool killed = testing::KillChild(pid, status);
    ASSERT_TRUE(reached) << "the child never reached its stop; status " << status << ", grants " << Grants().size();
    ASSERT_TRUE(killed) << status;
  }

  std::filesystem::path dir() const { return local_.path(); }
};

TEST_P(BytesCrash, TheNextStartGoesOnWhereTheKilledProcessStopped) {
  const auto& c = GetParam();
  const bool download = c.kind == "download";
  const std::string bytes = PatternBytes(download ? kDownloadSize : kUploadSize, 99);
  const auto part = dir() / "Downloads" / "big.bin.part";
  std::string heldChecksum;
  if (download) {
    files_.PutFile("personal", "/big.bin", bytes);
    fakes::DownloadFault fault;
    fault.stall_after = kStallAt;
    fault.times = 1;
    files_.SetDownloadFault(fault);
    // Byte N: the killed process has written at least 1 MiB of its partial
    // file and stalls before kStallAt.
    CrashChild(c.kind, [&] {
      std::error_code ec;
      const auto size = std::filesystem::file_size(part, ec);
      return !ec && size >= 1024 * 1024;
    });
  } else {
    WriteLocal(UploadSource(dir()), bytes);
    files_.SetFault(fakes::FileFault{.method = "POST",
                                     .path = "/fs/block_file",
                                     .query = {{"block_index", std::to_string(kHeldBlock)}},
                                     .times = 1,
                                     .hold = true});
    CrashChild(c.kind, [&] {
      for (auto& r : files_.Requests("POST", "/fs/block_file")) {
        if (r.query["block_index"] == std::to_string(kHeldBlock)) {
          heldChecksum = r.query["checksum"];
          return true;
        }
      }
      return false;
    });
    ASSERT_FALSE(heldChecksum.empty());
    EXPECT_EQ(files_.HeldBlocks(heldChecksum), (std::vector<int64_t>{0, 1, 2}));
  }
  if (HasFatalFailure()) return;
  const int64_t n = download ? static_cast<int64_t>(std::filesystem::file_size(part)) : 0;
  if (download) {
    ASSERT_LE(n, kStallAt);
  }
  files_.ClearFaults();
  files_.Release();
  files_.ClearJournal();

  auto opened = db::OpenAt(ctx_, dir() / "data.db");
  ASSERT_TRUE(opened);
  std::shared_ptr<db::Database> database = std::move(*opened);
  auto integrity = [&] {
    std::string out;
    EXPECT_TRUE(database->Query(ctx_, "PRAGMA integrity_check", {}, [&](const db::Row& row) -> Result<void> {
      out += row.Text(0);
      return Ok();
    }));
    return out;
  };
  EXPECT_EQ(integrity(), "ok");
  auto settings = OpenSettings(ctx_, database, dir() / "Downloads");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->Set(ctx_, "setting.transfer_auto_resume", c.autoResume ? "true" : "false"));
  db::Queries q(*database);
  auto rows = q.ListTransferTasksByKind(ctx_, {kUser, c.kind});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const int64_t id = rows->front().ID;
  EXPECT_EQ(rows->front().Status, "running");  // as the killed process left it
  if (!download) {
    EXPECT_EQ(rows->front().Checksum, heldChecksum);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string last;
  TransferOptions options;
  options.emit = [&](const TransferEvent& e) {
    std::lock_guard lock(mu);
    if (e.task.id == id) last = statusText(e.task.status);
    cv.notify_all();
  };
  TransferService engine(database, settings, (svc(), NewCloudFileOperations(svc_)), options);
  engine.Start();
  if (!c.autoResume) {
    EXPECT_EQ(q.GetTransferTask(ctx_, id)->Status, "paused");
    auto resumed = download ? engine.ResumeDownloadTask(ctx_, id) : engine.ResumeUploadTask(ctx_, id);
    ASSERT_TRUE(resumed);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return last == "completed"; })) << last;
  }
  engine.Shutdown();
  EXPECT_EQ(integrity(), "ok");

  if (download) {
    EXPECT_EQ(Sha256Hex(ReadLocal(dir() / "Downloads" / "big.bin")), Sha256Hex(bytes));
    bool resumed = false;
    for (auto& r : files_.Requests("GET", "/fs")) {
      for (auto& [k, v] : r.headers) {
        if (k == "Range" && v == "bytes=" + std::to_string(n) + "-") resumed = true;
      }
    }
    EXPECT_TRUE(resumed) << "no request went on from byte " << n;
    return;
  }
  auto stored = files_.ReadFile("personal", "/incoming/big.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(Sha256Hex(*stored), Sha256Hex(bytes));
  EXPECT_EQ(q.GetTransferTask(ctx_, id)->Checksum, heldChecksum);
  // The first block always goes again; the server's answer to it names the
  // blocks it holds for the checksum, which are not sent a second time.
  std::multiset<std::string> sent;
  for (auto& r : files_.Requests("POST", "/fs/block_file")) {
    EXPECT_EQ(r.query["checksum"], heldChecksum);
    sent.insert(r.query["block_index"]);
  }
  EXPECT_EQ(sent, (std::multiset<std::string>{"0", "3", "4", "5"}));
}

INSTANTIATE_TEST_SUITE_P(Transfer, BytesCrash,
                         ::testing::Values(CrashCase{"download_auto_resume", "download", true},
                                           CrashCase{"download_paused_then_resumed", "download", false},
                                           CrashCase{"upload_auto_resume", "upload", true},
                                           CrashCase{"upload_paused_then_resumed", "upload", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::transfer

// The engine against the region file server stand-in, through the real
// cloud file service: mixed transfers with their bytes checked, and a
// download queued through the runtime endpoint of the browser-mode shell.
#include <httplib.h>

#include <functional>
#include <future>
#include <regex>

#include "fs/fs_fixture.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "services/transfer/service.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "standin_fixture.h"
#include "testlib/event_stream.h"

namespace zentora::transfer {
namespace {

using namespace std::chrono_literals;
using fs::testing::PatternBytes;
using fs::testing::ReadLocal;
using fs::testing::Sha256Hex;
using fs::testing::WriteLocal;

using testing::EngineOverStandin;

// The emit hook, running on engine threads, records events under `mu`, while the test waits on the
// same mutex for all twenty tasks to report completed. The files themselves are then compared by
// hash, so a completed status over damaged bytes still fails.
TEST_F(EngineOverStandin, TwentyMixedTransfersArriveWhole) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, std::string> last;
  int running = 0, most_running = 0;
  std::map<int64_t, bool> is_running;
  TransferOptions options;
  options.emit = [&](const TransferEvent& e) {
    std::lock_guard lock(mu);
    last[e.task.id] = statusText(e.task.status);
    const bool now_running = statusText(e.task.status) == "running";
    // Counts changes of state, not events: a task reporting queued, running, running, completed
    // adds 1 at its first running, nothing at the second, and takes 1 off at the end. A task not
    // seen before starts as false in the map.
    if (now_running != is_running[e.task.id]) running += now_running ? 1 : -1;
    is_running[e.task.id] = now_running;
    most_running = std::max(most_running, running);
    cv.notify_all();
  };
  auto& engine = Engine(options);
  engine.Start();

  // Ten downloads and ten uploads; two of each go in 4 MiB blocks or past them.
  std::vector<DownloadRequest> downloads;
  std::map<std::string, std::string> want_local;  // local file name -> SHA-256
  for (int i = 0; i < 10; ++i) {
    // Download 0 is exactly three 4 MiB blocks and download 1 runs 7919 bytes into a fourth; the
    // others go from 210,458 bytes (i = 2) to 943,561 (i = 9).
    const size_t size = i < 2 ? 12 * 1024 * 1024 + i * 7919 : 1000 + i * 104729;
    auto bytes = PatternBytes(size, 100 + i);
    const std::string name = "d" + std::to_string(i) + ".bin";
    files_.PutFile("personal", "/remote/" + name, bytes);
    // The name is left empty; the checks below expect the local file under the last part of the
    // remote path.
    downloads.push_back(DownloadRequest{"", "/remote/" + name, false, static_cast<int64_t>(size)});
    want_local[name] = Sha256Hex(bytes);
  }
  std::vector<UploadRequest> uploads;
  std::map<std::string, std::string> want_remote;
  for (int i = 0; i < 10; ++i) {
    // Unlike the downloads, upload 0 is not a whole number of blocks: 11 MiB is two of 4 MiB and a
    // rest of 3 MiB.
    const size_t size = i < 2 ? 11 * 1024 * 1024 + i * 4099 : 2000 + i * 65537;
    auto bytes = PatternBytes(size, 200 + i);
    const std::string name = "u" + std::to_string(i) + ".bin";
    WriteLocal(local_ / "up" / name, bytes);
    uploads.push_back(UploadRequest{(local_ / "up" / name).string()});
    want_remote[name] = Sha256Hex(bytes);
  }
  auto d = engine.QueueDownloads(ctx_, fs::testing::kRegion, Line(), downloads, "", 0);
  ASSERT_TRUE(d) << d.error().Text();
  auto u = engine.QueueUploads(ctx_, fs::testing::kRegion, Line(), "/incoming", uploads, "", 0);
  ASSERT_TRUE(u) << u.error().Text();
  std::vector<int64_t> ids;
  for (auto& t : *d) ids.push_back(t.id);
  for (auto& t : *u) ids.push_back(t.id);
  ASSERT_EQ(ids.size(), 20u);

  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 120s,
                            [&] {
                              // A task without an event yet gets an empty status here, which
                              // counts as not completed.
                              for (int64_t id : ids) {
                                if (last[id] != "completed") return false;
                              }
                              return true;
                            }))
        << "not all completed; e.g. " << StatusOf(ids.front()) << " / " << StatusOf(ids.back());
    // The fixture stores a transfer concurrency of 5, and `most_running` counts downloads and
    // uploads together. This is an upper bound; it does not show that five ever ran at once.
    EXPECT_LE(most_running, 5);
  }
  engine_->Shutdown();  // the event hook above uses this test's locals
  for (auto& [name, sum] : want_local) {
    EXPECT_EQ(Sha256Hex(ReadLocal(local_ / "Downloads" / name)), sum) << name;
  }
  for (auto& [name, sum] : want_remote) {
    auto stored = files_.ReadFile("personal", "/incoming/" + name);
    ASSERT_TRUE(stored) << name;
    EXPECT_EQ(Sha256Hex(*stored), sum) << name;
  }
}

// Folder tasks end to end: a cloud tree downloaded and a local tree
// uploaded through the expansion, every file whole.
TEST_F(EngineOverStandin, FolderTreesDownloadAndUploadWhole) {
  auto& engine = RecordingEngine();
  engine.Start();
  std::map<std::string, std::string> want;  // path below the tree -> SHA-256
  const std::vector<std::string> names = {"a.bin", "sub/b.bin", "sub/deep/c.bin", "sub/deep/d.bin"};
  for (size_t i = 0; i < names.size(); ++i) {
    // The same bytes go to the cloud tree and the local tree, so one map of hashes serves both
    // directions. Sizes run from 5000 to 215,003 bytes.
    auto bytes = PatternBytes(5000 + i * 70001, 300 + static_cast<int>(i));
    files_.PutFile("personal", "/tree/" + names[i], bytes);
    WriteLocal(local_ / "up" / "tree" / names[i], bytes);
    want[names[i]] = Sha256Hex(bytes);
  }
  auto d = engine.QueueDownloads(ctx_, fs::testing::kRegion, Line(), {DownloadRequest{"", "/tree", true, 0}}, "", 0);
  ASSERT_TRUE(d) << d.error().Text();
  auto u = engine.QueueUploads(ctx_, fs::testing::kRegion, Line(), "/incoming",
                               {UploadRequest{(local_ / "up" / "tree").string()}}, "", 0);
  ASSERT_TRUE(u) << u.error().Text();
  // Each folder request is followed through a single task, whose completed status must mean that
  // every file below it is in place, since the hashes are read right after.
  const int64_t down = d->front().id, up = u->front().id;
  ASSERT_TRUE(WaitLast([&](auto& last) { return last[down] == "completed" && last[up] == "completed"; }, 60s))
      << StatusOf(down) << " / " << StatusOf(up);
  engine_->Shutdown();
  for (auto& [name, sum] : want) {
    EXPECT_EQ(Sha256Hex(ReadLocal(local_ / "Downloads" / "tree" / name)), sum) << name;
    auto stored = files_.ReadFile("personal", "/incoming/tree/" + name);
    ASSERT_TRUE(stored) << name;
    EXPECT_EQ(Sha256Hex(*stored), sum) << name;
  }
}

// A download cancelled mid-transfer, or cleared while paused, leaves no
// partial file behind: nothing could ever resume it.
TEST_F(EngineOverStandin, CancelAndClearLeaveNoPartialFile) {
  auto& engine = RecordingEngine();
  engine.Start();
  const auto downloads = local_ / "Downloads";
  // The first pass cancels a running download; the second pauses it and then clears it. Both must
  // end with the same empty folder state.
  for (bool cancel : {true, false}) {
    const std::string name = cancel ? "cancelled.bin" : "cleared.bin";
    files_.PutFile("personal", "/" + name, PatternBytes(3 * 1024 * 1024, 5));
    fakes::DownloadFault fault;
    fault.path = "/" + name;
    // Stalling after 1 MiB of 3 MiB holds the transfer open, so the cancel or pause meets it
    // midway instead of racing its end.
    fault.stall_after = 1024 * 1024;
    fault.times = 1;
    files_.SetDownloadFault(fault);
    auto q =
        engine.QueueDownloads(ctx_, fs::testing::kRegion, Line(), {DownloadRequest{"", "/" + name, false, 0}}, "", 0);
    ASSERT_TRUE(q) << q.error().Text();
    const int64_t id = q->front().id;
    const auto part = downloads / (name + ".part");
    bool stalled = false;
    // Polls for about 30 seconds at most (3000 waits of 10 ms).
    for (int i = 0; i < 3000 && !stalled; ++i) {
      std::error_code ec;
      // For a missing file `file_size` sets `ec` and returns the largest value of its type, which
      // would pass the size comparison; `!ec` rules that out.
      stalled = std::filesystem::file_size(part, ec) >= 1024 * 1024 && !ec;
      if (!stalled) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(stalled) << StatusOf(id) << "; events: " << Seen(id);
    ASSERT_TRUE(std::filesystem::exists(downloads / (name + ".part.info")));
    if (cancel) {
      ASSERT_TRUE(engine.CancelDownloadTask(ctx_, id));
      ASSERT_TRUE(WaitLast([&](auto& last) { return last[id] == "canceled"; }, 30s)) << Seen(id);
    } else {
      ASSERT_TRUE(engine.PauseDownloadTask(ctx_, id));
      // The clear must meet a paused task, so the test waits for the reported pause and not just
      // for the call's return.
      ASSERT_TRUE(WaitLast([&](auto& last) { return last[id] == "paused"; }, 30s)) << StatusOf(id) << "; " << Seen(id);
      ASSERT_TRUE(std::filesystem::exists(part)) << "a paused download keeps its partial file";
      ASSERT_TRUE(engine.ClearDownloadTask(ctx_, id));
    }
    // Released only after the task has ended, so the cancel or pause had to work while the server
    // was still stalling.
    files_.Release();
    EXPECT_EQ(StatusOf(id), "<gone>");
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_FALSE(std::filesystem::exists(downloads / (name + ".part.info")));
    EXPECT_FALSE(std::filesystem::exists(downloads / name));
  }
}

// Browser mode: the page's calls reach the engine through the runtime
// endpoint, and its events come back on the event stream.
TEST_F(EngineOverStandin, QueuedThroughTheRuntimeEndpointReachesCompletedWithOrderedEvents) {
  files_.PutFile("personal", "/remote/page.bin", PatternBytes(3 * 1024 * 1024, 7));
  // The engine needs a host when it is built, and the app needs the built engine as a service. The
  // relay breaks this circle: the engine gets it now, and the app is attached to it later.
  auto desktop = std::make_shared<shell::HostRelay>();
  TransferOptions engine_options;
  engine_options.host = desktop;
  auto& engine = Engine(engine_options);
  engine.Start();

  shell::AssetTree tree;
  tree.Add("index.html", "<!doctype html><title>t</title>");
  shell::AppOptions options;
  options.name = "Quorrel";
  options.args = {"quorrel"};
  options.mode = shell::Mode::kBrowser;
  options.assets = &tree;
  options.services = {shell::Bind(engine_)};
  auto ready = std::make_shared<std::promise<std::string>>();
  auto url = ready->get_future();
  options.on_browser_ready = [ready](const std::string& u) { ready->set_value(u); };
  auto created = shell::App::New(std::move(options));
  ASSERT_TRUE(created) << created.error().Text();
  std::shared_ptr<shell::App> app = *created;
  desktop->Attach(app);
  std::thread runner([app] {
    (void)app->Run();
    app->Stop();
  });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the process. Declared after `runner`, this guard is destroyed first, so it can quit the
  // app and join the thread before that happens.
  struct Stop {
    std::shared_ptr<shell::App> app;
    std::shared_ptr<shell::HostRelay> desktop;
    std::thread& runner;
    ~Stop() {
      app->Quit();
      if (runner.joinable()) runner.join();
      desktop->Detach();
    }
  } stop{app, desktop, runner};
  ASSERT_EQ(url.wait_for(10s), std::future_status::ready);
  std::smatch m;
  const std::string start = url.get();
  // The matches in `m` point into `start`, which therefore has to be a named string that outlives
  // them.
  ASSERT_TRUE(std::regex_match(start, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?zentora_secret=([0-9a-f]{64}))")));
  const int port = std::stoi(m[1]);
  const httplib::Headers headers{{"Cookie", "zentora_secret=" + std::string(m[2])},
                                 {"Origin", "http://127.0.0.1:" + std::to_string(port)}};

  // Opened before the call is posted, so that the task's first event, queued, is also in the
  // captured text.
  zentora::testing::EventStream page(port, headers);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(30));
  // Like a page: ready once the stream is open.
  ASSERT_TRUE(page.WaitFor(": open", 30s));
  ASSERT_TRUE(client.Post("/__runtime/ready", headers, "{}", "application/json"));

  const uint32_t method = shell::MethodID("transfer", "TransferService", "QueueDownloads");
  // The arguments follow `QueueDownloads` without its context, which the page does not send.
  // `Line()` is pasted in unescaped, so it must not contain quotes or backslashes. The size is 3 *
  // 1024 * 1024.
  const std::string args =
      R"([1,")" + Line() + R"(",[{"name":"","path":"/remote/page.bin","isDir":false,"size":3145728}],"personal",0])";
  auto res = client.Post("/__runtime/call", headers,
                         R"({"callId":"q1","methodId":)" + std::to_string(method) + R"(,"args":)" + args + "}",
                         "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto reply = json::Parse(res->body);
  ASSERT_TRUE(reply) << res->body;
  ASSERT_TRUE((*reply).contains("result")) << res->body;
  const int64_t id = (*reply)["result"][0]["id"].get<int64_t>();

  ASSERT_TRUE(page.WaitFor(R"("status":"completed")", 60s)) << page.text();
  std::vector<std::string> statuses;
  const std::string stream = page.text();
  // Matches one whole event: its name line, a single data line captured as JSON, and the blank
  // line that ends it.
  std::regex event(R"(event: transfer:update\ndata: (\{[^\n]*\})\n\n)");
  for (auto it = std::sregex_iterator(stream.begin(), stream.end(), event); it != std::sregex_iterator(); ++it) {
    auto payload = json::Parse((*it)[1].str());
    ASSERT_TRUE(payload);
    if ((*payload)["task"]["id"].get<int64_t>() != id) continue;
    EXPECT_EQ((*payload)["kind"], "download");
    statuses.push_back((*payload)["task"]["status"].get<std::string>());
  }
  // Also guards the indexing below, which needs at least two entries.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses.front(), "queued");
  EXPECT_EQ(statuses[1], "running");
  EXPECT_EQ(statuses.back(), "completed");
  // Repeated running events are allowed between the first and last status, but nothing else:
  // queued, running, running, completed passes, while a return to queued would fail.
  for (size_t i = 1; i + 1 < statuses.size(); ++i) EXPECT_EQ(statuses[i], "running") << i;
  EXPECT_EQ(Sha256Hex(ReadLocal(local_ / "Downloads" / "page.bin")), Sha256Hex(PatternBytes(3 * 1024 * 1024, 7)));
  app->Quit();
  // After this join the guard's destructor finds the thread no longer joinable and skips its own.
  runner.join();
}

}  // namespace
}  // namespace zentora::transfer

/*
 * Runs the update service against a real loopback server and settings store, covering checks, the
 * ignored version, developer mode and downloads. Most tests publish a manifest, let the service
 * check it, then download with the same URL and checksum, because a download is accepted only for
 * what the last check offered. Results are read from the returned value, the error text, the
 * events kept by the shell recorder, the server's request counts and the files under tmp. Error
 * texts and event messages are compared literally, so changing the wording in the service breaks
 * these tests.
 */
#include "services/update/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "update/update_fixture.h"

namespace zentora::update::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(UpdateBinding, ListsTheSixMethodsByName) {
  // A null service is enough here: the test reads the method table and calls none of its entries.
  auto binding = shell::Bind(std::shared_ptr<Service>());
  std::vector<std::string> names;
  for (const auto& m : binding.methods) names.push_back(m.name);
  // The comparison includes the order, and the index 3 used below relies on it to mean
  // DownloadUpdate, whose two arguments are the URL and the checksum.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "zentora/services/update.Service.CheckForUpdates",
                       "zentora/services/update.Service.CheckForUpdatesManual",
                       "zentora/services/update.Service.IgnoreVersion",
                       "zentora/services/update.Service.DownloadUpdate",
                       "zentora/services/update.Service.InstallDownloadedUpdate",
                       "zentora/services/update.Service.DownloadAndInstall",
                   }));
  EXPECT_EQ(binding.methods[3].arity, 2u);  // the call context is not an argument
}

// ---------------------------------------------------------------- checks

TEST_F(UpdateTest, NewerVersionIsOfferedWithTheEntryAsWritten) {
  // The spaces around the URL, the "v" and the checksum prefix must all come back unchanged; the
  // service may normalize them for comparing, not in the result.
  server_.SetManifest(ManifestJSON("v3.2.0", " https://dl/p.run ", "sha256:AB"));
  auto r = Make()->CheckForUpdates(ctx_).value();
  EXPECT_TRUE(r.hasUpdate);
  EXPECT_EQ(r.currentVersion, "3.1.2");
  EXPECT_EQ(r.latestVersion, "v3.2.0");
  EXPECT_EQ(r.releaseDate, "2025-01-02");
  EXPECT_EQ(r.releaseNotes, "notes");
  EXPECT_EQ(r.downloadUrl, " https://dl/p.run ");
  EXPECT_EQ(r.checksum, "sha256:AB");
  EXPECT_EQ(r.platform, "linux-amd64");
}

TEST_F(UpdateTest, ManifestWithoutThisPlatformOffersNothing) {
  // A far newer version with no entry for this platform is a successful check without an offer,
  // not an error, and latestVersion stays empty.
  server_.SetManifest(ManifestJSON("9.0.0", "https://dl/p.exe", "00", false, "windows-amd64"));
  auto r = Make()->CheckForUpdates(ctx_).value();
  EXPECT_FALSE(r.hasUpdate);
  EXPECT_EQ(r.currentVersion, "3.1.2");
  EXPECT_EQ(r.latestVersion, "");
  EXPECT_EQ(r.platform, "linux-amd64");
}

struct FailingCheck {
  std::string name;
  std::string body;
  int status;
  std::string want;
};

TEST_F(UpdateTest, FailingChecksNameTheirCause) {
  // The want texts are complete errors. "3..1" has an empty middle part and is invalid, while
  // "v+7" has nothing left once the prefix and the build suffix are dropped, so it reports an
  // empty version just as the blank one does.
  const FailingCheck cases[] = {
      {"status", "{}", 404, "request update manifest failed: status 404"},
      {"bad version", ManifestJSON("3.1.x", "u", ""), 200, "invalid version: 3.1.x"},
      {"double dot", ManifestJSON("3..1", "u", ""), 200, "invalid version: 3..1"},
      {"blank version", ManifestJSON("  ", "u", ""), 200, "update manifest is invalid: version is empty"},
      {"only build", ManifestJSON("v+7", "u", ""), 200, "update manifest is invalid: version is empty"},
      {"no url", ManifestJSON("3.2.0", "  ", ""), 200, "update manifest is invalid: missing download url"},
  };
  // One service runs through all the cases, so a failed check must not disturb the next one.
  auto service = Make();
  for (const auto& c : cases) {
    server_.SetManifest(c.body, c.status);
    auto r = service->CheckForUpdates(ctx_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // The default status of 200 replaces the last case's status, and a number where a string belongs
  // makes the parse fail. Only the start of the text is fixed; the rest is the parser's own
  // detail.
  server_.SetManifest(R"({"version": 3})");
  auto r = service->CheckForUpdates(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("parse update manifest failed: ")) << r.error().Text();
}

TEST_F(UpdateTest, UnreachableManifestFailsAsARequest) {
  auto o = DefaultOptions();
  // Nothing is expected to listen on port 1, so the connection itself fails and there is no status
  // to report.
  o.manifest_url = "http://127.0.0.1:1/zentora/v3/update.json";
  auto r = Make(o)->CheckForUpdates(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("request update manifest failed: ")) << r.error().Text();
}

TEST_F(UpdateTest, IgnoredVersionHidesOnlyFromAutomaticChecks) {
  auto service = Make();
  // The version is trimmed before it is stored.
  ASSERT_TRUE(service->IgnoreVersion(ctx_, " 3.1.3 ").has_value());
  EXPECT_EQ(store_->Get("setting.update_ignored_version").value_or(""), "3.1.3");

  // "v3.1.3+9" matches the ignored "3.1.3", so the prefix and the build suffix do not count. The
  // automatic result still names the latest version but withholds the URL, while a manual check
  // offers it.
  server_.SetManifest(ManifestJSON("v3.1.3+9", "https://dl/p.run", ""));
  auto automatic = service->CheckForUpdates(ctx_).value();
  EXPECT_FALSE(automatic.hasUpdate);
  EXPECT_EQ(automatic.latestVersion, "v3.1.3+9");
  EXPECT_EQ(automatic.downloadUrl, "");
  EXPECT_TRUE(service->CheckForUpdatesManual(ctx_).value().hasUpdate);

  // A mandatory release is offered by the automatic check although its version is ignored.
  server_.SetManifest(ManifestJSON("3.1.3", "https://dl/p.run", "", /*mandatory=*/true));
  EXPECT_TRUE(service->CheckForUpdates(ctx_).value().hasUpdate);

  ASSERT_TRUE(service->IgnoreVersion(ctx_, "3.1.3.0").has_value());
  server_.SetManifest(ManifestJSON("3.1.3", "https://dl/p.run", ""));
  EXPECT_TRUE(service->CheckForUpdates(ctx_).value().hasUpdate);

  auto blank = service->IgnoreVersion(ctx_, "   ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "version cannot be empty");

  // Under the call's context: a call the page already cancelled stores nothing.
  auto cancelled = Context::Background().Child();
  cancelled.Cancel();
  auto late = service->IgnoreVersion(cancelled, "3.1.4");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), ErrorKind::kCancelled) << late.error().Text();
  // Still the value from the last successful call, so neither the blank nor the cancelled one
  // wrote anything.
  EXPECT_EQ(store_->Get("setting.update_ignored_version").value_or(""), "3.1.3.0");
}

TEST_F(UpdateTest, DeveloperModeReadsTheTestManifestWithTheSameQuery) {
  // The regular manifest is older than the running 3.1.2 and the test manifest newer, so hasUpdate
  // alone tells which one was read.
  server_.SetManifest(ManifestJSON("3.1.0", "https://dl/p.run", ""));
  server_.SetTestManifest(ManifestJSON("3.9.0-beta.2", "https://dl/test.run", ""));
  auto service = Make();
  // Case and surrounding spaces do not matter in the setting: " YES " turns the mode on.
  ASSERT_TRUE(store_->Set(ctx_, "setting.developer_mode", " YES ").has_value());
  auto r = service->CheckForUpdates(ctx_).value();
  EXPECT_TRUE(r.hasUpdate);
  EXPECT_EQ(r.latestVersion, "3.9.0-beta.2");
  // The counter key ends in the value of x, so this also proves that the query of manifest_url was
  // carried over to the test manifest.
  EXPECT_EQ(server_.requests("/zentora/v3/update-test.json?1"), 1);

  // An unknown word counts as off. The regular manifest's count of 1 comes from this second check,
  // so the first one did not touch it.
  ASSERT_TRUE(store_->Set(ctx_, "setting.developer_mode", "maybe").has_value());
  EXPECT_FALSE(service->CheckForUpdates(ctx_).value().hasUpdate);
  EXPECT_EQ(server_.requests("/zentora/v3/update.json"), 1);
  EXPECT_EQ(store_->Get("setting.developer_mode").value_or(""), "maybe");  // not written back
}

// ---------------------------------------------------------------- download

TEST_F(UpdateTest, DownloadSendsItsEventsInOrder) {
  // 256 KiB in four pieces of 64 KiB with no pause between them.
  std::string body(256 * 1024, 'x');
  Package p;
  p.delivery = Delivery::kSteady;
  p.pieces = 4;
  auto service = Make();
  auto url = OfferChecked(*service, "quorrel-3.2.0.run", body, p);
  // The manifest holds the bare URL and bare digits. Spaces around the URL and a "sha256:" prefix
  // must still match that offer.
  auto r = service->DownloadUpdate(ctx_, " " + url + " ", "sha256:" + Sha256Hex(body)).value();

  EXPECT_EQ(r.fileExtension, ".run");
  EXPECT_EQ(r.size, static_cast<int64_t>(body.size()));
  EXPECT_EQ(fs::path(r.filePath).filename(), "update.run");
  EXPECT_EQ(paths::ReadFile(r.filePath).value(), body);
  EXPECT_EQ(fs::path(r.filePath).parent_path().parent_path(), dir_ / "tmp");
  EXPECT_TRUE(fs::path(r.filePath).parent_path().filename().string().starts_with("zentora-update-"));

  auto events = shell_.events();
  // One start event, at least two progress events, then the completed and ready events; the slice
  // below relies on this layout.
  ASSERT_GE(events.size(), 5u);
  for (const auto& e : events) EXPECT_EQ(e.name, "update:progress");
  EXPECT_EQ(events.front().event.phase, "downloading");
  EXPECT_EQ(events.front().event.message, "开始下载更新");
  EXPECT_EQ(events.front().event.percent, 0);

  // Progress: from 0 up to 100, with the bytes and the total.
  std::vector<SeenEvent> progress(events.begin() + 1, events.end() - 2);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().event.percent, 0);
  EXPECT_EQ(progress.front().event.downloadedBytes, 0);
  // Percentages may repeat but must not fall.
  double last = -1;
  for (const auto& e : progress) {
    EXPECT_EQ(e.event.message, "正在下载更新");
    EXPECT_EQ(e.event.totalBytes, static_cast<int64_t>(body.size()));
    EXPECT_GE(e.event.percent, last);
    last = e.event.percent;
  }
  EXPECT_EQ(progress.back().event.percent, 100);
  EXPECT_EQ(progress.back().event.downloadedBytes, static_cast<int64_t>(body.size()));

  // The completed event still has the downloading phase and, unlike the progress events, no total.
  const auto& done = events[events.size() - 2].event;
  EXPECT_EQ(done.phase, "downloading");
  EXPECT_EQ(done.percent, 100);
  EXPECT_EQ(done.message, "下载完成");
  EXPECT_EQ(done.totalBytes, 0);
  const auto& ready = events.back().event;
  EXPECT_EQ(ready.phase, "ready");
  EXPECT_EQ(ready.percent, 100);
  EXPECT_EQ(ready.message, "更新已下载");

  // Each download gets a folder of its own.
  auto again = service->DownloadUpdate(ctx_, url, Sha256Hex(body)).value();
  // The second call ran without a new check, so an offer stays valid after a finished download.
  EXPECT_NE(fs::path(again.filePath).parent_path(), fs::path(r.filePath).parent_path());
}

// A package whose bytes do not match the offered checksum (or that has no
// checksum to match) is deleted with its folder: nothing unverified stays.
TEST_F(UpdateTest, ChecksumMismatchFailsAfterTheDownloadAndDeletesTheFile) {
  std::string body = "package bytes";
  auto url = Offer("p.run", body);
  auto service = Make();
  // Each checksum is also put into the manifest, so the call matches the offer and gets past the
  // refusal. The failure then comes from comparing the downloaded bytes. A blank checksum fails in
  // the same way instead of skipping the comparison.
  for (std::string checksum : {Sha256Hex("other bytes"), std::string("  ")}) {
    OfferAndCheck(*service, url, checksum);
    auto r = service->DownloadUpdate(ctx_, url, checksum);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "update checksum verification failed");
    // OfferAndCheck cleared the recorder, so these messages belong to this download alone.
    auto messages = shell_.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2], "下载完成");
    EXPECT_EQ(messages.back(), "更新包校验失败");
    EXPECT_EQ(shell_.events().back().event.phase, "error");
    // The streamed path is evaluated only when the expectation fails, which is when tmp has an
    // entry to show.
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << fs::directory_iterator(dir_ / "tmp")->path();
  }
  // Capitals in both the prefix and the digits match.
  auto upper = strings::ToUpper(Sha256Hex(body));
  OfferAndCheck(*service, url, "SHA256:" + upper);
  EXPECT_TRUE(service->DownloadUpdate(ctx_, url, "SHA256:" + upper).has_value());
}

struct RefusedDownloadCase {
  const char* name;
  bool check_first;         // run a check that offers /pkg/p.run first
  bool newer;               // whether that check finds a newer version
  std::string path;         // what the caller asks for
  std::string checksum_of;  // the bytes whose SHA-256 the caller passes
};
// Lets gtest print a case by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const RefusedDownloadCase& c) { return os << c.name; }

class RefusedDownload : public UpdateTest, public ::testing::WithParamInterface<RefusedDownloadCase> {};

// DownloadUpdate fetches only the package the last check offered, with its
// checksum; anything else is refused before a request is sent.
TEST_P(RefusedDownload, FetchesNothing) {
  const auto& c = GetParam();
  server_.SetPackage("p.run", {.body = "offered"});
  // This package really exists and its checksum is right in the another_url case, so a service
  // that skipped the offer check would succeed and fail the test.
  server_.SetPackage("evil.run", {.body = "evil"});
  // 3.1.2 is the running version, so with newer unset the check succeeds but offers nothing.
  server_.SetManifest(ManifestJSON(c.newer ? "3.2.0" : "3.1.2", server_.URL("/pkg/p.run"), Sha256Hex("offered")));
  auto service = Make();
  if (c.check_first) {
    ASSERT_TRUE(service->CheckForUpdates(ctx_).has_value());
  }
  // Drops whatever was recorded so far, so the empty list below speaks for the download call
  // alone.
  shell_.Clear();
  auto r = service->DownloadUpdate(ctx_, server_.URL(c.path), Sha256Hex(c.checksum_of));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "download refused: not the package offered by the last update check");
  EXPECT_EQ(server_.requests("/pkg/p.run"), 0);
  EXPECT_EQ(server_.requests("/pkg/evil.run"), 0);
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// The first and last cases pass the right URL and checksum and lack only a valid offer; the middle
// two have an offer but differ from it. The names become part of the test names, so they must be
// unique and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    UpdateTest, RefusedDownload,
    ::testing::Values(RefusedDownloadCase{"no_check_yet", false, true, "/pkg/p.run", "offered"},
                      RefusedDownloadCase{"another_url", true, true, "/pkg/evil.run", "evil"},
                      RefusedDownloadCase{"offered_url_other_checksum", true, true, "/pkg/p.run", "evil"},
                      RefusedDownloadCase{"check_found_nothing_newer", true, false, "/pkg/p.run", "offered"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, MovedPackageIsFollowedToItsNewPlace) {
  std::string body = "moved bytes";
  server_.SetPackage("p.run", {.body = body});
  auto service = Make();
  // The offer names the address before the redirect, and the caller passes that same one. The
  // address the redirect leads to need not match the offer.
  OfferAndCheck(*service, server_.URL("/moved/p.run"), Sha256Hex(body));
  auto r = service->DownloadUpdate(ctx_, server_.URL("/moved/p.run"), Sha256Hex(body));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(paths::ReadFile(r->filePath).value(), body);
  EXPECT_EQ(r->fileExtension, ".run");
  EXPECT_EQ(server_.requests("/pkg/p.run"), 1);
}

TEST_F(UpdateTest, FileExtensionComesFromTheURL) {
  server_.SetPackage("Setup.EXE", {.body = "a"});
  server_.SetPackage("latest", {.body = "b"});
  auto service = Make();
  // The query is left out of the extension and ".EXE" is lowered to ".exe". A last path part
  // without a dot, as in "latest" below, falls back to ".bin".
  OfferAndCheck(*service, server_.URL("/pkg/Setup.EXE?sig=1"), Sha256Hex("a"));
  auto exe = service->DownloadUpdate(ctx_, server_.URL("/pkg/Setup.EXE?sig=1"), Sha256Hex("a")).value();
  EXPECT_EQ(exe.fileExtension, ".exe");
  EXPECT_EQ(fs::path(exe.filePath).filename(), "update.exe");
  // Needed before the second download: this check replaces the offer for Setup.EXE.
  OfferAndCheck(*service, server_.URL("/pkg/latest"), Sha256Hex("b"));
  auto bin = service->DownloadUpdate(ctx_, server_.URL("/pkg/latest"), Sha256Hex("b")).value();
  EXPECT_EQ(bin.fileExtension, ".bin");
  EXPECT_EQ(fs::path(bin.filePath).filename(), "update.bin");
}

TEST_F(UpdateTest, UnsizedDownloadReportsZeroPercentAtMostOncePerInterval) {
  std::string body(64 * 1024, 'u');
  Package p;
  p.delivery = Delivery::kUnsized;
  // Sixteen pieces of 4 KiB, 30 ms apart, take about half a second. At one event per 100 ms that
  // leaves roughly five, well below one per piece.
  p.pieces = 16;
  p.pause = 30ms;
  auto o = DefaultOptions();
  o.progress_interval = 100ms;
  auto service = Make(o);
  auto url = OfferChecked(*service, "p.bin", body, p);
  auto r = service->DownloadUpdate(ctx_, url, Sha256Hex(body));
  ASSERT_TRUE(r.has_value()) << r.error().Text();

  std::vector<SeenEvent> progress;
  for (const auto& e : shell_.events()) {
    // Keeps the progress events only; the start and completed events do not follow the interval
    // and would upset the gaps measured below.
    if (e.event.message == "正在下载更新") progress.push_back(e);
  }
  ASSERT_GE(progress.size(), 2u);
  for (size_t i = 0; i < progress.size(); ++i) {
    // Without a Content-Length there is no total, so percent stays 0 even for the last bytes.
    EXPECT_EQ(progress[i].event.percent, 0);
    EXPECT_EQ(progress[i].event.totalBytes, 0);
    // The throttle measures before sending; allow for the hop to the recorder.
    if (i > 0) {
      EXPECT_GE(progress[i].at - progress[i - 1].at, 90ms) << "event " << i;
    }
  }
  EXPECT_LT(progress.size(), 16u);
}

TEST_F(UpdateTest, FailedTransfersSendTheErrorEvent) {
  auto service = Make();
  // The server has no such package and replies 404, so the checksum is not reached.
  OfferAndCheck(*service, server_.URL("/pkg/none.run"), "00");
  auto missing = service->DownloadUpdate(ctx_, server_.URL("/pkg/none.run"), "00");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "download update failed: status 404");
  EXPECT_EQ(shell_.messages(), (std::vector<std::string>{"开始下载更新", "下载更新失败"}));

  shell_.Clear();
  // A blank URL is turned down before the start event, so the page sees no events at all.
  auto blank = service->DownloadUpdate(ctx_, "   ", "00");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "download url cannot be empty");
  EXPECT_TRUE(shell_.events().empty());

  // The manifest really offers this URL, so it passes the offer check. The error is that of a
  // failed transfer, not of a refused download.
  OfferAndCheck(*service, "file:///etc/passwd", "00");
  auto file_url = service->DownloadUpdate(ctx_, "file:///etc/passwd", "00");
  ASSERT_FALSE(file_url.has_value());
  EXPECT_TRUE(file_url.error().Text().starts_with("download update failed: ")) << file_url.error().Text();
}

// A package that takes far longer than the wait for its first byte still
// arrives while its bytes keep coming; a body that stops does not.
TEST_F(UpdateTest, SlowButSteadyDownloadOutlastsTheReplyLimit) {
  std::string body(40 * 1024, 's');
  Package p;
  p.delivery = Delivery::kSteady;
  p.pieces = 40;
  // About 2 s in all, five times the limits below, while each gap between
  // pieces stays far inside them even on a loaded machine.
  p.pause = 50ms;
  auto o = DefaultOptions();
  o.first_byte_timeout = 400ms;
  o.stall_timeout = 400ms;
  auto service = Make(o);
  auto url = OfferChecked(*service, "slow.run", body, p);
  auto start = std::chrono::steady_clock::now();
  auto r = service->DownloadUpdate(ctx_, url, Sha256Hex(body));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Four times either limit, which proves that neither one bounds the whole transfer. The 39
  // pauses of 50 ms add up to 1950 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1600ms);
  EXPECT_EQ(r->size, static_cast<int64_t>(body.size()));
}

TEST_F(UpdateTest, StalledDownloadFailsAndLeavesThePartialFile) {
  std::string body(40 * 1024, 't');
  Package p;
  // Two pieces of 10 KiB arrive, then the server is silent for up to 3 s, far beyond the 200 ms
  // stall limit.
  p.delivery = Delivery::kStall;
  p.pieces = 4;
  auto o = DefaultOptions();
  o.first_byte_timeout = 200ms;
  o.stall_timeout = 200ms;
  auto service = Make(o);
  auto url = OfferChecked(*service, "stall.run", body, p);
  auto r = service->DownloadUpdate(ctx_, url, Sha256Hex(body));
  ASSERT_FALSE(r.has_value());
  // The text tells this failure in the body from a reply that does not start, which has its own
  // message in the next test.
  EXPECT_EQ(r.error().Text(),
            "save update file failed: reading body of Get \"" + url + "\": no data received for 200ms");
  EXPECT_EQ(shell_.messages().back(), "下载更新失败");

  std::vector<fs::path> partial;
  // The folder name is not known in advance, so the test goes through tmp. Unlike a checksum
  // mismatch, a broken transfer keeps its folder and the 20480 bytes received.
  for (const auto& d : fs::directory_iterator(dir_ / "tmp")) partial.push_back(d.path() / "update.run");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(fs::file_size(partial[0]), body.size() / 2);
}

TEST_F(UpdateTest, ReplyThatNeverStartsFails) {
  Package p;
  p.delivery = Delivery::kLateReply;
  p.pause = 3s;
  auto o = DefaultOptions();
  // The stall limit keeps its default of 5 s, so the wait for the first byte is what ends this
  // call.
  o.first_byte_timeout = 200ms;
  auto service = Make(o);
  auto url = OfferChecked(*service, "late.run", "late", p);
  auto r = service->DownloadUpdate(ctx_, url, Sha256Hex("late"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "download update failed: Get \"" + url + "\": no reply within 200ms");
}

TEST_F(UpdateTest, CancelStopsADownload) {
  std::string body(40 * 1024, 'c');
  Package p;
  p.delivery = Delivery::kSteady;
  p.pieces = 40;
  p.pause = 100ms;  // four seconds unless cancelled
  auto service = Make();
  auto url = OfferChecked(*service, "cancel.run", body, p);
  auto ctx = ctx_.Child();
  std::thread canceller([&] {
    // Waits for the start event and two more, so the cancel lands in mid-transfer. After about 2 s
    // (400 steps of 5 ms) it cancels anyway, so the thread ends even if no events come.
    for (int i = 0; i < 400 && shell_.events().size() < 3; ++i) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = service->DownloadUpdate(ctx, url, Sha256Hex(body));
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a joinable
  // thread terminates the program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().Text();
  // The full transfer needs about 3.9 s (39 pauses of 100 ms), so finishing within 3 s means it
  // was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace zentora::update::testing

#include "internal/sentryreport/report.h"

#include <gtest/gtest.h>

#include <optional>

#include "fakes/error_receiver.h"
#include "internal/logger/file_logger.h"
#include "testlib/temp_dir.h"

namespace zentora::sentryreport {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using logger::Source;

TEST(ConfigFromEnvTest, Table) {
  struct Case {
    std::string name{};
    std::map<std::string, const char*> env{};
    std::string version = "3.1.2";
    bool enabled = true;
    std::string address = std::string(kBuiltInAddress);
    std::string environment = "production";
    std::string release = "zentora@3.1.2";
    double rate = 0;
  };
  std::vector<Case> cases = {
      {.name = "defaults"},
      {.name = "development mode turns forwarding off",
       .env = {{"ZENTORA_ENV", " Dev "}},
       .enabled = false,
       .environment = "Dev"},
      {.name = "the switch wins over development mode",
       .env = {{"ZENTORA_ENV", "development"}, {"ZENTORA_SENTRY_ENABLED", "yes"}},
       .environment = "development"},
      {.name = "switch off in any case", .env = {{"ZENTORA_SENTRY_ENABLED", " OFF "}}, .enabled = false},
      {.name = "unknown switch value takes the default", .env = {{"ZENTORA_SENTRY_ENABLED", "maybe"}}},
      {.name = "address, environment and release from the environment",
       .env = {{"ZENTORA_SENTRY_DSN", " http://k@127.0.0.1:9/1 "},
               {"ZENTORA_SENTRY_ENVIRONMENT", " staging "},
               {"ZENTORA_SENTRY_RELEASE", " r1 "}},
       .address = "http://k@127.0.0.1:9/1",
       .environment = "staging",
       .release = "r1"},
      {.name = "blank version gives no release", .version = "  ", .release = ""},
      {.name = "rate read as a decimal", .env = {{"ZENTORA_SENTRY_TRACES_SAMPLE_RATE", " 0.25 "}}, .rate = 0.25},
      {.name = "rate with a sign and an exponent",
       .env = {{"ZENTORA_SENTRY_TRACES_SAMPLE_RATE", "+1e-1"}},
       .rate = 0.1},
      {.name = "rate above one", .env = {{"ZENTORA_SENTRY_TRACES_SAMPLE_RATE", "2"}}, .rate = 1},
      {.name = "rate below zero", .env = {{"ZENTORA_SENTRY_TRACES_SAMPLE_RATE", "-1"}}, .rate = 0},
      {.name = "rate that is a word", .env = {{"ZENTORA_SENTRY_TRACES_SAMPLE_RATE", "half"}}, .rate = 0},
      {.name = "rate NaN is rejected", .env = {{"ZENTORA_SENTRY_TRACES_SAMPLE_RATE", "NaN"}}, .rate = 0},
      {.name = "rate infinity is rejected", .env = {{"ZENTORA_SENTRY_TRACES_SAMPLE_RATE", "+Inf"}}, .rate = 0},
      {.name = "rate minus infinity is rejected",
       .env = {{"ZENTORA_SENTRY_TRACES_SAMPLE_RATE", "-infinity"}},
       .rate = 0},
      {.name = "rate out of range is rejected", .env = {{"ZENTORA_SENTRY_TRACES_SAMPLE_RATE", "1e400"}}, .rate = 0},
  };
  const char* names[] = {"ZENTORA_ENV",
                         "ZENTORA_SENTRY_ENABLED",
                         "ZENTORA_SENTRY_DSN",
                         "ZENTORA_SENTRY_ENVIRONMENT",
                         "ZENTORA_SENTRY_RELEASE",
                         "ZENTORA_SENTRY_TRACES_SAMPLE_RATE"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const char* name : names) {
      auto it = c.env.find(name);
      env.push_back(std::make_unique<testing::ScopedEnv>(name, it == c.env.end() ? nullptr : it->second));
    }
    auto got = ConfigFromEnv(c.version);
    EXPECT_EQ(got.Enabled, c.enabled);
    EXPECT_EQ(got.Address, c.address);
    EXPECT_EQ(got.Environment, c.environment);
    EXPECT_EQ(got.Release, c.release);
    EXPECT_DOUBLE_EQ(got.TracesSampleRate, c.rate);
  }
}

TEST(InitTest, ClientExistsWheneverAnAddressIsAccepted) {
  auto blank = NewReporting({.Enabled = true, .Address = "  "});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->enabled);
  EXPECT_EQ(blank->client, nullptr);

  auto bad = NewReporting({.Enabled = true, .Address = "http://127.0.0.1:9/1"});
  ASSERT_FALSE(bad) << "an address without a key is refused";
  EXPECT_NE(bad.error().Text().find("empty username"), std::string::npos);

  auto off = NewReporting({.Enabled = false, .Address = "http://k@127.0.0.1:9/1"});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_NE(off->client, nullptr) << "the flag decides only about forwarding";
  auto on = NewReporting({.Enabled = true, .Address = "http://k@127.0.0.1:9/1"});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  EXPECT_NE(on->client, nullptr);
  EXPECT_NE(on->client, off->client) << "each call makes a client of its own";
}

TEST(DsnTest, Table) {
  struct Case {
    std::string in;
    std::string envelope_url;  // empty: refused
    std::string auth = "";
  };
  std::vector<Case> cases = {
      {"https://pub@o1.ingest.example.com/123", "https://o1.ingest.example.com/api/123/envelope/",
       "Sentry sentry_version=7, sentry_client=zentora.native/3.1.2, sentry_key=pub"},
      {"http://pub:sec@127.0.0.1:9000/prefix/7/", "http://127.0.0.1:9000/prefix/api/7/envelope/",
       "Sentry sentry_version=7, sentry_client=zentora.native/3.1.2, sentry_key=pub, sentry_secret=sec"},
      {"https://pub@h.example:443/7", "https://h.example/api/7/envelope/"},
      {"ftp://pub@h/7", ""},
      {"https://pub@h/", ""},
      {"https://h/7", ""},
      {"https://pub@h:99999/7", ""},
      {"::", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Dsn::Parse(c.in);
    if (c.envelope_url.empty()) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->EnvelopeURL(), c.envelope_url);
    if (!c.auth.empty()) {
      EXPECT_EQ(d->AuthHeader(), c.auth);
    }
  }
}

TEST(ThrottleKeyTest, GroupsRepeatsOfOneFailure) {
  auto key = [](std::string_view m, json::Value f) { return ThrottleKey(m, f); };
  json::Value a = {{"url", "https://api.h:8443/api/fs?page=1&token=%5BREDACTED%5D"}, {"status", 502}};
  json::Value b = {{"url", "https://api.h:8443/api/fs?page=2"}, {"status", 502}};
  json::Value c = {{"url", "https://api.h:8443/api/fs?page=2"}, {"status", 504}};
  EXPECT_EQ(key("http_error", a), "http_error|api.h:8443/api/fs|status=502");
  EXPECT_EQ(key("http_error", a), key("http_error", b)) << "queries do not split a key";
  EXPECT_NE(key("http_error", b), key("http_error", c)) << "statuses do";

  EXPECT_EQ(key("m", {{"url", "  "}, {"httpURL", "https://h/x?y=1"}}), "m|h/x");
  EXPECT_EQ(key("m", {{"url", "::not a url"}, {"httpURL", "https://h/x"}}), "m");
  EXPECT_EQ(key("m", {{"status", "bad"}, {"errorCode", 7}, {"appErrorCode", 9}}), "m|status=bad|code=7");

  // Without a code, the failure's text tells failures apart.
  EXPECT_NE(key("http_error", {{"error", "dial: refused"}}), key("http_error", {{"error", "EOF"}}));
  EXPECT_EQ(key("http_error", {{"error", "EOF"}, {"code", 5}}), "http_error|code=5");
  auto with_cause = key("http_error", {{"error", "EOF"}});
  ASSERT_EQ(with_cause.size(), std::string("http_error|cause=").size() + 32);
  EXPECT_TRUE(with_cause.starts_with("http_error|cause="));

  // Front-end failures by where they happened.
  json::Value fe = {{"message", "x is undefined"}, {"filename", "app.js"}, {"lineno", 10}, {"colno", 2}};
  json::Value fe_elsewhere = fe;
  fe_elsewhere["lineno"] = 11;
  EXPECT_NE(key("frontend_error", fe), key("frontend_error", fe_elsewhere));

  // Folder expansions by kind, scope type and failure, a missing failure counting as null.
  json::Value expand = {{"kind", "download"}, {"scopeType", "team"}};
  EXPECT_NE(key("transfer_parent_expand_failed", expand), "transfer_parent_expand_failed");
  json::Value other_kind = {{"kind", "upload"}, {"scopeType", "team"}};
  EXPECT_NE(key("transfer_parent_expand_failed", expand), key("transfer_parent_expand_failed", other_kind));
}

TEST(ThrottleTest, FivePerWindowThenSuppressedThenAFreshWindow) {
  FakeClock clock;
  Throttle t(clock);
  std::vector<std::pair<bool, int64_t>> got;
  for (int i = 0; i < 7; ++i) {
    auto d = t.Decide("k");
    got.emplace_back(d.send, d.suppressed);
  }
  std::vector<std::pair<bool, int64_t>> want = {{true, 0}, {true, 0},  {true, 0}, {true, 0},
                                                {true, 0}, {false, 1}, {false, 2}};
  EXPECT_EQ(got, want);
  clock.Advance(599s);
  EXPECT_FALSE(t.Decide("k").send) << "the window opened with the first event";
  clock.Advance(1s);
  EXPECT_TRUE(t.Decide("k").send) << "a fresh window";
  EXPECT_TRUE(t.Decide("other").send) << "keys count apart";
}

TEST(ThrottleTest, PrunesClosedWindowsAndBoundsTheTable) {
  FakeClock clock;
  Throttle t(clock);
  for (int i = 0; i < 256; ++i) t.Decide("old" + std::to_string(i));
  clock.Advance(601s);
  for (int i = 0; i < 10; ++i) t.Decide("fresh" + std::to_string(i));  // the first of them is the 257th key
  EXPECT_EQ(t.size(), 10u);
  for (int i = 0; i < 1000; ++i) {
    t.Decide("live" + std::to_string(i));
    clock.Advance(1ms);
    ASSERT_LE(t.size(), 512u);
  }
  EXPECT_EQ(t.size(), 512u);
  EXPECT_TRUE(t.Decide("live999").send) << "the newest keys stay";
}

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver_.Start());
    auto client = Client::Create({.address = receiver_.DSN(),
                                  .environment = "test",
                                  .release = "zentora@3.1.2",
                                  .send_timeout = 10s,
                                  .clock = &clock_});
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    forwarder_.emplace([this] { return client_; }, clock_);
    logger::FileLogger::Options options;
    options.dir = dir_.path();
    options.clock = &clock_;
    log_ = *logger::FileLogger::Open(options);
    log_->SetErrorReporter(
        [this](Source s, Level l, const std::string& m, const logger::Fields& f) { forwarder_->Report(s, l, m, f); });
  }

  std::vector<json::Value> FlushAndRead(size_t want) {
    EXPECT_TRUE(client_->Flush(10s));
    EXPECT_TRUE(receiver_.WaitForEvents(want, 10s));
    return receiver_.Events();
  }

  fakes::FakeErrorReceiver receiver_;
  FakeClock clock_;
  testing::TempDir dir_;
  std::shared_ptr<Client> client_;
  std::optional<LogForwarder> forwarder_;
  std::shared_ptr<logger::FileLogger> log_;
};

TEST_F(ReceiverTest, SevenRepeatsGiveFiveEventsAndOneNoticeThenAFreshWindow) {
  for (int i = 0; i < 7; ++i) {
    log_->Log(Source::kBackend, Level::kError, "http_error",
              {{"url", "https://api.h/api/fs?page=" + std::to_string(i)}, {"status", 502}, {"password", "pw"}});
  }
  auto events = FlushAndRead(6);
  ASSERT_EQ(events.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["level"], "error");
    EXPECT_EQ(events[i]["exception"]["values"][0]["value"], "http_error");
    EXPECT_EQ(events[i]["tags"]["source"], "backend");
    EXPECT_EQ(events[i]["tags"]["log_level"], "error");
    EXPECT_EQ(events[i]["extra"]["fields"]["password"], "[REDACTED]");
    EXPECT_EQ(events[i]["environment"], "test");
    EXPECT_EQ(events[i]["release"], "zentora@3.1.2");
  }
  const auto& notice = events[5];
  EXPECT_EQ(notice["level"], "info");
  EXPECT_EQ(notice["message"]["formatted"], "repeated application errors suppressed");
  EXPECT_EQ(notice["tags"]["throttled"], "true");
  EXPECT_EQ(notice["extra"]["original_message"], "http_error");
  EXPECT_EQ(notice["extra"]["limit"], 5);
  EXPECT_EQ(notice["extra"]["window_seconds"], 600);
  EXPECT_EQ(notice["extra"]["fields"]["status"], 502);
  EXPECT_TRUE(notice.contains("threads")) << "message events carry a stack";

  clock_.Advance(601s);
  log_->Log(Source::kBackend, Level::kError, "http_error", {{"url", "https://api.h/api/fs"}, {"status", 502}});
  events = FlushAndRead(7);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[6]["level"], "error");
}

TEST_F(ReceiverTest, FatalIsNeverThrottledAndBlankMessagesHaveAName) {
  for (int i = 0; i < 7; ++i) log_->Log(Source::kFrontend, Level::kFatal, "  ", {});
  auto events = FlushAndRead(7);
  ASSERT_EQ(events.size(), 7u);
  for (const auto& e : events) {
    EXPECT_EQ(e["level"], "fatal");
    EXPECT_EQ(e["tags"]["log_level"], "fatal");
    EXPECT_EQ(e["tags"]["source"], "frontend");
    EXPECT_EQ(e["exception"]["values"][0]["value"], "application error");
    EXPECT_FALSE(e.contains("extra")) << "no fields, no extra";
  }
  // Fatal entries did not count towards the key of the same error.
  for (int i = 0; i < 5; ++i) log_->Log(Source::kFrontend, Level::kError, "  ", {});
  EXPECT_EQ(FlushAndRead(12).size(), 12u);
}

TEST_F(ReceiverTest, HungReceiverNeverBlocksLoggingAndFlushReturnsAtItsTimeOut) {
  receiver_.Hang();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) log_->Log(Source::kBackend, Level::kError, "failure_" + std::to_string(i), {});
  auto logging = std::chrono::steady_clock::now() - start;
  EXPECT_LT(logging, 2s) << "log calls must not wait for the receiver";
  EXPECT_TRUE(receiver_.service().WaitForRequests(1, 10s));

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_->Flush(300ms));
  auto flushing = std::chrono::steady_clock::now() - start;
  EXPECT_GE(flushing, 300ms);
  EXPECT_LT(flushing, 5s);

  receiver_.Heal();
  EXPECT_EQ(FlushAndRead(10).size(), 10u) << "held events arrive once the receiver answers";
}

TEST_F(ReceiverTest, FailingReceiverDropsEventsWithoutRetry) {
  receiver_.FailWith(500);
  log_->Log(Source::kBackend, Level::kError, "one", {});
  log_->Log(Source::kBackend, Level::kError, "two", {});
  EXPECT_TRUE(client_->Flush(10s));
  EXPECT_EQ(receiver_.RequestsSeen(), 2u);
  EXPECT_TRUE(receiver_.Events().empty());
}

TEST_F(ReceiverTest, ScopesOfReportsStayApart) {
  client_->ConfigureScope([](Scope& s) {
    s.SetUser({.id = "7", .email = "a@example.com", .username = "alice"});
    s.SetTag("app", "zentora");
  });
  auto scope = client_->NewScope();
  scope.SetTag("only_here", "1");
  scope.SetExtra("n", 3);
  scope.AddAttachment({.filename = "log.zip", .content_type = "application/zip", .data = std::string("PK\0\x01", 4)});
  client_->CaptureMessage(scope, "feedback");
  client_->CaptureError(client_->NewScope(), "plain");
  client_->CapturePanic(client_->NewScope(), "boom");

  ASSERT_TRUE(client_->Flush(10s));
  auto envelopes = receiver_.Envelopes();
  ASSERT_EQ(envelopes.size(), 3u);
  EXPECT_EQ(envelopes[0].event["tags"]["only_here"], "1");
  EXPECT_EQ(envelopes[0].event["user"]["username"], "alice");
  EXPECT_EQ(envelopes[0].event["extra"]["n"], 3);
  ASSERT_EQ(envelopes[0].Attachments().size(), 1u);
  EXPECT_EQ(envelopes[0].Attachments()[0].payload, std::string("PK\0\x01", 4));
  EXPECT_EQ(envelopes[0].Attachments()[0].header["filename"], "log.zip");
  EXPECT_NE(envelopes[0].auth.find("sentry_key=public"), std::string::npos);
  EXPECT_EQ(envelopes[0].project, "42");

  EXPECT_FALSE(envelopes[1].event["tags"].contains("only_here")) << "a report's additions vanish with it";
  EXPECT_EQ(envelopes[1].event["tags"]["app"], "zentora");
  EXPECT_EQ(envelopes[1].event["user"]["id"], "7");
  EXPECT_EQ(envelopes[2].event["level"], "fatal");
  EXPECT_EQ(envelopes[2].event["exception"]["values"][0]["mechanism"]["handled"], false);
}

TEST_F(ReceiverTest, StoppingAClientStuckOnAHungReceiverIsPrompt) {
  receiver_.Hang();
  client_->CaptureError(client_->NewScope(), "stuck");
  ASSERT_TRUE(receiver_.service().WaitForRequests(1, 10s));
  auto start = std::chrono::steady_clock::now();
  forwarder_.reset();
  client_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the send in progress is cancelled";
}

TEST(ClientQueueTest, CapturesBeyondTheQueueAreDropped) {
  fakes::FakeErrorReceiver receiver;
  ASSERT_TRUE(receiver.Start());
  receiver.Hang();
  auto client = *Client::Create({.address = receiver.DSN(), .queue_capacity = 2});
  int kept = 0;
  for (int i = 0; i < 10; ++i) kept += !client->CaptureError(client->NewScope(), "e").empty();
  EXPECT_GE(kept, 2);
  EXPECT_LE(kept, 3) << "two waiting, at most one in flight";
}

}  // namespace
}  // namespace zentora::sentryreport

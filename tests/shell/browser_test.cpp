// Browser mode end to end in one process: the real application object and
// loopback server, spoken to over HTTP as a browser page would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "services/app/service.h"
#include "shell/app.h"
#include "shell/test_service.h"
#include "testlib/event_stream.h"

namespace zentora::shell {
namespace {

using testing::TestMethodID;
using testing::TestService;
using zentora::testing::EventStream;

// Records the order in which the shell runs service hooks.
struct HookLog {
  // Guards calls, which is added to from server threads and from the thread that runs the
  // application, while the test thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // Returns true once entry is in the log and false when the limit passes first. It searches the
  // whole log, so an entry added before the wait began counts at once.
  bool WaitFor(const std::string& entry, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(calls.begin(), calls.end(), entry) != calls.end(); });
  }
};

// Registered before SecondHooks, so it starts first and stops last. Both are bound under "hooks"
// and both have a Ping; the class name is what tells their methods apart.
class FirstHooks {
 public:
  explicit FirstHooks(HookLog* log) : log_(log) {}
  // The comma operator logs the entry and then yields Ok() as the value returned.
  Result<void> ServiceStartup(const Context&) { return log_->Add("first start"), Ok(); }
  Result<void> ServiceShutdown() { return log_->Add("first stop"), Ok(); }
  int64_t Ping() { return 1; }
  // A call still running when the application quits: it ends with the
  // application's context. Were the shut-down hooks not waiting for it, the
  // second service's would be logged while it still runs.
  int64_t Hold(const Context& ctx) {
    // Lets the test hold back Quit until this call is really running.
    log_->Add("call started");
    // Comes back as soon as the context is cancelled. The ten minutes are an upper bound that a
    // passing run does not reach.
    ctx.WaitFor(std::chrono::minutes(10));
    // Gives a shut-down hook that failed to wait two seconds to log itself ahead of "call ended".
    // In a passing run the entry does not come, so the full two seconds go by here.
    log_->WaitFor("second stop, context done", std::chrono::seconds(2));
    log_->Add("call ended");
    return 0;
  }
  ZBIND_SERVICE("hooks", FirstHooks, ZBIND(FirstHooks, Ping), ZBIND(FirstHooks, Hold))

 private:
  // Not owned: the log belongs to the fixture, which has to outlive the service.
  HookLog* log_;
};

// Keeps the context handed over at start-up and asks it at shut-down whether it is done by then.
// The answer goes into the log text, so the order test checks it too.
class SecondHooks {
 public:
  explicit SecondHooks(HookLog* log) : log_(log) {}
  Result<void> ServiceStartup(const Context& ctx) {
    app_ctx_ = ctx;
    return log_->Add("second start"), Ok();
  }
  Result<void> ServiceShutdown() {
    // The application's context is cancelled before the shut-down hooks run.
    return log_->Add(app_ctx_.Done() ? "second stop, context done" : "second stop, context live"), Ok();
  }
  int64_t Ping() { return 2; }
  ZBIND_SERVICE("hooks", SecondHooks, ZBIND(SecondHooks, Ping))

 private:
  HookLog* log_;
  Context app_ctx_ = Context::Background();
};

// Runs the whole application on a second thread while the test speaks to it as an HTTP client. A
// test calls Start before anything else, because the port, secret, origin and cookie used by the
// helpers are known only afterwards. TearDown stops what the test left running.
class BrowserModeTest : public ::testing::Test {
 protected:
  // An assertion that fails in here returns from Start alone; the test body carries on after the
  // call with whatever was set up by then.
  void Start(std::vector<std::string> args = {"quorrel"}) {
    tree_.Add("index.html", "<!doctype html><title>t</title>");
    tree_.Add("assets/app.js", "console.log(1)");
    AppOptions options;
    options.name = "Quorrel";
    options.args = std::move(args);
    options.mode = Mode::kBrowser;
    // Passed by address. tree_ is declared before app_, so it is destroyed after it.
    options.assets = &tree_;
    // The order matters to the hook tests: services start in this order and stop in the reverse
    // one.
    options.services = {Bind(service_), Bind(app::NewService(flags_)), Bind(std::make_shared<FirstHooks>(&hooks_)),
                        Bind(std::make_shared<SecondHooks>(&hooks_))};
    // Shared with the callback, so the promise is still there if the server becomes ready after
    // Start has given up waiting.
    auto ready = std::make_shared<std::promise<std::string>>();
    auto url = ready->get_future();
    options.on_browser_ready = [ready](const std::string& u) { ready->set_value(u); };
    auto created = App::New(std::move(options));
    ASSERT_TRUE(created) << created.error().Text();
    app_ = *created;
    // Set before Run, so a link given on the command line is not missed. The promise takes one
    // value; a second link in the same test would make set_value throw.
    app_->OnLaunchedWithURL([this](const std::string& u) { launched_.set_value(u); });
    // Wired as the client wires it: the services' hooks, then the shell,
    // which stops before them.
    ASSERT_TRUE(app_->StartServices(life_));
    life_.OnStop("window shell", [app = app_] { app->Stop(); });
    // Run blocks until the application quits, and StopAll then runs the hooks on this same thread.
    // Once runner_ is joined, the hooks are finished, and run_result_ and the log can be read
    // without a race.
    runner_ = std::thread([this] {
      run_result_ = app_->Run();
      life_.StopAll();
    });
    // The port differs from run to run, so no request can be made before this address arrives.
    ASSERT_EQ(url.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    start_url_ = url.get();
    std::smatch m;
    // Fixes the form of the address: loopback, a port, and a secret of 64 hexadecimal digits,
    // which is 32 bytes. The two groups supply the port and the secret.
    ASSERT_TRUE(
        std::regex_match(start_url_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?zentora_secret=([0-9a-f]{64}))")))
        << start_url_;
    port_ = std::stoi(m[1]);
    secret_ = m[2];
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    cookie_ = "zentora_secret=" + secret_;
  }

  void TearDown() override {
    if (app_) {
      // A test may have quit and joined already. Quit is then called a second time, which has to
      // be harmless, and joinable() keeps the thread from being joined twice.
      app_->Quit();
      if (runner_.joinable()) runner_.join();
    }
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    // Leaves room for calls that stay open on purpose until the test cancels them.
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  // A POST needs both headers to be let in, the cookie and the page's own origin. ForbiddenTable
  // leaves them out or changes them to show that.
  httplib::Headers Good() { return {{"Cookie", cookie_}, {"Origin", origin_}}; }

  httplib::Result Post(const std::string& path, const std::string& body) {
    return Client().Post(path.c_str(), Good(), body, "application/json");
  }

  // args is pasted in as JSON and has to be an array already. The id is not escaped, so it must
  // hold no quotes or backslashes.
  std::string CallBody(const std::string& id, uint32_t method, const std::string& args) {
    return R"({"callId":")" + id + R"(","methodId":)" + std::to_string(method) + R"(,"args":)" + args + "}";
  }

  AssetTree tree_;
  // Held here as well as bound, so a test can wait for its calls and see what they did.
  std::shared_ptr<TestService> service_ = std::make_shared<TestService>();
  app::QuitFlags flags_;
  HookLog hooks_;
  std::shared_ptr<App> app_;
  lifecycle::Lifecycle life_;
  std::thread runner_;
  Result<void> run_result_;
  std::promise<std::string> launched_;
  std::string start_url_, secret_, origin_, cookie_;
  int port_ = 0;
};

TEST_F(BrowserModeTest, CallAndCancelOverTheRuntimeEndpoint) {
  Start();
  auto res = Post("/__runtime/call", CallBody("1", TestMethodID("Add"), "[20,22]"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"result":42})");

  res = Post("/__runtime/call", CallBody("2", TestMethodID("Refuse"), R"(["余额不足，请充值后再尝试"])"));
  ASSERT_TRUE(res);
  auto parsed = json::Parse(res->body);
  ASSERT_TRUE(parsed);
  // The error is JSON text inside a JSON string. Parsing the body once gives the inner text, which
  // is then compared as it stands.
  EXPECT_EQ((*parsed)["error"].get<std::string>(), R"({"code":1001,"message":"余额不足，请充值后再尝试"})");

  // The quit-confirmation service is bound under its fixed ID.
  res = Post("/__runtime/call", CallBody("3", 2080605418u, "[]"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":null})");
  // The service was built on this flags_ object, so the effect of a call made over HTTP can be
  // read here.
  EXPECT_TRUE(flags_.allowQuit);

  // The call does not return until it is cancelled, so it waits on a thread of its own while this
  // one sends the cancel.
  auto pending = std::async(std::launch::async, [&] {
    return Post("/__runtime/call", CallBody("long-1", TestMethodID("Wait"), "[600000]"));
  });
  // Makes sure the call is running. A cancel that arrived first would name a call that does not
  // exist yet.
  ASSERT_TRUE(service_->AwaitWaiting(1));
  res = Post("/__runtime/cancel", R"({"callId":"long-1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // There are two answers: the cancel request gets its own 200, and the cancelled call ends with
  // the error checked below.
  auto cancelled = pending.get();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->body, R"({"error":"context canceled"})");
}

TEST_F(BrowserModeTest, StartURLSetsAStrictCookieAndDropsTheSecret) {
  Start();
  // Opening the start address trades the secret for a cookie and redirects. Just that parameter is
  // removed, so /files?x=1&zentora_secret=... leads to /files?x=1.
  auto res = Client().Get(("/files?x=1&zentora_secret=" + secret_).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->get_header_value("Location"), "/files?x=1");
  EXPECT_EQ(res->get_header_value("Set-Cookie"), cookie_ + "; Path=/; HttpOnly; SameSite=Strict");

  // The tree holds no /files, so index.html is served in its place. A page that does its own
  // routing needs this when it is reloaded.
  res = Client().Get("/files", {{"Cookie", cookie_}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "<!doctype html><title>t</title>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

// One request and the status it should get. Path and headers hold placeholders because the table
// is built before there is a port or a secret.
struct ForbiddenCase {
  const char* name;
  const char* method;
  // Placeholders: {port}, {secret}.
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  int want;
};

// A script large enough that the library would compress it.
const std::string kScript = "console.log(\"" + std::string(20000, 'x') + "\");";

std::ostream& operator<<(std::ostream& os, const ForbiddenCase& c) { return os << c.name; }

class ForbiddenTable : public BrowserModeTest, public ::testing::WithParamInterface<ForbiddenCase> {};

// The braces are escaped because a regular expression reads them as a repeat count. The
// replacement texts are digits and hexadecimal, so they hold no dollar sign, which regex_replace
// would treat as special.
std::string Fill(std::string s, int port, const std::string& secret) {
  s = std::regex_replace(s, std::regex(R"(\{port\})"), std::to_string(port));
  return std::regex_replace(s, std::regex(R"(\{secret\})"), secret);
}

TEST_P(ForbiddenTable, Status) {
  Start();
  const auto& c = GetParam();
  httplib::Headers headers;
  // Sends what the case lists and adds no good header by itself. A Host from the case takes the
  // place of the one httplib would fill in.
  for (const auto& [k, v] : c.headers) headers.emplace(k, Fill(v, port_, secret_));
  auto path = Fill(c.path, port_, secret_);
  // A case that is not a GET posts a call to Touch, which leaves a trace in the service if it
  // runs.
  auto res = std::string(c.method) == "GET"
                 ? Client().Get(path.c_str(), headers)
                 : Client().Post(path.c_str(), headers, CallBody("f", TestMethodID("Touch"), "[]"), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, c.want);
  if (c.want == 403) {
    // The status alone would not show that the call was stopped; touched still at 0 does.
    EXPECT_EQ(service_->touched.load(), 0);
    EXPECT_EQ(res->body, R"({"error":"forbidden"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
}

// The good cookie and origin for the rows below, so a row that drops or replaces one of them tests
// that header by itself.
const std::pair<std::string, std::string> kCookie{"Cookie", "zentora_secret={secret}"};
const std::pair<std::string, std::string> kOrigin{"Origin", "http://127.0.0.1:{port}"};

INSTANTIATE_TEST_SUITE_P(
    BrowserMode, ForbiddenTable,
    ::testing::Values(
        ForbiddenCase{"call_allowed", "POST", "/__runtime/call", {kCookie, kOrigin}, 200},
        ForbiddenCase{"page_allowed", "GET", "/", {kCookie}, 200},
        ForbiddenCase{"localhost_allowed", "GET", "/", {kCookie, {"Host", "localhost:{port}"}}, 200},
        ForbiddenCase{"no_cookie", "POST", "/__runtime/call", {kOrigin}, 403},
        ForbiddenCase{
            "wrong_cookie",
            "POST",
            "/__runtime/call",
            {{"Cookie", "zentora_secret=0000000000000000000000000000000000000000000000000000000000000000"}, kOrigin},
            403},
        ForbiddenCase{"secret_prefix_only", "GET", "/", {{"Cookie", "zentora_secret=0"}}, 403},
        ForbiddenCase{"wrong_secret_in_address", "GET", "/?zentora_secret=abc", {}, 403},
        ForbiddenCase{"page_without_secret", "GET", "/", {}, 403},
        ForbiddenCase{
            "foreign_host", "POST", "/__runtime/call", {kCookie, kOrigin, {"Host", "attacker.example:{port}"}}, 403},
        ForbiddenCase{"host_other_port", "GET", "/", {kCookie, {"Host", "127.0.0.1:1"}}, 403},
        ForbiddenCase{
            "foreign_origin", "POST", "/__runtime/call", {kCookie, {"Origin", "http://attacker.example"}}, 403},
        ForbiddenCase{"opaque_origin", "POST", "/__runtime/call", {kCookie, {"Origin", "null"}}, 403},
        ForbiddenCase{"post_without_origin", "POST", "/__runtime/call", {kCookie}, 403},
        ForbiddenCase{"get_with_foreign_origin", "GET", "/", {kCookie, {"Origin", "http://attacker.example"}}, 403},
        ForbiddenCase{"events_without_cookie", "GET", "/__runtime/events", {}, 403}),
    [](const auto& info) { return std::string(info.param.name); });

// A request refused on its head is answered before its body is sent, and the
// reply asks the client to close: no body of a refused or oversized request
// is read.
struct HeadCase {
  const char* name;
  // Placeholders: {port}, {secret}.
  std::string head;
  int want;
  std::string error;
};

std::ostream& operator<<(std::ostream& os, const HeadCase& c) { return os << c.name; }

class HeadRefusals : public BrowserModeTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(HeadRefusals, AnswerBeforeTheBody) {
  Start();
  const auto& c = GetParam();
  // A raw socket, because an HTTP client would send the body along with the head. Here the head
  // announces a body that does not follow, so a server that waits for it gives no answer.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = Fill(c.head, port_, secret_);
  // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
  // end the whole test program, not just this case.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Read the whole reply; only the head was ever sent.
  std::string reply;
  char buf[4096];
  // The reply is whole when the blank line and Content-Length bytes after it have arrived. The 21
  // bytes of {"error":"forbidden"} after a head ending at 100 need 100 + 4 + 21 = 125 bytes.
  // Without a Content-Length the head alone counts as whole.
  auto complete = [&] {
    auto end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::smatch m;
    const std::string head = reply.substr(0, end);
    if (!std::regex_search(head, m, std::regex("Content-Length: (\\d+)"))) return true;
    return reply.size() >= end + 4 + std::stoul(m[1]);
  };
  while (!complete()) {
    pollfd p{fd, POLLIN, 0};
    // Ten seconds of silence are taken to mean that the server is waiting for the body.
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer without the body; so far: " << reply;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed the connection and -1 is an error; either way the reply was
    // still incomplete.
    ASSERT_GT(n, 0) << "closed without an answer; so far: " << reply;
    reply.append(buf, static_cast<size_t>(n));
  }
  // The announced body is still owed on this connection. If it were kept open, the next request
  // would be taken for that body.
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.want) + " ")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"error\":\"" + c.error + "\"}")) << reply;
  EXPECT_EQ(service_->touched.load(), 0);
}

// Passes the host, origin and cookie checks, so the rows that use it can be refused for their
// length alone.
const std::string kGoodHead =
    "Host: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\nCookie: zentora_secret={secret}\r\n";

// The large lengths lie one byte past a round size: 8388609 is 8 MiB plus 1 and 65537 is 64 KiB
// plus 1. A gigabyte with a missing cookie or foreign origin gets 403 and not 413, so access is
// checked before size. A page request is refused for as little as 10 bytes.
INSTANTIATE_TEST_SUITE_P(
    BrowserMode, HeadRefusals,
    ::testing::Values(
        HeadCase{"gigabyte_without_secret",
                 "POST /__runtime/call HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
                 "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n",
                 403, "forbidden"},
        HeadCase{"gigabyte_from_foreign_origin",
                 "POST /__runtime/call HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://attacker.example\r\n"
                 "Cookie: zentora_secret={secret}\r\nContent-Length: 1073741824\r\n\r\n",
                 403, "forbidden"},
        HeadCase{"call_over_its_cap",
                 "POST /__runtime/call HTTP/1.1\r\n" + kGoodHead + "Content-Length: 8388609\r\n\r\n", 413,
                 "request body too large"},
        HeadCase{"cancel_over_its_cap",
                 "POST /__runtime/cancel HTTP/1.1\r\n" + kGoodHead + "Content-Length: 65537\r\n\r\n", 413,
                 "request body too large"},
        HeadCase{"page_with_a_body", "GET / HTTP/1.1\r\n" + kGoodHead + "Content-Length: 10\r\n\r\n", 413,
                 "request body too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// A body sent in chunks stops being read at its route's cap.
TEST_F(BrowserModeTest, ChunkedBodyOverItsCapIsRefused) {
  Start();
  httplib::Client c("127.0.0.1", port_);
  size_t sent = 0;
  // Pieces of 65536 bytes. With the second one the body is already longer than the 65537 bytes
  // refused for this route above.
  const std::string piece(64 << 10, ' ');
  auto res = c.Post(
      "/__runtime/cancel", Good(),
      [&](size_t, httplib::DataSink& sink) {
        // Stops after 4 MiB, which is 64 pieces, so the test also ends when the server takes
        // everything.
        if (sent >= (4u << 20)) {
          sink.done();
          return true;
        }
        sent += piece.size();
        return sink.write(piece.data(), piece.size());
      },
      "application/json");
  // The server may close while the client is still writing, and httplib then reports a failed
  // request without an answer. That is accepted; the count of bytes sent below settles the matter.
  if (res) {
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(res->body, R"({"error":"request body too large"})");
  }
  EXPECT_LT(sent, 4u << 20) << "the whole body was taken";
}

// Assets leave uncompressed on loopback, whatever the page accepts, with
// lifetimes by name: hashed bundle files for a year, index.html never cached
// without asking.
TEST_F(BrowserModeTest, AssetsUncompressedWithCacheLifetimes) {
  // The hash in the file name is what earns it the long lifetime of 31536000 seconds, or 365 days.
  // app.js and logo.svg have none and get 3600 seconds, an hour. Both files are added before Start
  // so that they are there when the server comes up.
  tree_.Add("assets/index-DsZ3_x9q.js", std::string_view(kScript));
  tree_.Add("assets/logo.svg", "<svg/>");
  Start();
  httplib::Client c("127.0.0.1", port_);
  // By default httplib unpacks a compressed body by itself, which would hide what was really sent.
  c.set_decompress(false);
  struct Want {
    const char* path;
    const char* cache;
  };
  // /files/deep is no asset and is answered with index.html, so it has to carry the no-cache of
  // index.html as well.
  for (const Want& w :
       {Want{"/", "no-cache"}, Want{"/files/deep", "no-cache"},
        Want{"/assets/index-DsZ3_x9q.js", "public, max-age=31536000, immutable"},
        Want{"/assets/app.js", "public, max-age=3600"}, Want{"/assets/logo.svg", "public, max-age=3600"}}) {
    auto res = c.Get(w.path, {{"Cookie", cookie_}, {"Accept-Encoding", "br, gzip, deflate"}});
    ASSERT_TRUE(res) << w.path;
    EXPECT_EQ(res->status, 200) << w.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), w.cache) << w.path;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << w.path;
  }
  auto script = c.Get("/assets/index-DsZ3_x9q.js", {{"Cookie", cookie_}, {"Accept-Encoding", "br, gzip"}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, kScript);
}

TEST_F(BrowserModeTest, EventsWaitForReadyAndArriveInOrder) {
  Start();
  // No page is connected yet, so both events have to be held back and not dropped.
  app_->EmitJSON("app:deep-link", R"("quorrel-desktop://files")");
  app_->EmitJSON("transfer:update", R"({"kind":"upload"})");

  EventStream page(port_, {{"Cookie", cookie_}});
  // A line that begins with a colon is a comment in an event stream. It proves the stream is open
  // without being an event itself.
  ASSERT_TRUE(page.WaitFor(": open"));
  EXPECT_EQ(page.text().find("event:"), std::string::npos) << "events went out before the page was ready";
  // Releases the two waiting events. The third is emitted after this and has to arrive behind
  // them.
  auto res = Post("/__runtime/ready", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  app_->EmitJSON("auth:expired", R"({"code":200176,"message":"登录已过期，请重新登录"})");
  ASSERT_TRUE(page.WaitFor("auth:expired"));
  const std::string stream = page.text();
  // The full frame is compared: an event line, a data line and the blank line that ends the event.
  auto first = stream.find("event: app:deep-link\ndata: \"quorrel-desktop://files\"\n\n");
  auto second = stream.find("event: transfer:update\ndata: {\"kind\":\"upload\"}\n\n");
  auto third = stream.find("event: auth:expired\ndata: {\"code\":200176,\"message\":\"登录已过期，请重新登录\"}\n\n");
  // A missing second event is caught by the comparisons: npos is the largest position, so second <
  // third would fail.
  ASSERT_NE(first, std::string::npos) << stream;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  app_->Quit();
  // Joined first because run_result_ is written on the runner thread.
  runner_.join();
  EXPECT_TRUE(page.WaitEnded());  // the stream ends with the application
  EXPECT_TRUE(run_result_);
}

// A reload: the new page opens its stream before it has mounted its
// listeners, and the old page's stream is read by no one. What is emitted
// then waits for the new page's ready and reaches only the new page.
// Between a page's going (the browser closes its stream) and the next page's
// stream, events wait: a reload never loses one to the page that went.
TEST_F(BrowserModeTest, EventsEmittedAfterThePageWentWaitForTheNextPage) {
  Start();
  {
    // Lives only in this block; destroying it at the end stands for the browser closing the stream
    // of a page that has gone.
    EventStream gone(port_, {{"Cookie", cookie_}});
    ASSERT_TRUE(gone.WaitFor(": open"));
    ASSERT_EQ(Post("/__runtime/ready", "{}")->status, 200);
  }
  app_->EmitJSON("auth:expired", R"({"code":200176,"message":"登录已过期，请重新登录"})");
  // A count of 1 means the event was neither sent nor lost.
  EXPECT_EQ(app_->events().pending(), 1u) << "the event went to a page that had gone";
  EventStream next(port_, {{"Cookie", cookie_}});
  ASSERT_TRUE(next.WaitFor(": open"));
  // The ready sent for the first page does not carry over, so the next page has to send its own to
  // get the event.
  ASSERT_EQ(Post("/__runtime/ready", "{}")->status, 200);
  EXPECT_TRUE(next.WaitFor("event: auth:expired")) << next.text();
  app_->Quit();
  runner_.join();
}

// A reload whose old stream the browser has not closed yet: the new page's
// document request is where the old page ends, so what the new page's first
// calls emit waits for it instead of going to the stream no one reads.
TEST_F(BrowserModeTest, EventsEmittedWhileTheNextPageLoadsWaitForIt) {
  Start();
  EventStream going(port_, {{"Cookie", cookie_}});
  ASSERT_TRUE(going.WaitFor(": open"));
  ASSERT_EQ(Post("/__runtime/ready", "{}")->status, 200);
  httplib::Client c("127.0.0.1", port_);
  // Browsers send Sec-Fetch-Dest: document when they load a page, as opposed to a script or a
  // picture. Here it tells the server that the old page is on its way out.
  auto document = c.Get("/", {{"Cookie", cookie_}, {"Sec-Fetch-Dest", "document"}});
  ASSERT_TRUE(document);
  ASSERT_EQ(document->status, 200);
  // Checked before the event is emitted, so the event has no old stream left to go to.
  EXPECT_TRUE(going.WaitEnded()) << "the going page's stream stayed open";
  app_->EmitJSON("auth:expired", R"({"code":200176,"message":"登录已过期，请重新登录"})");
  EXPECT_EQ(app_->events().pending(), 1u) << "the event went to the page that is going";
  EventStream next(port_, {{"Cookie", cookie_}});
  ASSERT_TRUE(next.WaitFor(": open"));
  ASSERT_EQ(Post("/__runtime/ready", "{}")->status, 200);
  EXPECT_TRUE(next.WaitFor("event: auth:expired")) << next.text();
  EXPECT_EQ(going.text().find("auth:expired"), std::string::npos);
  app_->Quit();
  runner_.join();
}

// Unlike the case above there is no document request: opening the second stream is what ends the
// first.
TEST_F(BrowserModeTest, AReloadedPageGetsTheEventsEmittedBeforeItWasReady) {
  Start();
  EventStream before(port_, {{"Cookie", cookie_}});
  ASSERT_TRUE(before.WaitFor(": open"));
  ASSERT_EQ(Post("/__runtime/ready", "{}")->status, 200);
  app_->EmitJSON("transfer:update", R"({"kind":"upload"})");
  // The old page has received this event, so it is used up and must not be sent again to the next
  // page.
  ASSERT_TRUE(before.WaitFor("event: transfer:update"));

  EventStream after(port_, {{"Cookie", cookie_}});
  ASSERT_TRUE(after.WaitFor(": open"));
  EXPECT_TRUE(before.WaitEnded());
  app_->EmitJSON("auth:expired", R"({"code":200176,"message":"登录已过期，请重新登录"})");
  // The deep link is emitted later still; once the page is ready both come,
  // in order, and only then.
  app_->EmitJSON("app:deep-link", R"("quorrel-desktop://files")");
  // The new stream is open, but being open is not enough: both events stay queued until the page
  // has said it is ready.
  EXPECT_EQ(app_->events().pending(), 2u) << "events went out before the new page was ready";
  ASSERT_EQ(Post("/__runtime/ready", "{}")->status, 200);
  ASSERT_TRUE(after.WaitFor("event: app:deep-link"));
  const std::string got = after.text();
  EXPECT_LT(got.find(": open"), got.find("event: auth:expired"));
  EXPECT_LT(got.find("event: auth:expired"), got.find("event: app:deep-link"));
  EXPECT_EQ(got.find("transfer:update"), std::string::npos) << "the new page got the old page's event";
  EXPECT_EQ(before.text().find("auth:expired"), std::string::npos);
  app_->Quit();
  runner_.join();
  EXPECT_TRUE(after.WaitEnded());
}

// Scripted answers form a queue and each dialog takes one: the first gets the paths, the second
// the cancel. The third finds the queue empty and counts as cancelled too, so no dialog waits for
// a user.
TEST_F(BrowserModeTest, ScriptedDialogAnswers) {
  Start();
  auto res = Post("/__runtime/dialog-answers", R"([{"paths":["/tmp/a.txt","/tmp/b.txt"]},{"cancel":true}])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  FileDialogOptions options;
  options.title = "选择要上传的文件";
  auto first = app_->OpenFileDialog(options);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<std::string>{"/tmp/a.txt", "/tmp/b.txt"}));
  auto second = app_->OpenFileDialog(options);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "dialog cancelled by user");
  EXPECT_FALSE(app_->OpenFileDialog(options));  // nothing scripted: cancelled
  // The body has to be an array of answers; a single answer object is refused with 400.
  res = Post("/__runtime/dialog-answers", R"({"paths":[]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(BrowserModeTest, RoutesOfTheOrigin) {
  Start();
  httplib::Headers cookie{{"Cookie", cookie_}};
  auto res = Client().Get("/assets/app.js", cookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A missing file below /assets is a 404, while an unknown page path gets index.html. Otherwise a
  // script tag would be answered with HTML.
  res = Client().Get("/assets/missing.js", cookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The cookie is good and a GET needs no Origin, so the request passes the access checks and 405
  // is about the method alone.
  res = Client().Get("/__runtime/call", cookie);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  res = Post("/__runtime/nothing", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The link is refused for its scheme, and the message repeats the address so the page can show
  // it.
  res = Post("/__runtime/open-url", R"({"url":"file:///etc/passwd"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"error":"only http and https links can be opened: file:///etc/passwd"})");
}

TEST_F(BrowserModeTest, QuitEndsTheLoopAndHooksRunAroundIt) {
  Start();
  auto res = Post("/__runtime/quit", "{}");
  ASSERT_TRUE(res);
  // Nothing here calls app_->Quit(), so the request has to end the loop by itself; if it did not,
  // the test would hang on this join.
  runner_.join();
  EXPECT_TRUE(run_result_);
  // Shut-down mirrors start-up. The context is already done when the second service stops, as its
  // own entry says.
  EXPECT_EQ(hooks_.calls,
            (std::vector<std::string>{"first start", "second start", "second stop, context done", "first stop"}));
}

TEST_F(BrowserModeTest, CallsStillRunningEndBeforeTheShutDownHooks) {
  Start();
  auto pending = std::async(std::launch::async, [&] {
    // The ID is worked out from the names under which FirstHooks is bound, so it has to follow if
    // the class or method is renamed.
    return Post("/__runtime/call", CallBody("hold", MethodID("hooks", "FirstHooks", "Hold"), "[]"));
  });
  // Quitting earlier could end the application before the call had begun, and there would be
  // nothing left to wait for.
  ASSERT_TRUE(hooks_.WaitFor("call started", std::chrono::seconds(10)));
  app_->Quit();
  runner_.join();
  EXPECT_TRUE(run_result_);
  // "call ended" ahead of "second stop" is the point: the hooks may take away what a running call
  // still uses, so they have to wait for it.
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"first start", "second start", "call started", "call ended",
                                                    "second stop, context done", "first stop"}));
  // The outcome of the request is not checked. The wait lets its thread finish while the variables
  // it captured by reference still exist.
  pending.wait();
}

TEST_F(BrowserModeTest, LaunchedWithURL) {
  // The first entry is the program name, as in argv; the link comes after it, the way a desktop
  // passes it when a link is opened.
  Start({"quorrel", "quorrel-desktop://transport?tab=upload"});
  // The callback may already have run during Start. The promise keeps the value, so taking the
  // future this late loses nothing.
  auto url = launched_.get_future();
  ASSERT_EQ(url.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(url.get(), "quorrel-desktop://transport?tab=upload");
}

}  // namespace
}  // namespace zentora::shell

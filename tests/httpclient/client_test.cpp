#include "internal/httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/main_api.h"
#include "fakes/raw_responder.h"
#include "httpclient/recording_logger.h"
#include "testlib/temp_dir.h"

namespace zentora::httpclient {
namespace {

using namespace std::chrono_literals;
using logger::Level;

// Serves both as a request body and as the record inside a reply. The order in ZJSON_FIELDS shows
// in the encoded text, which one test compares literally.
struct Thing {
  std::string name;
  int64_t size = 0;
  ZJSON_FIELDS(Thing, name, size)
};

// The client decodes the whole envelope into the destination, so the record is read from data and
// not from the top level.
struct ThingReply {
  int64_t code = 0;
  std::string msg;
  Thing data;
  ZJSON_FIELDS(ThingReply, code, msg, data)
};

// JSON has no form for NaN, so encoding this record fails before anything can be sent.
struct BadNumber {
  double ratio = std::numeric_limits<double>::quiet_NaN();
  ZJSON_FIELDS(BadNumber, ratio)
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Start());
    api_.Handle("GET", "/thing", [](const fakes::RecordedRequest&) {
      return fakes::Reply::Ok({{"name", "a"}, {"size", 3}});
    });
    // The reply returns the request body in name and its length in size.
    api_.Handle("POST", "/echo", [](const fakes::RecordedRequest& r) {
      return fakes::Reply::Ok({{"name", r.body}, {"size", static_cast<int64_t>(r.body.size())}});
    });
    log_ = std::make_shared<testing::RecordingLogger>();
    // The clients here get no logger of their own and so write to the default one.
    logger::SetDefault(log_);
  }

  // Without this reset, later tests would go on writing to this test's log.
  void TearDown() override { logger::SetDefault(nullptr); }

  // Clients made by one test share the transport and the expiry handler, so connections and an
  // installed handler carry over from one client to the next.
  Client MakeClient(std::chrono::milliseconds timeout = 5s) {
    return Client::NewWithBaseURL(api_.BaseURL(),
                                  {.timeout = timeout, .transport = transport_, .auth_expiry = auth_expiry_});
  }

  // The one exchange entry the call wrote.
  testing::RecordingLogger::Entry OnlyEntry() {
    auto entries = log_->Entries();
    EXPECT_EQ(entries.size(), 1u);
    // The count is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value. An empty entry then stands in, since back() on an empty vector is undefined.
    return entries.empty() ? testing::RecordingLogger::Entry{} : entries.back();
  }

  fakes::FakeMainAPI api_;
  std::shared_ptr<Transport> transport_ = std::make_shared<Transport>();
  std::shared_ptr<AuthExpiry> auth_expiry_ = std::make_shared<AuthExpiry>();
  std::shared_ptr<testing::RecordingLogger> log_;
};

void ExpectCoded(const Result<void>& r, int64_t code, std::string_view message) {
  ASSERT_FALSE(r.has_value()) << "expected code " << code;
  auto coded = r.error().AsCoded();
  ASSERT_TRUE(coded.has_value()) << r.error().Text();
  EXPECT_EQ(coded->code, code);
  EXPECT_EQ(coded->message, message);
  // The text must equal that of the coded error exactly, so no wrapping prefix such as the method
  // or URL may remain.
  EXPECT_EQ(r.error().Text(), coded->Text()) << "the returned error reads as its compact JSON only";
}

// Every way a reply can go wrong, against the stand-in, in one table.
TEST_F(ClientTest, MapsEveryReplyFailureAndLogsItAtItsLevel) {
  // The defaults describe an empty success: no error, no log entry, no handler call and an
  // unchanged destination. A row names just what differs.
  struct Case {
    std::string name{};
    fakes::Fault fault{};
    std::chrono::milliseconds client_timeout = 5s;
    // The shorter limit wins: 150 ms per call beats the client's 5 s, while 20 s per call does not
    // stretch a client limit of 200 ms. Zero sets no limit for the call.
    std::chrono::milliseconds request_timeout = 0ms;
    // A raw call skips the envelope check: a reply with code 176 is decoded as plain data,
    // succeeds, and does not fire the expiry handler.
    bool raw = false;
    // 1002 stands for an HTTP error status, 1003 for a call that got no reply, and 1004 for a
    // reply that cannot be used. A server code is added to 200000, so 9999 gives 209999. A stall
    // after the headers is therefore 1004 and not a time-out.
    int64_t want_code = 0;  // 0: success
    std::string want_message{};
    // Error statuses from 500 up and unusable replies are logged as errors; 4xx statuses, server
    // codes and time-outs before the headers are warnings.
    std::optional<Level> want_level{};  // none: nothing logged
    int want_handler_calls = 0;
    // The destination is preset to this value, so a failed decode that had already written part of
    // the record would show.
    std::string want_name = "untouched";
  };
  // Builds a fault from the few fields a row changes. The success row sets times to 0, so its
  // fault does not fire and the normal handler answers.
  auto fault = [](auto&& set) {
    fakes::Fault f;
    set(f);
    return f;
  };
  // For an error status the message is taken from the body when it is short, one-line plain text,
  // trimmed, or when its JSON has msg or message. Otherwise it is "http" and the status: for an
  // empty body, markup under any content type, 600 characters of text, several lines, or JSON
  // without a message.
  std::vector<Case> cases = {
      {.name = "success", .fault = fault([](auto& f) { f.times = 0; }), .want_name = "a"},
      {.name = "status 502 without body",
       .fault = fault([](auto& f) { f.status = 502, f.body = ""; }),
       .want_code = 1002,
       .want_message = "http 502",
       .want_level = Level::kError},
      {.name = "status 404 with body",
       .fault = fault([](auto& f) { f.status = 404, f.body = "  no such thing \n"; }),
       .want_code = 1002,
       .want_message = "no such thing",
       .want_level = Level::kWarn},
      {.name = "status 401 carrying code 176 fires nothing",
       .fault = fault([](auto& f) { f.status = 401, f.body = R"({"code":176,"msg":"expired"})"; }),
       .want_code = 1002,
       .want_message = "expired",
       .want_level = Level::kWarn},
      {.name = "status 502 with an HTML error page",
       .fault = fault([](auto& f) {
         // The page is long enough to carry a title, yet none of its markup may reach the message.
         f.status = 502, f.content_type = "text/html",
         f.body = "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>";
       }),
       .want_code = 1002,
       .want_message = "http 502",
       .want_level = Level::kError},
      {.name = "status 500 with markup sent as plain text",
       .fault = fault([](auto& f) { f.status = 500, f.content_type = "text/plain", f.body = "<h1>oops</h1>"; }),
       .want_code = 1002,
       .want_message = "http 500",
       .want_level = Level::kError},
      {.name = "status 500 with a long plain text",
       .fault = fault([](auto& f) { f.status = 500, f.content_type = "text/plain", f.body = std::string(600, 'x'); }),
       .want_code = 1002,
       .want_message = "http 500",
       .want_level = Level::kError},
      {.name = "status 500 with a stack trace over several lines",
       .fault = fault([](auto& f) {
         // The text is short and has no markup; the line break alone rules it out as a message.
         f.status = 500, f.content_type = "text/plain", f.body = "panic: nil map\ngoroutine 1 [running]:";
       }),
       .want_code = 1002,
       .want_message = "http 500",
       .want_level = Level::kError},
      {.name = "status 503 with a JSON message",
       .fault = fault([](auto& f) { f.status = 503, f.body = R"({"message":"系统维护中"})"; }),
       .want_code = 1002,
       .want_message = "系统维护中",
       .want_level = Level::kError},
      {.name = "status 400 with JSON that carries no message",
       .fault = fault([](auto& f) { f.status = 400, f.body = R"({"error":{"field":"name"}})"; }),
       .want_code = 1002,
       .want_message = "http 400",
       .want_level = Level::kWarn},
      {.name = "empty 2xx body leaves the destination", .fault = fault([](auto& f) { f.body = ""; })},
      {.name = "2xx body that is not JSON",
       .fault = fault([](auto& f) { f.body = "<html>gateway</html>", f.content_type = "text/html"; }),
       .want_code = 1004,
       .want_message = "服务响应异常，请稍后再试",
       .want_level = Level::kError},
      {.name = "envelope that is not an object",
       .fault = fault([](auto& f) { f.body = "[1,2]"; }),
       .want_code = 1004,
       .want_message = "服务响应异常，请稍后再试",
       .want_level = Level::kError},
      {.name = "envelope code of the wrong type",
       .fault = fault([](auto& f) { f.body = R"({"code":"0","msg":"ok"})"; }),
       .want_code = 1004,
       .want_message = "服务响应异常，请稍后再试",
       .want_level = Level::kError},
      {.name = "record member of the wrong type",
       .fault = fault([](auto& f) { f.body = R"({"code":0,"msg":"ok","data":{"name":5}})"; }),
       .want_code = 1004,
       .want_message = "服务响应异常，请稍后再试",
       .want_level = Level::kError},
      {.name = "server code from the table",
       .fault = fault([](auto& f) { f.code = 7, f.msg = "denied"; }),
       .want_code = 200007,
       .want_message = "无操作权限，请联系客服",
       .want_level = Level::kWarn},
      {.name = "server code with its own message",
       .fault = fault([](auto& f) { f.code = 9999, f.msg = "  磁盘已满 "; }),
       .want_code = 209999,
       .want_message = "磁盘已满",
       .want_level = Level::kWarn},
      {.name = "code 176 fires the handler once",
       .fault = fault([](auto& f) { f.code = 176, f.msg = "token expired"; }),
       .want_code = 200176,
       .want_message = "登录已过期，请重新登录",
       .want_level = Level::kWarn,
       .want_handler_calls = 1},
      {.name = "raw reply with a code is decoded",
       .fault = fault([](auto& f) { f.body = R"({"code":176,"msg":"x","data":{"name":"raw"}})"; }),
       .raw = true,
       .want_name = "raw"},
      {.name = "time-out before the headers",
       .fault = fault([](auto& f) { f.hold = true; }),
       .client_timeout = 200ms,
       .want_code = 1003,
       .want_message = "请求超时，请稍后再试",
       .want_level = Level::kWarn},
      {.name = "call time-out shorter than the client's",
       .fault = fault([](auto& f) { f.hold = true; }),
       .request_timeout = 150ms,
       .want_code = 1003,
       .want_message = "请求超时，请稍后再试",
       .want_level = Level::kWarn},
      {.name = "call time-out longer than the client's has no effect",
       .fault = fault([](auto& f) { f.hold = true; }),
       .client_timeout = 200ms,
       .request_timeout = 20s,
       .want_code = 1003,
       .want_message = "请求超时，请稍后再试",
       .want_level = Level::kWarn},
      {.name = "time-out while the body is read",
       .fault = fault([](auto& f) { f.stall_body = true; }),
       .client_timeout = 300ms,
       .want_code = 1004,
       .want_message = "服务响应异常，请稍后再试",
       .want_level = Level::kError},
      {.name = "body cut short",
       .fault = fault([](auto& f) { f.cut = true; }),
       .want_code = 1004,
       .want_message = "服务响应异常，请稍后再试",
       .want_level = Level::kError},
      {.name = "slow body within the time-out", .fault = fault([](auto& f) { f.slow = 2ms; }), .want_name = "a"},
  };

  std::atomic<int> handler_calls = 0;
  std::string handler_message;
  // The handler is installed once for the whole table and receives the server's own code 176, not
  // the 200176 that the caller gets.
  auth_expiry_->Set([&](int64_t code, const std::string& message) {
    EXPECT_EQ(code, 176);
    handler_message = message;
    ++handler_calls;
  });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault with no count keeps firing, so the previous row's fault has to go before the next
    // one is set.
    api_.ClearFaults();
    api_.SetFault(c.fault);
    log_->Clear();
    handler_calls = 0;
    auto client = MakeClient(c.client_timeout);
    ThingReply out;
    out.data.name = "untouched";
    Request req{.Path = "/thing", .Timeout = c.request_timeout, .Raw = c.raw};
    auto r = client.Get(Context::Background(), req, out);
    if (c.want_code == 0) {
      // error() may be read only on a failed result, hence the conditional inside the message.
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    } else {
      ExpectCoded(r, c.want_code, c.want_message);
    }
    EXPECT_EQ(out.data.name, c.want_name);
    EXPECT_EQ(handler_calls.load(), c.want_handler_calls);
    if (c.want_handler_calls > 0) {
      // The handler is given the server's own message, while the caller gets the client's text for
      // code 200176.
      EXPECT_EQ(handler_message, "token expired");
    }
    auto entries = log_->Entries();
    if (!c.want_level) {
      EXPECT_TRUE(entries.empty()) << "a success is logged only in development mode";
      // With no entry expected, the checks on entries[0] below would read past the end.
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, *c.want_level);
    EXPECT_EQ(entries[0].message, "http_error");
    EXPECT_EQ(entries[0].fields["method"], "GET");
    EXPECT_EQ(entries[0].fields["url"], api_.BaseURL() + "/thing");
    EXPECT_TRUE(entries[0].fields.contains("error"));
    // The key is missing altogether, not present with an empty value.
    EXPECT_FALSE(entries[0].fields.contains("body")) << "a call without a body logs none";
  }
}

TEST_F(ClientTest, RequestsThatCannotBeMadeOrSent) {
  // In these cases no HTTP reply arrives, so the logged status is 0 throughout.
  struct Case {
    std::string name;
    std::string base;
    std::string path;
    RequestBody body;
    int64_t want_code;
    std::string want_message;
    Level want_level;
  };
  // A port that was free a moment ago: nothing listens there.
  int closed_port = 0;
  {
    // The responder is started just to learn a port number and closes it at the end of this block,
    // so later connections are refused.
    fakes::RawResponder probe([](fakes::RawConnection&) {});
    ASSERT_TRUE(probe.Start());
    closed_port = probe.port();
  }
  std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  // A request that cannot be built gives 1004, with one message for a bad address and another for
  // a bad body. One that is built but cannot be sent gives 1003. The ftp address parses correctly
  // and so fails only at sending. An unencodable body is logged as an error, the other cases as
  // warnings.
  std::vector<Case> cases = {
      {"path with a broken escape", api_.BaseURL(), "/a%zz", {}, 1004, "请求地址异常，请稍后再试", Level::kWarn},
      {"base with a bad port",
       "http://127.0.0.1:port/api",
       "/thing",
       {},
       1004,
       "请求地址异常，请稍后再试",
       Level::kWarn},
      {"record that has no JSON form", api_.BaseURL(), "/echo", RequestBody(BadNumber{}), 1004,
       "请求数据异常，请稍后再试", Level::kError},
      {"JSON value that has no JSON form", api_.BaseURL(), "/echo",
       RequestBody(json::Value{{"x", std::numeric_limits<double>::infinity()}}), 1004, "请求数据异常，请稍后再试",
       Level::kError},
      {"connection refused", closed, "/thing", {}, 1003, "网络异常，请稍后再试", Level::kWarn},
      {"scheme that is not HTTP", "ftp://127.0.0.1/api", "/thing", {}, 1003, "网络异常，请稍后再试", Level::kWarn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto client = Client::NewWithBaseURL(c.base, {.timeout = 5s, .transport = transport_});
    auto r = client.Post(Context::Background(), Request{.Path = c.path, .Body = c.body});
    ExpectCoded(r, c.want_code, c.want_message);
    auto entry = OnlyEntry();
    EXPECT_EQ(entry.level, c.want_level) << entry.fields.dump();
    EXPECT_EQ(entry.fields["status"], 0);
  }
  EXPECT_TRUE(api_.Requests("POST", "/echo").empty()) << "an unencodable body is never sent";
}

TEST_F(ClientTest, CancelledCallEndsPromptlyAsNetworkFailureLoggedAtDebug) {
  api_.SetFault({.path = "/thing", .hold = true});
  // The limit is far longer than the 5 s allowed below, so a quick return can come only from the
  // cancel.
  auto client = MakeClient(60s);
  auto ctx = Context::Background().Child();
  // Cancelling waits until the server has the request, so it hits a call in flight and not one
  // that has yet to start. The thread joins itself when the test ends; if no request came, it
  // gives up after 10 s without cancelling.
  std::jthread canceller([&] {
    if (api_.WaitForRequests(1, 10s)) ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.Get(ctx, Request{.Path = "/thing"});
  auto took = std::chrono::steady_clock::now() - start;
  // A cancel shares code 1003 with a time-out but reads as a network failure, not as a time-out.
  ExpectCoded(r, 1003, "网络异常，请稍后再试");
  EXPECT_LT(took, 5s) << "the transfer must not wait for the client's 60-second limit";
  auto entry = OnlyEntry();
  EXPECT_EQ(entry.level, Level::kDebug);
  // The coded message hides the cause from the caller; the log entry keeps it.
  EXPECT_NE(entry.fields["error"].get<std::string>().find("context canceled"), std::string::npos);
}

TEST_F(ClientTest, TimeOutInsideTheReplyHeadersIsATimeOutNotABadBody) {
  fakes::RawResponder raw([](fakes::RawConnection& c) {
    // The header block stops in the middle of a line and the connection stays open, so nothing but
    // the client's 250 ms limit can end the call.
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: appli");
    c.WaitForStop();
  });
  ASSERT_TRUE(raw.Start());
  auto client = Client::NewWithBaseURL(raw.URL(), {.timeout = 250ms, .transport = transport_});
  // The limit passed before the headers were complete, so this is 1003; a stall after complete
  // headers gives 1004 in the table above.
  ExpectCoded(client.Get(Context::Background(), Request{.Path = "/x"}), 1003, "请求超时，请稍后再试");
}

TEST_F(ClientTest, BodyShorterThanItsLengthIsABadReply) {
  // The header announces 100 bytes but just 10 follow, and the part that did arrive is not
  // complete JSON either.
  fakes::RawResponder raw(
      [](fakes::RawConnection& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"code\":0,"); });
  ASSERT_TRUE(raw.Start());
  auto client = Client::NewWithBaseURL(raw.URL(), {.timeout = 5s, .transport = transport_});
  ExpectCoded(client.Get(Context::Background(), Request{.Path = "/x"}), 1004, "服务响应异常，请稍后再试");
}

TEST_F(ClientTest, SendsSortedQueryAndHeadersWithContentTypeOnlyWithABody) {
  auto client = MakeClient();
  // The path lacks its leading slash and brings its own query, whose b is also in the map, so one
  // call covers both joining and merging.
  Request get{.Path = "thing?page=1&b=old&sort=name", .Query = {{"b", "new value"}, {"a", "1&2"}}};
  get.Headers["Authorization"] = "Bearer tok";
  get.Headers["x-client-id"] = "8";
  ASSERT_TRUE(client.Get(Context::Background(), get));
  ASSERT_TRUE(client.Post(Context::Background(), Request{.Path = "/echo", .Body = Thing{"n", 2}}));
  Request typed{.Path = "/echo", .Body = std::string("raw text")};
  // The name is in lower case on purpose of the check below: it must still count as the caller's
  // Content-Type and suppress the default application/json.
  typed.Headers["content-type"] = "text/plain";
  ASSERT_TRUE(client.Post(Context::Background(), typed));

  auto journal = api_.Journal();
  ASSERT_EQ(journal.size(), 3u);
  // The map's b replaces "old" and its a is added, then the names are sorted: a, b, page, sort.
  // The & inside "1&2" becomes %26, giving 1%262, and the blank becomes a plus sign.
  EXPECT_EQ(journal[0].raw_query, "a=1%262&b=new+value&page=1&sort=name");
  EXPECT_EQ(journal[0].Header("Accept"), "application/json");
  EXPECT_EQ(journal[0].Header("Authorization"), "Bearer tok");
  // Set as x-client-id and read back as X-Client-Id: header names are compared without regard to
  // case.
  EXPECT_EQ(journal[0].Header("X-Client-Id"), "8");
  EXPECT_FALSE(journal[0].HasHeader("Content-Type")) << "a call without a body sends no Content-Type";

  // A record goes out as compact JSON with its members in declared order.
  EXPECT_EQ(journal[1].body, R"({"name":"n","size":2})");
  EXPECT_EQ(journal[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(journal[2].body, "raw text") << "a text body goes out unchanged";
  EXPECT_EQ(journal[2].Header("Content-Type"), "text/plain") << "the caller's Content-Type wins";
}

TEST_F(ClientTest, OneHundredSequentialCallsReuseTheirConnection) {
  auto client = MakeClient();
  for (int i = 0; i < 100; ++i) {
    ThingReply out;
    ASSERT_TRUE(client.Get(Context::Background(), Request{.Path = "/thing"}, out)) << "call " << i;
  }
  EXPECT_EQ(api_.Journal().size(), 100u);
  // Counted on the server's side here and on the client's side below. The bound leaves room for
  // one reconnect, while a client that did not reuse connections would reach 100.
  EXPECT_LE(api_.ConnectionsAccepted(), 2u);
  EXPECT_LE(transport_->stats().connections_opened, 2u);
}

TEST_F(ClientTest, GivesTheWholeReplyAsAJsonValue) {
  auto client = MakeClient();
  // Returns the decoded reply itself, with no record type to decode into.
  auto v = client.GetValue(Context::Background(), Request{.Path = "/thing"});
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)["data"]["size"], 3);
  EXPECT_EQ((*v)["code"], 0) << "the envelope's members stay in the decoded reply";
}

TEST_F(ClientTest, HandlerMayRemoveItselfAndEveryReplyFiresIt) {
  // No count is given, so the five calls in this test all get the expired reply.
  api_.SetFault({.path = "/thing", .code = 176, .msg = "expired"});
  auto client = MakeClient();
  std::atomic<int> calls = 0;
  auth_expiry_->Set([&](int64_t, const std::string&) { ++calls; });
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client.Get(Context::Background(), Request{.Path = "/thing"}));
  EXPECT_EQ(calls.load(), 3) << "the client does not merge expiries";

  auth_expiry_->Set([&](int64_t, const std::string&) {
    ++calls;
    // The handler replaces itself while it is running. This works only if the client calls it
    // without holding a lock that Set needs, and if the running function outlives its removal.
    auth_expiry_->Set(nullptr);
  });
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(client.Get(Context::Background(), Request{.Path = "/thing"}));
  // The first of the two calls fires the handler, which removes itself, and the second finds none:
  // 3 + 1 = 4. Both calls still fail as before.
  EXPECT_EQ(calls.load(), 4);
}

// Each client tells only the AuthExpiry it was built with: a second owner's
// handler, and a client built with none, see nothing of the first's replies.
TEST_F(ClientTest, ExpiredLoginReachesOnlyTheClientsOwnHandler) {
  api_.SetFault({.path = "/thing", .code = 176, .msg = "expired"});
  auto other = std::make_shared<AuthExpiry>();
  std::vector<std::string> seen;
  std::mutex mu;
  auto record = [&](std::string who) {
    // The name is copied into the handler because the parameter is gone once record returns; the
    // list and the mutex belong to the test and are taken by reference.
    return [&, who](int64_t, const std::string&) {
      std::lock_guard lock(mu);
      seen.push_back(who);
    };
  };
  auth_expiry_->Set(record("first"));
  other->Set(record("second"));
  // The three clients share one transport, so what keeps their handlers apart is the AuthExpiry
  // given to each.
  auto second = Client::NewWithBaseURL(api_.BaseURL(), {.timeout = 5s, .transport = transport_, .auth_expiry = other});
  auto unwired = Client::NewWithBaseURL(api_.BaseURL(), {.timeout = 5s, .transport = transport_});
  ASSERT_FALSE(MakeClient().Get(Context::Background(), Request{.Path = "/thing"}));
  ASSERT_FALSE(unwired.Get(Context::Background(), Request{.Path = "/thing"}));
  ASSERT_FALSE(second.Get(Context::Background(), Request{.Path = "/thing"}));
  // The call through the client without an AuthExpiry fails like the others but leaves no trace
  // between the two names.
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST_F(ClientTest, DevelopmentModeLogsSuccessesWithTheirBody) {
  // The blanks and the capital letter are part of the check: the value still has to select
  // development mode.
  testing::ScopedEnv env("ZENTORA_ENV", " Dev ");
  auto client = MakeClient();
  ASSERT_TRUE(client.Post(Context::Background(), Request{.Path = "/echo", .Body = Thing{"n", 2}}));
  ASSERT_TRUE(client.Post(Context::Background(), Request{.Path = "/echo", .Body = std::string("plain")}));
  auto entries = log_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, Level::kDebug);
  // Successes are logged as "http", failures as "http_error".
  EXPECT_EQ(entries[0].message, "http");
  EXPECT_EQ(entries[0].fields["body"], (json::Value{{"name", "n"}, {"size", 2}}))
      << "a JSON body is logged as its value";
  EXPECT_EQ(entries[0].fields["code"], 0);
  EXPECT_EQ(entries[0].fields["message"], "success");
  EXPECT_EQ(entries[0].fields["status"], 200);
  EXPECT_FALSE(entries[0].fields.contains("error"));
  // The text is not JSON, so it is logged as a plain string.
  EXPECT_EQ(entries[1].fields["body"], "plain");
}

TEST_F(ClientTest, ClientWithoutLoggerUsesTheDefaultOfTheMomentForFailures) {
  // The client is built while there is no default logger, and the recording one is installed
  // afterwards. The entry can reach it only if the client looks up the default when it logs, not
  // when it is built.
  logger::SetDefault(nullptr);
  auto client = MakeClient();
  logger::SetDefault(log_);
  api_.SetFault({.path = "/thing", .status = 500, .body = ""});
  ASSERT_FALSE(client.Get(Context::Background(), Request{.Path = "/thing"}));
  EXPECT_EQ(OnlyEntry().level, Level::kError);
}

TEST(BuildURLTest, JoinsBaseAndPathAndRewritesTheQuery) {
  struct Case {
    std::string name, base, path;
    std::map<std::string, std::string> query;
    std::string want;
  };
  // Slashes between base and path shrink to one. Without a map the query stays as written, z
  // before a; with one, both old values of a give way to the new one and the names are sorted. A
  // blank becomes %20 in the path but a plus sign in the query, and an existing %2F is not escaped
  // again to %252F.
  std::vector<Case> cases = {
      {"leading slash optional", "https://h/api", "fs", {}, "https://h/api/fs"},
      {"leading slash", "https://h/api", "/fs", {}, "https://h/api/fs"},
      {"several trailing slashes on the base", "https://h/api///", "//fs", {}, "https://h/api/fs"},
      {"own query kept without a map", "https://h/api", "/fs?z=1&a=2", {}, "https://h/api/fs?z=1&a=2"},
      {"map replaces and sorts",
       "https://h/api",
       "/fs?z=1&a=2&a=3",
       {{"a", "x y"}, {"m", "/&"}},
       "https://h/api/fs?a=x+y&m=%2F%26&z=1"},
      {"blanks and Chinese in the path",
       "https://h/api",
       "/fs/我的 文件",
       {},
       "https://h/api/fs/%E6%88%91%E7%9A%84%20%E6%96%87%E4%BB%B6"},
      {"valid escapes kept", "https://h/api", "/fs/a%2Fb", {}, "https://h/api/fs/a%2Fb"},
      {"port kept", "http://127.0.0.1:8080", "x", {{"k", "v"}}, "http://127.0.0.1:8080/x?k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::NewWithBaseURL(c.base);
    auto got = client.BuildURL(c.path, c.query);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = Client::NewWithBaseURL("https://h/api").BuildURL("/a%zz", {});
  ASSERT_FALSE(bad);
  // The error quotes the joined URL, not just the path, and then the broken escape itself.
  EXPECT_EQ(bad.error().Text(), R"(parse "https://h/api/a%zz": invalid URL escape "%zz")");
}

TEST(BaseURLTest, ComesFromTheEnvironmentTrimmedElseBuiltIn) {
  {
    // Outer blanks and trailing slashes are both removed.
    testing::ScopedEnv env("QUORREL_BASE_URL", "  http://127.0.0.1:9/api// ");
    EXPECT_EQ(BaseURL(), "http://127.0.0.1:9/api");
    EXPECT_EQ(Client::New().baseURL(), "http://127.0.0.1:9/api");
    // Trimming leaves nothing of this base, so it counts as not given and the environment's
    // address is used.
    EXPECT_EQ(Client::NewWithBaseURL(" / ").baseURL(), "http://127.0.0.1:9/api") << "an empty base means BaseURL";
    // A base given explicitly is trimmed in the same way and wins over the environment.
    EXPECT_EQ(Client::NewWithBaseURL("https://line.example/ ").baseURL(), "https://line.example");
  }
  {
    // The variable is set but trims to nothing, so it counts as unset and the built-in address
    // applies.
    testing::ScopedEnv env("QUORREL_BASE_URL", " /// ");
    EXPECT_EQ(BaseURL(), "https://api.quorrel.com/api");
  }
}

TEST(FailureLevelTest, FirstRuleThatAppliesWins) {
  struct Case {
    std::string name;
    std::optional<Error> failure;
    int status;
    Level want;
  };
  // Adds the prefix of a failed request, so the rows also check that a cancel or a deadline is
  // still recognised underneath a wrapping.
  auto transport = [](Error e) { return e.Wrap("Get \"https://h/x\""); };
  // Cancelling comes first and beats even status 500, then a server code, then the status: 4xx
  // warns, while 5xx, 302 and a failed 200 are errors. At status 0 several rows differ in nothing
  // but their text, so the wording decides: a parse failure or "unexpected EOF" warns, an empty
  // base or an unencodable body is an error. Rewording such an error can change its level.
  std::vector<Case> cases = {
      {"no failure", std::nullopt, 200, Level::kDebug},
      {"cancelled by the caller", transport(Error::Cancelled()), 0, Level::kDebug},
      {"cancelled after a reply", Error::Cancelled(), 500, Level::kDebug},
      {"server code", Error::Coded(200007, "x"), 200, Level::kWarn},
      {"server error status", Error::Text("x"), 503, Level::kError},
      {"client error status", Error::Text("x"), 404, Level::kWarn},
      {"odd status", Error::Text("x"), 302, Level::kError},
      {"2xx that failed", Error::Text("x"), 200, Level::kError},
      {"network failure", transport(Error::Text("Couldn't connect to server")), 0, Level::kWarn},
      {"URL that cannot be parsed", Error::Text(R"(parse "x": missing protocol scheme)"), 0, Level::kWarn},
      {"deadline", transport(Error::DeadlineExceeded()), 0, Level::kWarn},
      {"end of stream", Error::Text("unexpected EOF"), 0, Level::kWarn},
      {"empty base URL", Error::Text("baseURL is empty"), 0, Level::kError},
      {"body that cannot be encoded", Error::Text("json: unsupported value: NaN"), 0, Level::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureLevel(c.failure, c.status), c.want);
  }
}

}  // namespace
}  // namespace zentora::httpclient

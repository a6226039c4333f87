// The tool endpoint over HTTP: refusals, transport rules, sessions and
// cancellations.
#include <gtest/gtest.h>

#include "mcp/endpoint_fixture.h"

namespace zentora::mcp {
namespace {

// ---------------------------------------------------------------- refusals

struct RefusalCase {
  const char* name;
  const char* method;
  const char* query;  // appended to the URL; "{token}" is replaced
  bool bearer;
  std::vector<std::string> headers;
  size_t body_bytes;  // 0: an initialize request
  long want_status;
  std::string want_body;
  friend std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }
};

// EndpointTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base. Each case gets a fixture, and so an engine, of
// its own.
class Refusals : public EndpointTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AnswerWithTheStatusAndText) {
  const auto& c = GetParam();
  // The token is known only once the engine runs, so the table holds a placeholder for it.
  std::string query = strings::ReplaceAll(c.query, "{token}", token_);
  std::vector<std::string> headers = c.headers;
  // Valid media types go with each case, so that a refusal comes from what the case is about and
  // not from a 415 or 406.
  headers.insert(headers.end(), {kJSON, kAccept});
  if (c.bearer) headers.push_back(Bearer());
  std::string body = c.body_bytes ? std::string(c.body_bytes, ' ') : InitializeBody();
  auto r = Http(c.method, base_ + query, headers, body);
  EXPECT_EQ(r.status, c.want_status);
  if (c.want_status == 200) {
    EXPECT_EQ(EventMessage(r.body)["result"]["serverInfo"]["name"], "zentora");
  } else {
    EXPECT_EQ(r.body, c.want_body);
  }
}

const std::string kCrossSite = "cross-origin request detected from Sec-Fetch-Site header\n";
const std::string kForeignOrigin =
    "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does not "
    "match Host\n";
const std::string kNoToken = "Unauthorized: missing or wrong access token\n";

// The rows also fix the order of the checks. Without a token the answer is 401 even for a foreign
// Host or a GET; with one, the same GET gives 405. The size limit is 4 << 20 = 4194304 bytes: that
// many blanks are read and fail as JSON with 400, one more gives 413. Only the name in Host is
// judged, not its port, since "localhost:1" passes.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        RefusalCase{"missing_token", "POST", "", false, {}, 0, 401, kNoToken},
        RefusalCase{"wrong_bearer_token", "POST", "", false, {"Authorization: Bearer 00ff"}, 0, 401, kNoToken},
        RefusalCase{"wrong_query_token", "POST", "?token=00ff", false, {}, 0, 401, kNoToken},
        RefusalCase{"token_checked_before_host", "POST", "", false, {"Host: evil.example"}, 0, 401, kNoToken},
        RefusalCase{"token_checked_before_get", "GET", "", false, {}, 0, 401, kNoToken},
        RefusalCase{"sec_fetch_site_cross_site", "POST", "", true, {"Sec-Fetch-Site: cross-site"}, 0, 403, kCrossSite},
        RefusalCase{"sec_fetch_site_same_site", "POST", "", true, {"Sec-Fetch-Site: same-site"}, 0, 403, kCrossSite},
        RefusalCase{"foreign_origin", "POST", "", true, {"Origin: https://evil.example"}, 0, 403, kForeignOrigin},
        RefusalCase{"bad_host",
                    "POST",
                    "",
                    true,
                    {"Host: evil.example:9033"},
                    0,
                    403,
                    "Forbidden: invalid Host header \"evil.example:9033\"\n"},
        RefusalCase{
            "body_of_4_mib_and_one_byte", "POST", "", true, {}, (4u << 20) + 1, 413, "request body too large\n"},
        RefusalCase{
            "body_of_4_mib_is_read",
            "POST",
            "",
            true,
            {},
            4u << 20,
            400,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: unexpected end of JSON input"}})"},
        RefusalCase{"stale_session", "POST", "", true, {"Mcp-Session-Id: 00ff00ff"}, 0, 404, "session not found\n"},
        RefusalCase{"get_is_not_allowed", "GET", "", true, {}, 0, 405, "Method Not Allowed\n"},
        RefusalCase{"same_origin_passes", "POST", "", true, {"Sec-Fetch-Site: same-origin"}, 0, 200, ""},
        RefusalCase{"query_token_passes", "POST", "?token={token}", false, {}, 0, 200, ""},
        RefusalCase{"localhost_passes", "POST", "", true, {"Host: localhost:1"}, 0, 200, ""},
        RefusalCase{"ipv6_loopback_passes", "POST", "", true, {"Host: [::1]:9033"}, 0, 200, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// This Origin must carry the port the engine got at run time, so it cannot stand in the table
// above.
TEST_F(EndpointTest, AnOriginNamingTheHostPasses) {
  auto r = Post(InitializeBody(), {"Origin: http://127.0.0.1:" + std::to_string(Port())});
  EXPECT_EQ(r.status, 200) << r.body;
}

// Both bodies give 400, so the text has to tell them apart: 600 levels break the parser's limit of
// 512, while 100 levels parse and are then refused because the outermost value is an array.
TEST_F(EndpointTest, NestingBeyondTheLimitIsAParseError) {
  auto r = Post(std::string(600, '[') + std::string(600, ']'));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("JSON nested deeper than 512 levels"), std::string::npos) << r.body;
  auto shallow = Post(std::string(100, '[') + std::string(100, ']'));
  EXPECT_EQ(shallow.status, 400);
  EXPECT_NE(shallow.body.find("batches are not supported"), std::string::npos) << shallow.body;
}

// ---------------------------------------------------------------- transport rules

// What a POST must say of its media types, judged on the head.
struct MediaCase {
  const char* name;
  std::vector<std::string> headers;
  long want_status;
  std::string want_body;
  friend std::ostream& operator<<(std::ostream& os, const MediaCase& c) { return os << c.name; }
};

class MediaTypes : public EndpointTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(MediaTypes, AreCheckedBeforeTheBody) {
  const auto& c = GetParam();
  auto headers = c.headers;
  // Http is called directly, because Post would add its own Content-Type and Accept to those of
  // the case.
  headers.push_back(Bearer());
  auto r = Http("POST", base_, headers, InitializeBody());
  EXPECT_EQ(r.status, c.want_status) << r.body;
  if (c.want_status == 200) {
    EXPECT_EQ(EventMessage(r.body)["result"]["serverInfo"]["name"], "zentora");
  } else {
    EXPECT_EQ(r.body, c.want_body);
  }
}

const std::string kNotAcceptable =
    "Not Acceptable: the client must accept both application/json and text/event-stream\n";
const std::string kUnsupportedType = "Unsupported Media Type: Content-Type must be application/json\n";

INSTANTIATE_TEST_SUITE_P(
    Table, MediaTypes,
    ::testing::Values(
        MediaCase{"text_plain_body", {"Content-Type: text/plain", kAccept}, 415, kUnsupportedType},
        MediaCase{"form_body", {"Content-Type: application/x-www-form-urlencoded", kAccept}, 415, kUnsupportedType},
        MediaCase{"json_prefix_only", {"Content-Type: application/jsonx", kAccept}, 415, kUnsupportedType},
        MediaCase{"no_accept", {kJSON, "Accept:"}, 406, kNotAcceptable},
        MediaCase{"json_only", {kJSON, "Accept: application/json"}, 406, kNotAcceptable},
        MediaCase{"event_stream_only", {kJSON, "Accept: text/event-stream"}, 406, kNotAcceptable},
        MediaCase{"html_only", {kJSON, "Accept: text/html"}, 406, kNotAcceptable},
        MediaCase{"json_with_charset", {"Content-Type: application/json; charset=utf-8", kAccept}, 200, ""},
        MediaCase{"accept_with_weights", {kJSON, "Accept: text/event-stream;q=0.9, application/json;q=1"}, 200, ""},
        MediaCase{"accept_anything", {kJSON, "Accept: */*"}, 200, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A session ID is compared byte for byte: blanks or a missing character
// around it name no session.
TEST_F(EndpointTest, SessionIDsAreComparedExactly) {
  const auto session = Initialize();
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // Each header differs from the real one by a little: a blank or a tab after the ID, a second
  // blank before it, its first character cut off, or its letters in upper case.
  for (const std::string& header :
       {"Mcp-Session-Id: " + session + " ", "Mcp-Session-Id:  " + session, "Mcp-Session-Id: " + session + "\t",
        "Mcp-Session-Id: " + session.substr(1), "Mcp-Session-Id: " + strings::ToUpper(session)}) {
    auto r = Post(ping, {header});
    EXPECT_EQ(r.status, 404) << "[" << header << "]";
    EXPECT_EQ(r.body, "session not found\n") << "[" << header << "]";
  }
  // No blank or a single one after the colon is plain header syntax and not part of the ID, so
  // both forms find the session.
  EXPECT_EQ(Post(ping, {"Mcp-Session-Id:" + session}).status, 200);
  EXPECT_EQ(Post(ping, {"Mcp-Session-Id: " + session}).status, 200);
  EXPECT_EQ(Http("DELETE", base_, {Bearer(), "Mcp-Session-Id: " + session + " "}).status, 404);
}

// A request's ID travels back as it was sent, whatever a double could hold.
TEST_F(EndpointTest, RequestIDsComeBackAsSent) {
  const auto session = Initialize();
  // The IDs are pasted in as JSON text. The first is 2 to the 70th, then come the largest and
  // smallest signed 64-bit integers and 2 to the 64th, one more than an unsigned 64-bit integer
  // holds. 1e3 must not come back as 1000, and the last ID keeps its quotes.
  for (const std::string id : {"1180591620717411303424", "9223372036854775807", "-9223372036854775808",
                               "18446744073709551616", "1.5", "1e3", "0", R"("2^70")"}) {
    auto r = Post(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})", {"Mcp-Session-Id: " + session});
    // The raw reply is compared, because parsing it could round the ID and hide a difference.
    EXPECT_EQ(r.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{}}\n\n") << id;
  }
}

// ---------------------------------------------------------------- sessions

struct VersionCase {
  const char* asked;
  const char* answered;
  friend std::ostream& operator<<(std::ostream& os, const VersionCase& c) { return os << c.asked; }
};

class ProtocolVersions : public EndpointTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ProtocolVersions, AreEchoedWhenSupported) {
  auto m = EventMessage(Post(InitializeBody(GetParam().asked)).body);
  EXPECT_EQ(m["result"]["protocolVersion"], GetParam().answered);
}

// A version the server knows is echoed, even an older one. For one it does not know, such as
// 2024-10-07, it offers 2025-06-18 instead of an error.
INSTANTIATE_TEST_SUITE_P(Table, ProtocolVersions,
                         ::testing::Values(VersionCase{"2025-11-25", "2025-11-25"},
                                           VersionCase{"2025-06-18", "2025-06-18"},
                                           VersionCase{"2025-03-26", "2025-03-26"},
                                           VersionCase{"2024-11-05", "2024-11-05"},
                                           VersionCase{"2024-10-07", "2025-06-18"}, VersionCase{"", "2025-06-18"}));

// Neither message asks for an answer: the first has no ID, and the second is itself a response.
// Both are taken with 202.
TEST_F(EndpointTest, NotificationsAndResponsesGet202) {
  auto session = Initialize();
  auto n = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {"Mcp-Session-Id: " + session});
  EXPECT_EQ(n.status, 202);
  EXPECT_EQ(n.body, "");
  auto r = Post(R"({"jsonrpc":"2.0","id":"s1","result":{}})", {"Mcp-Session-Id: " + session});
  EXPECT_EQ(r.status, 202);
}

TEST_F(EndpointTest, ARequestWithoutASessionMustInitialize) {
  auto r = Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Bad Request: missing session ID\n");
}

// The session is valid, so the refusal is due to the header alone. An unknown version is an error
// here, unlike in an initialize request, where another version is offered.
TEST_F(EndpointTest, AnUnsupportedProtocolHeaderIsRefused) {
  auto session = Initialize();
  auto r = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
                {"Mcp-Session-Id: " + session, "MCP-Protocol-Version: 1999-01-01"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Bad Request: unsupported protocol version 1999-01-01\n");
}

// The first session opens while writing is off, the second after the switch was stored in the same
// running engine. The first must keep its read-only list, both when it lists the tools and when it
// calls one.
TEST_F(EndpointTest, SessionsArePinnedToTheListTheyStartedWith) {
  auto read_only = Initialize();
  ASSERT_TRUE(f_.store->Set(f_.ctx, "mcp.allow_write", "true"));
  auto full = Initialize();
  auto reads = ListedTools(read_only);
  EXPECT_EQ(reads.size(), 31u);  // the 30 read tools and the suite's own
  EXPECT_EQ(reads.front(), "auth_get_user_info");
  EXPECT_EQ(reads.back(), "test_block");
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "setting_set_theme"), 0);
  // 30 read tools, 40 write tools and test_block.
  EXPECT_EQ(ListedTools(full).size(), 71u);
  auto m = Request(
      read_only,
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"setting_set_theme","arguments":{"theme":"dark"}}})");
  // The code is JSON-RPC's "invalid params". It arrives in a normal 200 event, which Request
  // checks, so the refusal belongs to the call and the session stays usable.
  EXPECT_EQ(m["error"]["code"], -32602);
  EXPECT_EQ(m["error"]["message"], "unknown tool \"setting_set_theme\"");
  EXPECT_EQ(m["id"], 3);
}

TEST_F(EndpointTest, ToolListsCarryTitlesAndReadOnlyHints) {
  auto m = Request(Initialize(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  const auto& first = m["result"]["tools"][0];
  // The whole entry is compared as text, which fixes the key order and shows the title in both
  // places, at the top level and among the annotations.
  EXPECT_EQ(
      json::Dump(first),
      R"({"annotations":{"readOnlyHint":true,"title":"获取当前用户信息"},"description":"获取当前登录用户的信息：用户名、邮箱、手机号、已开通区域、配额、团队/课程/实例空间。凭据字段已移除。未登录时返回错误。","inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"auth_get_user_info","title":"获取当前用户信息"})");
}

TEST_F(EndpointTest, AnIdleSessionExpiresAfterThirtyMinutes) {
  auto session = Initialize();
  clock_.Advance(std::chrono::minutes(29));
  EXPECT_EQ(Request(session, R"({"jsonrpc":"2.0","id":2,"method":"ping"})")["result"], json::Value::object());
  // The fake clock makes the wait free. This step passes the limit whichever way it is counted: 30
  // minutes and 1 second since the ping, 59 minutes and 1 second since the start.
  clock_.Advance(std::chrono::minutes(30) + std::chrono::seconds(1));
  auto r = Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {"Mcp-Session-Id: " + session});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "session not found\n");
}

TEST_F(EndpointTest, DeleteEndsTheSession) {
  auto session = Initialize();
  auto d = Http("DELETE", base_, {Bearer(), "Mcp-Session-Id: " + session});
  EXPECT_EQ(d.status, 200);
  auto r = Post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", {"Mcp-Session-Id: " + session});
  EXPECT_EQ(r.status, 404);
  // Ending a session twice is an error: the second DELETE finds no session, just like the ping
  // before it.
  EXPECT_EQ(Http("DELETE", base_, {Bearer(), "Mcp-Session-Id: " + session}).status, 404);
}

// A cancellation names its call by the request ID as sent: an ID that a
// double cannot carry cancels only the call that used exactly that text.
struct CancelCase {
  const char* name;
  // JSON text that is pasted into the request as it stands, so a string ID brings its own quotes.
  const char* id;
  const char* near_miss;  // an ID that must not cancel it, or null
  friend std::ostream& operator<<(std::ostream& os, const CancelCase& c) { return os << c.name; }
};

class Cancellations : public EndpointTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(Cancellations, ACancelledNotificationCancelsThatCallsContext) {
  const auto& c = GetParam();
  auto session = Initialize();
  // Written by the caller thread and read only after the join, so it needs no lock.
  HttpReply call;
  std::thread caller([&] {
    call = Post(
        std::string(R"({"jsonrpc":"2.0","id":)") + c.id + R"(,"method":"tools/call","params":{"name":"test_block"}})",
        {"Mcp-Session-Id: " + session});
  });
  {
    std::unique_lock lock(blocker_.mu);
    // A cancellation is sent only once the tool is known to run. The predicate also covers a start
    // that came before this wait, and after 10 seconds the test gives up.
    ASSERT_TRUE(blocker_.cv.wait_for(lock, std::chrono::seconds(10), [&] { return blocker_.started; }));
  }
  auto cancel = [&](const std::string& id) {
    return Post(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + R"(,"reason":"x"}})",
        {"Mcp-Session-Id: " + session});
  };
  // Near 2 to the 70th, doubles lie 262144 apart, so the two IDs, which end in 424 and 425, become
  // the same double. The wrong one is still taken with 202 but must leave the call running.
  if (c.near_miss) {
    EXPECT_EQ(cancel(c.near_miss).status, 202);
    std::lock_guard lock(blocker_.mu);
    EXPECT_FALSE(blocker_.finished) << "another request ID cancelled the call";
  }
  EXPECT_EQ(cancel(c.id).status, 202);
  // The join has to come before the lock below: the tool needs the same mutex to finish, so
  // joining while holding it would block both.
  caller.join();
  std::lock_guard lock(blocker_.mu);
  EXPECT_TRUE(blocker_.finished);
  EXPECT_TRUE(blocker_.saw_cancel);
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, "");  // a cancelled request gets no response
}

INSTANTIATE_TEST_SUITE_P(Table, Cancellations,
                         ::testing::Values(CancelCase{"text_id", R"("c-9")", nullptr},
                                           CancelCase{"id_of_2_to_the_70", "1180591620717411303424",
                                                      "1180591620717411303425"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stop first lets running calls go on, and test_block would take 20 seconds. After 200
// milliseconds the deadline passes, the call is cancelled and Stop reports the deadline as its
// error, yet the engine no longer runs.
TEST_F(EndpointTest, StopCancelsRunningCallsOnceItsDeadlinePasses) {
  auto session = Initialize();
  std::thread caller([&] {
    (void)Post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"test_block"}})",
               {"Mcp-Session-Id: " + session});
  });
  {
    std::unique_lock lock(blocker_.mu);
    ASSERT_TRUE(blocker_.cv.wait_for(lock, std::chrono::seconds(10), [&] { return blocker_.started; }));
  }
  auto stopped = engine_->Stop(Context::Background().ChildWithTimeout(std::chrono::milliseconds(200)));
  // The thread is joined before the next assertion, which returns from the test when it fails;
  // destroying a thread that is still joinable ends the whole program.
  caller.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(engine_->Running());
  std::lock_guard lock(blocker_.mu);
  EXPECT_TRUE(blocker_.saw_cancel);
}

TEST_F(EndpointTest, StopWithIdleKeepAliveConnectionsEndsAtOnce) {
  // The official client keeps its connections open; a stop must not wait
  // for their idle time-out.
  CURL* curl = curl_easy_init();
  std::string sink;
  curl_slist* h = curl_slist_append(nullptr, Bearer().c_str());
  h = curl_slist_append(h, kJSON);
  const std::string body = InitializeBody();
  curl_easy_setopt(curl, CURLOPT_URL, base_.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h);
  // libcurl keeps only the pointer and does not copy the text, so body must live until the
  // transfer is done.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  // Returning the full size tells libcurl that all bytes were taken; any other count would abort
  // the transfer. The plus turns the lambda into a plain function pointer, which a variadic
  // function such as curl_easy_setopt needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);  // the connection stays open in the handle
  // Waiting for the idle connection would use up the 3 seconds and return an error, so success
  // shows that Stop closed it.
  EXPECT_TRUE(engine_->Stop(Context::Background().ChildWithTimeout(std::chrono::seconds(3))));
  curl_slist_free_all(h);
  // The handle owns the open connection, so it is cleaned up only after Stop; done earlier, there
  // would be no idle connection to test.
  curl_easy_cleanup(curl);
}

}  // namespace
}  // namespace zentora::mcp

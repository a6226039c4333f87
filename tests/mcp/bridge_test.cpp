/*
 * Checks the stdio bridge against a scripted loopback endpoint: what it relays, how it answers
 * failures, which session, version and token headers it sends, and how it finds its endpoint. The
 * in-process tests start a FakeEndpoint, point ZENTORA_MCP_URL or the state file at it, call
 * RunBridge, then compare the recorded requests and the captured output with exact text. The
 * environment has to be in place before the run starts. The two BridgeProcess tests launch the
 * built binary with --mcp-stdio instead, to check its exit status and its wait for a client.
 */
#include "internal/mcp/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/paths.h"
#include "bridge_harness.h"
#include "fakes/raw_responder.h"
#include "internal/mcp/config.h"
#include "internal/mcp/listener.h"
#include "shell/process.h"
#include "testlib/skip.h"
#include "testlib/temp_dir.h"

namespace zentora::mcp {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// ---------------------------------------------------------------- relaying

struct RelayCase {
  const char* name;
  std::string content_type;
  std::string body;
  // Compared byte for byte, so it includes the line break that ends each message.
  std::string want_out;
  friend std::ostream& operator<<(std::ostream& os, const RelayCase& c) { return os << c.name; }
};

class Relays : public ::testing::TestWithParam<RelayCase> {};

// The endpoint gives the same reply to any request, so the single ping yields just the row's body.
// Blanks between JSON tokens must go while those inside strings stay: [1, 2] becomes [1,2], but "a
// b" keeps both blanks.
TEST_P(Relays, WriteEachMessageAsOneCompactLine) {
  const auto& c = GetParam();
  FakeEndpoint endpoint([&](const Seen&, httplib::Response& res) { res.set_content(c.body, c.content_type); });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge(std::string(kPing) + "\n");
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(run.out, c.want_out);
}

// In the split row the two data lines form one message, an opening and a closing brace with a line
// break between, which compacts to {}. In the comments row the bare "data" field makes an empty
// event and writes nothing, while the last event is relayed although no blank line closes it.
INSTANTIATE_TEST_SUITE_P(
    Table, Relays,
    ::testing::Values(RelayCase{"two_events_in_order", "text/event-stream",
                                "event: message\ndata: {\"id\":1}\n\nevent: message\ndata: {\"b\": 2}\n\n",
                                "{\"id\":1}\n{\"b\":2}\n"},
                      RelayCase{"split_data_lines_make_one_message", "text/event-stream", "data: {\ndata: }\n\n",
                                "{}\n"},
                      RelayCase{"carriage_returns", "text/event-stream", "data: {\"a\":1}\r\n\r\n", "{\"a\":1}\n"},
                      RelayCase{"comments_ids_and_empty_events_write_nothing", "text/event-stream",
                                ": hi\nid: 4\nevent: x\nretry: 5\ndata\n\ndata:{\"a\":\"x y\"}", "{\"a\":\"x y\"}\n"},
                      RelayCase{"plain_json_is_compacted", "application/json",
                                "{ \"a\" : [1, 2],\n \"s\": \"a  b\" }\n", "{\"a\":[1,2],\"s\":\"a  b\"}\n"},
                      RelayCase{"notification_reply_writes_nothing", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty 202 must leave no stray line on standard output, yet the endpoint has to have seen the
// notification once.
TEST(Bridge, ANotificationsAcceptedReplyWritesNothing) {
  FakeEndpoint endpoint([](const Seen&, httplib::Response& res) { res.status = 202; });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(endpoint.Seen_().size(), 1u);
}

TEST(Bridge, BlankLinesMakeNoRequestAndLinesAreSentUnchanged) {
  FakeEndpoint endpoint([](const Seen&, httplib::Response& res) { res.status = 202; });
  // The blanks and the tab around the URL must be dropped; the connection line checked at the end
  // shows the URL without them.
  ScopedEnv url("ZENTORA_MCP_URL", ("  " + endpoint.URL() + "\t").c_str());
  // Five lines go in and one request comes out. Only the whitespace around the JSON is trimmed,
  // carriage return included; the blank after the comma inside it must reach the endpoint, which
  // shows that the line is not reformatted.
  auto run = RunBridge("\n   \r\n\t\n  {\"jsonrpc\":\"2.0\", \"method\":\"x\"}  \r\n\n");
  ASSERT_TRUE(run.result);
  auto seen = endpoint.Seen_();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"jsonrpc\":\"2.0\", \"method\":\"x\"}");
  EXPECT_EQ(run.err, "[zentora-mcp] 已连接到客户端 MCP 端点 " + endpoint.URL() + "\n");
}

// ---------------------------------------------------------------- failures

struct FailureCase {
  const char* name;
  int status;
  std::string content_type;
  std::string body;
  // The line put on the bridge's standard input; whether it carries an id decides if the failure
  // goes to standard output or to standard error.
  std::string line;
  std::string want_out;
  std::string want_err_tail;  // after the connection line
  friend std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

// A failed exchange does not end the bridge: each row expects a successful run, with the failure
// told either in an answer or on standard error.
TEST_P(Failures, AnswerTheRequestWithMinus32000) {
  const auto& c = GetParam();
  FakeEndpoint endpoint([&](const Seen&, httplib::Response& res) {
    res.status = c.status;
    // With both fields empty no content is set at all, so the 503 row tests a bare status, where
    // the bridge has to fall back on the status text.
    if (!c.body.empty() || !c.content_type.empty()) res.set_content(c.body, c.content_type);
  });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge(c.line + "\n");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, c.want_out);
  EXPECT_EQ(run.err, "[zentora-mcp] 已连接到客户端 MCP 端点 " + endpoint.URL() + "\n" + c.want_err_tail);
}

// Builds the expected error line. The id is pasted in as raw JSON, so a text id must bring its own
// quotes, as in "\"abc-1\"", while a number is passed as "7". The keys stand in alphabetical order
// because the comparison is on exact text.
std::string Answer(const std::string& id, const std::string& failure) {
  return R"({"error":{"code":-32000,"message":"无法连接Quorrel客户端：)" + failure +
         R"(。请确认客户端正在运行。"},"id":)" + id + R"(,"jsonrpc":"2.0"})" + "\n";
}

// The first row's " boom \n" is reported trimmed, and the second row's id, written with blanks
// around it, comes back as a plain 7. A notification has no id to answer, so its failure goes to
// standard error. In the last row the first event already answered id 1; the bad second event may
// therefore only be reported on standard error, since a request gets one answer.
INSTANTIATE_TEST_SUITE_P(
    Table, Failures,
    ::testing::Values(FailureCase{"error_status_with_text_and_a_text_id", 500, "text/plain", " boom \n",
                                  R"({"jsonrpc":"2.0","id":"abc-1","method":"ping"})",
                                  Answer("\"abc-1\"", "客户端 MCP 端点返回 boom"), ""},
                      FailureCase{"error_status_without_body", 503, "", "",
                                  R"({"jsonrpc":"2.0","id": 7 ,"method":"ping"})",
                                  Answer("7", "客户端 MCP 端点返回 503 Service Unavailable"), ""},
                      FailureCase{"reply_that_is_not_json", 200, "application/json", "nope", kPing,
                                  Answer("1", "客户端返回了非法 JSON: invalid character in JSON input"), ""},
                      FailureCase{"event_that_is_not_json", 200, "text/event-stream", "data: {\"a\":\n\n", kPing,
                                  Answer("1", "客户端返回了非法 JSON: invalid character in JSON input"), ""},
                      FailureCase{"notification_failure_goes_to_stderr", 500, "text/plain", "boom",
                                  R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "",
                                  "[zentora-mcp] 客户端 MCP 端点返回 boom\n"},
                      FailureCase{"answered_request_is_not_answered_twice", 200, "text/event-stream",
                                  "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\ndata: nope\n\n", kPing,
                                  "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n",
                                  "[zentora-mcp] 客户端返回了非法 JSON: invalid character in JSON input\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pads a valid reply to exactly n bytes. The frame takes 39 + 3 = 42 bytes, so 8388608 leaves
// 8388566 letters. n must be at least 42, or the unsigned subtraction wraps around.
std::string ReplyOfSize(size_t n) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"x":")";
  const std::string tail = R"("}})";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

// The upper edge of the reply limit, 8 * 1024 * 1024 bytes, is still allowed. The body is already
// compact, so the output is the same text plus one line break: 8388609 bytes.
TEST(Bridge, AReplyOfExactlyEightMebibytesIsRelayed) {
  const std::string body = ReplyOfSize(8388608);
  FakeEndpoint endpoint([&](const Seen&, httplib::Response& res) { res.set_content(body, "application/json"); });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge(std::string(kPing) + "\n");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out.size(), 8388609u);
  EXPECT_EQ(run.out, body + "\n");
}

// Same shape and content type as the test before, one byte more, so size alone causes the failure.
// The answer replaces the reply entirely; no part of it may appear on standard output.
TEST(Bridge, AReplyOneByteLongerIsAnsweredWithMinus32000) {
  const std::string body = ReplyOfSize(8388609);
  FakeEndpoint endpoint([&](const Seen&, httplib::Response& res) { res.set_content(body, "application/json"); });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge(std::string(kPing) + "\n");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, Answer("1", "响应超过 8388608 字节上限"));
}

TEST(Bridge, AnEndpointThatIsGoneAnswersRequestsAndReportsNotifications) {
  std::string dead;
  {
    // Lives only for this block: its destructor stops the server, which leaves a well-formed URL
    // whose port no longer answers.
    FakeEndpoint endpoint([](const Seen&, httplib::Response&) {});
    dead = endpoint.URL();
  }
  // The token rides in the query so that the checks below can show that failure texts quote the
  // URL without it.
  ScopedEnv url("ZENTORA_MCP_URL", (dead + "?token=do-not-print").c_str());
  auto run = RunBridge(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
                       "\n"
                       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                       "\n");
  ASSERT_TRUE(run.result);
  // The quote before the URL is escaped here because the text sits inside a JSON string; on
  // standard error, checked further down, the same quote stands bare.
  EXPECT_TRUE(
      run.out.starts_with(R"({"error":{"code":-32000,"message":"无法连接Quorrel客户端：Post \")" + dead + "\\\": "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with(R"(。请确认客户端正在运行。"},"id":7,"jsonrpc":"2.0"})"
                                "\n"))
      << run.out;
  // Two lines were sent but only the one with an id is answered.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  // The leading line break demands that the notification's report follows an earlier line, the
  // connection notice.
  EXPECT_NE(run.err.find("\n[zentora-mcp] Post \"" + dead + "\": "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("do-not-print"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("do-not-print"), std::string::npos) << run.out;
}

// Unlike an oversized reply, an input line of this size cannot be answered by id, so the whole run
// fails with a read error. The limits differ by a byte: 8388608 bytes is still fine for a reply
// but too long for a line.
TEST(Bridge, ALineOfEightMebibytesEndsTheBridge) {
  FakeEndpoint endpoint([](const Seen&, httplib::Response& res) { res.status = 202; });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge(std::string(8 << 20, 'x') + "\n");
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().Text().starts_with("读取 stdin 失败: ")) << run.result.error().Text();
  EXPECT_TRUE(endpoint.Seen_().empty());
}

// ---------------------------------------------------------------- session and version

std::string InitLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
}

// A second initialize replaces the session but not the protocol version: later requests carry s-2,
// yet still 2025-03-26, although the second reply names 2024-11-05. The version sent is the one
// the endpoint answered with, not the 2025-06-18 the client asked for.
TEST(Bridge, LearnsTheSessionAndTheFirstProtocolVersion) {
  int inits = 0;
  FakeEndpoint endpoint([&](const Seen& s, httplib::Response& res) {
    if (s.body.find("initialize") != std::string::npos) {
      // The counter goes up here, before the body below reads it, so the first initialize sees 1
      // and picks 2025-03-26.
      res.set_header("Mcp-Session-Id", "s-" + std::to_string(++inits));
      EventStream(res, "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"" +
                           std::string(inits == 1 ? "2025-03-26" : "2024-11-05") + "\"}}\n\n");
    } else {
      res.status = 202;
    }
  });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge(InitLine(1) + "\n" + kPing + "\n" + InitLine(2) + "\n" + kPing + "\n");
  ASSERT_TRUE(run.result);
  auto seen = endpoint.Seen_();
  ASSERT_EQ(seen.size(), 4u);
  // Nothing is known before the first reply, so the first request must carry neither header.
  EXPECT_EQ(seen[0].protocol, "");
  EXPECT_EQ(seen[0].session, "");
  EXPECT_EQ(seen[1].protocol, "2025-03-26");
  EXPECT_EQ(seen[1].session, "s-1");
  EXPECT_EQ(seen[2].protocol, "2025-03-26");
  EXPECT_EQ(seen[3].protocol, "2025-03-26");
  EXPECT_EQ(seen[3].session, "s-2");
}

// The endpoint forgets s-1 as soon as the ping arrives. The bridge has to replay the handshake by
// itself, then resend the ping under the new session, without the client noticing.
TEST(Bridge, AForgottenSessionIsOpenedAgainAndTheLineResentOnce) {
  int inits = 0;
  FakeEndpoint endpoint([&](const Seen& s, httplib::Response& res) {
    // The quotes matter: without them this would also match notifications/initialized, which needs
    // the branch below.
    if (s.body.find("\"initialize\"") != std::string::npos) {
      res.set_header("Mcp-Session-Id", "s-" + std::to_string(++inits));
      EventStream(res, "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}\n\n");
    } else if (s.body.find("notifications/initialized") != std::string::npos) {
      res.status = 202;
    } else if (s.session == "s-1") {
      // Only s-1 is refused, so a ping resent under s-2 succeeds and one resent under the old
      // session would fail again.
      res.status = 404;
      res.set_content("session not found\n", "text/plain");
    } else {
      EventStream(res, "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
    }
  });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run =
      RunBridge(InitLine(1) + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" + kPing + "\n");
  ASSERT_TRUE(run.result);
  // The endpoint answers two initialize requests, but only the client's own may show up here; the
  // reply to the replayed one is kept back.
  EXPECT_EQ(run.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  std::vector<std::string> trail;
  for (const auto& s : endpoint.Seen_()) {
    // The searched text is 10 characters long, so this takes the first six characters of the
    // method's value and adds the session. A ping is shorter than six and therefore shows as
    // ping"}.
    trail.push_back(s.body.substr(s.body.find("\"method\":\"") + 10, 6) + "@" + s.session);
  }
  // Three requests from the client, then three from the recovery. The replayed initialize goes out
  // without a session, since the old one is void.
  EXPECT_EQ(trail,
            (std::vector<std::string>{"initia@", "notifi@s-1", "ping\"}@s-1", "initia@", "notifi@s-2", "ping\"}@s-2"}));
}

// ---------------------------------------------------------------- the endpoint file

struct TokenCase {
  const char* name;
  std::string token;
  bool sent;  // else refused before any request
  friend std::ostream& operator<<(std::ostream& os, const TokenCase& c) { return os << c.name; }
};

class EndpointFileTokens : public ::testing::TestWithParam<TokenCase> {};

// A token from the state file must arrive unaltered in the Authorization header, or the run must
// fail before any request. Cutting or cleaning a bad token would fail the test too.
TEST_P(EndpointFileTokens, GoAsBearerOnlyWhenTheyCannotBreakTheHeader) {
  const auto& c = GetParam();
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  ScopedEnv url("ZENTORA_MCP_URL", nullptr);
  FakeEndpoint endpoint([](const Seen&, httplib::Response& res) { res.status = 202; });
  // The recorded process is this one because the FakeEndpoint listens inside it. The port field
  // says 1 while the URL holds the real port, and requests still arrive, so the URL decides where
  // they go.
  ASSERT_TRUE(WriteStateFile({endpoint.URL(), 1, ::getpid(), "streamable-http", c.token}));
  auto run = RunBridge("{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n");
  auto seen = endpoint.Seen_();
  // Holds for accepted and refused tokens alike: not even the refusal may quote the value.
  EXPECT_EQ(run.err.find(c.token), std::string::npos) << run.err;
  if (!c.sent) {
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(seen.empty());
    EXPECT_NE(run.err.find("访问令牌含有空白或控制字符"), std::string::npos) << run.err;
    return;
  }
  ASSERT_TRUE(run.result);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].authorization, "Bearer " + c.token);
}

INSTANTIATE_TEST_SUITE_P(Table, EndpointFileTokens,
                         ::testing::Values(TokenCase{"plain", "tok-123", true},
                                           TokenCase{"a_line_break_inside", "tok\r\nX-Injected: 1", false},
                                           TokenCase{"a_blank_inside", "tok 123", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The state file never appears, so the bridge has to keep looking for a while and then exit with
// 1.
TEST(BridgeProcess, GivesUpAfterAboutThreeSecondsWhenNoClientRuns) {
  TempDir home;
  const auto config = home.path() / ".config";
  const auto started = std::chrono::steady_clock::now();
  // The 30 seconds only keep a hanging binary from blocking the suite; they are not the wait under
  // test.
  auto r = testing::RunProcess(
      {QUORREL_BINARY, "--mcp-stdio"},
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.string()}, {"ZENTORA_MCP_URL", std::nullopt}},
      std::chrono::seconds(30));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The exact match allows the failed open to be reported once, however many looks were made.
  EXPECT_EQ(r.err, "[zentora-mcp] 未找到运行中的客户端：open " + (config / "zentora" / "mcp.json").string() +
                       ": No such file or directory\n"
                       "[zentora-mcp] 未找到运行中的Quorrel客户端，请先启动客户端（或设置 ZENTORA_MCP_URL）\n");
  // Only the lower bound is checked, a little under three seconds, so a slow machine does not fail
  // the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2750));
  // Nothing of the application started: no database, log or window.
  EXPECT_FALSE(std::filesystem::exists(config / "zentora" / "data.db"));
}

TEST(BridgeProcess, FindsAClientThatStartsWithinTheThreeSeconds) {
  TempDir home;
  const auto config = home.path() / ".config";
  // WriteStateFile runs in this process while the bridge reads in its own, so both need the same
  // configuration folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
  FakeEndpoint endpoint([](const Seen&, httplib::Response& res) { res.status = 202; });
  testing::Process p(
      {QUORREL_BINARY, "--mcp-stdio"},
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.string()}, {"ZENTORA_MCP_URL", std::nullopt}});
  // The file appears only after the bridge's first look, which makes the folder.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waiting for the folder makes sure that the first look has already missed the file; writing it
  // earlier would not test the retry.
  while (!std::filesystem::exists(config / "zentora") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(config / "zentora"));
  ASSERT_TRUE(WriteStateFile({endpoint.URL(), 1, ::getpid(), "streamable-http", "t"}));
  auto r = p.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  // Looks that failed before the file appeared must leave nothing on standard error.
  EXPECT_EQ(r.err, "[zentora-mcp] 已连接到客户端 MCP 端点 " + endpoint.URL() + "\n");
}

}  // namespace
}  // namespace zentora::mcp

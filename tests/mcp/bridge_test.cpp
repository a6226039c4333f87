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

struct Seen {
  std::string body;
  std::string session;
  std::string protocol;
  std::string authorization;
};

// A scripted endpoint on a loopback port: every POST is recorded and
// answered by `reply`.
class FakeEndpoint {
 public:
  using Reply = std::function<void(const Seen&, httplib::Response&)>;
  explicit FakeEndpoint(Reply reply) : reply_(std::move(reply)) {
    auto server = std::make_unique<httplib::Server>();
    server->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Seen seen{req.body, req.get_header_value("Mcp-Session-Id"), req.get_header_value("MCP-Protocol-Version"),
                req.get_header_value("Authorization")};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      reply_(seen, res);
    });
    server_ = StartLoopbackServer(std::move(server), "127.0.0.1", 0, nullptr).value();
  }
  ~FakeEndpoint() { (void)server_->Stop(Context::Background()); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/mcp"; }
  uint16_t Port() const { return server_->port(); }
  std::vector<Seen> Seen_() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Reply reply_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<LoopbackServer> server_;
};

struct BridgeRun {
  Result<void> result;
  std::string out;
  std::string err;
};

std::string Drain(int fd) {
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

// Runs the bridge over pipes with `input` on its standard input.
BridgeRun RunBridge(const std::string& input) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  BridgeRun run;
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(in[1]);
  });
  std::thread out_reader([&] { run.out = Drain(out[0]); });
  std::thread err_reader([&] { run.err = Drain(err[0]); });
  run.result = RunStdioBridge(Context::Background(), in[0], out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  feeder.join();
  out_reader.join();
  err_reader.join();
  ::close(in[0]);
  ::close(out[0]);
  ::close(err[0]);
  return run;
}

constexpr char kPing[] = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

void EventStream(httplib::Response& res, const std::string& body) { res.set_content(body, "text/event-stream"); }

// ---------------------------------------------------------------- relaying

struct RelayCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::string want_out;
  friend std::ostream& operator<<(std::ostream& os, const RelayCase& c) { return os << c.name; }
};

class Relays : public ::testing::TestWithParam<RelayCase> {};

TEST_P(Relays, WriteEachMessageAsOneCompactLine) {
  const auto& c = GetParam();
  FakeEndpoint endpoint([&](const Seen&, httplib::Response& res) { res.set_content(c.body, c.content_type); });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge(std::string(kPing) + "\n");
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_EQ(run.out, c.want_out);
}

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
  ScopedEnv url("ZENTORA_MCP_URL", ("  " + endpoint.URL() + "\t").c_str());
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
  std::string line;
  std::string want_out;
  std::string want_err_tail;  // after the connection line
  friend std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, AnswerTheRequestWithMinus32000) {
  const auto& c = GetParam();
  FakeEndpoint endpoint([&](const Seen&, httplib::Response& res) {
    res.status = c.status;
    if (!c.body.empty() || !c.content_type.empty()) res.set_content(c.body, c.content_type);
  });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge(c.line + "\n");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out, c.want_out);
  EXPECT_EQ(run.err, "[zentora-mcp] 已连接到客户端 MCP 端点 " + endpoint.URL() + "\n" + c.want_err_tail);
}

std::string Answer(const std::string& id, const std::string& failure) {
  return R"({"error":{"code":-32000,"message":"无法连接Quorrel客户端：)" + failure +
         R"(。请确认客户端正在运行。"},"id":)" + id + R"(,"jsonrpc":"2.0"})" + "\n";
}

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

std::string ReplyOfSize(size_t n) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"result":{"x":")";
  const std::string tail = R"("}})";
  return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(Bridge, AReplyOfExactlyEightMebibytesIsRelayed) {
  const std::string body = ReplyOfSize(8388608);
  FakeEndpoint endpoint([&](const Seen&, httplib::Response& res) { res.set_content(body, "application/json"); });
  ScopedEnv url("ZENTORA_MCP_URL", endpoint.URL().c_str());
  auto run = RunBridge(std::string(kPing) + "\n");
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.out.size(), 8388609u);
  EXPECT_EQ(run.out, body + "\n");
}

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
    FakeEndpoint endpoint([](const Seen&, httplib::Response&) {});
    dead = endpoint.URL();
  }
  ScopedEnv url("ZENTORA_MCP_URL", (dead + "?token=do-not-print").c_str());
  auto run = RunBridge(R"({"jsonrpc":"2.0","id":7,"method":"ping"})"
                       "\n"
                       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                       "\n");
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(
      run.out.starts_with(R"({"error":{"code":-32000,"message":"无法连接Quorrel客户端：Post \")" + dead + "\\\": "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with(R"(。请确认客户端正在运行。"},"id":7,"jsonrpc":"2.0"})"
                                "\n"))
      << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  EXPECT_NE(run.err.find("\n[zentora-mcp] Post \"" + dead + "\": "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("do-not-print"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("do-not-print"), std::string::npos) << run.out;
}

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

TEST(Bridge, LearnsTheSessionAndTheFirstProtocolVersion) {
  int inits = 0;
  FakeEndpoint endpoint([&](const Seen& s, httplib::Response& res) {
    if (s.body.find("initialize") != std::string::npos) {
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
  EXPECT_EQ(seen[0].protocol, "");
  EXPECT_EQ(seen[0].session, "");
  EXPECT_EQ(seen[1].protocol, "2025-03-26");
  EXPECT_EQ(seen[1].session, "s-1");
  EXPECT_EQ(seen[2].protocol, "2025-03-26");
  EXPECT_EQ(seen[3].protocol, "2025-03-26");
  EXPECT_EQ(seen[3].session, "s-2");
}

TEST(Bridge, AForgottenSessionIsOpenedAgainAndTheLineResentOnce) {
  int inits = 0;
  FakeEndpoint endpoint([&](const Seen& s, httplib::Response& res) {
    if (s.body.find("\"initialize\"") != std::string::npos) {
      res.set_header("Mcp-Session-Id", "s-" + std::to_string(++inits));
      EventStream(res, "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}\n\n");
    } else if (s.body.find("notifications/initialized") != std::string::npos) {
      res.status = 202;
    } else if (s.session == "s-1") {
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
  EXPECT_EQ(run.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  std::vector<std::string> trail;
  for (const auto& s : endpoint.Seen_()) {
    trail.push_back(s.body.substr(s.body.find("\"method\":\"") + 10, 6) + "@" + s.session);
  }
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

TEST_P(EndpointFileTokens, GoAsBearerOnlyWhenTheyCannotBreakTheHeader) {
  const auto& c = GetParam();
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  ScopedEnv url("ZENTORA_MCP_URL", nullptr);
  FakeEndpoint endpoint([](const Seen&, httplib::Response& res) { res.status = 202; });
  ASSERT_TRUE(WriteStateFile({endpoint.URL(), 1, ::getpid(), "streamable-http", c.token}));
  auto run = RunBridge("{\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n");
  auto seen = endpoint.Seen_();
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

TEST(BridgeProcess, GivesUpAfterAboutThreeSecondsWhenNoClientRuns) {
  TempDir home;
  const auto config = home.path() / ".config";
  const auto started = std::chrono::steady_clock::now();
  auto r = testing::RunProcess(
      {QUORREL_BINARY, "--mcp-stdio"},
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.string()}, {"ZENTORA_MCP_URL", std::nullopt}},
      std::chrono::seconds(30));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[zentora-mcp] 未找到运行中的客户端：open " + (config / "zentora" / "mcp.json").string() +
                       ": No such file or directory\n"
                       "[zentora-mcp] 未找到运行中的Quorrel客户端，请先启动客户端（或设置 ZENTORA_MCP_URL）\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(2750));
  // Nothing of the application started: no database, log or window.
  EXPECT_FALSE(std::filesystem::exists(config / "zentora" / "data.db"));
}

TEST(BridgeProcess, FindsAClientThatStartsWithinTheThreeSeconds) {
  TempDir home;
  const auto config = home.path() / ".config";
  ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
  FakeEndpoint endpoint([](const Seen&, httplib::Response& res) { res.status = 202; });
  testing::Process p(
      {QUORREL_BINARY, "--mcp-stdio"},
      {{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.string()}, {"ZENTORA_MCP_URL", std::nullopt}});
  // The file appears only after the bridge's first look, which makes the folder.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(config / "zentora") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(config / "zentora"));
  ASSERT_TRUE(WriteStateFile({endpoint.URL(), 1, ::getpid(), "streamable-http", "t"}));
  auto r = p.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "[zentora-mcp] 已连接到客户端 MCP 端点 " + endpoint.URL() + "\n");
}

// ---------------------------------------------------------------- whom the token goes to

constexpr char kSquatToken[] = "squat-secret-token";

// A process that is not the client, listening on a loopback port of its
// own (as user `nobody` when asked): it reports every byte it receives on a
// pipe until told to stop.
class Squatter {
 public:
  explicit Squatter(bool other_user) {
    int ctl[2], report[2];
    if (::pipe(ctl) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ctl[1]);
      ::close(report[0]);
      Serve(other_user, ctl[0], report[1]);
    }
    ::close(ctl[0]);
    ::close(report[1]);
    ctl_ = ctl[1];
    report_ = report[0];
    uint16_t port = 0;
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) == 1 && ::read(report_, &port, sizeof port) == sizeof port) port_ = port;
  }
  ~Squatter() { (void)Stop(); }

  uint16_t port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  // Everything it received; it has ended when this returns.
  std::string Stop() {
    if (pid_ <= 0) return received_;
    ::close(ctl_);
    for (int i = 0; i < 1000; ++i) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) break;
      char buf[4096];
      ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return received_;
  }

 private:
  // In the child: only calls that are safe after fork.
  [[noreturn]] static void Serve(bool other_user, int ctl, int report) {
    if (other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::_exit(3);
    }
    uint16_t port = ntohs(addr.sin_port);
    if (::write(report, &port, sizeof port) != sizeof port) ::_exit(4);
    pollfd fds[18] = {{ctl, POLLIN, 0}, {fd, POLLIN, 0}};
    nfds_t count = 2;
    for (int round = 0; round < 10'000; ++round) {
      if (::poll(fds, count, 10'000) <= 0) break;
      if (fds[1].revents & POLLIN && count < 18) fds[count++] = {::accept(fd, nullptr, nullptr), POLLIN, 0};
      bool stop = fds[0].revents != 0;
      for (nfds_t i = 2; i < count; ++i) {
        char buf[4096];
        for (ssize_t n; (fds[i].revents || stop) && (n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
          if (::write(report, buf, static_cast<size_t>(n)) != n) ::_exit(5);
        }
      }
      if (stop) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int ctl_ = -1;
  int report_ = -1;
  uint16_t port_ = 0;
  std::string received_;
};

// A process ID that no longer runs.
pid_t DeadPid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

struct SquatCase {
  const char* name;
  bool other_user;
  bool from_file;      // else ZENTORA_MCP_URL with the token as its query value
  bool recorded_dead;  // the file names a process that has ended, else this one
  friend std::ostream& operator<<(std::ostream& os, const SquatCase& c) { return os << c.name; }
};

class Squatters : public ::testing::TestWithParam<SquatCase> {};

TEST_P(Squatters, GetNoToken) {
  const auto& c = GetParam();
  if (c.other_user && ::geteuid() != 0) ZENTORA_ALLOWED_SKIP("another user's listener needs root");
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  Squatter squatter(c.other_user);
  ASSERT_NE(squatter.port(), 0);
  std::optional<ScopedEnv> url;
  if (c.from_file) {
    url.emplace("ZENTORA_MCP_URL", nullptr);
    ASSERT_TRUE(WriteStateFile(
        {squatter.URL(), squatter.port(), c.recorded_dead ? DeadPid() : ::getpid(), "streamable-http", kSquatToken}));
  } else {
    url.emplace("ZENTORA_MCP_URL", (squatter.URL() + "?token=" + kSquatToken).c_str());
  }
  auto run = RunBridge(std::string(kPing) + "\n");
  const std::string received = squatter.Stop();
  EXPECT_EQ(received.find(kSquatToken), std::string::npos) << received;
  EXPECT_EQ(received, "");
  EXPECT_EQ(run.out.find(kSquatToken), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find(kSquatToken), std::string::npos) << run.err;
  if (c.from_file) {
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.err.starts_with("[zentora-mcp] 未找到运行中的客户端：")) << run.err;
  } else {
    ASSERT_TRUE(run.result);
    EXPECT_NE(run.out.find("该端口不由当前用户的客户端监听"), std::string::npos) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Squatters,
                         ::testing::Values(SquatCase{"other_user_behind_the_url", true, false, false},
                                           SquatCase{"other_user_on_the_recorded_port", true, true, false},
                                           SquatCase{"this_user_after_the_client_ended", false, true, true},
                                           SquatCase{"this_user_beside_the_recorded_client", false, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedURLCase {
  const char* name;
  std::string url;  // PORT stands for the live endpoint's port
  friend std::ostream& operator<<(std::ostream& os, const RefusedURLCase& c) { return os << c.name; }
};

class RefusedURLs : public ::testing::TestWithParam<RefusedURLCase> {};

TEST_P(RefusedURLs, EndTheBridgeWithoutARequest) {
  FakeEndpoint endpoint(
      [](const Seen&, httplib::Response& res) { res.set_content("{\"leak\":1}", "application/json"); });
  std::string url = GetParam().url;
  if (auto at = url.find("PORT"); at != std::string::npos) url.replace(at, 4, std::to_string(endpoint.Port()));
  ScopedEnv env("ZENTORA_MCP_URL", url.c_str());
  auto run = RunBridge(std::string(kPing) + "\n");
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().Text().starts_with("拒绝连接 MCP 端点：")) << run.result.error().Text();
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.find("root:"), std::string::npos) << run.err;
  EXPECT_TRUE(endpoint.Seen_().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedURLs,
                         ::testing::Values(RefusedURLCase{"a_file_url", "file:///etc/passwd"},
                                           RefusedURLCase{"gopher", "gopher://127.0.0.1:PORT/_ping"},
                                           RefusedURLCase{"https", "https://127.0.0.1:PORT/mcp"},
                                           RefusedURLCase{"not_loopback", "http://10.0.0.1:9033/mcp"},
                                           RefusedURLCase{"a_host_name", "http://localhost:PORT/mcp"},
                                           RefusedURLCase{"another_loopback_address", "http://127.0.0.2:PORT/mcp"},
                                           RefusedURLCase{"user_information", "http://u@127.0.0.1:PORT/mcp"},
                                           RefusedURLCase{"no_port", "http://127.0.0.1/mcp"},
                                           RefusedURLCase{"a_line_break_inside",
                                                          "http://127.0.0.1:PORT/mcp\r\nX-Injected: 1"},
                                           RefusedURLCase{"a_blank_inside", "http://127.0.0.1:PORT/m cp"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the token in failure texts

constexpr char kQueryToken[] = "query-secret-token";

struct TokenFailureCase {
  const char* name;
  fakes::RawResponder::Script script;  // null: nothing listens on the port
  std::string want_in_answer;
  friend std::ostream& operator<<(std::ostream& os, const TokenFailureCase& c) { return os << c.name; }
};

class TokenInFailures : public ::testing::TestWithParam<TokenFailureCase> {};

TEST_P(TokenInFailures, NeverAppears) {
  const auto& c = GetParam();
  fakes::RawResponder raw(c.script ? c.script : [](fakes::RawConnection&) {});
  ASSERT_TRUE(raw.Start());
  const std::string url = raw.URL() + "/mcp";
  if (!c.script) raw.Stop();
  ScopedEnv env("ZENTORA_MCP_URL", (url + "?token=" + kQueryToken).c_str());
  auto run = RunBridge(std::string(kPing) + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n");
  raw.Stop();
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_TRUE(run.out.starts_with(R"({"error":{"code":-32000,"message":"无法连接Quorrel客户端：)")) << run.out;
  EXPECT_NE(run.out.find(c.want_in_answer), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kQueryToken), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find(kQueryToken), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\n[zentora-mcp] "), std::string::npos) << "the notification's failure is reported";
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenInFailures,
    ::testing::Values(
        TokenFailureCase{"nothing_listens", nullptr, "Post \\\"http://127.0.0.1:"},
        TokenFailureCase{"closed_unanswered", [](fakes::RawConnection&) {}, "Post \\\"http://127.0.0.1:"},
        TokenFailureCase{
            "status_without_body",
            [](fakes::RawConnection& c) { c.Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"); },
            "客户端 MCP 端点返回 502 Bad Gateway"},
        TokenFailureCase{"event_stream_cut",
                         [](fakes::RawConnection& c) {
                           c.Write(
                               "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 1000\r\n\r\n"
                               "data: {\"jsonrpc\"");
                         },
                         "读取事件流失败: "},
        TokenFailureCase{"json_reply_cut",
                         [](fakes::RawConnection& c) {
                           c.Write(
                               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                               "{\"jsonrpc\"");
                         },
                         "Post \\\"http://127.0.0.1:"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::mcp

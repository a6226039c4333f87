// Whom the bridge hands the token to, and where the token never shows.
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

// ---------------------------------------------------------------- whom the token goes to

constexpr char kSquatToken[] = "squat-secret-token";

// A process that is not the client, listening on a loopback port of its
// own (as user `nobody` when asked): it reports every byte it receives on a
// pipe until told to stop.
class Squatter {
 public:
  // Forks the listener and waits up to ten seconds for it to report its port. If a pipe, the fork
  // or the child's setup fails, port_ stays 0, which is why the test checks the port before it
  // goes on.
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
    // The port is the first thing the child writes, as two bytes. Taking it off the pipe here
    // leaves only received traffic for Stop to read.
    if (::poll(&p, 1, 10'000) == 1 && ::read(report_, &port, sizeof port) == sizeof port) port_ = port;
  }
  ~Squatter() { (void)Stop(); }

  uint16_t port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

  // Everything it received; it has ended when this returns.
  std::string Stop() {
    // Makes a second call harmless: the destructor calls Stop again after the test has, and by
    // then pid_ is -1.
    if (pid_ <= 0) return received_;
    ::close(ctl_);
    // Closing the control pipe above tells the child to finish. It then passes on what is left and
    // exits, which ends this loop with end of file; the round limit and the poll timeout bound the
    // wait.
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
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
    // back.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::_exit(3);
    }
    uint16_t port = ntohs(addr.sin_port);
    if (::write(report, &port, sizeof port) != sizeof port) ::_exit(4);
    // Slot 0 is the control pipe and slot 1 the listening socket; the other 16 take accepted
    // connections.
    pollfd fds[18] = {{ctl, POLLIN, 0}, {fd, POLLIN, 0}};
    nfds_t count = 2;
    for (int round = 0; round < 10'000; ++round) {
      if (::poll(fds, count, 10'000) <= 0) break;
      if (fds[1].revents & POLLIN && count < 18) fds[count++] = {::accept(fd, nullptr, nullptr), POLLIN, 0};
      // Any event counts, since the parent never writes to this pipe: its closing shows up as a
      // hang-up, not as data.
      bool stop = fds[0].revents != 0;
      for (nfds_t i = 2; i < count; ++i) {
        char buf[4096];
        // When stopping, each connection is read even if poll reported nothing for it, so bytes
        // that came in late, or on a connection accepted in this same round, are not missed.
        // MSG_DONTWAIT keeps an idle connection from blocking the child.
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
  // The child exits at once and is waited for before its ID is returned; until then the ended
  // child would still occupy that ID.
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

// Finding the token in the received bytes is not the only way to fail: the squatter must receive
// no byte at all, so the bridge has to check who listens before it sends a request.
TEST_P(Squatters, GetNoToken) {
  const auto& c = GetParam();
  // Only root can switch the child to another user.
  if (c.other_user && ::geteuid() != 0) ZENTORA_ALLOWED_SKIP("another user's listener needs root");
  TempDir dir;
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  Squatter squatter(c.other_user);
  ASSERT_NE(squatter.port(), 0);
  // Which value to set depends on the case, but the override must outlive the branch and last
  // through RunBridge, hence the optional.
  std::optional<ScopedEnv> url;
  if (c.from_file) {
    url.emplace("ZENTORA_MCP_URL", nullptr);
    ASSERT_TRUE(WriteStateFile(
        {squatter.URL(), squatter.port(), c.recorded_dead ? DeadPid() : ::getpid(), "streamable-http", kSquatToken}));
  } else {
    url.emplace("ZENTORA_MCP_URL", (squatter.URL() + "?token=" + kSquatToken).c_str());
  }
  auto run = RunBridge(std::string(kPing) + "\n");
  // Stopped before the checks, so that everything sent during the run has been collected.
  const std::string received = squatter.Stop();
  EXPECT_EQ(received.find(kSquatToken), std::string::npos) << received;
  EXPECT_EQ(received, "");
  EXPECT_EQ(run.out.find(kSquatToken), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find(kSquatToken), std::string::npos) << run.err;
  // The two sources fail differently. A state file that does not hold up counts as no running
  // client, and the bridge ends with an error. A URL from the environment is kept, the run
  // succeeds, and the ping gets an error answer instead.
  if (c.from_file) {
    ASSERT_FALSE(run.result);
    EXPECT_TRUE(run.err.starts_with("[zentora-mcp] 未找到运行中的客户端：")) << run.err;
  } else {
    ASSERT_TRUE(run.result);
    EXPECT_NE(run.out.find("该端口不由当前用户的客户端监听"), std::string::npos) << run.out;
  }
}

// The last two rows have a listener of the same user, so the user alone must not be enough. In the
// last one the recorded process is alive, but the port belongs to its forked child, so a live
// recorded process is not enough either.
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

// The endpoint really listens and would answer, so a request that got through would show up both
// in its record and as the leak reply on standard output.
TEST_P(RefusedURLs, EndTheBridgeWithoutARequest) {
  FakeEndpoint endpoint(
      [](const Seen&, httplib::Response& res) { res.set_content("{\"leak\":1}", "application/json"); });
  std::string url = GetParam().url;
  // Replaces the first PORT only; rows without the word, such as the file URL, are used as
  // written.
  if (auto at = url.find("PORT"); at != std::string::npos) url.replace(at, 4, std::to_string(endpoint.Port()));
  ScopedEnv env("ZENTORA_MCP_URL", url.c_str());
  auto run = RunBridge(std::string(kPing) + "\n");
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().Text().starts_with("拒绝连接 MCP 端点：")) << run.result.error().Text();
  EXPECT_EQ(run.out, "");
  // Guards the file URL row: this text would appear if the contents of /etc/passwd were echoed.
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

// Sends a request and a notification, so that each failure text is produced on both paths, in the
// answer on standard output and in the report on standard error, and neither may contain the
// token.
TEST_P(TokenInFailures, NeverAppears) {
  const auto& c = GetParam();
  fakes::RawResponder raw(c.script ? c.script : [](fakes::RawConnection&) {});
  ASSERT_TRUE(raw.Start());
  const std::string url = raw.URL() + "/mcp";
  if (!c.script) raw.Stop();
  ScopedEnv env("ZENTORA_MCP_URL", (url + "?token=" + kQueryToken).c_str());
  auto run = RunBridge(std::string(kPing) + "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n");
  raw.Stop();
  // Failing exchanges must not end the bridge; both lines have to be handled.
  ASSERT_TRUE(run.result) << run.result.error().Text();
  EXPECT_TRUE(run.out.starts_with(R"({"error":{"code":-32000,"message":"无法连接Quorrel客户端：)")) << run.out;
  EXPECT_NE(run.out.find(c.want_in_answer), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kQueryToken), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find(kQueryToken), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\n[zentora-mcp] "), std::string::npos) << "the notification's failure is reported";
}

// The expected texts are looked up inside a JSON answer, so the quote after Post carries a
// backslash. The two cut replies fail differently: an event stream is reported as a failed read of
// the stream, a plain JSON reply as a failed Post.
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
                           // The header promises 1000 bytes but far fewer follow, so the stream
                           // ends in the middle of an event.
                           c.Write(
                               "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 1000\r\n\r\n"
                               "data: {\"jsonrpc\"");
                         },
                         "读取事件流失败: "},
        TokenFailureCase{"json_reply_cut",
                         [](fakes::RawConnection& c) {
                           // Cut in the same way, but as a plain JSON reply.
                           c.Write(
                               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n"
                               "{\"jsonrpc\"");
                         },
                         "Post \\\"http://127.0.0.1:"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::mcp

// The real client against a hostile neighbour on the same machine: another
// process without the tool server's token or browser mode's secret holds
// connections open, sends heads slowly, or sends huge bodies to the client's
// loopback ports and its single-instance socket. Whatever it does, the page's
// calls and the tool server keep answering, and the client's threads and
// memory stay within fixed bounds.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "shell/first_instance.h"
#include "testlib/skip.h"

namespace zentora::testing {
namespace {

// Bounds of resources, not of speed: generous so a loaded machine passes.
constexpr auto kAnswerWithin = std::chrono::seconds(5);
constexpr int kThreadBound = 160;
constexpr long kRssGrowthKiB = 64 * 1024;
// The descriptors the client may use, as on a desktop session's default.
constexpr rlim_t kClientDescriptors = 1024;

struct Usage {
  long rss_kib = 0;
  long peak_kib = 0;
  int threads = 0;
};

Usage ReadUsage(int pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> u.rss_kib;
    if (key == "VmHWM:") in >> u.peak_kib;
    if (key == "Threads:") in >> u.threads;
    in.ignore(1 << 20, '\n');
  }
  return u;
}

int ConnectTCP(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// What a row runs against: the client, its two ports and the tool server's
// token (which the page reads from the settings view's status).
struct Target {
  FirstInstance* first = nullptr;
  const Home* home = nullptr;
  int browser_port = 0;
  int tool_port = 0;
  std::string token;
};

// Sends `head` then up to `body_bytes` of body (in 1 MiB chunks when
// `chunked`) until the server stops taking it (no room for 2 s) or closes;
// the bytes of body the server's side took in.
size_t Flood(int port, const std::string& head, size_t body_bytes, bool chunked) {
  const int fd = ConnectTCP(port);
  if (fd < 0) return 0;
  size_t sent = 0;
  std::string piece(1 << 20, 'x');
  if (chunked) piece = "100000\r\n" + piece + "\r\n";
  std::string out = head;
  size_t at = 0;
  bool in_body = false;
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (at == out.size()) {
      if (sent >= body_bytes) break;
      out = piece;
      at = 0;
      in_body = true;
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1 || (p.revents & (POLLERR | POLLHUP))) break;
    const ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
    if (in_body) sent += static_cast<size_t>(n);
  }
  ::close(fd);
  return sent;
}

std::string ToolHead(const Target& t, const std::string& framing, bool with_token) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(t.tool_port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n" +
         (with_token ? "Authorization: Bearer " + t.token + "\r\n" : "") + framing + "\r\n\r\n";
}

// What a row leaves open while the checks run.
struct Held {
  std::vector<int> fds;
  size_t body_taken = 0;  // of a flood
  ~Held() {
    for (int fd : fds) ::close(fd);
  }
};

struct HostileCase {
  const char* name;
  std::function<void(const Target&, Held&)> attack;
  // The most body bytes the client may take in (its kernel buffers
  // included); 0: no body is sent.
  size_t max_body_taken = 0;
  friend std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.name; }
};

void IdleTCP(int port, int count, const std::string& partial_head, Held& held) {
  for (int i = 0; i < count; ++i) {
    const int fd = ConnectTCP(port);
    if (fd < 0) break;
    if (!partial_head.empty()) (void)::send(fd, partial_head.data(), partial_head.size(), MSG_NOSIGNAL);
    held.fds.push_back(fd);
  }
}

class Hostile : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    // The test itself holds over a thousand connections.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < 4096) ZENTORA_SKIP("the test needs 4096 descriptors");
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    first_ = std::make_unique<FirstInstance>(
        home_, std::vector<std::string>{},
        Env{{"ZENTORA_MCP_PORT", "0"}, {"ZENTORA_MCP_DISABLED", std::nullopt}, {"ZENTORA_SENTRY_ENABLED", "0"}});
    ASSERT_TRUE(first_->Connect());
    rlimit client{kClientDescriptors, kClientDescriptors};
    ASSERT_EQ(::prlimit(first_->pid(), RLIMIT_NOFILE, &client, nullptr), 0) << std::strerror(errno);

    const std::string status = first_->Call("mcp", "Service", "GetStatus", "[]");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/mcp\?token=([0-9A-Za-z_\-]+))")))
        << status;
    target_ = Target{first_.get(), &home_, first_->port(), std::stoi(m[1]), m[2]};
  }

  // The page's call answers, on a fresh connection, within the bound.
  void PageAnswers(const char* when) {
    httplib::Client c("127.0.0.1", target_.browser_port);
    c.set_connection_timeout(kAnswerWithin);
    c.set_read_timeout(kAnswerWithin);
    c.set_write_timeout(kAnswerWithin);
    const std::string port = std::to_string(target_.browser_port);
    auto res = c.Post("/__runtime/call", {{"Cookie", first_->cookie()}, {"Origin", "http://127.0.0.1:" + port}},
                      R"({"callId":"probe","methodId":)" +
                          std::to_string(shell::MethodID("mcp", "Service", "GetStatus")) + R"(,"args":[]})",
                      "application/json");
    ASSERT_TRUE(res) << "the page's call got no answer " << when << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << when;
    EXPECT_NE(res->body.find(R"("running":true)"), std::string::npos) << when << ": " << res->body;
  }

  // An agent with the token still opens a session, on a fresh connection.
  void ToolServerAnswers(const char* when) {
    httplib::Client c("127.0.0.1", target_.tool_port);
    c.set_connection_timeout(kAnswerWithin);
    c.set_read_timeout(kAnswerWithin);
    auto res = c.Post("/mcp",
                      {{"Authorization", "Bearer " + target_.token}, {"Accept", "application/json, text/event-stream"}},
                      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})",
                      "application/json");
    ASSERT_TRUE(res) << "the tool server got no answer " << when << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << when << ": " << res->body;
  }

  Home home_;
  std::unique_ptr<FirstInstance> first_;
  Target target_;
};

TEST_P(Hostile, CallsAnswerAndResourcesStayBounded) {
  const auto& c = GetParam();
  PageAnswers("before");
  const Usage before = ReadUsage(first_->pid());
  {
    Held held;
    c.attack(target_, held);
    PageAnswers("under attack");
    ToolServerAnswers("under attack");
    const Usage during = ReadUsage(first_->pid());
    EXPECT_LT(during.threads, kThreadBound) << "threads before: " << before.threads;
    EXPECT_LT(during.rss_kib - before.rss_kib, kRssGrowthKiB);
    EXPECT_LT(during.peak_kib - before.peak_kib, kRssGrowthKiB) << "peak before: " << before.peak_kib;
    EXPECT_LE(held.body_taken, c.max_body_taken) << "the client read a body it should have refused or capped";
    std::printf("[ usage    ] threads %d -> %d, RSS %ld -> %ld KiB, peak %ld -> %ld KiB, body taken %zu B\n",
                before.threads, during.threads, before.rss_kib, during.rss_kib, before.peak_kib, during.peak_kib,
                held.body_taken);
  }
  PageAnswers("after");
  const Usage after = ReadUsage(first_->pid());
  EXPECT_LT(after.peak_kib - before.peak_kib, kRssGrowthKiB);
  auto end = first_->Quit();
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
}

constexpr size_t k512MiB = size_t{512} << 20;
// What a client's own socket buffers and the tool server's 4 MiB cap let in,
// far below the half gigabyte sent.
constexpr size_t kBuffered = size_t{48} << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    ::testing::Values(
        HostileCase{"tool_server_1100_idle_connections",
                    [](const Target& t, Held& h) { IdleTCP(t.tool_port, 1100, "", h); }},
        HostileCase{"browser_mode_1100_idle_connections",
                    [](const Target& t, Held& h) { IdleTCP(t.browser_port, 1100, "", h); }},
        HostileCase{"slow_heads_on_both_ports",
                    [](const Target& t, Held& h) {
                      IdleTCP(t.tool_port, 300, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:", h);
                      IdleTCP(t.browser_port, 300, "POST /__runtime/call HTTP/1.1\r\nHost: 127", h);
                    }},
        HostileCase{"refused_512_mib_with_content_length",
                    [](const Target& t, Held& h) {
                      h.body_taken =
                          Flood(t.tool_port, ToolHead(t, "Content-Length: 536870912", false), k512MiB, false);
                    },
                    kBuffered},
        HostileCase{"refused_512_mib_chunked_without_token",
                    [](const Target& t, Held& h) {
                      h.body_taken =
                          Flood(t.tool_port, ToolHead(t, "Transfer-Encoding: chunked", false), k512MiB, true);
                    },
                    kBuffered},
        HostileCase{"capped_512_mib_chunked_with_token",
                    [](const Target& t, Held& h) {
                      h.body_taken = Flood(t.tool_port, ToolHead(t, "Transfer-Encoding: chunked", true), k512MiB, true);
                    },
                    kBuffered},
        HostileCase{"browser_mode_refused_gigabyte",
                    [](const Target& t, Held& h) {
                      const std::string port = std::to_string(t.browser_port);
                      h.body_taken =
                          Flood(t.browser_port,
                                "POST /__runtime/call HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                    "\r\nOrigin: http://127.0.0.1:" + port + "\r\nContent-Length: 1073741824\r\n\r\n",
                                size_t{1} << 30, false);
                    },
                    kBuffered},
        HostileCase{"single_instance_20_idle_connections",
                    [](const Target& t, Held& h) {
                      const std::string sock = (t.home->path() / "run" / "com.quorrel.desktop.sock").string();
                      for (int i = 0; i < 20; ++i) {
                        const int fd = ConnectUnix(sock);
                        ASSERT_GE(fd, 0) << std::strerror(errno);
                        h.fds.push_back(fd);
                      }
                      // A second launch still hands its link over and ends.
                      auto env = t.home->env();
                      env["ZENTORA_BROWSER_MODE"] = "1";
                      auto second = RunProcess({QUORREL_BINARY, "quorrel-desktop://files"}, env);
                      ASSERT_TRUE(second.exited);
                      EXPECT_EQ(second.status, 0) << second.err;
                      EXPECT_TRUE(t.first->WaitFor("event: app:deep-link\ndata: \"quorrel-desktop://files\""))
                          << t.first->stream();
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::testing

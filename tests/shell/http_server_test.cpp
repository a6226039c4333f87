// The serving loop every HTTP server of the client shares: a stop at any
// moment ends it, and the settings that keep calls fast and bursts queued.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "shell/browser_server.h"
#include "shell/http_server.h"

namespace zentora::shell {
namespace {

using namespace std::chrono_literals;

// Runs `body`; a body that does not finish within `limit` is a hang, which
// no later cleanup could end, so the test binary ends with a failure.
void WithinOrDie(std::chrono::seconds limit, const std::function<void()>& body, const char* what) {
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " hung";
    std::fprintf(stderr, "%s hung\n", what);
    std::_Exit(1);
  }
  done.get();
}

// Browser mode's server, stopped right after it starts: a stop that came
// before the library's loop began was lost and the join waited for ever.
TEST(ServerThread, StopRightAfterStartNeverHangs) {
  WithinOrDie(
      120s,
      [] {
        for (int i = 0; i < 200; ++i) {
          auto server = BrowserServer::Bind(
              {}, [](const RuntimeRequest&, std::function<void(HttpReply)>) {}, nullptr);
          ASSERT_TRUE(server) << server.error().Text();
          ASSERT_TRUE((*server)->Start());
          (*server)->Stop();
        }
      },
      "stop right after start");
}

TEST(ServerThread, StopIsSafeAtAnyMoment) {
  WithinOrDie(
      60s,
      [] {
        {
          httplib::Server server;
          ServerThread serving(server);
          serving.Stop();  // never bound or started
          EXPECT_FALSE(serving.Start()) << "a stopped server started";
        }
        {
          httplib::Server server;
          ServerThread serving(server);
          ASSERT_TRUE(serving.Bind("127.0.0.1", 0));
          serving.Stop();  // bound, never started
        }
        for (int i = 0; i < 50; ++i) {
          httplib::Server server;
          ServerThread serving(server);
          ASSERT_TRUE(serving.Bind("127.0.0.1", 0));
          std::thread stopper([&] { serving.Stop(); });  // races the start
          (void)serving.Start();
          stopper.join();
          serving.Stop();  // twice
        }
      },
      "stop at any moment");
}

// A connection from this process to 127.0.0.1:`port`, not yet connected.
int ConnectNonBlocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// A burst of connections on a server that has not accepted yet is queued,
// not dropped: with the library's backlog of 5, the sixth and later wait for
// retransmitted handshakes and then fail.
TEST(ServerThread, ListenBacklogHoldsABurst) {
  httplib::Server server;
  ServerThread serving(server);
  auto port = serving.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  constexpr int kBurst = 64;
  std::vector<pollfd> fds;
  for (int i = 0; i < kBurst; ++i) fds.push_back(pollfd{ConnectNonBlocking(*port), POLLOUT, 0});
  int connected = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::set<int> done;
  while (static_cast<int>(done.size()) < kBurst && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLOUT) || done.contains(p.fd)) continue;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) ++connected;
      done.insert(p.fd);
      p.events = 0;
    }
  }
  EXPECT_EQ(connected, kBurst);
  for (auto& p : fds) ::close(p.fd);
}

// The server side of this process's connections to `port`.
std::vector<int> ServerSockets(int port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    len = sizeof peer;
    if (ntohs(local.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      out.push_back(fd);
    }
  }
  return out;
}

// Calls on one connection: it carries far more than the library's 5
// requests, and its server side has Nagle's algorithm off.
TEST(ServerThread, ConnectionsStayOpenWithoutNagle) {
  httplib::Server server;
  std::mutex mu;
  std::set<int> peers;
  std::vector<int> nodelay;
  server.Post("/call", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    peers.insert(req.remote_port);
    if (nodelay.empty()) {
      for (int fd : ServerSockets(req.local_port)) {
        int on = 0;
        socklen_t len = sizeof on;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
        nodelay.push_back(on);
      }
    }
    res.set_content(R"({"result":1})", "application/json");
  });
  ServerThread serving(server);
  auto port = serving.Bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  ASSERT_TRUE(serving.Start());
  httplib::Client client("127.0.0.1", *port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (int i = 0; i < 50; ++i) {
    auto res = client.Post("/call", "{}", "application/json");
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200);
  }
  serving.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(peers.size(), 1u) << "the connection was closed between calls";
  ASSERT_EQ(nodelay.size(), 1u);
  EXPECT_NE(nodelay[0], 0) << "TCP_NODELAY is off on the server's side";
}

}  // namespace
}  // namespace zentora::shell

#include "shell/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zentora::shell {

namespace {
constexpr auto kStartPoll = std::chrono::milliseconds(1);
constexpr auto kStopPoll = std::chrono::milliseconds(5);
}  // namespace

int SystemListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long value = 0;
  if (in >> value && value > 0) return value > INT_MAX ? INT_MAX : static_cast<int>(value);
  return SOMAXCONN;
}

void ShutdownServerConnections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char* end = nullptr;
    const std::string name = entry.path().filename().string();
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (!end || *end != '\0') continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    sockaddr_in peer{};
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // the listener
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
}

ServerThread::ServerThread(httplib::Server& server) : server_(server) {
  server_.set_tcp_nodelay(true);
  server_.set_keep_alive_max_count(kKeepAliveMaxCount);
  // The library's own options would add SO_REUSEPORT, which lets another
  // process share the port; keep only SO_REUSEADDR, and note the listener.
  server_.set_socket_options([this](int sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listen_fd_ = sock;
  });
}

ServerThread::~ServerThread() { Stop(); }

Result<int> ServerThread::Bind(const std::string& host, int port) {
  std::lock_guard lock(mu_);
  if (port == 0) {
    const int bound = server_.bind_to_any_port(host);
    if (bound <= 0) return Fail(Error::Text("cannot listen on " + host));
    port_ = bound;
  } else {
    if (!server_.bind_to_port(host, port)) {
      return Fail(Error::Text("cannot listen on " + host + ":" + std::to_string(port)));
    }
    port_ = port;
  }
  // The library listens with a backlog of 5; listening again raises it.
  if (const int fd = listen_fd_.load(); fd >= 0 && ::listen(fd, SystemListenBacklog()) != 0) {
    return Fail(Error::Text("cannot raise the listen backlog on " + host));
  }
  return port_;
}

Result<void> ServerThread::Start() {
  std::lock_guard lock(mu_);
  if (stopped_) return Fail(Error::Text("server stopped"));
  if (thread_.joinable()) return Ok();
  loop_done_ = false;
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    loop_done_ = true;
  });
  while (!server_.is_running() && !loop_done_) std::this_thread::sleep_for(kStartPoll);
  if (!server_.is_running()) {
    thread_.join();
    return Fail(Error::Text("the server's listener ended before it accepted"));
  }
  return Ok();
}

void ServerThread::Stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (!thread_.joinable()) return;
  server_.stop();
  // Replies being written go out first (a connection closed from this side
  // sends nothing more).
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!loop_done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kStopPoll);
  // Connections idling in keep-alive would hold their threads until their
  // time-out: close them from this side until the loop has joined them all.
  while (!loop_done_) {
    if (port_ > 0) ShutdownServerConnections(port_);
    std::this_thread::sleep_for(kStopPoll);
  }
  thread_.join();
}

}  // namespace zentora::shell

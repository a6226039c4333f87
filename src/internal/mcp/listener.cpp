#include "internal/mcp/listener.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>

namespace zentora::mcp {
namespace {

constexpr size_t kKeepAliveRequests = 100000;
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr time_t kIdleTimeoutSeconds = 300;

// One thread per connection: an idle keep-alive connection holds its
// thread, so a fixed pool would let a few idle clients starve the rest.
// Finished threads are joined as new ones start, the rest at shut-down.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::thread([fn = std::move(fn), done] {
                               fn();
                               done->store(true);
                             }),
                             done});
  }
  void shutdown() override {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
    for (auto& e : all) e.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::mutex mu_;
  std::list<Entry> threads_;
};

// Shuts down both ways every connected socket of this process whose local
// end is the server's port, so that connection threads waiting on an idle
// keep-alive connection wake and end.
void ShutdownConnections(uint16_t port) {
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
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
}

}  // namespace

Result<std::unique_ptr<LoopbackServer>> StartLoopbackServer(std::unique_ptr<httplib::Server> server,
                                                            const std::string& host, uint16_t port,
                                                            std::function<void()> on_serve_failure) {
  auto listening_fd = std::make_shared<std::atomic<int>>(-1);
  server->set_tcp_nodelay(true);
  server->set_keep_alive_max_count(kKeepAliveRequests);
  server->set_keep_alive_timeout(kIdleTimeoutSeconds);
  server->set_read_timeout(kReadTimeout);
  server->set_socket_options([listening_fd](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening_fd->store(fd);
  });
  server->new_task_queue = [] { return new ConnectionThreads(); };

  int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    const int err = errno;
    return Fail(Error::Text("listen tcp " + host + ":" + std::to_string(port) + ": " +
                            (err ? std::strerror(err) : "cannot bind")));
  }
  // The library listens with a backlog of 5; listening again raises it.
  if (int fd = listening_fd->load(); fd >= 0) ::listen(fd, SOMAXCONN);

  std::unique_ptr<LoopbackServer> self(new LoopbackServer());
  self->port_ = static_cast<uint16_t>(bound);
  self->server_ = std::move(server);
  std::promise<void> served;
  self->served_ = served.get_future().share();
  httplib::Server* raw = self->server_.get();
  self->thread_ = std::thread([raw, served = std::move(served), on_serve_failure]() mutable {
    const bool ok = raw->listen_after_bind();
    served.set_value();
    if (!ok && on_serve_failure) on_serve_failure();
  });
  // A stop that came before the accept loop ran would be lost: return only
  // once the server runs (or serving already ended).
  while (!raw->is_running() && self->served_.wait_for(std::chrono::microseconds(100)) != std::future_status::ready) {
  }
  return self;
}

LoopbackServer::~LoopbackServer() { (void)Stop(Context::Background()); }

Result<void> LoopbackServer::Stop(const Context& ctx, const std::function<void()>& on_deadline) {
  if (stopped_) return Ok();
  stopped_ = true;
  server_->stop();
  ShutdownConnections(port_);
  Result<void> result;
  while (served_.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (ctx.Done()) {
      result = ctx.Err();
      if (on_deadline) on_deadline();
      served_.wait();
      break;
    }
  }
  if (thread_.joinable()) thread_.join();
  return result;
}

}  // namespace zentora::mcp

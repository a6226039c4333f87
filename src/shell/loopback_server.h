// The loopback HTTP/1.1 server of the client's own ports (browser mode, the
// tool server), built for hostile neighbours on the same machine.
//
// One thread runs an event loop that accepts connections and reads request
// heads; no connection and no request ever creates a thread of its own. A
// head is judged by the server's Guard before any byte of its body is read:
// a refusal is answered and the connection closed with the body unread. A
// request the guard lets through goes, with its connection, to a bounded pool
// of workers, which reads its body (capped while it streams, chunked too),
// runs the Handler and writes the reply. A connection kept alive stays with
// its worker for the next request only while that comes within a few
// milliseconds and no other request waits for a worker (the worker judges
// its head the same way); then it returns to the loop, so idle connections
// hold no thread.
//
// Bounds: at most `max_connections` open connections (at the cap a new one
// replaces the oldest that never passed the guard, or is closed when all have
// passed it); a connection must deliver a whole head within `head_timeout`
// of its accept (`idle_timeout` after a reply, once it passed the guard);
// heads above `max_head` bytes are refused; each body read and each reply
// write must progress within `io_timeout`.
//
//   auto server = TRY(LoopbackServer::Bind(options, guard, handler));
//   TRY(server->Start());
//   ...
//   (void)server->Stop(ctx);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/http_message.h"

namespace zentora::shell {

class WorkerPool;

class LoopbackServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    size_t max_connections = 256;
    size_t max_workers = 32;
    std::chrono::milliseconds head_timeout{10000};
    std::chrono::milliseconds idle_timeout{300000};
    std::chrono::milliseconds io_timeout{10000};
    size_t max_head = 16 << 10;
    size_t max_body = 4 << 20;  // each request's body_limit before the guard runs
    // The server's own refusals (malformed head or body, a body too large,
    // no worker): status and text to a reply. Plain text by default.
    std::function<HttpResponse(int status, std::string_view text)> refusal;
  };

  // Runs on the loop thread or a worker with the request's head (no body
  // yet), from any thread at once: a reply
  // refuses the request (the connection closes with its body unread);
  // nothing lets it through. It must be quick and must not block.
  using Guard = std::function<std::optional<HttpResponse>(HttpRequest& head)>;
  // Runs on a worker with the whole request.
  using Handler = std::function<HttpResponse(HttpRequest& request)>;

  // Binds the listening socket (not yet serving).
  static Result<std::unique_ptr<LoopbackServer>> Bind(Options options, Guard guard, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Starts the loop; `on_failure` runs (on the loop thread) when the loop
  // ends by a failure rather than by Stop.
  Result<void> Start(std::function<void()> on_failure = {});

  // Stops accepting and closes the idle connections; waits for the requests
  // being served until `ctx` ends, then runs `on_deadline` (to cancel what
  // they still run), shuts their connections down and waits for them.
  // Returns the context's error when it ended first. Idempotent; safe before
  // Start and from any thread but a handler's.
  Result<void> Stop(const Context& ctx, const std::function<void()>& on_deadline = {});

  uint16_t port() const { return port_; }
  // Connections open now (idle and being served).
  size_t open_connections() const;

 private:
  struct Conn;
  LoopbackServer() = default;
  void Loop();
  void Accept();
  void Read(std::unique_ptr<Conn> conn);
  void TakeReturned();
  void Judge(std::unique_ptr<Conn> conn);
  // The head at the front of conn->in (whole) judged: the request, or
  // nothing when it was refused (the connection then lingers).
  std::optional<HttpRequest> Admit(std::unique_ptr<Conn>& conn);
  // A worker's run: serves the request, then the connection's next ones
  // while they come at once and no other request waits.
  void Work(std::unique_ptr<Conn> conn, HttpRequest request);
  enum class Next { kHead, kIdle, kGone };
  Next NextHead(Conn& conn);
  // Serves one request; the connection when it stays open, else null.
  std::unique_ptr<Conn> Serve(std::unique_ptr<Conn> conn, HttpRequest request);
  void Refuse(std::unique_ptr<Conn> conn, const HttpResponse& reply);
  HttpResponse Refusal(int status, std::string_view text) const;
  void Linger(std::unique_ptr<Conn> conn);
  void Watch(std::unique_ptr<Conn> conn, uint32_t events);
  std::unique_ptr<Conn> Unwatch(int fd);
  void Close(std::unique_ptr<Conn> conn);
  void GiveBack(std::unique_ptr<Conn> conn, bool linger);
  void Wake();

  Options options_;
  Guard guard_;
  Handler handler_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::unique_ptr<WorkerPool> workers_;
  std::thread loop_;
  std::function<void()> on_failure_;
  uint64_t accepted_ = 0;  // loop thread only
  bool listening_ = true;  // loop thread only
  std::chrono::steady_clock::time_point accept_again_{};

  std::mutex stop_mu_;  // serialises Start and Stop
  bool stopped_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> queued_{0};   // requests handed to the pool, not yet taken
  std::atomic<size_t> working_{0};  // workers serving a connection
  size_t open_ = 0;
  std::set<int> busy_;                                            // connections a worker holds
  std::vector<std::pair<std::unique_ptr<Conn>, bool>> returned_;  // back from workers: (conn, linger)
  // Connections no thread holds, by fd, armed in the epoll set.
  std::mutex idle_mu_;
  std::unordered_map<int, std::unique_ptr<Conn>> idle_;
};

}  // namespace zentora::shell

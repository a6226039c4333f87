// The serving loop of the test stand-ins (the cloud service's stand-ins and
// scripted endpoints): a cpp-httplib server on a thread of its own. The
// client's own ports are served by LoopbackServer (loopback_server.h), which
// is bounded against hostile neighbours; this loop is not.
//
// A server handed to ServerThread gets TCP_NODELAY (a reply's headers and
// body leave in separate writes; with Nagle's algorithm and the peer's
// delayed ACK each call would wait ~40 ms), a keep-alive count far above the
// library's 5, and a listen backlog at the system maximum, so a burst of
// calls on a fresh client is queued instead of reset.
//
// Start returns only once the listener accepts, and Stop is safe at any
// moment: before Start, during it (it waits for Start to finish), twice, or
// from another thread. A stop that the library would miss because its loop
// had not begun cannot happen.
//
//   httplib::Server server;
//   shell::ServerThread serving(server);
//   auto port = serving.Bind("127.0.0.1", 0);
//   TRY(serving.Start());
//   ...
//   serving.Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace zentora::shell {

// Requests one connection may carry before the server closes it.
inline constexpr size_t kKeepAliveMaxCount = 100000;

// The largest listen backlog the system grants (net.core.somaxconn).
int SystemListenBacklog();

// Shuts down (both ways) every connected TCP socket of this process whose
// local end is 127.0.0.1:`port`: the server side of a loopback server's
// connections, so threads waiting in keep-alive wake and end. Client sockets,
// whose remote end is that port, are left alone.
void ShutdownServerConnections(int port);

class ServerThread {
 public:
  // Tunes `server` (which must outlive this object).
  explicit ServerThread(httplib::Server& server);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Binds host:port (0: any free port) and raises the backlog; the port bound.
  Result<int> Bind(const std::string& host, int port);

  // Serves on a thread of its own; returns once the listener accepts, or the
  // failure when the loop ended before it did. After Stop it fails.
  Result<void> Start();

  // Stops serving: closes the listener, lets replies being written finish for
  // up to `grace`, then closes every connection still open (those idling in
  // keep-alive would otherwise hold their threads until their time-out) and
  // joins the thread. Idempotent; safe before or during Start and from any
  // thread.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  int port() const { return port_; }

 private:
  httplib::Server& server_;
  std::mutex mu_;  // serialises Start and Stop
  std::thread thread_;
  std::atomic<bool> loop_done_{false};
  std::atomic<int> listen_fd_{-1};
  bool stopped_ = false;
  int port_ = 0;
};

}  // namespace zentora::shell

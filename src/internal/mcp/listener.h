// Serving one cpp-httplib server on a loopback port. Every server the tool
// server runs goes through StartLoopbackServer, so its socket settings live
// in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace httplib {
class Server;
}

namespace zentora::mcp {

class LoopbackServer {
 public:
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // Stops accepting, wakes idle keep-alive connections and waits for the
  // open ones until `ctx` ends; then runs `on_deadline` (to cancel what the
  // connections still run) and waits for them to finish. Returns the
  // context's error when it ended first. Safe at any moment, more than once.
  Result<void> Stop(const Context& ctx, const std::function<void()>& on_deadline = {});

 private:
  friend Result<std::unique_ptr<LoopbackServer>> StartLoopbackServer(std::unique_ptr<httplib::Server>,
                                                                     const std::string&, uint16_t,
                                                                     std::function<void()>);
  LoopbackServer() = default;

  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::shared_future<void> served_;
  bool stopped_ = false;
};

// Binds `server` on host:port (0: any free port) with TCP_NODELAY, a large
// keep-alive count and the system's maximum listen backlog, serves it on a
// thread of its own (one thread per connection) and returns once it
// accepts. `on_serve_failure` runs when serving ends by a failure rather
// than by Stop.
Result<std::unique_ptr<LoopbackServer>> StartLoopbackServer(std::unique_ptr<httplib::Server> server,
                                                            const std::string& host, uint16_t port,
                                                            std::function<void()> on_serve_failure);

}  // namespace zentora::mcp

// Serving the tool server's endpoint on a loopback port: every server the
// tool server runs goes through StartLoopbackServer, so its bounds live in
// one place (shell::LoopbackServer: a cap on connections, a bounded set of
// workers, a limit for heads, credentials before bodies).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace httplib {
class Server;
}

namespace zentora::shell {
class LoopbackServer;
class ServerThread;
}  // namespace zentora::shell

namespace zentora::mcp {

class Endpoint;

class LoopbackServer {
 public:
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // Replaces the access token the endpoint accepts: from the next request
  // on, the former token is refused. Thread-safe. The sessions opened with
  // the former token stay until the caller ends them (Sessions::EndAll).
  void ReplaceToken(std::string token);

  // Stops accepting, closes idle connections and waits for the requests
  // being served until `ctx` ends; then runs `on_deadline` (to cancel what
  // they still run) and waits for them to finish. Returns the context's
  // error when it ended first. Safe at any moment, more than once.
  Result<void> Stop(const Context& ctx, const std::function<void()>& on_deadline = {});

 private:
  friend Result<std::unique_ptr<LoopbackServer>> StartLoopbackServer(std::unique_ptr<Endpoint>, const std::string&,
                                                                     uint16_t, std::function<void()>);
  friend Result<std::unique_ptr<LoopbackServer>> StartLoopbackServer(std::unique_ptr<httplib::Server>,
                                                                     const std::string&, uint16_t,
                                                                     std::function<void()>);
  LoopbackServer();

  std::unique_ptr<Endpoint> endpoint_;
  std::unique_ptr<shell::LoopbackServer> server_;
  // A scripted endpoint of the tests, on the stand-ins' serving loop.
  std::unique_ptr<httplib::Server> scripted_;
  std::unique_ptr<shell::ServerThread> scripted_serving_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

// Binds `endpoint` on host:port (0: any free port) and serves it; returns
// once it accepts. `on_serve_failure` runs when serving ends by a failure
// rather than by Stop.
Result<std::unique_ptr<LoopbackServer>> StartLoopbackServer(std::unique_ptr<Endpoint> endpoint, const std::string& host,
                                                            uint16_t port, std::function<void()> on_serve_failure);

// The same for a scripted cpp-httplib server (tests and benchmarks stand in
// for the endpoint with one).
Result<std::unique_ptr<LoopbackServer>> StartLoopbackServer(std::unique_ptr<httplib::Server> server,
                                                            const std::string& host, uint16_t port,
                                                            std::function<void()> on_serve_failure);

}  // namespace zentora::mcp

/*
 * Puts the tool server's endpoint, or a ready-made httplib server, behind a loopback port and
 * returns one handle for either. The first StartLoopbackServer binds a shell::LoopbackServer with
 * the limits below, routes heads to Guard and requests to Handle, then moves endpoint and server
 * into the handle. The second runs the given server on a ServerThread. Stop shuts down whichever
 * was set up, and the destructor goes through it too.
 */
#include "internal/mcp/listener.h"

#include <httplib.h>

#include "internal/mcp/http.h"
#include "shell/http_server.h"
#include "shell/loopback_server.h"

namespace zentora::mcp {
namespace {

// Connections open at once: agents hold a few each; the rest of the room is
// for neighbours that never send a valid head, which make way for newcomers.
constexpr size_t kMaxConnections = 256;
// Tool calls running at once; more wait in order.
constexpr size_t kMaxWorkers = 64;
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr auto kIOTimeout = std::chrono::seconds(10);

}  // namespace

LoopbackServer::LoopbackServer() = default;

LoopbackServer::~LoopbackServer() { (void)Stop(Context::Background()); }

// A handle around a scripted server has no endpoint; the token is then dropped.
void LoopbackServer::ReplaceToken(std::string token) {
  if (endpoint_) endpoint_->ReplaceToken(std::move(token));
}

Result<std::unique_ptr<LoopbackServer>> StartLoopbackServer(std::unique_ptr<Endpoint> endpoint, const std::string& host,
                                                            uint16_t port, std::function<void()> on_serve_failure) {
  shell::LoopbackServer::Options options;
  options.host = host;
  options.port = port;
  options.max_connections = kMaxConnections;
  options.max_workers = kMaxWorkers;
  options.head_timeout = kHeadTimeout;
  options.idle_timeout = kIdleTimeout;
  options.io_timeout = kIOTimeout;
  options.max_body = kMaxRequestBody;
  // The handlers keep this raw pointer. Moving the unique_ptr into the handle below leaves the
  // object in place, so it stays valid.
  Endpoint* routes = endpoint.get();
  auto server = TRY(shell::LoopbackServer::Bind(
      std::move(options), [routes](shell::HttpRequest& head) { return routes->Guard(head); },
      [routes](shell::HttpRequest& req) { return routes->Handle(req); }));
  TRY(server->Start(std::move(on_serve_failure)));
  std::unique_ptr<LoopbackServer> self(new LoopbackServer());
  // Read back from the server, because the requested port may be 0.
  self->port_ = server->port();
  self->endpoint_ = std::move(endpoint);
  self->server_ = std::move(server);
  return self;
}

Result<std::unique_ptr<LoopbackServer>> StartLoopbackServer(std::unique_ptr<httplib::Server> server,
                                                            const std::string& host, uint16_t port,
                                                            std::function<void()>) {
  std::unique_ptr<LoopbackServer> self(new LoopbackServer());
  self->scripted_ = std::move(server);
  self->scripted_serving_ = std::make_unique<shell::ServerThread>(*self->scripted_);
  // A failed bind or start destroys self, whose destructor calls Stop on the ServerThread.
  const int bound = TRY(self->scripted_serving_->Bind(host, port));
  TRY(self->scripted_serving_->Start());
  self->port_ = static_cast<uint16_t>(bound);
  return self;
}

Result<void> LoopbackServer::Stop(const Context& ctx, const std::function<void()>& on_deadline) {
  if (stopped_) return Ok();
  // Set before the wait, so a later call, the destructor's included, returns Ok at once whatever
  // the first one reported.
  stopped_ = true;
  if (scripted_serving_) {
    scripted_serving_->Stop();
    return Ok();
  }
  return server_ ? server_->Stop(ctx, on_deadline) : Ok();
}

}  // namespace zentora::mcp

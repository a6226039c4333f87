/*
 * Ties the tool registry, the sessions and the loopback server into one start and stop cycle. The
 * constructor fills the registry and derives both tool lists, which each Start hands to a new
 * Sessions object. Start then puts an HTTP endpoint in front of those sessions and publishes its
 * address and token in the endpoint file. Stop takes the running parts out under mu_ and shuts
 * them down after releasing it, and renewing the token goes through both.
 */
#include "internal/mcp/engine.h"

#include <httplib.h>
#include <unistd.h>

#include "internal/appconfig/store.h"
#include "internal/mcp/config.h"
#include "internal/mcp/http.h"
#include "internal/mcp/listener.h"

namespace zentora::mcp {
namespace {

constexpr char kLoopback[] = "127.0.0.1";
constexpr auto kTokenDeadline = std::chrono::seconds(3);

ToolList MakeToolList(const Registry& registry, bool include_write) {
  ToolList list;
  list.tools = registry.Offered(include_write);
  list.listing = ListTools(list.tools);
  // Written once: every tools/list of a session sends these bytes.
  list.listing_text = json::Dump(list.listing);
  return list;
}

}  // namespace

std::shared_ptr<Engine> Engine::New(std::function<bool()> allow_write, std::shared_ptr<appconfig::Store> store,
                                    EngineOptions options) {
  return std::shared_ptr<Engine>(new Engine(std::move(allow_write), std::move(store), std::move(options)));
}

Engine::Engine(std::function<bool()> allow_write, std::shared_ptr<appconfig::Store> store, EngineOptions options)
    : allow_write_(allow_write ? std::move(allow_write) : [] { return false; }),
      store_(std::move(store)),
      options_(std::move(options)),
      registry_(allow_write_) {
  options_.secrets = secret::OrDefault(std::move(options_.secrets));
  if (options_.register_tools) options_.register_tools(registry_);
  read_only_ = MakeToolList(registry_, false);
  full_ = MakeToolList(registry_, true);
}

Engine::~Engine() { (void)Stop(Context::Background()); }

Result<void> Engine::StartIfEnabled(const appconfig::Store* store) {
  if (!Enabled(store)) return Ok();
  return Start();
}

Result<void> Engine::Start() {
  std::lock_guard lock(mu_);
  // A second call leaves the running server, its token and the endpoint file as they are.
  if (server_) return Ok();
  error_.clear();
  auto record = [this](const Error& e) {
    error_ = e.Text();
    return Fail(e);
  };

  // The token stays cached across Stop, so a later start needs neither the store nor the secret
  // manager.
  if (token_.empty()) {
    if (!store_) return record(Error::Text("MCP 服务未初始化"));
    auto token =
        LoadOrCreateAccessToken(Context::Background().ChildWithTimeout(kTokenDeadline), *store_, *options_.secrets);
    if (!token) return record(token.error());
    token_ = *token;
  }

  Sessions::Options session_options{options_.session_idle_timeout, options_.clock};
  // Declared before the server so that, on a failed start, the server is destroyed first and never
  // outlives the sessions it refers to.
  auto sessions = std::make_unique<Sessions>(registry_, read_only_, full_, allow_write_, session_options);
  auto serve_failed = [this] { RecordServeFailure(); };
  auto server = StartLoopbackServer(NewEndpointServer(*sessions, token_), kLoopback, ConfiguredPort(), serve_failed);
  // If the configured port cannot be used, port 0 asks the system for a free one. The first
  // endpoint was given away, so a new one is built.
  if (!server) server = StartLoopbackServer(NewEndpointServer(*sessions, token_), kLoopback, 0, serve_failed);
  if (!server) return record(server.error());

  // Asks the server for its port, since after the fallback it differs from the configured one.
  const uint16_t port = (*server)->port();
  url_ = std::string("http://") + kLoopback + ":" + std::to_string(port) + "/mcp";
  sessions_ = std::move(sessions);
  server_ = std::move(*server);

  EndpointInfo info{url_, port, static_cast<int64_t>(::getpid()), std::string(kTransport), token_};
  // A failed write does not fail the start: the server keeps running, and the message shows up in
  // GetStatus.
  if (auto written = WriteStateFile(info); !written) {
    error_ = "无法写入 MCP 端口描述文件: " + written.error().Text();
  }
  return Ok();
}

void Engine::RecordServeFailure() {
  std::lock_guard lock(mu_);
  error_ = "serve local MCP endpoint: accepting connections failed";
}

Result<void> Engine::Stop(const Context& ctx) {
  std::unique_ptr<LoopbackServer> server;
  std::unique_ptr<Sessions> sessions;
  {
    // Only the hand-over happens under the lock. RecordServeFailure takes mu_ too, so waiting for
    // the server while holding it could block both sides.
    std::lock_guard lock(mu_);
    server = std::move(server_);
    sessions = std::move(sessions_);
    url_.clear();
  }
  RemoveStateFileIfOwned(::getpid());
  if (!server) return Ok();
  Sessions* open = sessions.get();
  auto stopped = server->Stop(ctx, [open] { open->CloseAll(); });
  // The order matters: the endpoint holds a reference to the sessions, and plain scope exit would
  // destroy the sessions first.
  server.reset();
  sessions.reset();
  return stopped;
}

Result<void> Engine::RenewAccessToken(const Context& ctx) {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    if (!store_) return Fail(Error::Text("MCP 服务未初始化"));
    // On failure token_ keeps its old value and the running endpoint is left alone.
    token_ = TRY(mcp::RenewAccessToken(ctx, *store_, *options_.secrets));
    running = server_ != nullptr;
  }
  // Stop and Start lock mu_ themselves, so the lock has been released by now. When nothing runs,
  // the cached token simply waits for the next Start.
  if (!running) return Ok();
  // The endpoint counts as stopped even when its shut-down outlasts `ctx`,
  // so it starts again with the new token either way.
  auto stopped = Stop(ctx);
  // A failed restart is reported in preference to the result of the shut-down.
  TRY(Start());
  return stopped;
}

bool Engine::Running() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

Status Engine::GetStatus() const {
  Status s;
  {
    std::lock_guard lock(mu_);
    s.running = server_ != nullptr;
    if (s.running) s.url = url_ + "?token=" + token_;
    s.error = error_;
  }
  // Needs no lock: the registry is filled in the constructor and only read afterwards.
  for (const auto& tool : registry_.tools()) {
    if (tool.write) {
      ++s.writeTools;
    } else {
      ++s.readTools;
    }
  }
  s.allowWrite = allow_write_();
  s.transport = std::string(kTransport);
  s.stdioCommand = StdioCommand();
  return s;
}

}  // namespace zentora::mcp

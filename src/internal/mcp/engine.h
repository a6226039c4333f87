// The local agent tool server as one object: the tool registry (filled by
// the register functions main wires in) with its read-only and full tool
// lists, and the loopback endpoint with the endpoint file that the stdio
// bridge reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/mcp/protocol.h"
#include "internal/mcp/tools.h"
#include "internal/secret/secret.h"

namespace zentora::appconfig {
class Store;
}

namespace zentora::mcp {

class LoopbackServer;

// The tool server's state for the settings view.
struct Status {
  bool running = false;
  bool allowWrite = false;
  std::string url;  // carries the access token as its "token" query value
  std::string transport;
  std::string stdioCommand;
  int64_t readTools = 0;
  int64_t writeTools = 0;
  std::string error;
  using S = Status;
  ZJSON_NAMED(json::F("running", &S::running), json::F("allowWrite", &S::allowWrite), json::F("url", &S::url),
              json::F("transport", &S::transport), json::F("stdioCommand", &S::stdioCommand),
              json::F("readTools", &S::readTools), json::F("writeTools", &S::writeTools),
              json::F("error", &S::error, true))
};

struct EngineOptions {
  std::chrono::steady_clock::duration session_idle_timeout = std::chrono::minutes(30);
  const Clock* clock = &Clock::System();
  // Seals the stored access token; null: a manager of the engine's own over
  // the default key file.
  std::shared_ptr<secret::Manager> secrets;
  // Fills the registry (main wires in the tools of every area); without it
  // the server offers no tool.
  std::function<void(Registry&)> register_tools;
};

class Engine {
 public:
  // Never fails. `store` keeps the endpoint's access token; a null
  // allow_write never allows writing.
  static std::shared_ptr<Engine> New(std::function<bool()> allow_write, std::shared_ptr<appconfig::Store> store,
                                     EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start when Enabled(store); Start's error.
  Result<void> StartIfEnabled(const appconfig::Store* store);
  // Opens the endpoint on 127.0.0.1 (the configured port, else any free
  // one), writes the endpoint file and serves; fails only when no socket or
  // no access token can be had. Does nothing while running.
  Result<void> Start();
  // Stops serving under `ctx` and removes the endpoint file when it names
  // this process; the endpoint counts as stopped at once.
  Result<void> Stop(const Context& ctx);
  bool Running() const;
  Status GetStatus() const;
  // Stores a new access token in place of the old one; a running endpoint
  // restarts with it (ending every session of the old one) and rewrites the
  // endpoint file.
  Result<void> RenewAccessToken(const Context& ctx);

  const Registry& registry() const { return registry_; }

 private:
  Engine(std::function<bool()> allow_write, std::shared_ptr<appconfig::Store> store, EngineOptions options);
  void RecordServeFailure();

  std::function<bool()> allow_write_;
  std::shared_ptr<appconfig::Store> store_;
  EngineOptions options_;
  Registry registry_;
  ToolList read_only_;
  ToolList full_;

  mutable std::mutex mu_;  // guards everything below; held for the whole of Start
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<LoopbackServer> server_;
  std::string url_;
  std::string token_;
  std::string error_;
};

}  // namespace zentora::mcp

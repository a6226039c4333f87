// The settings view's service of the local tool server: its status, the
// two switches, mcp.enabled and mcp.allow_write, and the access token's
// renewal.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "binding/bind.h"
#include "internal/mcp/engine.h"

namespace zentora::appconfig {
class Store;
}

namespace zentora::services::mcp {

using zentora::mcp::Status;

class Service {
 public:
  // Either may be null; the operations then report the server as missing.
  Service(std::shared_ptr<zentora::mcp::Engine> engine, std::shared_ptr<appconfig::Store> config)
      : engine_(std::move(engine)), config_(std::move(config)) {}

  // The status; starts the endpoint first when it is enabled and stopped.
  Status GetStatus();
  // Stores mcp.enabled, then starts or stops the endpoint (the environment's
  // ZENTORA_MCP_DISABLED is not consulted here).
  Result<Status> SetEnabled(bool enabled);
  // Stores mcp.allow_write; new sessions and the next write call see it.
  Result<Status> SetAllowWrite(bool allow);

  // A new access token in place of the old one: the endpoint restarts with
  // it, every session of the old token ends, and the endpoint file and the
  // status's URL carry the new one.
  Result<Status> RenewAccessToken(const Context& ctx);

  ZBIND_SERVICE("mcp", Service, ZBIND(Service, GetStatus), ZBIND(Service, SetEnabled), ZBIND(Service, SetAllowWrite),
                ZBIND(Service, RenewAccessToken))

 private:
  std::shared_ptr<zentora::mcp::Engine> engine_;
  std::shared_ptr<appconfig::Store> config_;
};

}  // namespace zentora::services::mcp

// The service handles the tools call; each may be absent.
#pragma once

#include <memory>

namespace zentora::auth {
// Forward declarations are enough for shared_ptr members; a tool file that calls a service
// includes that service's own header.
class AuthService;
}
namespace zentora::domain {
class DomainService;
}
namespace zentora::fs {
class FsService;
}
namespace zentora::services::instance {
class InstanceService;
}
namespace zentora::transfer {
class TransferService;
}
namespace zentora::setting {
class SettingService;
}
namespace zentora::update {
class Service;
}
namespace zentora::logging {
class LogService;
}
namespace zentora::volume {
class PlanService;
}

namespace zentora::mcp {

// Handlers pass the service they call through Need before using it. Setting is the exception in
// the file tools: its raw pointer, possibly null, goes straight to ResolveScope.
struct Deps {
  std::shared_ptr<auth::AuthService> Auth;
  std::shared_ptr<domain::DomainService> Domain;
  std::shared_ptr<fs::FsService> Fs;
  std::shared_ptr<services::instance::InstanceService> Instance;
  std::shared_ptr<transfer::TransferService> Transfer;
  std::shared_ptr<setting::SettingService> Setting;
  std::shared_ptr<update::Service> Update;
  std::shared_ptr<logging::LogService> Logging;
  std::shared_ptr<volume::PlanService> Volume;
};

}  // namespace zentora::mcp

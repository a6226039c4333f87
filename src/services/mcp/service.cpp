/*
 * Turns the settings view's requests into store writes and engine calls, and answers each success
 * with the engine's fresh status. Without an engine only the status can be read, carrying just the
 * transport.
 */
#include "services/mcp/service.h"

#include <chrono>

#include "internal/appconfig/bools.h"
#include "internal/appconfig/store.h"
#include "internal/mcp/config.h"

namespace zentora::services::mcp {
namespace {

// Applies to each call apart: switching off may take 3 s to store and 3 s to stop.
constexpr auto kDeadline = std::chrono::seconds(3);

Error NotReady() { return Error::Text("MCP 服务未初始化"); }

}  // namespace

Status Service::GetStatus() {
  if (!engine_) {
    Status s;
    s.transport = std::string(zentora::mcp::kTransport);
    return s;
  }
  // A failed start is not reported here; the caller still gets a status.
  if (zentora::mcp::Enabled(config_.get()) && !engine_->Running()) (void)engine_->Start();
  return engine_->GetStatus();
}

Result<Status> Service::SetEnabled(bool enabled) {
  if (!engine_ || !config_) return Fail(NotReady());
  {
    // Stored before the engine is touched: a failed write changes nothing there, while a failed
    // start or stop leaves the new value stored.
    auto stored = config_->Set(Context::Background().ChildWithTimeout(kDeadline),
                               std::string(zentora::mcp::kEnabledKey), appconfig::BoolText(enabled));
    if (!stored) return Fail(stored.error());
  }
  if (enabled) {
    TRY(engine_->Start());
  } else {
    auto stopped = engine_->Stop(Context::Background().ChildWithTimeout(kDeadline));
    if (!stopped) return Fail(stopped.error());
  }
  return engine_->GetStatus();
}

Result<Status> Service::SetAllowWrite(bool allow) {
  if (!engine_ || !config_) return Fail(NotReady());
  auto stored = config_->Set(Context::Background().ChildWithTimeout(kDeadline),
                             std::string(zentora::mcp::kAllowWriteKey), appconfig::BoolText(allow));
  if (!stored) return Fail(stored.error());
  return engine_->GetStatus();
}

Result<Status> Service::RenewAccessToken(const Context& ctx) {
  if (!engine_ || !config_) return Fail(NotReady());
  auto renewed = engine_->RenewAccessToken(ctx.ChildWithTimeout(kDeadline));
  if (!renewed) return Fail(renewed.error());
  return engine_->GetStatus();
}

}  // namespace zentora::services::mcp

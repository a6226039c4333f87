// The pure rules of the instance operations: what an instance record says
// about its hardware, storage, saves and events, the machine's unit limits
// and the checks of custom ports. Records are read with the rules of
// values.h; a missing object reads as an empty one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "services/instance/types.h"

namespace zentora::services::instance {

// Instance status codes.
inline constexpr int64_t kStatusStarting = 1;
inline constexpr int64_t kStatusRunning = 2;
inline constexpr int64_t kStatusResetting = 13;
inline constexpr int64_t kStatusPaused = 8;
bool IsReleased(int64_t status);  // 3, 4 or 6

// Compute categories.
inline constexpr int64_t kCategoryGPU = 0;
inline constexpr int64_t kCategoryCPU = 1;
inline constexpr int64_t kCategoryNPU = 3;

struct OperationHardwareInfo {
  json::Value hardware = json::Value::object();  // node.hardware, else hardware
  int64_t agent_id = 0;                          // the first non-zero of nodeStorage.agentID, agentID, node.agentID
  int64_t category = kCategoryCPU;               // GPU with a GPU name, else NPU with an NPU name, else CPU
};
OperationHardwareInfo OperationHardware(const json::Value& record);

// `displayID`, else `display_id` (texts only).
std::string RecordDisplayID(const json::Value& record);
// The first non-blank of `displayID`, `display_id`, `displayId`, else the
// trimmed fall-back.
std::string OperationDisplayID(const json::Value& record, std::string_view fallback);

// The current save: the last element of `snapshots` when that is a
// non-empty list (none unless it is an object), else the object `snapshot`.
const json::Value* CurrentSnapshot(const json::Value& record);
// The type of the event with the largest timestamp (a later event wins a
// tie), or none without events.
std::optional<int64_t> LatestEventType(const json::Value& record);

// Whether the instance's storage can be resumed at `now_seconds`.
bool StorageResumable(const json::Value& record, int64_t now_seconds);

struct MachineLimits {
  int64_t step = 1;
  int64_t largest = 1;
  friend bool operator==(const MachineLimits&, const MachineLimits&) = default;
};
MachineLimits ComputeMachineLimits(const json::Value& machine, const json::Value& hardware, int64_t category);

// At most 12 ports, each of protocol 1 or 2 on 1 to 65535, none twice.
Result<void> ValidateOperationPorts(const std::vector<OperationPort>& ports);
// Every mount needs a source and an absolute target.
Result<void> ValidateMounts(const std::vector<OperationMount>& mounts);

// The region sent with a renewal.
json::Value OperationDomain(const json::Value& record);

// The compact JSON texts of port and mount lists.
std::string PortsText(const std::vector<OperationPort>& ports);
std::string MountsText(const std::vector<OperationMount>& mounts);

}  // namespace zentora::services::instance

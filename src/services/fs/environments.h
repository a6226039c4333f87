// Saved environments and snapshots: the records the service's main API
// sends for them, the argument rules of their operations, and Environments,
// which runs those operations (the bound FsService passes them on).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/httpclient/client.h"
#include "services/auth/signed_in.h"

namespace zentora::fs {

// The name record of a saved environment.
struct SnapshotFlag {
  std::string id;  // the number RenameEnvironment addresses
  std::string subject;
  std::string createTime;
  ZJSON_FIELDS(SnapshotFlag, id, subject, createTime)
};

// One saved environment, as the service sends it.
struct SnapshotItem {
  std::string id;
  std::string nodeID;
  std::string path;
  std::string requestTime;
  std::string generatedTime;
  SnapshotFlag flag;
  bool enabled = false;
  int64_t status = 0;
  std::string sizeByte;
  int64_t imageStatus = 0;
  ZJSON_FIELDS(SnapshotItem, id, nodeID, path, requestTime, generatedTime, flag, enabled, status, sizeByte, imageStatus)
};

struct SnapshotListResponse {
  std::optional<std::vector<SnapshotItem>> snapshots;
  ZJSON_FIELDS(SnapshotListResponse, snapshots)
};

// Whether an environment's file exists on the region's file server, and
// its size in bytes (0 when it does not).
struct EnvironmentFileStat {
  bool exists = false;
  int64_t size = 0;
  ZJSON_FIELDS(EnvironmentFileStat, exists, size)
};

// The name rule of a rename: 1 to 32 code points after trimming white
// space, none of / > | & * ? " '. Gives the trimmed name, or nothing.
std::optional<std::string> validEnvironmentName(std::string_view name);

inline constexpr std::string_view kMsgEnvironmentName = "环境名称须为 1–32 个字符，且不能包含 / > | & * ? \" ' 等字符";

// The operations on saved environments: single requests to the main API
// for the signed-in user (1002 "未登录，请重新登录" when there is none), each
// under the caller's context with the operation time-out. Holds no state
// between calls (no lock); thread-safe.
class Environments {
 public:
  Environments(auth::SignedInClient api, std::chrono::milliseconds operation_timeout);

  Result<json::Value> ListEnvironments(const Context& ctx, int64_t domain, int64_t page, std::string keywords,
                                       std::vector<int64_t> statuses, int64_t pageSize);
  Result<json::Value> GetEnvironmentQuota(const Context& ctx);
  Result<void> RenameEnvironment(const Context& ctx, int64_t flagID, std::string name);
  Result<void> DeleteEnvironment(const Context& ctx, int64_t snapshotID);
  Result<void> RecoverEnvironment(const Context& ctx, int64_t snapshotID);
  Result<json::Value> ListEnvironmentTransfers(const Context& ctx, int64_t page);
  Result<void> TransferEnvironment(const Context& ctx, int64_t snapshotID, int64_t targetDomain);
  Result<void> OperateEnvironmentTransfer(const Context& ctx, int64_t taskID, std::string action);
  // Ready environments of a region (status 3).
  Result<std::optional<std::vector<SnapshotItem>>> ListSnapshots(const Context& ctx, int64_t domain);

 private:
  // One request with the login token and the operation time-out; the whole
  // reply as JSON.
  Result<json::Value> request(const Context& ctx, std::string_view method, std::string path,
                              json::Value body = nullptr);

  auth::SignedInClient api_;
  std::chrono::milliseconds operation_timeout_;
};

}  // namespace zentora::fs

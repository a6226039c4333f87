// Saved environments and snapshots: the records the service's main API
// sends for them and the argument rules of their operations. The
// operations themselves are methods of FsService (environments.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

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

struct snapshotListResponse {
  std::optional<std::vector<SnapshotItem>> snapshots;
  ZJSON_FIELDS(snapshotListResponse, snapshots)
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

}  // namespace zentora::fs

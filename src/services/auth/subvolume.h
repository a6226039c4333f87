// Team sub-drives: the default drive and the named sub-drives of one team,
// read tolerantly from the service's sub-volume and overview replies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zentora::auth {

inline constexpr std::string_view kDefaultSubvolumeName = "公共网盘";
inline constexpr std::string_view kUnnamedSubvolumeName = "未命名子网盘";

struct TeamSubvolume {
  int64_t id = 0;  // a synthesised default drive has minus the team number
  std::string name;
  std::string directory;  // empty for a default drive
  int64_t quotaGb = 0;
  int64_t usageMb = 0;
  int64_t domain = 0;
  bool isDefault = false;
  int64_t permission = 0;  // 1 read only, 2 read and write, 0 otherwise
  ZJSON_FIELDS(TeamSubvolume, id, name, directory, quotaGb, usageMb, domain, isDefault, permission)
  friend bool operator==(const TeamSubvolume&, const TeamSubvolume&) = default;
};

// Sub-drive number -> permission (0, 1 or 2).
using SubvolumePermissions = std::map<int64_t, int64_t>;

// The sub-drive list of a team: the records of `subvolumes` normalised, a
// default drive added when none came back, defaults first, then by name
// (bytes) and id. `overview` may be null (its request failed).
std::vector<TeamSubvolume> NormalizeTeamSubvolumes(int64_t team, const json::Value& subvolumes,
                                                   const json::Value& overview);

// The building blocks, exposed for tests.
std::vector<json::Value> ExtractSubvolumeRecords(const json::Value& reply);
SubvolumePermissions ExtractSubvolumePermissions(const json::Value& overview);
std::optional<TeamSubvolume> NormalizeTeamSubvolume(const json::Value& record, const SubvolumePermissions& perms);
// The folder name trimmed of white space and of "/" at both ends when it
// matches ^[A-Za-z0-9_-]+$, else the empty text.
std::string SafeTeamSubvolumeDirectory(std::string_view directory);

}  // namespace zentora::auth

/*
 * Turns two loosely shaped JSON replies, the sub-volume list and the team overview, into one
 * sorted drive list. NormalizeTeamSubvolumes drives it: permissions are first collected from the
 * overview by drive number, then each record is normalised against that map, and a default drive
 * is made up if none appeared. Fields are looked up under several spellings, and records without a
 * usable number or folder are dropped rather than failing the list. The functions share no state.
 */
#include "services/auth/subvolume.h"

#include <algorithm>

#include "base/strings.h"
#include "internal/loose/loose.h"

namespace zentora::auth {
namespace {

// ASCII letters and digits only, whatever the locale. The empty text is refused first because
// all_of is true for an empty range.
bool MatchesDirectoryPattern(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

const json::Value* DataObject(const json::Value& reply) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find("data");
  if (it == reply.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Either an explicit flag or a parent number of 0 marks a default drive; a record with neither
// field is an ordinary one.
bool IsDefaultTeamSubvolume(const json::Value& record) {
  if (loose::ReadBool(loose::FirstValue(record, {"is_default", "isDefault"}))) return true;
  auto parent = loose::ReadInt64(loose::FirstValue(record, {"parent_id", "parentId"}));
  return parent && *parent == 0;
}

// Values outside the range become 0 and are not pulled to the nearest bound: 3 gives 0, not 2.
int64_t ClampSubvolumePermission(const json::Value* v) {
  auto p = loose::ReadInt64(v);
  return p && (*p == 1 || *p == 2) ? *p : 0;
}

int64_t PermissionOf(const SubvolumePermissions& perms, int64_t id) {
  auto it = perms.find(id);
  return it == perms.end() ? 0 : it->second;
}

}  // namespace

std::string SafeTeamSubvolumeDirectory(std::string_view directory) {
  // Only outer slashes go: " /docs/ " gives "docs", while "a/b" keeps its inner slash, fails the
  // pattern and gives the empty text.
  auto d = strings::Trim(strings::TrimSpace(directory), "/");
  return MatchesDirectoryPattern(d) ? std::string(d) : std::string();
}

std::vector<json::Value> ExtractSubvolumeRecords(const json::Value& reply) {
  const json::Value* candidates[] = {loose::FirstValue(reply, {"subvolumes", "subVolumes", "sub_volumes"}),
                                     loose::FirstValue(DataObject(reply), {"subvolumes", "subVolumes", "sub_volumes"})};
  std::vector<json::Value> out;
  for (const auto* list : candidates) {
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& element : *list) {
      if (element.is_object()) out.push_back(element);
    }
    // The first array found wins, even an empty one, so the lists at the top level and under
    // "data" are never merged.
    break;
  }
  return out;
}

SubvolumePermissions ExtractSubvolumePermissions(const json::Value& overview) {
  SubvolumePermissions out;
  if (!overview.is_object() || overview.empty()) return out;
  const json::Value* list = loose::FirstValue(overview, {"subvolume_permissions", "subvolumePermissions"});
  if (list == nullptr)
    list = loose::FirstValue(DataObject(overview), {"subvolume_permissions", "subvolumePermissions"});
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    auto id = loose::ReadInt64(loose::FirstValue(element, {"subvolume_id", "subvolumeId"}));
    if (!id || *id == 0) continue;
    // When a number occurs twice, the later entry overwrites the earlier.
    out[*id] = ClampSubvolumePermission(loose::FirstValue(element, {"permission", "perm"}));
  }
  return out;
}

std::optional<TeamSubvolume> NormalizeTeamSubvolume(const json::Value& record, const SubvolumePermissions& perms) {
  auto id = loose::ReadInt64(loose::FirstValue(record, {"id", "volumeId", "volume_id"}));
  if (!id || *id == 0) return std::nullopt;
  TeamSubvolume out;
  out.id = *id;
  out.isDefault = IsDefaultTeamSubvolume(record);
  if (!out.isDefault) {
    out.directory =
        SafeTeamSubvolumeDirectory(loose::Text(loose::FirstValue(record, {"directory", "driveId", "drive_id"})));
    // An ordinary drive without an acceptable folder name is dropped; a default drive gets here
    // with no folder and is kept.
    if (out.directory.empty()) return std::nullopt;
  }
  out.name = std::string(strings::TrimSpace(loose::Text(loose::FirstValue(record, {"name", "title"}))));
  if (out.name.empty()) out.name = kUnnamedSubvolumeName;
  // Missing or unreadable numbers count as 0, and negative ones are raised to 0.
  out.quotaGb = std::max<int64_t>(0, loose::ReadInt64(loose::FirstValue(record, {"quota_gb", "quotaGb"})).value_or(0));
  out.usageMb = std::max<int64_t>(0, loose::ReadInt64(loose::FirstValue(record, {"usage_mb", "usageMb"})).value_or(0));
  out.domain = loose::ReadInt64(loose::FirstValue(record, {"domain"})).value_or(0);
  out.permission = PermissionOf(perms, out.id);
  return out;
}

std::vector<TeamSubvolume> NormalizeTeamSubvolumes(int64_t team, const json::Value& subvolumes,
                                                   const json::Value& overview) {
  auto perms = ExtractSubvolumePermissions(overview);
  std::vector<TeamSubvolume> out;
  bool has_default = false;
  for (const auto& record : ExtractSubvolumeRecords(subvolumes)) {
    auto v = NormalizeTeamSubvolume(record, perms);
    if (!v) continue;
    if (v->isDefault) {
      v->name = kDefaultSubvolumeName;
      v->directory.clear();
      has_default = true;
    }
    out.push_back(std::move(*v));
  }
  if (!has_default) {
    TeamSubvolume d;
    // For team 42 the made-up drive is number -42, and its permission is looked up under -42 too.
    d.id = -team;
    d.name = kDefaultSubvolumeName;
    d.isDefault = true;
    d.permission = PermissionOf(perms, -team);
    out.push_back(std::move(d));
  }
  // Name and number break ties, so the order does not depend on the order of the reply.
  std::stable_sort(out.begin(), out.end(), [](const TeamSubvolume& a, const TeamSubvolume& b) {
    if (a.isDefault != b.isDefault) return a.isDefault;
    if (a.name != b.name) return a.name < b.name;  // std::string compares bytes as unsigned char
    return a.id < b.id;
  });
  return out;
}

}  // namespace zentora::auth

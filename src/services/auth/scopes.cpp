/*
 * Turns the team, course and instance replies into the selectors of the profile. Teams and courses
 * follow the same path: an entry is checked, its privileges are looked up in a loose table, its
 * regions and volumes are put together, and one selector is appended in reply order. Entries that
 * do not qualify are left out without an error, so one odd record does not cost the user the other
 * scopes. The functions keep no state and take their input by const reference.
 */
#include "services/auth/scopes.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "internal/loose/loose.h"

namespace zentora::auth {
namespace {

// The value under `key`, else under the decimal number; null when neither
// holds a non-null value.
const json::Value* LookupByTeamKey(const json::Value& table, const std::string& key, int64_t number) {
  // The tables are raw JSON and may be null or another type, which counts as an empty table.
  if (!table.is_object()) return nullptr;
  auto it = table.find(key);
  if (it != table.end() && !it->is_null()) return &*it;
  it = table.find(std::to_string(number));
  if (it != table.end() && !it->is_null()) return &*it;
  return nullptr;
}

// True as soon as one of the names is present and set. A missing set grants nothing, so unreadable
// privileges deny access.
bool Has(const std::optional<PrivilegeSet>& privs, std::initializer_list<std::string_view> names) {
  if (!privs) return false;
  for (auto name : names) {
    auto it = privs->find(std::string(name));
    if (it != privs->end() && it->second) return true;
  }
  return false;
}

VolumeInfo NonNegative(VolumeInfo v) {
  if (v.usageMB < 0) v.usageMB = 0;
  if (v.quotaGB < 0) v.quotaGB = 0;
  if (v.initialQuotaGB < 0) v.initialQuotaGB = 0;
  return v;
}

// Rounds up to whole gigabytes: "1024" gives 1 and "1025" gives 1 + 1 = 2. Adding 1023 before
// dividing would overflow near the 64-bit limit, hence the separate remainder. Text that is not a
// number above 0 gives 0.
int64_t CapacityGB(std::string_view cap_mb) {
  auto mb = loose::ParseDecimalInt64(strings::TrimSpace(cap_mb));
  if (!mb || *mb <= 0) return 0;
  return *mb / 1024 + (*mb % 1024 != 0 ? 1 : 0);
}

}  // namespace

std::optional<PrivilegeSet> ReadPrivilegeSet(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  // The wrapper is unwrapped one level only; a "privs" member that is not an object leaves the
  // outer object as the set.
  if (auto inner = v->find("privs"); inner != v->end() && inner->is_object()) v = &*inner;
  PrivilegeSet out;
  for (const auto& [name, flag] : v->items()) {
    if (flag.is_boolean()) {
      out[name] = flag.get<bool>();
    } else if (flag.is_number()) {
      out[name] = flag.get<double>() != 0;
    } else if (flag.is_string()) {
      // " True " reads as true and "0" as false; a text such as "yes" adds no entry at all, which
      // Has treats as not granted.
      auto text = strings::ToLower(strings::TrimSpace(flag.get_ref<const std::string&>()));
      if (text == "true" || text == "1") out[name] = true;
      if (text == "false" || text == "0") out[name] = false;
    }
  }
  return out;
}

std::optional<TeamMember> ReadTeamMember(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  TeamMember m;
  m.isOwner = loose::ReadBool(loose::FirstValue(v, {"isOwner", "is_owner"}));
  m.role = loose::ReadInt64(loose::FirstValue(v, {"role", "role_id", "roleId"})).value_or(0);
  return m;
}

std::vector<TeamSelector> BuildTeamSelectors(const TeamListResponse& reply) {
  std::unordered_map<int64_t, const TeamStatRaw*> stats;
  // The map points into `reply`, which outlives it. When two stats carry the same team number, the
  // later one wins.
  for (const auto& stat : reply.stats) stats[stat.groupID] = &stat;

  std::vector<TeamSelector> out;
  for (const auto& group : reply.groups) {
    auto team = loose::ParseDecimalInt64(strings::TrimSpace(group.id));
    if (!team || *team <= 0) continue;
    auto stat_it = stats.find(*team);
    // A team without regions is skipped, and the front() calls below depend on that.
    if (stat_it == stats.end() || stat_it->second->domainServicesVolume.empty()) continue;
    const TeamStatRaw& stat = *stat_it->second;

    // The lookup tries the ID as it was sent, then its plain decimal form: for the ID "042", first
    // "042", then "42".
    auto privs = ReadPrivilegeSet(LookupByTeamKey(reply.privs, group.id, *team));
    // Write privilege implies read, so a team is dropped only when it has neither.
    bool can_write = Has(privs, {"19", "GroupVolumeWrite"});
    if (!can_write && !Has(privs, {"18", "GroupVolumeReadOnly"})) continue;
    auto member = ReadTeamMember(LookupByTeamKey(reply.memberInfos, group.id, *team)).value_or(TeamMember{});

    const VolumeInfo& first = stat.domainServicesVolume.front().volume;
    VolumeInfo volume;
    // Each figure has its own fallback: usage from the first region, quota from the team's limit,
    // initial quota from the quota just chosen. With a first region of quota 0 and a limit of
    // "2049", both quotas become 3.
    volume.usageMB = stat.usageMB > 0 ? stat.usageMB : first.usageMB;
    volume.quotaGB = first.quotaGB >= 1 ? first.quotaGB : CapacityGB(group.profile.limit.volumeCapMB);
    volume.initialQuotaGB = first.initialQuotaGB >= 1 ? first.initialQuotaGB : volume.quotaGB;
    volume = NonNegative(volume);

    // Works on a copy because the reply is const. Regions without a quota of their own take the
    // team's volume, and the first region takes it in any case, so that it agrees with the
    // selector's total.
    auto regions = stat.domainServicesVolume;
    for (auto& region : regions) {
      if (region.volume.quotaGB < 1) region.volume = volume;
    }
    regions.front().volume = volume;

    TeamSelector s;
    s.groupId = *team;
    s.name = std::string(strings::TrimSpace(group.name));
    s.isOwner = member.isOwner;
    s.memberRole = member.role;
    s.canRead = true;
    s.canWrite = can_write;
    s.teamStatus = stat.teamStatus;
    s.domainServicesVolume = std::move(regions);
    s.volume = volume;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<CourseRaw> UniqueCourses(const CourseListResponse& reply) {
  std::vector<CourseRaw> out;
  std::set<int64_t> seen;
  // Owned courses go first, so a course found in both lists keeps its owned record.
  for (const auto* list : {&reply.owned, &reply.joined}) {
    for (const auto& course : *list) {
      if (course.id <= 0 || !seen.insert(course.id).second) continue;
      out.push_back(course);
    }
  }
  return out;
}

std::string NormalizeMountSource(std::string_view source) {
  auto trimmed = std::string(strings::TrimSpace(source));
  // The bare root returns early; the steps below would otherwise make "/" out of an empty text by
  // a longer way.
  if (trimmed.empty() || trimmed == "/") return "/";
  // The slash is put in front before doubled ones are collapsed. " a///b " becomes "/a///b", then
  // "/a/b", then "/a/b/". The loop repeats because one pass over a longer run can leave a new
  // pair.
  if (!trimmed.starts_with('/')) trimmed.insert(trimmed.begin(), '/');
  while (trimmed.find("//") != std::string::npos) trimmed = strings::ReplaceAll(trimmed, "//", "/");
  if (!trimmed.ends_with('/')) trimmed.push_back('/');
  return trimmed;
}

std::vector<int64_t> MergeDomains(const std::vector<std::vector<int64_t>>& lists) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (const auto& list : lists) {
    for (auto d : list) {
      if (d >= 0 && seen.insert(d).second) out.push_back(d);
    }
  }
  // The result is never empty: region 0 stands in when no list has a usable number.
  if (out.empty()) out.push_back(0);
  return out;
}

std::vector<DomainServicesVolume> CourseRegionsFromDetail(const CourseDetailResponse& detail,
                                                          const std::vector<int64_t>& mount_regions) {
  std::map<int64_t, std::optional<ServiceMap>> services;
  // With repeated regions the last entry wins, here and in the volumes below.
  for (const auto& stat : detail.domainStats) services[stat.domain] = stat.services;
  // The course-wide services serve as region 0's, but only when the per-region stats have no entry
  // for 0. An entry without services still counts as one and keeps them out.
  if (detail.stat.services && !detail.stat.services->empty() && !services.contains(0)) {
    services[0] = *detail.stat.services;
  }
  std::map<int64_t, VolumeInfo> volumes;
  for (const auto& v : detail.domainVolumes) {
    volumes[v.domain] = NonNegative(VolumeInfo{v.usageMB, v.quotaGB, v.initialQuotaGB});
  }

  std::vector<int64_t> order;
  std::set<int64_t> seen;
  // Fixes the order of the result: regions with a volume come first, then those with stats, then
  // the mount regions. BuildCourseSelectors takes the course's volume from the first region, so
  // this order decides which volume is shown.
  auto add = [&](int64_t d) {
    if (seen.insert(d).second) order.push_back(d);
  };
  for (const auto& v : detail.domainVolumes) add(v.domain);
  for (const auto& s : detail.domainStats) add(s.domain);
  for (auto d : mount_regions) add(d);
  if (order.empty()) order.push_back(0);

  std::vector<DomainServicesVolume> out;
  for (auto d : order) {
    DomainServicesVolume region;
    region.domain = d;
    // A region known from one source only is still listed, with null services or a zero volume for
    // what is lacking.
    if (auto it = services.find(d); it != services.end()) region.services = it->second;
    if (auto it = volumes.find(d); it != volumes.end()) region.volume = it->second;
    out.push_back(std::move(region));
  }
  return out;
}

std::vector<CourseSelector> BuildCourseSelectors(const CourseListResponse& reply,
                                                 const std::map<int64_t, CourseDetailResponse>& details) {
  std::vector<CourseSelector> out;
  for (const auto& course : UniqueCourses(reply)) {
    auto key = std::to_string(course.id);
    const json::Value* priv_value = nullptr;
    if (reply.privs.is_object()) {
      if (auto it = reply.privs.find(key); it != reply.privs.end()) priv_value = &*it;
    }
    auto privs = ReadPrivilegeSet(priv_value);

    std::vector<int64_t> mount_regions;
    for (const auto& v : course.group.mountInfo.domainVolumes) {
      if (std::find(mount_regions.begin(), mount_regions.end(), v.domain) == mount_regions.end()) {
        mount_regions.push_back(v.domain);
      }
    }
    // Keeps `regions` from being empty when there is no detail reply, as front() is called on it
    // below.
    if (mount_regions.empty()) mount_regions.push_back(0);

    std::optional<ServiceMap> list_services;
    if (auto it = reply.stats.find(key); it != reply.stats.end()) list_services = it->second.services;
    std::vector<DomainServicesVolume> regions;
    // Without a detail reply, each mount region gets the same services from the list and a zero
    // volume.
    for (auto d : mount_regions) regions.push_back({d, list_services, VolumeInfo{}});
    std::vector<int64_t> seed = mount_regions;

    if (auto it = details.find(course.id); it != details.end()) {
      // The detail reply replaces the regions built from the list rather than adding to them; the
      // mount regions are passed in so that they stay listed.
      regions = CourseRegionsFromDetail(it->second, mount_regions);
      seed = MergeDomains({seed, it->second.registerableDomains});
    }

    std::vector<int64_t> open;
    for (const auto& r : regions) open.push_back(r.domain);

    CourseSelector s;
    s.courseId = course.id;
    s.name = std::string(strings::TrimSpace(course.group.name));
    s.canRead = true;
    s.canWrite = Has(privs, {"47", "CoursewareMgr"});
    s.mountSource = NormalizeMountSource(course.group.mountInfo.source);
    // Must be read before `regions` is moved from on the next line.
    s.volume = regions.front().volume;
    s.domainServicesVolume = std::move(regions);
    // Mount regions come first, then those the detail reply offers, then the ones listed above:
    // [0, 3] and [3, 5] give [0, 3, 5]. Negative numbers are dropped here, though they stay in
    // domainServicesVolume.
    s.registerableDomains = MergeDomains({seed, open});
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<InstanceSelector> BuildInstanceSelectors(const instance::NodesListResponse& reply) {
  std::vector<InstanceSelector> out;
  for (const auto& s : instance::BuildSelectors(reply.userNodes)) {
    out.push_back({s.NodeID, s.DisplayID, s.Domain, s.SSHURL});
  }
  return out;
}

}  // namespace zentora::auth

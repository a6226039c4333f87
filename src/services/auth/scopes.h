// The storage scopes of the profile, built from the service's team, course
// and instance replies. Everything here is pure; the requests are made by
// the account client.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "internal/instance/selector.h"
#include "services/auth/profile.h"

namespace zentora::auth {

// ---------------------------------------------------------------- teams

struct TeamLimitRaw {
  std::string volumeCapMB;  // megabytes, as text
  ZJSON_FIELDS(TeamLimitRaw, volumeCapMB)
};
struct TeamProfileRaw {
  TeamLimitRaw limit;
  ZJSON_FIELDS(TeamProfileRaw, limit)
};
struct TeamGroupRaw {
  std::string id;  // the team number, as text
  std::string name;
  TeamProfileRaw profile;
  ZJSON_FIELDS(TeamGroupRaw, id, name, profile)
};
struct TeamStatRaw {
  int64_t groupID = 0;
  int64_t usageMB = 0;
  int64_t teamStatus = 0;
  std::vector<DomainServicesVolume> domainServicesVolume;
  ZJSON_FIELDS(TeamStatRaw, groupID, usageMB, teamStatus, domainServicesVolume)
};
// GET /groups?type=team. Members and privileges are loose and read tolerantly.
struct TeamListResponse {
  std::vector<TeamGroupRaw> groups;
  std::vector<TeamStatRaw> stats;
  json::Value memberInfos;  // team ID text -> member record
  json::Value privs;        // team ID text -> privilege set
  ZJSON_FIELDS(TeamListResponse, groups, stats, memberInfos, privs)
};

// Privilege flags by name ("18", "GroupVolumeWrite", ...). A member that
// cannot be read as a flag is absent, which counts as false.
using PrivilegeSet = std::map<std::string, bool>;

// Reads a privilege set from a JSON object (an inner "privs" object is read
// instead when present); nothing when the value is not an object.
std::optional<PrivilegeSet> ReadPrivilegeSet(const json::Value* v);

struct TeamMember {
  bool isOwner = false;
  int64_t role = 0;
};
// Reads a member record; nothing when the value is not an object.
std::optional<TeamMember> ReadTeamMember(const json::Value* v);

// The readable teams, in reply order.
std::vector<TeamSelector> BuildTeamSelectors(const TeamListResponse& reply);

// ---------------------------------------------------------------- courses

struct CourseDomainRaw {
  int64_t domain = 0;
  ZJSON_FIELDS(CourseDomainRaw, domain)
};
struct CourseMountInfoRaw {
  std::string source;
  std::vector<CourseDomainRaw> domainVolumes;
  ZJSON_FIELDS(CourseMountInfoRaw, source, domainVolumes)
};
struct CourseGroupRaw {
  std::string name;
  CourseMountInfoRaw mountInfo;
  ZJSON_FIELDS(CourseGroupRaw, name, mountInfo)
};
struct CourseRaw {
  int64_t id = 0;
  CourseGroupRaw group;
  ZJSON_FIELDS(CourseRaw, id, group)
};
struct CourseStatRaw {
  std::optional<ServiceMap> services;
  ZJSON_FIELDS(CourseStatRaw, services)
};
// GET /courses.
struct CourseListResponse {
  std::vector<CourseRaw> owned;
  std::vector<CourseRaw> joined;
  std::map<std::string, CourseStatRaw> stats;
  json::Value privs;  // course ID text -> privilege set
  ZJSON_FIELDS(CourseListResponse, owned, joined, stats, privs)
};
struct CourseDomainStatRaw {
  int64_t domain = 0;
  std::optional<ServiceMap> services;
  ZJSON_FIELDS(CourseDomainStatRaw, domain, services)
};
struct CourseDomainVolumeRaw {
  int64_t domain = 0;
  int64_t usageMB = 0;
  int64_t quotaGB = 0;
  int64_t initialQuotaGB = 0;
  ZJSON_FIELDS(CourseDomainVolumeRaw, domain, usageMB, quotaGB, initialQuotaGB)
};
// GET /course?id=N.
struct CourseDetailResponse {
  CourseRaw course;
  CourseStatRaw stat;
  std::vector<CourseDomainStatRaw> domainStats;
  std::vector<CourseDomainVolumeRaw> domainVolumes;
  std::vector<int64_t> registerableDomains;
  ZJSON_FIELDS(CourseDetailResponse, course, stat, domainStats, domainVolumes, registerableDomains)
};

// The courses of the list, owned before joined, each number above 0 once.
std::vector<CourseRaw> UniqueCourses(const CourseListResponse& reply);

// One selector per course of UniqueCourses, in that order. `details` holds
// the detail reply of each course that could be read, by course number.
std::vector<CourseSelector> BuildCourseSelectors(const CourseListResponse& reply,
                                                 const std::map<int64_t, CourseDetailResponse>& details);

// The course folder as "/a/b/": trimmed, rooted, no doubled "/", a trailing
// "/"; "/" for an empty text.
std::string NormalizeMountSource(std::string_view source);

// Region numbers 0 or more, each at its first occurrence; [0] when none.
std::vector<int64_t> MergeDomains(const std::vector<std::vector<int64_t>>& lists);

// The regions of a course from its detail reply.
std::vector<DomainServicesVolume> CourseRegionsFromDetail(const CourseDetailResponse& detail,
                                                          const std::vector<int64_t>& mount_regions);

// ---------------------------------------------------------------- instances

std::vector<InstanceSelector> BuildInstanceSelectors(const instance::NodesListResponse& reply);

}  // namespace zentora::auth

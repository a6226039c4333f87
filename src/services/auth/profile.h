// The signed-in user's profile and the storage scopes it offers, as handed to
// the front end, the wallet and the tool server. Copies are deep: every
// record here is a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zentora::auth {

struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  using T = Timestamp;
  ZJSON_NAMED(json::F("seconds", &T::seconds), json::F("nanos", &T::nanos, true))
};

struct CertAuth {
  bool skipAuth = false;
  std::string certInfo;
  bool passed = false;
  ZJSON_FIELDS(CertAuth, skipAuth, certInfo, passed)
};

// The user record. The service's reply may carry a password; it has no field
// here, so it is dropped on reading and never cached or returned.
struct UserInfo {
  int64_t id = 0;
  Timestamp createTime;
  Timestamp lastLoginAt;
  std::string mobile;
  std::string email;
  json::Value blacklist;  // passed through as the service sends it
  std::string name;
  int64_t domain = 0;
  int64_t parentID = 0;
  CertAuth certAuth;
  ZJSON_FIELDS(UserInfo, id, createTime, lastLoginAt, mobile, email, blacklist, name, domain, parentID, certAuth)
};

struct VolumeInfo {
  int64_t usageMB = 0;
  int64_t quotaGB = 0;
  int64_t initialQuotaGB = 0;
  ZJSON_FIELDS(VolumeInfo, usageMB, quotaGB, initialQuotaGB)
  friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

// One network line of a region's file server. The reply's per-line access
// token has no field here: it is dropped on reading.
struct ServiceEndpoint {
  std::string label;
  std::string value;  // base URL of the line
  int64_t weight = 0;
  ZJSON_FIELDS(ServiceEndpoint, label, value, weight)
  friend bool operator==(const ServiceEndpoint&, const ServiceEndpoint&) = default;
};

struct ServiceAccess {
  std::vector<ServiceEndpoint> accessableServices;
  ZJSON_FIELDS(ServiceAccess, accessableServices)
  friend bool operator==(const ServiceAccess&, const ServiceAccess&) = default;
};

using ServiceMap = std::map<std::string, ServiceAccess>;

// One region of a space: its file-server lines and its volume. `services` is
// absent (null) when the region has none.
struct DomainServicesVolume {
  int64_t domain = 0;
  std::optional<ServiceMap> services;
  VolumeInfo volume;
  ZJSON_FIELDS(DomainServicesVolume, domain, services, volume)
  friend bool operator==(const DomainServicesVolume&, const DomainServicesVolume&) = default;
};

struct DomainInfo {
  int64_t id = 0;
  int64_t domain = 0;
  ZJSON_FIELDS(DomainInfo, id, domain)
};

struct QuotaInfo {
  int64_t type = 0;
  int64_t value = 0;
  ZJSON_FIELDS(QuotaInfo, type, value)
};

struct TeamSelector {
  int64_t groupId = 0;
  std::string name;
  bool isOwner = false;
  int64_t memberRole = 0;
  bool canRead = true;
  bool canWrite = false;
  int64_t teamStatus = 0;
  std::vector<DomainServicesVolume> domainServicesVolume;
  VolumeInfo volume;
  ZJSON_FIELDS(TeamSelector, groupId, name, isOwner, memberRole, canRead, canWrite, teamStatus, domainServicesVolume,
               volume)
};

struct CourseSelector {
  int64_t courseId = 0;
  std::string name;
  bool canRead = true;
  bool canWrite = false;
  std::string mountSource;
  std::vector<DomainServicesVolume> domainServicesVolume;
  std::vector<int64_t> registerableDomains;
  VolumeInfo volume;
  using T = CourseSelector;
  ZJSON_NAMED(json::F("courseId", &T::courseId), json::F("name", &T::name), json::F("canRead", &T::canRead),
              json::F("canWrite", &T::canWrite), json::F("mountSource", &T::mountSource),
              json::F("domainServicesVolume", &T::domainServicesVolume),
              json::F("registerableDomains", &T::registerableDomains, true), json::F("volume", &T::volume))
};

// A running instance whose disk can be browsed; its SSH credentials stay in
// the back end.
struct InstanceSelector {
  int64_t nodeId = 0;
  std::string displayId;
  int64_t domain = 0;
  std::string sshUrl;
  ZJSON_FIELDS(InstanceSelector, nodeId, displayId, domain, sshUrl)
};

// The profile: read from the service's user reply, then completed with the
// three scope lists.
struct UserProfile {
  std::optional<UserInfo> user;
  std::optional<VolumeInfo> volume;
  std::map<std::string, bool> binds;
  std::map<std::string, bool> groups;
  ServiceMap services;
  std::vector<DomainInfo> domains;
  std::vector<QuotaInfo> quotas;
  std::vector<DomainServicesVolume> domainServicesVolume;
  std::vector<int64_t> registerableDomains;
  std::vector<TeamSelector> teamSelectors;
  std::vector<CourseSelector> courseSelectors;
  std::vector<InstanceSelector> instanceSelectors;

  using T = UserProfile;
  ZJSON_NAMED(json::F("user", &T::user), json::F("volume", &T::volume, true), json::F("binds", &T::binds, true),
              json::F("groups", &T::groups, true), json::F("services", &T::services, true),
              json::F("domains", &T::domains, true), json::F("quotas", &T::quotas, true),
              json::F("domainServicesVolume", &T::domainServicesVolume, true),
              json::F("registerableDomains", &T::registerableDomains, true),
              json::F("teamSelectors", &T::teamSelectors, true), json::F("courseSelectors", &T::courseSelectors, true),
              json::F("instanceSelectors", &T::instanceSelectors, true))
};

}  // namespace zentora::auth

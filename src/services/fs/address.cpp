/*
 * Turns the scope, access mode, line and path texts of a request into checked, uniform values, and
 * reports bad ones as kInvalidInput errors. buildTokenCacheKey chains the two normalisers, so
 * profileLines can compare the key's scope text exactly. The path functions work on the text alone
 * and ask no file server whether an entry exists. joinCoursePath and stripCourseSource are
 * opposite directions of one mapping, and both depend on the mount folder ending in "/".
 */
#include "services/fs/address.h"

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/auth/scopes.h"

namespace zentora::fs {
namespace {

Error Invalid(std::string message) { return Error::Coded(apperr::kInvalidInput, std::move(message)); }

// The path's elements with "." and empty ones left out.
std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  // ".." is kept, because the callers count it: "/a//./../b" gives "a", "..", "b".
  for (auto& part : strings::Split(path, "/")) {
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  }
  return out;
}

// Adds to `out` and never clears it, so profileLines can gather several teams or courses. An entry
// without services is skipped before it is dereferenced.
void AppendLines(const std::vector<auth::DomainServicesVolume>& regions, int64_t domain,
                 std::vector<std::string>& out) {
  for (const auto& region : regions) {
    if (region.domain != domain || !region.services) continue;
    for (const auto& [name, access] : *region.services) {
      for (const auto& endpoint : access.accessableServices) out.push_back(endpoint.value);
    }
  }
}

}  // namespace

Result<ScopeSelection> normalizeScopeSelection(std::string_view scope_type, int64_t id) {
  auto type = strings::TrimSpace(scope_type);
  // The number is dropped here: "personal" with 7 becomes 0, so personal requests for one region
  // and mode share one cache key.
  if (type.empty() || type == kScopePersonal) return ScopeSelection{std::string(kScopePersonal), 0};
  std::string_view missing;
  if (type == kScopeTeam) {
    missing = "请选择团队";
  } else if (type == kScopeCourse) {
    missing = "请选择课程";
  } else if (type == kScopeInstance) {
    missing = "请选择实例";
  } else {
    return Fail(Invalid("存储空间类型无效"));
  }
  // One test serves the three numbered scopes. An unknown type has already been refused, whatever
  // its number.
  if (id <= 0) return Fail(Invalid(std::string(missing)));
  return ScopeSelection{std::string(type), id};
}

Result<std::string> normalizeTokenAccessMode(std::string_view mode) {
  auto m = strings::TrimSpace(mode);
  if (m.empty() || m == kAccessRead) return std::string(kAccessRead);
  if (m == kAccessWrite) return std::string(kAccessWrite);
  return Fail(Invalid("文件访问权限类型无效"));
}

Result<TokenCacheKey> buildTokenCacheKey(int64_t domain, std::string_view scope_type, int64_t id,
                                         std::string_view mode) {
  auto scope = TRY(normalizeScopeSelection(scope_type, id));
  auto access = TRY(normalizeTokenAccessMode(mode));
  return TokenCacheKey{domain, std::move(scope.type), scope.id, std::move(access)};
}

Result<std::string> checkRegionAndLine(int64_t domain, std::string_view line) {
  auto trimmed = strings::TrimSpace(line);
  if (domain < 0 || trimmed.empty()) return Fail(Invalid("请先选择区域和线路"));
  return std::string(trimmed);
}

std::vector<std::string> profileLines(const auth::UserProfile& profile, const TokenCacheKey& key) {
  std::vector<std::string> out;
  // An instance key matches no branch and gets an empty list. For a course, TeamID holds the
  // course number.
  if (key.ScopeType == kScopePersonal) {
    AppendLines(profile.domainServicesVolume, key.Domain, out);
  } else if (key.ScopeType == kScopeTeam) {
    for (const auto& team : profile.teamSelectors) {
      if (team.groupId == key.TeamID) AppendLines(team.domainServicesVolume, key.Domain, out);
    }
  } else if (key.ScopeType == kScopeCourse) {
    for (const auto& course : profile.courseSelectors) {
      if (course.courseId == key.TeamID) AppendLines(course.domainServicesVolume, key.Domain, out);
    }
  }
  return out;
}

bool sameLine(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) { return strings::TrimRight(strings::TrimSpace(s), "/"); };
  // Two empty lines do not match: "/" against "" is false.
  auto na = norm(a);
  return !na.empty() && na == norm(b);
}

std::string ensureDirPath(std::string_view path) {
  auto p = strings::BlankAsEmpty(path);
  if (p.empty() || p == "/") return "/";
  if (p.ends_with('/')) return std::string(p);
  return std::string(p) + "/";
}

std::string joinRemotePath(std::string_view base, std::string_view name, bool is_folder) {
  auto n = strings::Trim(name, "/");
  if (n.empty()) return ensureDirPath(base);
  auto joined = ensureDirPath(base) + std::string(n);
  return is_folder ? ensureDirPath(joined) : joined;
}

std::string folderBaseName(std::string_view path) {
  // With the outer slashes gone, the last "/" left is the one before the name: "/a/b/" gives "b".
  auto p = strings::Trim(strings::BlankAsEmpty(path), "/");
  if (p.empty()) return "folder";
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string normalizeCourseSource(std::string_view source) { return auth::NormalizeMountSource(source); }

Result<std::string> joinCoursePath(std::string_view source, std::string_view path) {
  auto src = normalizeCourseSource(source);
  auto p = strings::BlankAsEmpty(path);
  if (p.empty() || p == "/") return src;
  if (p.starts_with('/')) p.remove_prefix(1);
  int depth = 0;
  for (const auto& part : Elements(p)) {
    // The running count must never drop below 0, even if later elements would raise it again:
    // "a/../b" counts 1, 0, 1 and passes, "../a" stops at -1.
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return Fail(Invalid("路径不能超出课程目录"));
  }
  return src + std::string(p);
}

std::string stripCourseSource(std::string_view path, std::string_view source) {
  auto trimmed = strings::BlankAsEmpty(path);
  if (trimmed.empty()) return "/";
  auto src = normalizeCourseSource(source);
  std::string p(trimmed);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  // The "/" at the end of `src` keeps "/mnt/c10/x" from passing as a path under "/mnt/c1/".
  if (p.size() < src.size() || !p.starts_with(src)) return p;
  return "/" + p.substr(src.size());
}

bool isRootPath(std::string_view path) {
  size_t depth = 0;
  for (const auto& part : Elements(strings::BlankAsEmpty(path))) {
    if (part == "..") {
      // ".." at the root stays at the root, where joinCoursePath refuses it: "/../a" ends at depth
      // 1, "/a/../.." at 0.
      if (depth > 0) --depth;
    } else {
      ++depth;
    }
  }
  return depth == 0;
}

}  // namespace zentora::fs

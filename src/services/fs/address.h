// How an operation names a cloud file space and a path in it: the scope and
// access-mode rules, the token-cache key, the path text functions and the
// mapping of a course's paths onto its mount folder. Everything here is pure
// and thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "services/auth/profile.h"

namespace zentora::fs {

inline constexpr std::string_view kScopePersonal = "personal";
inline constexpr std::string_view kScopeTeam = "team";
inline constexpr std::string_view kScopeCourse = "course";
inline constexpr std::string_view kScopeInstance = "instance";

inline constexpr std::string_view kAccessRead = "read";
inline constexpr std::string_view kAccessWrite = "write";

// A scope after normalisation: the personal space always has number 0.
struct ScopeSelection {
  std::string type;
  int64_t id = 0;
};

// Trims the scope type and checks it exactly (letter case counts): empty or
// "personal" is the personal space with number 0, "team", "course" and
// "instance" need a number above 0 (else 1001 "请选择团队", "请选择课程",
// "请选择实例"), anything else is 1001 "存储空间类型无效".
Result<ScopeSelection> normalizeScopeSelection(std::string_view scope_type, int64_t id);

// Trimmed; empty or "read" gives "read", "write" gives "write", anything
// else 1001 "文件访问权限类型无效".
Result<std::string> normalizeTokenAccessMode(std::string_view mode);

// Where one cached file-access token belongs.
struct TokenCacheKey {
  int64_t Domain = 0;
  std::string ScopeType;   // "personal", "team" or "course"
  int64_t TeamID = 0;      // 0 for the personal space
  std::string AccessMode;  // "read" or "write"
  friend auto operator<=>(const TokenCacheKey&, const TokenCacheKey&) = default;
};

Result<TokenCacheKey> buildTokenCacheKey(int64_t domain, std::string_view scope_type, int64_t id,
                                         std::string_view mode);

// The line trimmed of blanks; 1001 "请先选择区域和线路" when the region is
// below 0 or the line is empty.
Result<std::string> checkRegionAndLine(int64_t domain, std::string_view line);

// The file-server lines the profile offers for a region of a scope (the
// personal space, a team or a course), as listed; empty when the profile has
// none for them.
std::vector<std::string> profileLines(const auth::UserProfile& profile, const TokenCacheKey& key);

// Whether two lines name the same file server: equal after trimming blanks
// and every trailing "/".
bool sameLine(std::string_view a, std::string_view b);

// "/" for an empty text or "/"; a text ending in "/" unchanged; otherwise
// the text with "/" appended. Blanks are trimmed first.
std::string ensureDirPath(std::string_view path);

// The name trimmed of blanks and of every "/" at both ends, joined under
// ensureDirPath(base); ensureDirPath(base) alone for an empty name; passed
// through ensureDirPath once more for a folder.
std::string joinRemotePath(std::string_view base, std::string_view name, bool is_folder);

// The last element of the path ("folder" when there is none).
std::string folderBaseName(std::string_view path);

// A course's mount folder as "/a/b/": trimmed, rooted, no doubled "/",
// a trailing "/"; "/" for an empty text.
std::string normalizeCourseSource(std::string_view source);

// A user's course path joined onto the mount folder ("/x/y/" under
// "/mnt/c1/" gives "/mnt/c1/x/y/"). A path whose ".." would climb above the
// course's root is refused with 1001 "路径不能超出课程目录".
Result<std::string> joinCoursePath(std::string_view source, std::string_view path);

// A remote path under the mount folder as the user sees it ("/mnt/c1/x"
// under "/mnt/c1/" gives "/x"); a path outside the folder unchanged.
std::string stripCourseSource(std::string_view path, std::string_view source);

// Whether the path names the root of its space once "." and ".." are read
// ("/", "//", "/a/..", "" ...).
bool isRootPath(std::string_view path);

}  // namespace zentora::fs

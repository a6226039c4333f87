/*
 * Calls the main API with the token the caller passes in; a blank token ends each call before a
 * request is sent. GetUserInfo reads the user, fans out to the three selector lists and caches the
 * result only if all of them succeeded. The two Register methods change data on the server and
 * then drop that cache, with a generation count to catch profile reads still under way. The
 * profile mutex is held only to touch the cache, not during a request.
 */
#include "services/auth/client.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "internal/instance/selector.h"
#include "services/auth/reply.h"
#include "services/auth/scopes.h"

namespace zentora::auth {

Headers AuthHeaders(std::string_view token) {
  auto trimmed = strings::TrimSpace(token);
  if (trimmed.empty()) return {};
  // The size test also keeps index 6 in range. "bearer abc" passes as it is, while "bearerabc" has
  // no blank after the scheme and becomes "Bearer bearerabc".
  bool has_scheme = trimmed.size() > 7 && strings::EqualFold(trimmed.substr(0, 6), "bearer") &&
                    (trimmed[6] == ' ' || trimmed[6] == '\t');
  return {{"Authorization", has_scheme ? std::string(trimmed) : "Bearer " + std::string(trimmed)}};
}

Headers WithCourseClientID(Headers headers) {
  headers["x-client-id"] = "8";
  return headers;
}

Result<UserProfile> AuthClient::GetUserInfo(const Context& ctx, const std::string& token) {
  auto headers = AuthHeaders(token);
  if (headers.empty()) return Fail(NotLoggedIn());

  uint64_t generation = 0;
  {
    std::lock_guard lock(profile_mu_);
    // The key is the token as passed, untrimmed, so the same token with an extra blank misses the
    // cache.
    if (profile_ && profile_key_ == token && options_.clock->Steady() - profile_at_ < options_.profile_ttl) {
      return *profile_;
    }
    // Taken under the same lock as the cache miss and before the first request, so any later
    // invalidation shows up as a changed number.
    generation = profile_generation_;
  }

  UserProfile profile;
  TRY(client_.Get(ctx, MakeRequest("/user", headers), profile));
  if (!profile.user) return Fail(Error::Coded(apperr::kBadData, "用户信息获取失败，请稍后再试"));
  // Whatever the user reply held in these lists is dropped; only the three reads below fill them,
  // and a failed read leaves its list empty.
  profile.teamSelectors.clear();
  profile.courseSelectors.clear();
  profile.instanceSelectors.clear();

  // Placeholders, each overwritten below. Every reader writes its own variable, so they need no
  // lock.
  Result<std::vector<TeamSelector>> teams = Fail(Error::Text("not read"));
  Result<std::vector<CourseSelector>> courses = Fail(Error::Text("not read"));
  Result<std::vector<InstanceSelector>> instances = Fail(Error::Text("not read"));
  {
    // Both threads join at the end of this block, which must come before the results are read. The
    // third list is read on the calling thread, so three parallel reads cost two extra threads.
    std::jthread team_reader([&] { teams = ListTeamSelectors(ctx, token); });
    std::jthread course_reader([&] { courses = ListCourseSelectors(ctx, token); });
    instances = ListInstanceSelectors(ctx, token);
  }
  if (teams) profile.teamSelectors = std::move(*teams);
  if (courses) profile.courseSelectors = std::move(*courses);
  if (instances) profile.instanceSelectors = std::move(*instances);

  if (teams && courses && instances) {
    UserProfile copy = profile;
    std::lock_guard lock(profile_mu_);
    // If a read starts at generation 3 and a region is registered meanwhile, the count is 4 here:
    // the caller still gets the profile, but it is not stored, as it may predate the change.
    if (profile_generation_ == generation) {
      profile_ = std::move(copy);
      profile_key_ = token;
      profile_at_ = options_.clock->Steady();
    }
  }
  return profile;
}

void AuthClient::InvalidateProfileCache() {
  std::lock_guard lock(profile_mu_);
  // Raised even when nothing is cached, since a read under way can notice the invalidation only by
  // this count.
  ++profile_generation_;
  profile_.reset();
  profile_key_.clear();
  profile_at_ = {};
}

Result<std::vector<TeamSelector>> AuthClient::ListTeamSelectors(const Context& ctx, const std::string& token) {
  auto headers = AuthHeaders(token);
  if (headers.empty()) return Fail(NotLoggedIn());
  TeamListResponse reply;
  TRY(client_.Get(ctx, MakeRequest("/groups", headers, {{"type", "team"}}), reply));
  return BuildTeamSelectors(reply);
}

Result<std::vector<CourseSelector>> AuthClient::ListCourseSelectors(const Context& ctx, const std::string& token) {
  auto headers = AuthHeaders(token);
  if (headers.empty()) return Fail(NotLoggedIn());
  headers = WithCourseClientID(std::move(headers));
  CourseListResponse reply;
  TRY(client_.Get(ctx, MakeRequest("/courses", headers), reply));

  // Detail reads share a gate: a fixed set of readers takes courses in turn,
  // so at most `course_detail_gate` reads are in flight.
  auto courses = UniqueCourses(reply);
  // One slot per course, written only by the reader that took its index, so the slots need no
  // lock.
  std::vector<std::optional<CourseDetailResponse>> details(courses.size());
  std::atomic<size_t> next{0};
  auto reader = [&] {
    // The atomic increment hands out each index once. Every reader stops at its first index past
    // the end: with 6 courses and 4 readers, next finishes at 10.
    for (size_t i = next++; i < courses.size(); i = next++) {
      CourseDetailResponse detail;
      auto req = MakeRequest("/course", headers, {{"id", std::to_string(courses[i].id)}});
      // A failed detail read leaves the slot empty instead of failing the whole list.
      if (client_.Get(ctx, std::move(req), detail)) details[i] = std::move(detail);
    }
  };
  {
    // 2 courses with a gate of 4 need 2 readers, no courses need none, and a gate of zero or less
    // still gets one. The loop starts at 1 because the calling thread is itself a reader.
    size_t readers = std::min<size_t>(courses.size(), std::max(1, options_.course_detail_gate));
    std::vector<std::jthread> threads;
    for (size_t r = 1; r < readers; ++r) threads.emplace_back(reader);
    if (readers > 0) reader();
  }
  std::map<int64_t, CourseDetailResponse> by_course;
  for (size_t i = 0; i < courses.size(); ++i) {
    if (details[i]) by_course.emplace(courses[i].id, std::move(*details[i]));
  }
  return BuildCourseSelectors(reply, by_course);
}

Result<std::vector<InstanceSelector>> AuthClient::ListInstanceSelectors(const Context& ctx, const std::string& token) {
  auto headers = AuthHeaders(token);
  if (headers.empty()) return Fail(NotLoggedIn());
  instance::NodesListResponse reply;
  auto req =
      MakeRequest("/nodes", headers, {{"order", "false"}, {"page", "1"}, {"per_page", "100"}, {"statuses", "2"}});
  TRY(client_.Get(ctx, std::move(req), reply));
  return BuildInstanceSelectors(reply);
}

Result<void> AuthClient::RegisterUserDomain(const Context& ctx, const std::string& token, int64_t domain) {
  auto headers = AuthHeaders(token);
  if (headers.empty()) return Fail(NotLoggedIn());
  if (domain < 0) return Fail(Error::Coded(apperr::kInvalidInput, "区域无效"));
  json::OrderedValue body = {{"domain", domain}};
  auto req = MakeRequest("/user/register", headers);
  req.Body = json::Dump(body);
  TRY(client_.Post(ctx, std::move(req)));
  // Reached only when the request succeeded, since TRY returns early on failure and so leaves the
  // cache in place.
  InvalidateProfileCache();
  return Ok();
}

Result<void> AuthClient::RegisterCourseDomain(const Context& ctx, const std::string& token, int64_t course_id,
                                              int64_t domain) {
  auto headers = AuthHeaders(token);
  if (headers.empty()) return Fail(NotLoggedIn());
  // Zero is refused as a course ID but accepted as a region.
  if (course_id <= 0) return Fail(Error::Coded(apperr::kInvalidInput, "课程无效"));
  if (domain < 0) return Fail(Error::Coded(apperr::kInvalidInput, "区域无效"));
  // The endpoint gets a list even for one region: course 12 and region 3 give
  // {"course_id":12,"domains":[3]}.
  json::OrderedValue body = {{"course_id", course_id}, {"domains", json::OrderedValue::array({domain})}};
  auto req = MakeRequest("/course/domain", WithCourseClientID(std::move(headers)));
  req.Body = json::Dump(body);
  TRY(client_.Patch(ctx, std::move(req)));
  InvalidateProfileCache();
  return Ok();
}

Result<std::vector<TeamSubvolume>> AuthClient::ListTeamSubvolumes(const Context& ctx, const std::string& token,
                                                                  int64_t team) {
  if (team <= 0) return Fail(Error::Coded(apperr::kInvalidInput, "请选择团队"));
  auto headers = AuthHeaders(token);
  if (headers.empty()) return Fail(NotLoggedIn());
  auto base = "/group/" + std::to_string(team);
  ReplyObject subvolumes;
  TRY(client_.Get(ctx, MakeRequest(base + "/subvolume", headers), subvolumes));
  ReplyObject overview;
  json::Value overview_value;  // null when the overview cannot be read
  // The overview is optional: a failed read does not fail the call, unlike the sub-drive read
  // above.
  if (client_.Get(ctx, MakeRequest(base + "/overview", headers), overview)) {
    overview_value = ReplyToValue(overview);
  }
  return NormalizeTeamSubvolumes(team, ReplyToValue(subvolumes), overview_value);
}

}  // namespace zentora::auth

/*
 * Grants access to file spaces: a request's login token is checked, then its right to the space
 * asked for, and the file server issues a token that goes back in the reply shape currently set.
 * Install binds both grant routes to Grant, which ends in Issue. The setters change the settings
 * under mu_, the lock the handlers read them under, so a change takes effect for requests that
 * come later. The course lookups read the same map that decides course grants.
 */
#include "fakes/file_grant_routes.h"

namespace zentora::fakes {

void FileGrantRoutes::SetLoginToken(std::string token) {
  std::lock_guard lock(mu_);
  login_ = std::move(token);
}

// A set check takes the place of the fixed token, and an empty function brings the comparison with
// login_ back. Grant runs the check while holding mu_, so it must not call into this object.
void FileGrantRoutes::SetLoginCheck(std::function<bool(const std::string& token)> check) {
  std::lock_guard lock(mu_);
  login_check_ = std::move(check);
}

void FileGrantRoutes::SetTokenLifetime(std::chrono::seconds lifetime, bool jwt) {
  std::lock_guard lock(mu_);
  lifetime_ = lifetime;
  jwt_ = jwt;
}

void FileGrantRoutes::SetReplyShape(GrantReplyShape shape) {
  std::lock_guard lock(mu_);
  shape_ = shape;
}

void FileGrantRoutes::SetTeam(int64_t team, bool can_write) {
  std::lock_guard lock(mu_);
  teams_[team] = can_write;
}

void FileGrantRoutes::SetCourse(int64_t course, CourseMount mount) {
  std::lock_guard lock(mu_);
  courses_[course] = std::move(mount);
}

void FileGrantRoutes::AlsoIssueAt(RegionFileServer& other) {
  std::lock_guard lock(mu_);
  others_.push_back(&other);
}

// Callers must have let go of mu_, which is not recursive. It is taken twice here so that it is
// free while files_ issues the token.
Reply FileGrantRoutes::Issue(const std::string& space) {
  int64_t exp = 0;
  bool jwt;
  GrantReplyShape shape;
  {
    std::lock_guard lock(mu_);
    jwt = jwt_;
    shape = shape_;
    // exp stays 0 for an opaque token. With the default hour, a JWT granted at second 1000 gets
    // 4600.
    if (jwt) {
      // In seconds, so that a lifetime of centuries does not overflow.
      exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            lifetime_.count();
    }
  }
  auto token = files_.IssueToken(space, exp, jwt);
  {
    std::lock_guard lock(mu_);
    for (auto* other : others_) other->AcceptToken(token, space, exp);
  }
  switch (shape) {
    case GrantReplyShape::kDataToken:
      return Reply::Ok({{"token", token}});
    case GrantReplyShape::kTopToken:
      return Reply::Envelope(0, "success", {{"token", token}});
    case GrantReplyShape::kDataAuthTokenPadded:
      // The client has to pass over the number under "token" and trim the spaces around
      // "authToken".
      return Reply::Envelope(0, "success", {{"data", {{"authToken", "  " + token + "  "}, {"token", 5}}}});
    case GrantReplyShape::kResultToken:
      return Reply::Envelope(0, "success", {{"result", {{"token", token}}}, {"data", "not an object"}});
    case GrantReplyShape::kNone:
      return Reply::Ok({{"expires", 60}});
  }
  return Reply::Ok();
}

Reply FileGrantRoutes::Grant(const RecordedRequest& r, bool course) {
  {
    std::lock_guard lock(mu_);
    const std::string auth = r.Header("Authorization").value_or("");
    const bool bearer = auth.starts_with("Bearer ");
    // The && matters: substr(7) throws on a header shorter than seven characters, so the prefix is
    // tested first.
    const bool ok = login_check_ ? bearer && login_check_(auth.substr(7)) : auth == "Bearer " + login_;
    if (!ok) return Reply::Envelope(176, "登录已过期，请重新登录");
  }
  auto body = r.JSON();
  if (!body || !body->is_object()) return Reply::Envelope(4, "bad request");
  // A missing or non-integer member reads as 0, so {"id":"5"} asks for course 0.
  auto num = [&](const char* k) -> int64_t {
    auto it = body->find(k);
    return it != body->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  if (course) {
    if (r.Header("x-client-id").value_or("") != "8") return Reply::Envelope(4, "missing client id");
    std::lock_guard lock(mu_);
    if (!courses_.count(num("id"))) return Reply::Envelope(55, "no right");
  } else {
    auto privilege = num("privilege_type");
    // 18 needs only a known team, 19 also its write right: after SetTeam(5, false), 18 is granted
    // and 19 refused.
    if (privilege == 18 || privilege == 19) {
      bool allowed;
      {
        std::lock_guard lock(mu_);
        auto it = teams_.find(num("source_id"));
        allowed = it != teams_.end() && (privilege == 18 || it->second);
      }
      if (!allowed) return Reply::Envelope(55, "您无操作权限");
      return Issue(TeamSpace(num("source_id")));
    }
    if (privilege != 17) return Reply::Envelope(4, "bad privilege");
    return Issue(PersonalSpace());
  }
  return Issue(CourseSpace(num("id")));
}

// The handlers keep `this`, so this object must outlive their use by `api`. Handle replaces a
// route already registered, hence the switch for the lookups.
void FileGrantRoutes::Install(FakeMainAPI& api, bool with_course_lookups) {
  api.Handle("POST", "/auth/grant", [this](const RecordedRequest& r) { return Grant(r, false); });
  api.Handle("POST", "/course/courseware/auth", [this](const RecordedRequest& r) { return Grant(r, true); });
  if (!with_course_lookups) return;
  auto course_json = [](int64_t id, const CourseMount& m) {
    return json::Value{{"id", id}, {"group", {{"name", "course"}, {"mountInfo", {{"source", m.source}}}}}};
  };
  api.Handle("GET", "/course", [this, course_json](const RecordedRequest& r) {
    int64_t id = 0;
    if (auto it = r.query.find("id"); it != r.query.end()) id = std::stoll(it->second);
    std::lock_guard lock(mu_);
    auto it = courses_.find(id);
    // A course with in_detail off is refused like an unknown one, yet is still listed by GET
    // /courses and still granted.
    if (it == courses_.end() || !it->second.in_detail) return Reply::Envelope(155, "操作失败，该分组不存在");
    return Reply::Envelope(0, "success", {{"course", course_json(id, it->second)}});
  });
  api.Handle("GET", "/courses", [this, course_json](const RecordedRequest&) {
    json::Value owned = json::Value::array(), joined = json::Value::array();
    std::lock_guard lock(mu_);
    for (const auto& [id, m] : courses_) (m.joined ? joined : owned).push_back(course_json(id, m));
    return Reply::Envelope(0, "success", {{"owned", owned}, {"joined", joined}});
  });
}

}  // namespace zentora::fakes

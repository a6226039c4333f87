// The main API's side of file access, for the stand-in: file-access grants
// (POST /auth/grant for the personal and team spaces, POST
// /course/courseware/auth for courses) that issue tokens of a
// RegionFileServer, and the course lookups (GET /course, GET /courses)
// that give a course's mount folder.
//
//   fakes::FakeMainAPI api;
//   fakes::RegionFileServer files;
//   fakes::FileGrantRoutes grants(files);
//   grants.Install(api);
//   grants.SetLoginToken("login-1");
//   grants.SetTeam(5, /*can_write=*/false);
//
// A grant asked with another login token is refused with server code 176;
// a team write grant (19) for a team without the write right with code 55.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/main_api.h"
#include "fakes/region_file_server.h"

namespace zentora::fakes {

// Where a grant reply carries its token.
enum class GrantReplyShape {
  kDataToken,            // {"code":0,...,"data":{"token":t}}
  kTopToken,             // {"code":0,...,"token":t}
  kDataAuthTokenPadded,  // {"code":0,...,"data":{"authToken":"  t  "}}
  kResultToken,          // {"code":0,...,"result":{"token":t}}
  kNone,                 // no token at all
};

struct CourseMount {
  std::string source;     // the mount folder as the service writes it
  bool in_detail = true;  // GET /course answers for it
  bool joined = false;    // listed under "joined" instead of "owned"
};

class FileGrantRoutes {
 public:
  explicit FileGrantRoutes(RegionFileServer& files) : files_(files) {}

  // Adds the grant routes and, unless the account routes already serve
  // them, the two course lookups.
  void Install(FakeMainAPI& api, bool with_course_lookups = true);

  void SetLoginToken(std::string token);
  // Accepts every login token the check accepts, in place of the one set
  // with SetLoginToken (the demo service, whose tokens are issued at login).
  void SetLoginCheck(std::function<bool(const std::string& token)> check);
  // Tokens expire this long after their grant; with `jwt` false they are
  // opaque texts without an expiry.
  void SetTokenLifetime(std::chrono::seconds lifetime, bool jwt = true);
  void SetReplyShape(GrantReplyShape shape);
  void SetTeam(int64_t team, bool can_write);
  void SetCourse(int64_t course, CourseMount mount);
  // Every token granted from now on also opens the same space of `other`
  // (a second region's server in the demo); `other` must outlive the routes.
  void AlsoIssueAt(RegionFileServer& other);

  // Space names of a RegionFileServer.
  static std::string PersonalSpace() { return "personal"; }
  static std::string TeamSpace(int64_t team) { return "team-" + std::to_string(team); }
  static std::string CourseSpace(int64_t course) { return "course-" + std::to_string(course); }

 private:
  Reply Grant(const RecordedRequest& r, bool course);
  Reply Issue(const std::string& space);

  RegionFileServer& files_;
  std::mutex mu_;
  std::string login_;
  std::function<bool(const std::string&)> login_check_;
  std::chrono::seconds lifetime_ = std::chrono::hours(1);
  bool jwt_ = true;
  GrantReplyShape shape_ = GrantReplyShape::kDataToken;
  std::map<int64_t, bool> teams_;
  std::map<int64_t, CourseMount> courses_;
  std::vector<RegionFileServer*> others_;
};

}  // namespace zentora::fakes

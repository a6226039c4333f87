// The account tools: the signed-in profile, the session flag, a team's
// sub-drives, and opening regions for the user or a course.
#include "services/auth/service.h"
#include "tools/tools.h"

namespace zentora::mcp {

namespace {

// Gives auth_has_session an object with a named field to reply with, rather than a bare boolean.
struct SessionState {
  bool loggedIn = false;
  ZJSON_FIELDS(SessionState, loggedIn)
};

// A region argument: 0 (also absent or not a number) counts as missing, so
// region 0 can never be opened through a tool.
Result<int64_t> RequiredDomain(const Args& args) {
  int64_t domain = IntArg(args, "domain");
  if (domain == 0) return Fail(MissingArg("domain"));
  return domain;
}

}  // namespace

// Each handler keeps its own copy of deps, since it runs long after this function has returned.
// The service is looked up again on every call, and a failure inside TRY ends the handler with
// that error.
void RegisterAuthTools(Registry& registry, const Handles& deps) {
  Declare(registry, "auth_get_user_info", ObjectSchema({}, {}),
          [deps](const Context& ctx, const Args&) -> Result<Reply> {
            auto* auth = TRY(Need(deps->Auth, kNoAuth));
            return Reply::Of(TRY(auth->GetUserInfo(ctx)));
          });
  Declare(registry, "auth_has_session", ObjectSchema({}, {}), [deps](const Context& ctx, const Args&) -> Result<Reply> {
    auto* auth = TRY(Need(deps->Auth, kNoAuth));
    // HasSession is not wrapped in TRY: being signed out is an ordinary answer, loggedIn false,
    // and not a failed call.
    return Reply::Of(SessionState{auth->HasSession(ctx)});
  });
  Declare(registry, "auth_list_team_subvolumes", ObjectSchema({{"groupID", PropInt("团队 ID（必填）")}}, {"groupID"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            // Arguments are read before the service is looked up, so a missing groupID is reported
            // even when there is no auth service.
            auto group = TRY(RequiredInt64(args, "groupID"));
            auto* auth = TRY(Need(deps->Auth, kNoAuth));
            return Reply::Of(TRY(auth->ListTeamSubvolumes(ctx, group)));
          });
  Declare(registry, "auth_register_user_domain",
          ObjectSchema({{"domain", PropInt("要开通的区域(domain) ID")}}, {"domain"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto domain = TRY(RequiredDomain(args));
            auto* auth = TRY(Need(deps->Auth, kNoAuth));
            // Only success or failure matters here, so success is an empty reply.
            TRY(auth->RegisterUserDomain(ctx, domain));
            return Reply();
          });
  Declare(registry, "auth_register_course_domain",
          ObjectSchema({{"courseID", PropInt("课程 ID")}, {"domain", PropInt("要开通的区域(domain) ID")}},
                       {"courseID", "domain"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto course = TRY(RequiredInt64(args, "courseID"));
            // The course is checked first: with both arguments missing, the error names courseID.
            // The domain goes through the stricter check that refuses 0.
            auto domain = TRY(RequiredDomain(args));
            auto* auth = TRY(Need(deps->Auth, kNoAuth));
            TRY(auth->RegisterCourseDomain(ctx, course, domain));
            return Reply();
          });
}

}  // namespace zentora::mcp

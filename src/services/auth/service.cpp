/*
 * Runs the sign-in session on top of a token store and the account client. Login saves the token
 * that the later calls load again; calls that need a session get it through SessionToken and fail
 * as not logged in without one. The user's ID is kept in two more places, the settings and the
 * error-report scope, which are updated from the profile or, failing that, from the token. Public
 * calls that reach the store or the network derive a deadline from the caller's context.
 */
#include "services/auth/service.h"

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/auth/claims.h"
#include "services/auth/reply.h"

namespace zentora::auth {
namespace {

struct LoginRequest {
  std::string password;
  std::string mobile;
  std::string name;
  using T = LoginRequest;
  ZJSON_NAMED(json::F("password", &T::password), json::F("mobile", &T::mobile, true), json::F("name", &T::name, true))
};

struct LoginResponse {
  int64_t code = 0;
  std::string msg;
  std::string token;
  ZJSON_FIELDS(LoginResponse, code, msg, token)
};

}  // namespace

// `client_` and `report_user_` read `options_`, so the class must declare `options_` before both:
// members are initialized in declaration order, whatever the order here. A missing reporter is
// replaced by one that does nothing, so `report_user_` needs no null checks.
AuthService::AuthService(std::shared_ptr<TokenStore> store, AuthServiceOptions options)
    : store_(std::move(store)),
      options_(std::move(options)),
      client_(httpclient::Client::NewWithBaseURL(options_.base_url, {.timeout = httpclient::kDefaultTimeout,
                                                                     .transport = options_.transport,
                                                                     .auth_expiry = options_.auth_expiry}),
              options_.client),
      report_user_(options_.report_user ? options_.report_user : ErrorReportUser(nullptr)) {
  SyncReportUser();
}

Result<bool> AuthService::Login(const Context& caller, std::string account, std::string password) {
  if (account.empty() || password.empty()) {
    return Fail(Error::Coded(apperr::kInvalidInput, "请输入账号和密码"));
  }
  // One deadline covers the login request, the token store and the profile request together.
  auto deadline = caller.ChildWithTimeout(options_.login_timeout);
  const Context& ctx = deadline.ctx();

  // An account with an "@" is sent as `name`, any other as `mobile`; the other field stays empty.
  LoginRequest body;
  body.password = password;
  (account.find('@') != std::string::npos ? body.name : body.mobile) = account;
  auto req = MakeRequest("/login");
  req.Body = body;
  LoginResponse reply;
  TRY(client_.client().Post(ctx, std::move(req), reply));
  if (reply.token.empty()) return Fail(Error::Coded(apperr::kBadData, "服务响应异常，请稍后再试"));

  // Loaded before Save overwrites it, for the comparison further down. A failed load counts as no
  // previous token.
  std::string previous;
  if (store_) previous = store_->Load(ctx).value_or("");
  if (!store_ || !store_->Save(ctx, reply.token)) {
    return Fail(Error::Coded(apperr::kSaveLoginFailed, "登录信息保存失败"));
  }

  std::string user_id;
  // The user is signed in once the token is saved, so a failed profile request does not fail the
  // login; the ID then comes from the token, without e-mail or name.
  if (auto profile = client_.GetUserInfo(ctx, reply.token)) {
    user_id = SetReportUserFromProfile(*profile);
  } else {
    user_id = SetReportUserFromToken(reply.token);
  }
  if (!user_id.empty()) {
    // Takes `caller` rather than `ctx`, so the write gets its own session timeout instead of what
    // is left of the login deadline.
    PersistUserID(caller, user_id);
  } else if (previous != reply.token) {
    // The previous user's ID went with the previous token; so does its label
    // on the error reports.
    report_user_->Clear();
  }
  return true;
}

Result<void> AuthService::Logout(const Context& caller) {
  auto deadline = caller.ChildWithTimeout(options_.logout_timeout);
  // Dropped first, so the cached profile is gone even when clearing the token fails. The saved ID
  // and the report user go only after the token has been cleared, since until then the user is
  // still signed in.
  client_.InvalidateProfileCache();
  if (!store_ || !store_->Clear(deadline.ctx())) {
    return Fail(Error::Coded(apperr::kLogoutFailed, "退出失败，请稍后再试"));
  }
  ClearPersistedUserID(caller);
  report_user_->Clear();
  return Ok();
}

// A token of white space only, or a store that cannot be read, counts as no session.
bool AuthService::HasSession(const Context& caller) {
  if (!store_) return false;
  auto deadline = caller.ChildWithTimeout(options_.session_timeout);
  auto token = store_->Load(deadline.ctx());
  return token && !strings::TrimSpace(*token).empty();
}

std::string AuthService::GetLoginToken(const Context& caller) {
  if (!store_) return {};
  auto deadline = caller.ChildWithTimeout(options_.session_timeout);
  auto token = store_->Load(deadline.ctx());
  return token ? std::string(strings::TrimSpace(*token)) : std::string();
}

// The saved ID takes precedence over the token. An ID read from the token is saved, so the next
// call can answer from the settings. Empty when neither source gives one.
std::string AuthService::GetCurrentUserID() {
  if (!store_) return {};
  if (auto id = LoadPersistedUserID(); !id.empty()) return id;
  // Asked by the crash reporter, which has no caller's context.
  const Context background = Context::Background();
  std::string token;
  {
    auto deadline = background.ChildWithTimeout(options_.session_timeout);
    auto loaded = store_->Load(deadline.ctx());
    if (!loaded) return {};
    token = std::move(*loaded);
  }
  auto id = UserIDFromToken(token);
  if (!id.empty()) PersistUserID(background, id);
  return id;
}

Result<UserProfile> AuthService::GetUserInfo(const Context& caller) {
  auto deadline = caller.ChildWithTimeout(options_.profile_timeout);
  auto token = TRY(SessionToken(deadline.ctx()));
  auto profile = TRY(client_.GetUserInfo(deadline.ctx(), token));
  // Each successful read also refreshes the report user and the saved ID; a profile without a
  // usable ID leaves both as they were.
  if (auto id = SetReportUserFromProfile(profile); !id.empty()) PersistUserID(caller, id);
  return profile;
}

void AuthService::InvalidateProfileCache() { client_.InvalidateProfileCache(); }

Result<void> AuthService::RegisterUserDomain(const Context& caller, int64_t domain) {
  auto deadline = caller.ChildWithTimeout(options_.account_timeout);
  auto token = TRY(SessionToken(deadline.ctx()));
  return client_.RegisterUserDomain(deadline.ctx(), token, domain);
}

Result<void> AuthService::RegisterCourseDomain(const Context& caller, int64_t course_id, int64_t domain) {
  auto deadline = caller.ChildWithTimeout(options_.account_timeout);
  auto token = TRY(SessionToken(deadline.ctx()));
  return client_.RegisterCourseDomain(deadline.ctx(), token, course_id, domain);
}

Result<std::vector<TeamSubvolume>> AuthService::ListTeamSubvolumes(const Context& caller, int64_t team_id) {
  // Checked before the token, so a bad team number is reported as such even when nobody is signed
  // in.
  if (team_id <= 0) return Fail(Error::Coded(apperr::kInvalidInput, "请选择团队"));
  auto deadline = caller.ChildWithTimeout(options_.account_timeout);
  auto token = TRY(SessionToken(deadline.ctx()));
  return client_.ListTeamSubvolumes(deadline.ctx(), token, team_id);
}

// A missing store, a failed load and a blank token all give the same not-logged-in error. The
// token is returned as stored, untrimmed, unlike in GetLoginToken.
Result<std::string> AuthService::SessionToken(const Context& ctx) {
  if (!store_) return Fail(NotLoggedIn());
  auto token = store_->Load(ctx);
  if (!token || strings::TrimSpace(*token).empty()) return Fail(NotLoggedIn());
  return std::move(*token);
}

// Settings are optional: the result is null when there is no store or when the store does not also
// provide them, and callers must check for that.
appconfig::Store* AuthService::Settings() const {
  auto* provider = dynamic_cast<AppConfigStoreProvider*>(store_.get());
  return provider ? provider->AppConfigStore() : nullptr;
}

std::string AuthService::LoadPersistedUserID() const {
  auto* settings = Settings();
  if (settings == nullptr) return {};
  return std::string(strings::TrimSpace(settings->Get(std::string(kUserIDKey)).value_or("")));
}

void AuthService::PersistUserID(const Context& caller, const std::string& raw) {
  auto id = std::string(strings::TrimSpace(raw));
  auto* settings = Settings();
  if (id.empty() || settings == nullptr) return;
  // Skips the write when the ID is unchanged, as this runs after each profile read.
  if (settings->Get(std::string(kUserIDKey)) == id) return;
  // The outcome of the write is ignored: the saved ID is a convenience, and the calls that save it
  // succeed without it.
  auto deadline = caller.ChildWithTimeout(options_.session_timeout);
  (void)settings->Set(deadline.ctx(), std::string(kUserIDKey), id);
}

void AuthService::ClearPersistedUserID(const Context& caller) {
  auto* settings = Settings();
  if (settings == nullptr) return;
  auto deadline = caller.ChildWithTimeout(options_.session_timeout);
  (void)settings->Delete(deadline.ctx(), std::string(kUserIDKey));
}

std::string AuthService::SetReportUserFromProfile(const UserProfile& profile) {
  if (!profile.user) return {};
  auto id = std::to_string(profile.user->id);
  // An ID of 0 is the field's default, so it means that the reply named no user; the current label
  // stays.
  if (id == "0") return {};
  report_user_->Set(id, std::string(strings::TrimSpace(profile.user->email)),
                    std::string(strings::TrimSpace(profile.user->name)));
  return id;
}

std::string AuthService::SetReportUserFromToken(const std::string& token) {
  auto id = UserIDFromToken(token);
  // Replaces the whole label, so an e-mail and name set earlier from a profile become empty.
  if (!id.empty()) report_user_->Set(id, "", "");
  return id;
}

// Labels reports from the start for a session left by an earlier run, without a network request.
// The saved ID is tried first; if only the token yields one, it is saved for the next start.
void AuthService::SyncReportUser() {
  if (auto id = LoadPersistedUserID(); !id.empty()) {
    report_user_->Set(id, "", "");
    return;
  }
  if (!store_) return;
  // Run at construction, before any caller.
  const Context background = Context::Background();
  std::string token;
  {
    auto deadline = background.ChildWithTimeout(options_.session_timeout);
    auto loaded = store_->Load(deadline.ctx());
    if (!loaded) return;
    token = std::move(*loaded);
  }
  if (auto id = SetReportUserFromToken(token); !id.empty()) PersistUserID(background, id);
}

}  // namespace zentora::auth

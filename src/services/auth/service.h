// The account service bound to the front end and handed to the tool server:
// login and logout, the session, the profile with its storage scopes, region
// opening and team sub-drives.
//
// Every operation starts its own deadline from a fresh background context,
// so the front end cannot cancel these calls. Thread-safe: the service keeps
// no state besides its client (whose profile cache has its own lock) and the
// token store.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "binding/bind.h"
#include "services/auth/client.h"
#include "services/auth/profile.h"
#include "services/auth/profile_reader.h"
#include "services/auth/report_user.h"
#include "services/auth/subvolume.h"
#include "services/auth/token_store.h"

namespace zentora::auth {

struct AuthServiceOptions {
  std::chrono::milliseconds login_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds logout_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds session_timeout = std::chrono::seconds(3);  // token reads, user ID writes
  std::chrono::milliseconds profile_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds account_timeout = std::chrono::seconds(15);  // regions, sub-drives
  // Empty: the main API's default base.
  std::string base_url;
  AuthClientOptions client;
  // Every API call's connections; null: a transport of the service's own.
  std::shared_ptr<httpclient::Transport> transport;
  // Told when a reply says the login expired; null: no one is.
  std::shared_ptr<httpclient::AuthExpiry> auth_expiry;
  // Null: no error reports carry the user.
  std::shared_ptr<ReportUser> report_user;
};

class AuthService final : public ProfileReader {
 public:
  // Builds the service over the process's token store and puts the
  // remembered (or token-derived) user on the error reports.
  explicit AuthService(std::shared_ptr<TokenStore> store, AuthServiceOptions options = {});

  // Each operation runs under the caller's context with its own deadline
  // (AuthServiceOptions) added.

  // Logs in by e-mail-like name (an account with "@") or mobile number.
  Result<bool> Login(const Context& ctx, std::string account, std::string password);
  Result<void> Logout(const Context& ctx);
  // Whether a non-blank token is stored; no server call.
  bool HasSession(const Context& ctx);
  // The stored token trimmed; empty on any failure.
  std::string GetLoginToken(const Context& ctx);
  // The current user's ID or the empty text. Not bound: the crash reporter
  // asks, with no caller's context.
  std::string GetCurrentUserID();

  // The profile (a private copy), from the cache when it is fresh.
  Result<UserProfile> GetUserInfo(const Context& ctx) override;
  // Drops the cached profile (after a purchase, for example). Not bound.
  void InvalidateProfileCache();

  Result<void> RegisterUserDomain(const Context& ctx, int64_t domain);
  Result<void> RegisterCourseDomain(const Context& ctx, int64_t course_id, int64_t domain);
  Result<std::vector<TeamSubvolume>> ListTeamSubvolumes(const Context& ctx, int64_t team_id);

  AuthClient& client() { return client_; }

  ZBIND_SERVICE("auth", AuthService, ZBIND(AuthService, Login), ZBIND(AuthService, Logout),
                ZBIND(AuthService, HasSession), ZBIND(AuthService, GetLoginToken), ZBIND(AuthService, GetUserInfo),
                ZBIND(AuthService, InvalidateProfileCache), ZBIND(AuthService, RegisterUserDomain),
                ZBIND(AuthService, RegisterCourseDomain), ZBIND(AuthService, ListTeamSubvolumes))

 private:
  // Loads the token for an account operation: 1002 when it cannot be read
  // or is blank.
  Result<std::string> SessionToken(const Context& ctx);
  appconfig::Store* Settings() const;
  std::string LoadPersistedUserID() const;
  // Each write or deletion of the user ID has its own deadline.
  void PersistUserID(const Context& ctx, const std::string& id);
  void ClearPersistedUserID(const Context& ctx);
  // The reporter's user from a profile or from the token's claims; the ID
  // found, or the empty text.
  std::string SetReportUserFromProfile(const UserProfile& profile);
  std::string SetReportUserFromToken(const std::string& token);
  void SyncReportUser();

  std::shared_ptr<TokenStore> store_;
  AuthServiceOptions options_;
  AuthClient client_;
  std::shared_ptr<ReportUser> report_user_;
};

}  // namespace zentora::auth

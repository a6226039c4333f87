// The account service's client of the main API: login, profile with its
// cache, storage scopes, region opening and team sub-drives.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/httpclient/client.h"
#include "services/auth/profile.h"
#include "services/auth/signed_in.h"
#include "services/auth/subvolume.h"

namespace zentora::auth {

using Headers = std::map<std::string, std::string>;

// The Authorization header for the token: none for a blank token; a token
// that already starts with "bearer " (any case) is sent trimmed as it is,
// any other as "Bearer <trimmed token>".
Headers AuthHeaders(std::string_view token);
// A copy with "x-client-id" set to "8", as every course endpoint wants.
Headers WithCourseClientID(Headers headers);

struct AuthClientOptions {
  // How long a complete profile stays cached for its token.
  std::chrono::milliseconds profile_ttl = std::chrono::seconds(20);
  // Course detail reads in flight at once.
  int course_detail_gate = 4;
  // Time for the profile cache.
  const Clock* clock = &Clock::System();
};

class AuthClient {
 public:
  explicit AuthClient(httpclient::Client client, AuthClientOptions options = {})
      : client_(std::move(client)), options_(options) {}

  const httpclient::Client& client() const { return client_; }

  // The profile for the token: from the cache when it holds a complete
  // profile read with exactly this token less than the cache lifetime ago,
  // else read anew (the user, then the three scope lists in parallel). A
  // scope list that cannot be read is left out, and such a profile is not
  // cached. Every caller gets its own copy. Thread-safe.
  Result<UserProfile> GetUserInfo(const Context& ctx, const std::string& token);

  Result<std::vector<TeamSelector>> ListTeamSelectors(const Context& ctx, const std::string& token);
  Result<std::vector<CourseSelector>> ListCourseSelectors(const Context& ctx, const std::string& token);
  Result<std::vector<InstanceSelector>> ListInstanceSelectors(const Context& ctx, const std::string& token);

  // Opens a region for the user, or for one of the user's courses; drops the
  // profile cache on success.
  Result<void> RegisterUserDomain(const Context& ctx, const std::string& token, int64_t domain);
  Result<void> RegisterCourseDomain(const Context& ctx, const std::string& token, int64_t course_id, int64_t domain);

  // The team's sub-drives, never an empty list on success.
  Result<std::vector<TeamSubvolume>> ListTeamSubvolumes(const Context& ctx, const std::string& token, int64_t team);

  // Drops the cached profile; a read under way is then not cached.
  void InvalidateProfileCache();

 private:
  httpclient::Client client_;
  AuthClientOptions options_;

  std::mutex profile_mu_;  // guards the next four
  std::optional<UserProfile> profile_;
  std::string profile_key_;
  std::chrono::steady_clock::time_point profile_at_{};
  uint64_t profile_generation_ = 0;
};

}  // namespace zentora::auth

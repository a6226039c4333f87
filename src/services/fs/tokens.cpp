// File-access tokens: grants, the cache owned by the login token, renewal
// and the retry on a refused token.
#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/fs/cloud_files.h"
#include "services/fs/grant.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {

struct GrantRequest {
  int64_t privilege_type = 0;
  int64_t domain = 0;
  int64_t source_id = 0;
  using T = GrantRequest;
  ZJSON_NAMED(json::F("privilege_type", &T::privilege_type), json::F("domain", &T::domain),
              json::F("source_id", &T::source_id, true))
};

struct CourseGrantRequest {
  int64_t id = 0;
  int64_t domain = 0;
  bool query_by_domain = true;
  ZJSON_FIELDS(CourseGrantRequest, id, domain, query_by_domain)
};

constexpr int64_t kServerTokenRefused = 7;
constexpr int64_t kServerNoWriteRight = 55;

bool HasCode(const Error& e, int64_t code) {
  auto coded = e.AsCoded();
  return coded && coded->code == code;
}

// A passed deadline does not count here; callers then return the failed step's own error.
bool Cancelled(const Context& ctx) { return ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled); }

}  // namespace

// Looks for `line` in the profile kept for this login and, if it is not there, in a freshly
// fetched one. A miss in the kept profile is not yet a refusal, because that profile may be out of
// date.
Result<void> CloudFiles::checkLine(const Context& ctx, const TokenCacheKey& key, std::string_view line) {
  auto refused = [] { return Fail(codedError(apperr::kInvalidInput, kMsgPickLine)); };
  auto lists = [&](const auth::UserProfile& profile) {
    for (const auto& offered : profileLines(profile, key)) {
      if (sameLine(offered, line)) return true;
    }
    return false;
  };
  if (!profiles_) return refused();
  auto login = loadLoginToken(ctx);
  if (!login) return Fail(Cancelled(ctx) ? Error::Cancelled() : login.error());
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Noted before the fetch, which runs without the lock. If clearTokens raises the number
    // meanwhile, the fetched profile still answers this call but is not kept.
    generation = cache_generation_;
    if (profile_ && profile_->first == *login && lists(profile_->second)) return Ok();
  }
  auto profile = profiles_(ctx);
  if (!profile) return Fail(Cancelled(ctx) ? Error::Cancelled() : profile.error());
  // Decided now, because the profile is moved into the cache below.
  const bool listed = lists(*profile);
  {
    std::lock_guard lock(mu_);
    if (cache_generation_ == generation) profile_.emplace(*login, std::move(*profile));
  }
  return listed ? Ok() : refused();
}

// An entry serves only the login that obtained it, and only while more than token_margin_ is left:
// with a margin of 60 seconds, 61 left is valid and 60 is not. A zero expiry means that none is
// known.
bool CloudFiles::tokenValid(const TokenEntry& entry, const std::string& login) const {
  if (entry.owner != login || entry.token.empty()) return false;
  if (entry.expiresAt == SystemTime{}) return true;
  return entry.expiresAt - clock_->Now() > token_margin_;
}

// Answers from the cache or requests a grant with mu_ released, so a slow server does not block
// other users of the cache. Two callers that miss at the same time each request a grant, and the
// one stored later stays.
Result<std::string> CloudFiles::ensureToken(const Context& ctx, const TokenCacheKey& key) {
  auto k = TRY(buildTokenCacheKey(key.Domain, key.ScopeType, key.TeamID, key.AccessMode));
  auto login = TRY(loadLoginToken(ctx));
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = cache_generation_;
    if (auto it = tokens_.find(k); it != tokens_.end() && tokenValid(it->second, login)) return it->second.token;
  }
  auto granted = TRY(grantToken(ctx, k));
  // The login may change while the grant is under way. The login now in force and the one the
  // grant was made with must both equal the one read at the start, or the token would be cached
  // for another login.
  auto again = loadLoginToken(ctx);
  if (!again || *again != login || granted.owner != login) return Fail(LoginChangedError());
  std::lock_guard lock(mu_);
  // Catches a clearTokens during the grant even when the login token still reads the same.
  if (cache_generation_ != generation) return Fail(LoginChangedError());
  tokens_[k] = TokenEntry{granted.owner, granted.token, granted.expiresAt};
  return granted.token;
}

Result<GrantedToken> CloudFiles::grantToken(const Context& ctx, const TokenCacheKey& key) {
  auto login = loadLoginToken(ctx);
  if (!login) return Fail(login.error());
  auto k = TRY(buildTokenCacheKey(key.Domain, key.ScopeType, key.TeamID, key.AccessMode));
  std::map<std::string, std::string> headers{{"Authorization", "Bearer " + *login}};
  Result<json::Value> reply;
  if (k.ScopeType == kScopeCourse) {
    headers.emplace("x-client-id", std::string("8"));
    reply = api_.client().PostValue(
        ctx,
        {.Path = "/course/courseware/auth", .Headers = headers, .Body = CourseGrantRequest{k.TeamID, k.Domain, true}});
  } else {
    GrantRequest body{resolvePrivilegeType(k), k.Domain, k.ScopeType == kScopeTeam ? k.TeamID : 0};
    reply = api_.client().PostValue(ctx, {.Path = "/auth/grant", .Headers = headers, .Body = body});
    // One refusal code on a team write request leads to a second request; any other failure goes
    // straight to the check below.
    if (!reply && body.privilege_type == kPrivilegeTeamWrite &&
        HasCode(reply.error(), apperr::RemoteCode(kServerNoWriteRight))) {
      // The service refuses the write grant (55): ask once for the read
      // grant; the caller caches it under the write key all the same.
      body.privilege_type = kPrivilegeTeamRead;
      reply = api_.client().PostValue(ctx, {.Path = "/auth/grant", .Headers = headers, .Body = body});
    }
  }
  if (!reply) return Fail(reply.error());
  auto token = findGrantToken(*reply);
  if (token.empty()) return Fail(codedError(apperr::kBadData, "文件访问凭证获取失败，请稍后再试"));
  SystemTime expires;
  if (auto exp = tokenExpiryUnix(token)) {
    expires = timeFromUnixSeconds(*exp);
  } else {
    // No expiry could be read from the token, so a default lifetime is assumed. The entry then
    // still ages out and gets renewed.
    expires = clock_->Now() + token_default_ttl_;
  }
  return GrantedToken{*login, std::move(token), expires};
}

// `op` can run twice, so it must be repeatable; anything it sends has to be held outside it. The
// second result is returned as it is, even if the token is refused again.
Result<void> CloudFiles::withTokenRetry(const Context& ctx, const TokenCacheKey& key, const TokenOperation& op) {
  auto token = ensureToken(ctx, key);
  if (!token) return Fail(Cancelled(ctx) ? Error::Cancelled() : token.error());
  auto r = op(*token);
  if (r || !HasCode(r.error(), apperr::RemoteCode(kServerTokenRefused))) return r;
  // Without this, ensureToken would return the refused token again for as long as its expiry looks
  // good.
  invalidateToken(key);
  token = ensureToken(ctx, key);
  if (!token) return Fail(Cancelled(ctx) ? Error::Cancelled() : token.error());
  return op(*token);
}

void CloudFiles::invalidateToken(const TokenCacheKey& key) {
  std::lock_guard lock(mu_);
  tokens_.erase(key);
}

void CloudFiles::clearTokens() {
  {
    std::lock_guard lock(mu_);
    // Raised under the same lock as the clearing, so a grant or profile request begun earlier sees
    // a different number and does not put old data back.
    ++cache_generation_;
    tokens_.clear();
    profile_.reset();
  }
  course_roots_.Clear();
}

uint64_t CloudFiles::cacheGeneration() const {
  std::lock_guard lock(mu_);
  return cache_generation_;
}

std::map<TokenCacheKey, TokenEntry> CloudFiles::cachedTokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

void CloudFiles::refreshTokens() {
  std::map<TokenCacheKey, TokenEntry> copy;
  {
    std::lock_guard lock(mu_);
    // Copied because ensureToken takes mu_ itself and changes the map while this loop runs.
    copy = tokens_;
  }
  const auto now = clock_->Now();
  for (const auto& [key, entry] : copy) {
    if (entry.token.empty()) continue;
    // The same margin as in tokenValid, so an expiring entry that gets past this line is renewed
    // by ensureToken, unless another caller has just done so.
    if (entry.expiresAt != SystemTime{} && entry.expiresAt - now > token_margin_) continue;
    if (life_.ctx().Done()) return;
    auto renewal = life_.ctx().ChildWithTimeout(refresh_timeout_);
    (void)ensureToken(renewal, key);
  }
}

}  // namespace zentora::fs

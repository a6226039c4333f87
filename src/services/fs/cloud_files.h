// CloudFiles: the file spaces on the regions' file servers. It addresses a
// cloud file space (region, line, scope, path), obtains the file-access
// token the region's file server wants for that space, and sends every
// file-server operation through one rate limiter and a gate of places.
//
// Its caches (file-access tokens, the profile last read, course mount
// folders) belong to the login token they were fetched with and are dropped
// whenever that token changes (clearTokens). A background refresher renews
// tokens near expiry; it runs under the object's own life and ends with it.
//
// Every method is thread-safe. One lock guards the token cache, the profile
// and their generation; the course folders have their own cache. No lock is
// held across network input or output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_group.h"
#include "internal/httpclient/client.h"
#include "services/auth/profile.h"
#include "services/auth/profile_reader.h"
#include "services/auth/signed_in.h"
#include "services/auth/token_store.h"
#include "services/fs/address.h"
#include "services/fs/environments.h"
#include "services/fs/fs_options.h"
#include "services/fs/limits.h"
#include "services/fs/login_cache.h"
#include "services/fs/resolve.h"
#include "services/fs/types.h"

namespace zentora::fs {

// The signed-in user's profile (the account service's GetUserInfo), read
// under the caller's context: the lines each scope offers per region. A
// file-access token is only ever sent to a line listed there.
using ProfileLookup = std::function<Result<auth::UserProfile>(const Context& ctx)>;

// The account service (or any profile reader) as the profile lookup.
inline ProfileLookup ProfileLookupOf(std::shared_ptr<auth::ProfileReader> reader) {
  return [reader](const Context& ctx) -> Result<auth::UserProfile> {
    if (!reader) return Fail(Error::Text("profile reader is not initialized"));
    return reader->GetUserInfo(ctx);
  };
}

// One cached file-access token. A zero expiresAt means no known expiry.
struct TokenEntry {
  std::string owner;  // the login token it was granted with
  std::string token;
  SystemTime expiresAt{};
};

// One cached course mount folder.
using CourseSourceEntry = LoginCachedEntry<std::string>;

// A granted token with its owner and expiry.
struct GrantedToken {
  std::string owner;
  std::string token;
  SystemTime expiresAt{};
};

// Which gate an operation takes a place from.
enum class FsHold {
  kShort,  // one request: listing, folder creation, rename, delete, an upload block
  kWhole,  // a whole transfer that holds its place until its last byte
};

// Operations of a file server run with a file-access token.
using TokenOperation = std::function<Result<void>(const std::string& token)>;

class CloudFiles {
 public:
  // `api` is the main API for the signed-in user (grants, course lookups);
  // `profiles` gives the signed-in profile whose lines a token may be sent
  // to. Starts nothing: startRefreshLoop starts the background renewal.
  CloudFiles(auth::SignedInClient api, ProfileLookup profiles, const FsOptions& options);
  // Ends the refresher and waits for it.
  ~CloudFiles();
  CloudFiles(const CloudFiles&) = delete;
  CloudFiles& operator=(const CloudFiles&) = delete;

  // Starts the background renewal of tokens near expiry, once.
  void startRefreshLoop();

  // ------------------------------------------------------------ addressing

  // A path of a file space as every path operation needs it: the line, the
  // scope and the remote path.
  struct PathTarget {
    std::string line;
    ScopeSelection scope;
    std::string remote;
  };
  // Checks the region, line and scope and resolves the path (blank allowed
  // only with `allow_empty`).
  Result<PathTarget> AddressPath(const Context& ctx, int64_t domain, std::string_view line, std::string_view path,
                                 std::string_view scopeType, int64_t teamID, bool allow_empty);

  // The remote path of a user's path: trimmed, "/" when empty, and for a
  // course joined onto its mount folder.
  Result<std::string> resolveRemotePath(const Context& ctx, std::string_view path, std::string_view scopeType,
                                        int64_t id);
  // The path as the user sees it: for a course, relative to its mount folder.
  Result<std::string> resolveVisiblePath(const Context& ctx, std::string_view remote, std::string_view scopeType,
                                         int64_t id);
  // The course's mount folder, cached per course and login token.
  Result<std::string> loadCourseMountSource(const Context& ctx, int64_t courseID);

  // ------------------------------------------------------------ operations
  // Each runs under the caller's context; the target is addressed already.

  // One folder; the answer's path is the folder as the user sees it.
  Result<FileList> List(const Context& ctx, int64_t domain, const PathTarget& target);
  // Renames or moves the target to the remote path `to`; refused while the
  // destination folder holds an entry of the new name.
  Result<void> Rename(const Context& ctx, int64_t domain, const PathTarget& target, const std::string& to);
  Result<void> Delete(const Context& ctx, int64_t domain, const PathTarget& target);
  Result<void> CreateFolder(const Context& ctx, int64_t domain, const PathTarget& target);
  // Whether the environment file exists on the region's file server.
  Result<EnvironmentFileStat> CheckEnvironmentFile(const Context& ctx, int64_t domain, std::string_view line,
                                                   const std::string& path);

  // Passes the rate limiter, takes a place of the gate for `hold`, and runs
  // `op` with the same context; the place is given back when `op` returns.
  // A cancellation met while waiting is returned as it is; a passed deadline
  // is 1003 "请求过于频繁，请稍后再试".
  Result<void> withFsLimits(const Context& ctx, FsHold hold, const std::function<Result<void>(const Context&)>& op);

  // One folder listing of a file server, inside the token step for `key`.
  Result<std::vector<FileItem>> listRemoteFiles(const Context& ctx, std::string_view line, std::string_view path,
                                                const TokenCacheKey& key);
  Result<std::vector<FileItem>> listRemoteFilesWithToken(const Context& ctx, std::string_view line,
                                                         const std::string& token, std::string_view path);
  Result<void> createRemoteFolder(const Context& ctx, std::string_view line, std::string_view path,
                                  const TokenCacheKey& key);
  Result<void> createRemoteFolderWithToken(const Context& ctx, std::string_view line, const std::string& token,
                                           std::string_view path);

  // ------------------------------------------------------------ tokens

  // The stored login token, trimmed; 1002 "未登录，请重新登录" when there is
  // none.
  Result<std::string> loadLoginToken(const Context& ctx) const { return api_.Token(ctx); }
  // Whether `line` is one the signed-in profile lists for the key's scope
  // and region; 1001 "请先选择区域和线路" when it is not. Callers check before
  // a file-access token is sent to a line. The profile last read for this
  // login answers when it lists the line; otherwise the profile is read
  // under `ctx` (a partial read still admits the lines it lists).
  Result<void> checkLine(const Context& ctx, const TokenCacheKey& key, std::string_view line);
  // A valid file-access token for the key: cached, or granted and cached.
  Result<std::string> ensureToken(const Context& ctx, const TokenCacheKey& key);
  // Runs `op` with the key's token; when the file server refuses the token
  // (server code 7) the token is dropped, granted anew and `op` run once
  // more. A failure met while the context is cancelled is the cancellation.
  Result<void> withTokenRetry(const Context& ctx, const TokenCacheKey& key, const TokenOperation& op);
  void invalidateToken(const TokenCacheKey& key);
  // Empties the token, profile and course caches and raises the generation,
  // which tells lookups in flight that the login changed. Only a login
  // change clears them.
  void clearTokens();
  // Renews every cached token near expiry, each renewal under the object's
  // life with a deadline of `refresh_timeout`.
  void refreshTokens();

  // ------------------------------------------------------------ introspection

  const auth::SignedInClient& api() const { return api_; }
  const Clock& clock() const { return *clock_; }
  // An HTTP client with no overall time-out, for streamed transfers.
  const httpclient::HttpClient& transferHTTPClient() const { return transfer_http_; }
  // A JSON client for a line.
  httpclient::Client lineClient(std::string_view line) const;
  RateLimiter& limiter() { return limiter_; }
  NameResolver& resolver() { return resolver_; }
  Gate& shortGate() { return concurrent_; }
  Gate& transferGate() { return transfers_; }
  uint64_t cacheGeneration() const;
  std::map<TokenCacheKey, TokenEntry> cachedTokens() const;
  std::map<int64_t, CourseSourceEntry> cachedCourseRoots() const { return course_roots_.Entries(); }

 private:
  Result<void> runWithToken(const Context& ctx, int64_t domain, const PathTarget& target, std::string_view mode,
                            const TokenOperation& op);
  Result<std::string> fetchCourseMountSource(const Context& ctx, int64_t courseID, const std::string& login);
  Result<GrantedToken> grantToken(const Context& ctx, const TokenCacheKey& key);
  bool tokenValid(const TokenEntry& entry, const std::string& login) const;

  const Clock* const clock_;
  const auth::SignedInClient api_;
  const ProfileLookup profiles_;
  const httpclient::HttpClient transfer_http_;
  const std::shared_ptr<httpclient::AuthExpiry> auth_expiry_;
  const std::chrono::milliseconds operation_timeout_;
  const std::chrono::seconds token_margin_;
  const std::chrono::seconds token_default_ttl_;
  const std::chrono::seconds course_ttl_;
  const std::chrono::milliseconds refresh_interval_;
  const std::chrono::milliseconds refresh_timeout_;

  mutable std::mutex mu_;  // guards the next three
  std::map<TokenCacheKey, TokenEntry> tokens_;
  // The profile last read and the login it was read with.
  std::optional<std::pair<std::string, auth::UserProfile>> profile_;
  uint64_t cache_generation_ = 0;

  LoginCache<std::string> course_roots_;

  RateLimiter limiter_;
  Gate concurrent_;
  Gate transfers_;
  NameResolver resolver_;

  // Ends with the object: the refresher's context. The refresher is joined
  // first (members are destroyed in reverse order).
  ScopedContext life_ = Context::Background().Child();
  std::once_flag refresh_once_;
  ThreadGroup refresher_;
};

}  // namespace zentora::fs

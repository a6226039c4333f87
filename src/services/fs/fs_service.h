// FsService: the cloud file service. One object for the process, built by
// the shell from the login-token store, bound to the front end and called
// as well by the transfer engine and the tool server.
//
// It addresses a cloud file space (region, line, scope, path), obtains the
// file-access token the region's file server wants for that space, and
// sends every file-server operation through one rate limiter and a gate of
// places. Its caches (file-access tokens, course mount folders, instance
// endpoints) belong to the login token they were fetched with and are
// dropped whenever that token changes.
//
// The cloud files (addressing, tokens, limits and the path operations) are
// the service's own; the rest it hands to owners it holds: Environments
// (saved environments, main API), sshImportSources (SSH import sources),
// and InstanceSftpPool (the instance connections, with their own lock and
// reaper). The bound methods keep their names and pass the calls on.
//
// Every method is thread-safe. No lock of the service is held across
// network input or output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "binding/bind.h"
#include "internal/appconfig/store.h"
#include "internal/httpclient/client.h"
#include "internal/instance/selector.h"
#include "internal/ssh/known_hosts.h"
#include "internal/ssh/sftp.h"
#include "services/auth/profile.h"
#include "services/auth/profile_reader.h"
#include "services/auth/token_store.h"
#include "services/fs/address.h"
#include "services/fs/environments.h"
#include "services/fs/import_source.h"
#include "services/fs/instance_sftp.h"
#include "services/fs/instance_sftp_pool.h"
#include "services/fs/limits.h"
#include "services/fs/resolve.h"
#include "services/fs/ssh_import.h"
#include "services/fs/ssh_shared.h"
#include "services/fs/types.h"

namespace zentora::shell {
class Host;
}

namespace zentora::fs {

using namespace std::chrono_literals;

// Every duration and limit of the service; production keeps the defaults,
// tests shorten them.
struct FsOptions {
  // Base URL of the main API (grants, course lookups); empty: the default.
  std::string api_base;
  // Transport of every request; null: one of the service's own.
  std::shared_ptr<httpclient::Transport> transport;
  // Wall clock of token and course-folder expiries; null: the system clock.
  const Clock* clock = nullptr;

  // Deadline of each bound path operation, from its start.
  std::chrono::milliseconds operation_timeout = 15s;
  // Rate limiter: `limiter_limit` operations per `limiter_period`, bursts of
  // `limiter_burst`.
  int64_t limiter_limit = 1200;
  std::chrono::milliseconds limiter_period = 60s;
  int limiter_burst = 5;
  // Places of the gate of short operations (listing, folder creation,
  // rename, move, delete, one block or one single-request upload).
  int gate_places = 5;
  // Places for operations that hold their place for a whole transfer (a
  // download). They have a gate of their own so that short operations are
  // never queued behind long transfers.
  int transfer_places = 5;

  // File-access tokens: a token with less than `token_margin` left is not
  // used; a token with no readable expiry lives `token_default_ttl`.
  std::chrono::seconds token_margin = 5min;
  std::chrono::seconds token_default_ttl = 30min;
  // A course's mount folder is cached this long.
  std::chrono::seconds course_ttl = 10min;
  // Background renewal of tokens near expiry, each renewal with its own
  // deadline; the idle-connection reaper of instance files.
  std::chrono::milliseconds refresh_interval = 10min;
  std::chrono::milliseconds refresh_timeout = 15s;
  std::chrono::milliseconds reap_interval = 60s;
  // Start the refresher and reaper threads at construction.
  bool start_background = true;

  // Transfers: a stream with no byte moving for this long is aborted with
  // 1003 "请求超时，请稍后再试".
  std::chrono::milliseconds stall_limit = 60s;
  // Reachability probe before a single-request upload, its name lookup
  // included.
  std::chrono::milliseconds probe_timeout = 3s;
  // The probe's blocking name lookup; null: the system's.
  NameLookup name_lookup;
  // Shortest gap between two progress reports of a download.
  std::chrono::milliseconds progress_interval = 500ms;

  // SSH connections (instance files, SSH imports): the settings store that
  // holds terminal.auto_trust_host_key (null: trust new hosts), the
  // known-hosts file (null: terminal_known_hosts in the configuration
  // folder), and the TCP connect and handshake limits. A read of an SSH
  // stream that waits `stall_limit` for the server is ended.
  std::shared_ptr<appconfig::Store> settings;
  std::shared_ptr<ssh::KnownHosts> known_hosts;
  // The desktop, for the private-key file dialog; null: no application
  // ("application not ready").
  std::shared_ptr<shell::Host> host;
  std::chrono::milliseconds ssh_connect_timeout = 15s;
  std::chrono::milliseconds ssh_handshake_timeout = 15s;

  // Import sources: keys asked per page of an S3 listing, and the bytes
  // held between a source's server and the upload.
  int s3_page_size = 1000;
  size_t import_buffer_bytes = 1 << 20;

  // Instance files: an instance's SSH endpoint is reused this long; a pooled
  // connection idle longer than `sftp_idle_limit` is closed by the reaper;
  // its monitor probes it every `sftp_probe_interval` and closes it when a
  // probe gets no answer within `sftp_probe_timeout`.
  std::chrono::milliseconds selector_ttl = 5min;
  std::chrono::milliseconds sftp_idle_limit = 10min;
  std::chrono::milliseconds sftp_probe_interval = 10s;
  std::chrono::milliseconds sftp_probe_timeout = 15s;
};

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

using SystemTime = std::chrono::system_clock::time_point;

// One cached file-access token. A zero expiresAt means no known expiry.
struct tokenEntry {
  std::string owner;  // the login token it was granted with
  std::string token;
  SystemTime expiresAt{};
};

// A value looked up for one login, cached until it expires (a zero
// expiresAt means no expiry).
template <class T>
struct loginCachedEntry {
  std::string owner;  // the login token it was looked up with
  T value;
  SystemTime expiresAt{};
};

// One cached course mount folder.
using courseSourceEntry = loginCachedEntry<std::string>;
// One cached SSH endpoint of an instance (filled by instance file access).
using instanceSelectorEntry = loginCachedEntry<instance::Selector>;

// A granted token with its owner and expiry.
struct grantedToken {
  std::string owner;
  std::string token;
  SystemTime expiresAt{};
};

// Which gate an operation takes a place from.
enum class fsHold {
  kShort,  // one request: listing, folder creation, rename, delete, an upload block
  kWhole,  // a whole transfer that holds its place until its last byte
};

// Operations of a file server run with a file-access token.
using TokenOperation = std::function<Result<void>(const std::string& token)>;

class FsService {
 public:
  ~FsService();
  FsService(const FsService&) = delete;
  FsService& operator=(const FsService&) = delete;

  // ------------------------------------------------------------ bound
  // Each runs under the caller's context with a deadline of
  // `operation_timeout` added.

  // One folder of a scope; an empty path lists "/". The answer's path is
  // the folder as the user sees it.
  Result<FileList> ListFiles(const Context& ctx, int64_t domain, const std::string& line, const std::string& path,
                             const std::string& scopeType, int64_t teamID);
  // Renames or moves `path` to the full new path `target`.
  Result<void> UpdatePath(const Context& ctx, int64_t domain, const std::string& line, const std::string& path,
                          const std::string& target, const std::string& scopeType, int64_t teamID);
  Result<void> DeletePath(const Context& ctx, int64_t domain, const std::string& line, const std::string& path,
                          const std::string& scopeType, int64_t teamID);
  Result<void> CreateFolder(const Context& ctx, int64_t domain, const std::string& line, const std::string& path,
                            const std::string& scopeType, int64_t teamID);

  // ------------------------------------------------------------ import
  // sources (no state between calls: each opens and closes its own S3
  // client, HTTP exchange or SSH connection)

  // One level of an S3 or SSH source folder, for the import dialog; its
  // own deadline of `operation_timeout`.
  Result<FileList> BrowseImportSource(const Context& ctx, const ImportSourceOptions& options, const std::string& path);
  // One level of the folder at the source's own path (netdiskPath, s3Key,
  // sshPath), under the caller's context.
  Result<FileList> ListImportSourceDirectory(const Context& ctx, const ImportSourceOptions& options);
  // Imports the source to the target path, without progress reports.
  Result<void> ImportFromSource(const Context& ctx, int64_t domain, const std::string& line,
                                const std::string& targetPath, const std::string& scopeType, int64_t teamID,
                                const ImportSourceOptions& options);

  // ------------------------------------------------------------ SSH
  // import sources (each call dials its own connection)

  // The path of a private-key file the user picks; empty when dismissed.
  Result<std::string> SelectSSHPrivateKeyFile();
  // Opens the file at sshPath as a stream; closing the stream closes the
  // file, the SFTP session and the connection.
  Result<importSourceStream> openSSHImportSource(const Context& ctx, const ImportSourceOptions& options) {
    return sshSources_.open(ctx, options);
  }
  // Lists the folder `path` (blank: "/"); the answer's path ends in "/".
  Result<FileList> browseSSHImportSource(const Context& ctx, std::string_view path,
                                         const ImportSourceOptions& options) {
    return sshSources_.browse(ctx, path, options);
  }

  // ------------------------------------------------------------ saved
  // environments and snapshots (main API, login token)

  Result<json::Value> ListEnvironments(const Context& ctx, int64_t domain, int64_t page, std::string keywords,
                                       std::vector<int64_t> statuses, int64_t pageSize) {
    return environments_.ListEnvironments(ctx, domain, page, std::move(keywords), std::move(statuses), pageSize);
  }
  Result<json::Value> GetEnvironmentQuota(const Context& ctx) { return environments_.GetEnvironmentQuota(ctx); }
  Result<void> RenameEnvironment(const Context& ctx, int64_t flagID, std::string name) {
    return environments_.RenameEnvironment(ctx, flagID, std::move(name));
  }
  Result<void> DeleteEnvironment(const Context& ctx, int64_t snapshotID) {
    return environments_.DeleteEnvironment(ctx, snapshotID);
  }
  Result<void> RecoverEnvironment(const Context& ctx, int64_t snapshotID) {
    return environments_.RecoverEnvironment(ctx, snapshotID);
  }
  Result<json::Value> ListEnvironmentTransfers(const Context& ctx, int64_t page) {
    return environments_.ListEnvironmentTransfers(ctx, page);
  }
  Result<void> TransferEnvironment(const Context& ctx, int64_t snapshotID, int64_t targetDomain) {
    return environments_.TransferEnvironment(ctx, snapshotID, targetDomain);
  }
  Result<void> OperateEnvironmentTransfer(const Context& ctx, int64_t taskID, std::string action) {
    return environments_.OperateEnvironmentTransfer(ctx, taskID, std::move(action));
  }
  // The environment file on a region's file server (a cloud-file operation).
  Result<EnvironmentFileStat> CheckEnvironmentFile(const Context& ctx, int64_t domain, std::string line,
                                                   std::string path);
  // Ready environments of a region (status 3); its own 15-second deadline.
  Result<std::optional<std::vector<SnapshotItem>>> ListSnapshots(int64_t domain) {
    return environments_.ListSnapshots(domain);
  }

  ZBIND_SERVICE("fs", FsService, ZBIND(FsService, ListFiles), ZBIND(FsService, UpdatePath),
                ZBIND(FsService, DeletePath), ZBIND(FsService, CreateFolder), ZBIND(FsService, SelectSSHPrivateKeyFile),
                ZBIND(FsService, BrowseImportSource), ZBIND(FsService, ListImportSourceDirectory),
                ZBIND(FsService, ImportFromSource), ZBIND(FsService, ListEnvironments),
                ZBIND(FsService, GetEnvironmentQuota), ZBIND(FsService, RenameEnvironment),
                ZBIND(FsService, DeleteEnvironment), ZBIND(FsService, RecoverEnvironment),
                ZBIND(FsService, ListEnvironmentTransfers), ZBIND(FsService, TransferEnvironment),
                ZBIND(FsService, OperateEnvironmentTransfer), ZBIND(FsService, CheckEnvironmentFile),
                ZBIND(FsService, ListSnapshots))

  // ------------------------------------------------------------ for the
  // transfers, imports and instance files of this service

  // Passes the rate limiter, takes a place of the gate for `hold`, and runs
  // `op` with the same context; the place is given back when `op` returns.
  // A cancellation met while waiting is returned as it is; a passed deadline
  // is 1003 "请求过于频繁，请稍后再试".
  Result<void> withFsLimits(const Context& ctx, fsHold hold, const std::function<Result<void>(const Context&)>& op);

  // The remote path of a user's path: trimmed, "/" when empty, and for a
  // course joined onto its mount folder.
  Result<std::string> resolveRemotePath(const Context& ctx, std::string_view path, std::string_view scopeType,
                                        int64_t id);
  // The path as the user sees it: for a course, relative to its mount folder.
  Result<std::string> resolveVisiblePath(const Context& ctx, std::string_view remote, std::string_view scopeType,
                                         int64_t id);
  // The course's mount folder, cached per course and login token.
  Result<std::string> loadCourseMountSource(const Context& ctx, int64_t courseID);

  // One folder listing of a file server, inside the token step for `key`.
  Result<std::vector<FileItem>> listRemoteFiles(const Context& ctx, std::string_view line, std::string_view path,
                                                const tokenCacheKey& key);
  Result<std::vector<FileItem>> listRemoteFilesWithToken(const Context& ctx, std::string_view line,
                                                         const std::string& token, std::string_view path);
  Result<void> createRemoteFolder(const Context& ctx, std::string_view line, std::string_view path,
                                  const tokenCacheKey& key);
  Result<void> createRemoteFolderWithToken(const Context& ctx, std::string_view line, const std::string& token,
                                           std::string_view path);

  // ------------------------------------------------------------ tokens

  // The stored login token, trimmed; 1002 "未登录，请重新登录" when there is
  // none.
  Result<std::string> loadLoginToken(const Context& ctx);
  // Whether `line` is one the signed-in profile lists for the key's scope
  // and region; 1001 "请先选择区域和线路" when it is not. Callers check before
  // a file-access token is sent to a line. The profile last read for this
  // login answers when it lists the line; otherwise the profile is read
  // under `ctx` (a partial read still admits the lines it lists).
  Result<void> checkLine(const Context& ctx, const tokenCacheKey& key, std::string_view line);
  // A valid file-access token for the key: cached, or granted and cached.
  Result<std::string> ensureToken(const Context& ctx, const tokenCacheKey& key);
  // Runs `op` with the key's token; when the file server refuses the token
  // (server code 7) the token is dropped, granted anew and `op` run once
  // more. A failure met while the context is cancelled is the cancellation.
  Result<void> withTokenRetry(const Context& ctx, const tokenCacheKey& key, const TokenOperation& op);
  void invalidateToken(const tokenCacheKey& key);
  // Empties the token, course and instance caches and raises the generation,
  // which tells lookups in flight that the login changed. Only a login
  // change clears them.
  void clearTokens();
  // The token-change listener: clearTokens, then closes every instance
  // connection.
  void clearCredentials();
  // Renews every cached token near expiry (the background refresher).
  void refreshTokens();

  // ------------------------------------------------------------ introspection

  const FsOptions& options() const { return options_; }
  const Clock& clock() const { return *clock_; }
  // An HTTP client with no overall time-out, for streamed transfers.
  const httpclient::HttpClient& transferHTTPClient() const { return transfer_http_; }
  // A JSON client for a line.
  httpclient::Client lineClient(std::string_view line) const;
  rateLimiter& limiter() { return limiter_; }
  nameResolver& resolver() { return resolver_; }
  gate& shortGate() { return concurrent_; }
  gate& transferGate() { return transfers_; }
  uint64_t cacheGeneration() const;
  std::map<tokenCacheKey, tokenEntry> cachedTokens() const;
  std::map<int64_t, courseSourceEntry> cachedCourseRoots() const;

 private:
  friend std::shared_ptr<FsService> NewFsService(std::shared_ptr<auth::TokenStore>, ProfileLookup, FsOptions);
  FsService(std::shared_ptr<auth::TokenStore> store, ProfileLookup profiles, FsOptions options);

  // The value cached for `key` under this login when it is fresh and
  // `usable`. `generation` gets the cache generation it was read under: the
  // store after a new lookup checks it, so a login change in between is
  // never undone.
  template <class T, class Usable>
  std::optional<T> freshCached(const std::map<int64_t, loginCachedEntry<T>>& cache, int64_t key,
                               const std::string& login, SystemTime now, Usable usable, uint64_t& generation) const {
    std::shared_lock lock(mu_);
    generation = cacheGeneration_;
    auto it = cache.find(key);
    if (it == cache.end()) return std::nullopt;
    const auto& e = it->second;
    if (e.owner != login || !usable(e.value) || (e.expiresAt != SystemTime{} && e.expiresAt <= now)) {
      return std::nullopt;
    }
    return e.value;
  }

  // What every bound path operation shares: addressing and the token step.
  struct pathTarget {
    std::string line;
    scopeSelection scope;
    std::string remote;
  };
  Result<pathTarget> addressPath(const Context& ctx, int64_t domain, std::string_view line, std::string_view path,
                                 std::string_view scopeType, int64_t teamID, bool allow_empty);
  Result<void> runWithToken(const Context& ctx, int64_t domain, const pathTarget& target, std::string_view mode,
                            const TokenOperation& op);

  Result<std::string> fetchCourseMountSource(const Context& ctx, int64_t courseID, const std::string& login);
  Result<grantedToken> grantToken(const Context& ctx, const tokenCacheKey& key);
  bool tokenValid(const tokenEntry& entry, const std::string& login) const;

  void startRefreshLoop();

  // Instance files, one pooled SFTP connection per instance and login.
  using sftpOperation = InstanceSftpPool::Operation;
  Result<void> withInstanceSFTP(const Context& ctx, int64_t instanceID, const sftpOperation& op);
  Result<instance::Selector> loadInstanceSelectorForToken(const Context& ctx, int64_t instanceID,
                                                          const std::string& login);

 public:
  // Instance files: the six operations of an instance scope (the node
  // number is the scope's number), reached through the bound operations and
  // the transfer entry points; each runs under the caller's context.
  Result<FileList> listInstanceFiles(const Context& ctx, std::string_view path, int64_t instanceID);
  Result<void> renameInstancePath(const Context& ctx, std::string_view from, std::string_view to, int64_t instanceID);
  Result<void> deleteInstancePath(const Context& ctx, std::string_view path, int64_t instanceID);
  Result<void> createInstanceFolder(const Context& ctx, std::string_view path, int64_t instanceID);
  Result<void> downloadInstanceFile(const Context& ctx, std::string_view remote, std::string_view local,
                                    int64_t instanceID, ProgressReporter* reporter);
  Result<void> uploadInstanceFile(const Context& ctx, std::string_view local, std::string_view remote,
                                  int64_t instanceID, ProgressReporter* reporter);
  // Closes every instance connection (the login changed).
  void dropInstanceSFTPClients() { sftpPool_.DropAll(); }
  // Closes pooled connections that are dead or idle past the limit.
  void reapIdleSFTPClients() { sftpPool_.ReapIdle(); }
  instanceSFTPStats sftpStats() const { return sftpPool_.Stats(); }

 private:
  const FsOptions options_;
  const Clock* const clock_;
  httpclient::Client client_;
  std::shared_ptr<auth::TokenStore> store_;
  ProfileLookup profiles_;
  httpclient::HttpClient transfer_http_;

  mutable std::shared_mutex mu_;  // guards the caches and the generation
  std::map<tokenCacheKey, tokenEntry> tokens_;
  // The profile last read and the login it was read with.
  std::optional<std::pair<std::string, auth::UserProfile>> profile_;
  std::map<int64_t, courseSourceEntry> courseRoots_;
  std::map<int64_t, instanceSelectorEntry> instances_;
  uint64_t cacheGeneration_ = 0;

  rateLimiter limiter_;
  gate concurrent_;
  gate transfers_;
  nameResolver resolver_;

  // The host-key policy of every SSH connection; the SSH import sources;
  // the pool of instance connections, with its own lock and reaper.
  const sshHostKeys hostKeys_;
  const sshImportSources sshSources_;
  InstanceSftpPool sftpPool_;
  // Saved environments (main API).
  Environments environments_;

  // Ends with the service: the background work's context.
  Context life_ = Context::Background();
  Context::CancelFunc endLife_;
  std::once_flag refreshOnce_;
  std::mutex loop_mu_;
  std::condition_variable_any loop_cv_;
  std::jthread refresher_;
};

// Builds the service over the login-token store and registers its listener
// with the store when the store tells of token changes. `profiles` gives
// the signed-in profile whose lines a token may be sent to.
std::shared_ptr<FsService> NewFsService(std::shared_ptr<auth::TokenStore> store, ProfileLookup profiles,
                                        FsOptions options = {});

}  // namespace zentora::fs

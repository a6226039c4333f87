// FsService: the file service. One object for the process, built by the
// shell from the login-token store, bound to the front end and called as
// well by the transfer engine and the tool server.
//
// A thin face over the owners it holds, each with its own state and lock:
// CloudFiles (the regions' file servers: addressing, file-access tokens,
// limits and the path operations), Environments (saved environments, main
// API), sshImportSources (SSH import sources), and InstanceSftpPool (the
// instance connections, with their own lock and reaper) beside the cache of
// instance endpoints. The bound methods keep their names, add the operation
// deadline to the caller's context and pass the calls on.
//
// Every method is thread-safe. No lock is held across network input or
// output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "binding/bind.h"
#include "internal/httpclient/client.h"
#include "internal/instance/selector.h"
#include "internal/ssh/sftp.h"
#include "services/auth/token_store.h"
#include "services/fs/address.h"
#include "services/fs/cloud_files.h"
#include "services/fs/environments.h"
#include "services/fs/fs_options.h"
#include "services/fs/import_source.h"
#include "services/fs/instance_sftp.h"
#include "services/fs/instance_sftp_pool.h"
#include "services/fs/limits.h"
#include "services/fs/login_cache.h"
#include "services/fs/resolve.h"
#include "services/fs/ssh_import.h"
#include "services/fs/ssh_shared.h"
#include "services/fs/types.h"

namespace zentora::fs {

// One cached SSH endpoint of an instance (filled by instance file access).
using InstanceSelectorEntry = LoginCachedEntry<instance::Selector>;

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
  Result<ImportSourceStream> openSSHImportSource(const Context& ctx, const ImportSourceOptions& options) {
    return ssh_sources_.open(ctx, options);
  }
  // Lists the folder `path` (blank: "/"); the answer's path ends in "/".
  Result<FileList> browseSSHImportSource(const Context& ctx, std::string_view path,
                                         const ImportSourceOptions& options) {
    return ssh_sources_.browse(ctx, path, options);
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
  // Ready environments of a region (status 3), under the caller's context
  // with the operation time-out added.
  Result<std::optional<std::vector<SnapshotItem>>> ListSnapshots(const Context& ctx, int64_t domain) {
    return environments_.ListSnapshots(ctx, domain);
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

  // The cloud files, for what this face does not pass on.
  CloudFiles& cloud() { return cloud_; }
  const CloudFiles& cloud() const { return cloud_; }

  // The cloud files' steps the transfer helpers take (see CloudFiles).
  Result<void> withFsLimits(const Context& ctx, FsHold hold, const std::function<Result<void>(const Context&)>& op) {
    return cloud_.withFsLimits(ctx, hold, op);
  }
  Result<std::string> resolveRemotePath(const Context& ctx, std::string_view path, std::string_view scopeType,
                                        int64_t id) {
    return cloud_.resolveRemotePath(ctx, path, scopeType, id);
  }
  Result<std::vector<FileItem>> listRemoteFiles(const Context& ctx, std::string_view line, std::string_view path,
                                                const TokenCacheKey& key) {
    return cloud_.listRemoteFiles(ctx, line, path, key);
  }
  Result<void> createRemoteFolder(const Context& ctx, std::string_view line, std::string_view path,
                                  const TokenCacheKey& key) {
    return cloud_.createRemoteFolder(ctx, line, path, key);
  }
  Result<void> checkLine(const Context& ctx, const TokenCacheKey& key, std::string_view line) {
    return cloud_.checkLine(ctx, key, line);
  }
  Result<void> withTokenRetry(const Context& ctx, const TokenCacheKey& key, const TokenOperation& op) {
    return cloud_.withTokenRetry(ctx, key, op);
  }
  httpclient::Client lineClient(std::string_view line) const { return cloud_.lineClient(line); }
  const httpclient::HttpClient& transferHTTPClient() const { return cloud_.transferHTTPClient(); }
  NameResolver& resolver() { return cloud_.resolver(); }
  const FsOptions& options() const { return options_; }

  // Empties the cloud files' caches and the instance endpoints (the login
  // changed); lookups in flight are told so.
  void clearTokens();
  // The token-change listener: clearTokens, then closes every instance
  // connection.
  void clearCredentials();

 private:
  friend std::shared_ptr<FsService> NewFsService(std::shared_ptr<auth::TokenStore>, ProfileLookup, FsOptions);
  FsService(std::shared_ptr<auth::TokenStore> store, ProfileLookup profiles, FsOptions options);

  // Instance files, one pooled SFTP connection per instance and login.
  using SftpOperation = InstanceSftpPool::Operation;
  Result<void> withInstanceSFTP(const Context& ctx, int64_t instanceID, const SftpOperation& op);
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
  void dropInstanceSFTPClients() { sftp_pool_.DropAll(); }
  // Closes pooled connections that are dead or idle past the limit.
  void reapIdleSFTPClients() { sftp_pool_.ReapIdle(); }
  InstanceSftpStats sftpStats() const { return sftp_pool_.Stats(); }

 private:
  const FsOptions options_;
  const Clock* const clock_;
  // The main API for the signed-in user.
  const auth::SignedInClient api_;

  CloudFiles cloud_;
  // The host-key policy of every SSH connection; the SSH import sources;
  // the pool of instance connections, with its own lock and reaper, and the
  // instances' endpoints it dials.
  const SshHostKeys host_keys_;
  const SshImportSources ssh_sources_;
  InstanceSftpPool sftp_pool_;
  LoginCache<instance::Selector> instance_selectors_;
  // Saved environments (main API).
  Environments environments_;
};

// Builds the service over the login-token store and registers its listener
// with the store when the store tells of token changes. `profiles` gives
// the signed-in profile whose lines a token may be sent to.
std::shared_ptr<FsService> NewFsService(std::shared_ptr<auth::TokenStore> store, ProfileLookup profiles,
                                        FsOptions options = {});

}  // namespace zentora::fs

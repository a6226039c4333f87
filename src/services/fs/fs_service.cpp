/*
 * Carries out the bound path operations and ties the service's parts to one login. A path
 * operation checks its arguments, resolves the user's path within its scope, and then goes either
 * to the instance connections or to the regions' file servers, depending on the scope type.
 * NewFsService builds the object, subscribes it to token changes where the store offers them, and
 * only then starts the background work. A token change empties the caches and closes the instance
 * connections, so nothing cached for the earlier login is kept.
 */
#include "services/fs/fs_service.h"

#include <string_view>
#include <utility>

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/fs/names.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {

Error Invalid(std::string_view message) { return codedError(apperr::kInvalidInput, message); }

}  // namespace

// Members are initialized in the order the class declares them, with options_ first, because the
// later ones read it; the parameter has been moved from by then. Moving options_ below them in the
// class would make them read an object not yet built. The pool's callbacks capture copies of
// host_keys_ and api_, so they hold no pointer to this service.
FsService::FsService(std::shared_ptr<auth::TokenStore> store, ProfileLookup profiles, FsOptions options)
    : options_(WithStallWatcher(std::move(options))),
      clock_(options_.clock ? options_.clock : &Clock::System()),
      api_(std::move(store),
           httpclient::Client::NewWithBaseURL(options_.api_base, {.timeout = httpclient::kDefaultTimeout,
                                                                  .transport = options_.transport,
                                                                  .auth_expiry = options_.auth_expiry})),
      cloud_(api_, std::move(profiles), options_),
      host_keys_(SshHostKeys::Of(options_.known_hosts, options_.settings)),
      ssh_sources_(host_keys_, options_.ssh_connect_timeout, options_.ssh_handshake_timeout, options_.stall_limit),
      sftp_pool_(InstanceSftpPoolSetup{
          .clock = clock_,
          .idle_limit = options_.sftp_idle_limit,
          .reap_interval = options_.reap_interval,
          .probe_interval = options_.sftp_probe_interval,
          .probe_timeout = options_.sftp_probe_timeout,
          .connect_timeout = options_.ssh_connect_timeout,
          .handshake_timeout = options_.ssh_handshake_timeout,
          .known_hosts = [keys = host_keys_] { return keys.knownHosts(); },
          .trust_new_hosts = [keys = host_keys_] { return keys.trustsNewHosts(); },
          .current_login = [api = api_](const Context& ctx) { return api.Token(ctx); },
      }),
      environments_(api_, options_.operation_timeout) {}

// Runs before any member is destroyed, so the instance connections are closed while the host keys,
// API client and caches still exist.
FsService::~FsService() { sftp_pool_.DropAll(); }

std::shared_ptr<FsService> NewFsService(std::shared_ptr<auth::TokenStore> store, ProfileLookup profiles,
                                        FsOptions options) {
  // Read before the options are moved into the constructor on the next line.
  bool background = options.start_background;
  // The constructor is private and this function is a friend, so it calls new itself;
  // std::make_shared would have no access. The store is passed as a copy because it is still
  // needed below.
  std::shared_ptr<FsService> svc(new FsService(store, std::move(profiles), std::move(options)));
  if (auto* notifier = dynamic_cast<auth::TokenChangeNotifier*>(store.get())) {
    // The listener holds only a weak pointer, so a store that outlives the service does not keep
    // it alive. When a change arrives, lock() either holds the service for the length of the call
    // or gives null, and nothing is done.
    std::weak_ptr<FsService> weak = svc;
    notifier->RegisterTokenChangeListener([weak] {
      if (auto s = weak.lock()) s->clearCredentials();
    });
  }
  // Comes last, so the background threads start on a fully built service whose listener is already
  // registered.
  if (background) {
    svc->cloud_.startRefreshLoop();
    svc->sftp_pool_.StartReaper();
  }
  return svc;
}

// Leaves open instance connections alone; clearCredentials is the call that closes them too.
void FsService::clearTokens() {
  cloud_.clearTokens();
  instance_selectors_.Clear();
}

void FsService::clearCredentials() {
  // Caches go first: in the reverse order there would be a moment when the connections are closed
  // but the old endpoints are still cached.
  clearTokens();
  dropInstanceSFTPClients();
}

// ---------------------------------------------------------------- bound path operations

Result<FileList> FsService::ListFiles(const Context& caller, int64_t domain, const std::string& line,
                                      const std::string& path, const std::string& scopeType, int64_t teamID) {
  auto ctx = caller.ChildWithTimeout(options_.operation_timeout);
  auto target = TRY(cloud_.AddressPath(ctx, domain, line, path, scopeType, teamID, true));
  // For an instance scope the scope's id is the instance number, and neither the region nor the
  // line is passed on.
  if (target.scope.type == kScopeInstance) return listInstanceFiles(ctx, target.remote, target.scope.id);
  return cloud_.List(ctx, domain, target);
}

Result<void> FsService::UpdatePath(const Context& caller, int64_t domain, const std::string& line,
                                   const std::string& path, const std::string& target, const std::string& scopeType,
                                   int64_t teamID) {
  auto ctx = caller.ChildWithTimeout(options_.operation_timeout);
  auto l = TRY(checkRegionAndLine(domain, line));
  auto scope = TRY(normalizeScopeSelection(scopeType, teamID));
  // Blank paths count as empty, so a path of spaces is refused just below instead of being
  // resolved.
  auto from = strings::BlankAsEmpty(path);
  auto to = strings::BlankAsEmpty(target);
  if (from.empty() || to.empty()) return Fail(Invalid(kMsgEmptyPath));
  // Either end being the root is refused, and this is tested on the paths as the user gave them,
  // before they are resolved to remote ones.
  if (isRootPath(from) || isRootPath(to)) return Fail(Invalid("根目录不能删除或重命名"));
  CloudFiles::PathTarget t{l, scope, TRY(cloud_.resolveRemotePath(ctx, from, scope.type, scope.id))};
  // Both ends are resolved with the same scope, so a move stays within one scope; moving between,
  // say, two teams can't be expressed here.
  auto remote_to = TRY(cloud_.resolveRemotePath(ctx, to, scope.type, scope.id));
  if (scope.type == kScopeInstance) return renameInstancePath(ctx, t.remote, remote_to, scope.id);
  return cloud_.Rename(ctx, domain, t, remote_to);
}

Result<void> FsService::DeletePath(const Context& caller, int64_t domain, const std::string& line,
                                   const std::string& path, const std::string& scopeType, int64_t teamID) {
  auto ctx = caller.ChildWithTimeout(options_.operation_timeout);
  auto l = TRY(checkRegionAndLine(domain, line));
  auto scope = TRY(normalizeScopeSelection(scopeType, teamID));
  auto p = strings::BlankAsEmpty(path);
  if (p.empty()) return Fail(Invalid(kMsgEmptyPath));
  // Stops a delete of a scope's whole tree before any path is resolved or a server asked.
  if (isRootPath(p)) return Fail(Invalid("根目录不能删除或重命名"));
  CloudFiles::PathTarget t{l, scope, TRY(cloud_.resolveRemotePath(ctx, p, scope.type, scope.id))};
  if (scope.type == kScopeInstance) return deleteInstancePath(ctx, t.remote, scope.id);
  return cloud_.Delete(ctx, domain, t);
}

Result<void> FsService::CreateFolder(const Context& caller, int64_t domain, const std::string& line,
                                     const std::string& path, const std::string& scopeType, int64_t teamID) {
  auto ctx = caller.ChildWithTimeout(options_.operation_timeout);
  // Addressing and creation share the one deadline set above, so a slow lookup leaves less time
  // for the creation.
  auto target = TRY(cloud_.AddressPath(ctx, domain, line, path, scopeType, teamID, false));
  if (target.scope.type == kScopeInstance) return createInstanceFolder(ctx, target.remote, target.scope.id);
  return cloud_.CreateFolder(ctx, domain, target);
}

Result<EnvironmentFileStat> FsService::CheckEnvironmentFile(const Context& ctx, int64_t domain, std::string line,
                                                            std::string path) {
  auto l = strings::TrimSpace(line);
  // The path is trimmed only for this test and passed on unchanged, while the line is passed on
  // trimmed.
  if (domain < 0 || l.empty() || strings::TrimSpace(path).empty()) return Fail(Invalid("请选择区域和环境文件"));
  return cloud_.CheckEnvironmentFile(ctx, domain, l, path);
}

}  // namespace zentora::fs

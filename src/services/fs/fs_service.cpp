#include "services/fs/fs_service.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/fs/names.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {

// Ends a derived context when the operation returns.
struct CancelOnExit {
  Context::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

struct fileListResponse {
  std::vector<FileItem> infos;
  ZJSON_FIELDS(fileListResponse, infos)
};

struct mountInfoRaw {
  std::string source;
  ZJSON_FIELDS(mountInfoRaw, source)
};
struct courseGroupRaw {
  mountInfoRaw mountInfo;
  ZJSON_FIELDS(courseGroupRaw, mountInfo)
};
struct courseRaw {
  int64_t id = 0;
  courseGroupRaw group;
  ZJSON_FIELDS(courseRaw, id, group)
};
struct courseDetailResponse {
  courseRaw course;
  ZJSON_FIELDS(courseDetailResponse, course)
};
struct courseListResponse {
  std::vector<courseRaw> owned;
  std::vector<courseRaw> joined;
  ZJSON_FIELDS(courseListResponse, owned, joined)
};

Error Invalid(std::string_view message) { return codedError(apperr::kInvalidInput, message); }

std::map<std::string, std::string> BearerHeader(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// The folder ("/a/b/") and the name of a remote path ("/a/b/c" or the folder
// form "/a/b/c/"); none for the root.
std::optional<std::pair<std::string, std::string>> splitTargetName(std::string_view path) {
  const auto p = WithoutTrailingSlashes(path);
  const auto slash = p.rfind('/');
  const auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  const auto folder = slash == std::string_view::npos ? std::string_view("/") : p.substr(0, slash + 1);
  return std::pair<std::string, std::string>{std::string(folder), std::string(name)};
}

bool sameRemotePath(std::string_view a, std::string_view b) {
  return WithoutTrailingSlashes(a) == WithoutTrailingSlashes(b);
}

}  // namespace

FsService::FsService(std::shared_ptr<auth::TokenStore> store, ProfileLookup profiles, FsOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &Clock::System()),
      client_(httpclient::Client::NewWithBaseURL(
          options_.api_base, {.timeout = httpclient::kDefaultTimeout, .transport = options_.transport})),
      store_(std::move(store)),
      profiles_(std::move(profiles)),
      transfer_http_(options_.transport ? options_.transport : std::make_shared<httpclient::Transport>(),
                     std::chrono::milliseconds(0)),
      limiter_(options_.limiter_limit, options_.limiter_period, options_.limiter_burst),
      concurrent_(options_.gate_places),
      transfers_(options_.transfer_places),
      resolver_(options_.name_lookup),
      hostKeys_{options_.known_hosts, options_.settings},
      sshSources_(hostKeys_, options_.ssh_connect_timeout, options_.ssh_handshake_timeout, options_.stall_limit),
      sftpPool_(InstanceSftpPoolSetup{
          .clock = clock_,
          .idle_limit = options_.sftp_idle_limit,
          .reap_interval = options_.reap_interval,
          .probe_interval = options_.sftp_probe_interval,
          .probe_timeout = options_.sftp_probe_timeout,
          .connect_timeout = options_.ssh_connect_timeout,
          .handshake_timeout = options_.ssh_handshake_timeout,
          .known_hosts = [keys = hostKeys_] { return keys.knownHosts(); },
          .trust_new_hosts = [keys = hostKeys_] { return keys.trustsNewHosts(); },
          .current_login = [this](const Context& ctx) { return loadLoginToken(ctx); },
      }),
      environments_(
          client_, [this](const Context& ctx) { return loadLoginToken(ctx); }, options_.operation_timeout) {
  std::tie(life_, endLife_) = Context::Background().WithCancel();
}

FsService::~FsService() {
  endLife_();
  refresher_.request_stop();
  loop_cv_.notify_all();
  sftpPool_.DropAll();
}

std::shared_ptr<FsService> NewFsService(std::shared_ptr<auth::TokenStore> store, ProfileLookup profiles,
                                        FsOptions options) {
  bool background = options.start_background;
  std::shared_ptr<FsService> svc(new FsService(store, std::move(profiles), std::move(options)));
  if (auto* notifier = dynamic_cast<auth::TokenChangeNotifier*>(store.get())) {
    std::weak_ptr<FsService> weak = svc;
    notifier->RegisterTokenChangeListener([weak] {
      if (auto s = weak.lock()) s->clearCredentials();
    });
  }
  if (background) svc->startRefreshLoop();
  return svc;
}

void FsService::startRefreshLoop() {
  std::call_once(refreshOnce_, [this] {
    refresher_ = std::jthread([this](std::stop_token st) {
      std::unique_lock lock(loop_mu_);
      while (!st.stop_requested()) {
        if (loop_cv_.wait_for(lock, st, options_.refresh_interval, [] { return false; }) || st.stop_requested()) {
          return;
        }
        lock.unlock();
        refreshTokens();
        lock.lock();
      }
    });
    sftpPool_.StartReaper();
  });
}

httpclient::Client FsService::lineClient(std::string_view line) const {
  return httpclient::Client::NewWithBaseURL(
      line, {.timeout = httpclient::kDefaultTimeout, .transport = transfer_http_.transport()});
}

uint64_t FsService::cacheGeneration() const {
  std::shared_lock lock(mu_);
  return cacheGeneration_;
}

std::map<tokenCacheKey, tokenEntry> FsService::cachedTokens() const {
  std::shared_lock lock(mu_);
  return tokens_;
}

std::map<int64_t, courseSourceEntry> FsService::cachedCourseRoots() const {
  std::shared_lock lock(mu_);
  return courseRoots_;
}

// ---------------------------------------------------------------- limits

Result<void> FsService::withFsLimits(const Context& ctx, fsHold hold,
                                     const std::function<Result<void>(const Context&)>& op) {
  auto waitFailure = [](const Error& e) {
    return e.Is(ErrorKind::kCancelled) ? Error::Cancelled() : codedError(apperr::kNetwork, kMsgBusy);
  };
  if (auto r = limiter_.Wait(ctx); !r) return Fail(waitFailure(r.error()));
  gate& g = hold == fsHold::kWhole ? transfers_ : concurrent_;
  if (auto r = g.Acquire(ctx); !r) return Fail(waitFailure(r.error()));
  struct GiveBack {
    gate& g;
    ~GiveBack() { g.Release(); }
  } give_back{g};
  return op(ctx);
}

// ---------------------------------------------------------------- course mount folders

Result<std::string> FsService::resolveRemotePath(const Context& ctx, std::string_view path, std::string_view scopeType,
                                                 int64_t id) {
  auto p = strings::BlankAsEmpty(path);
  if (hasParentElement(p)) return Fail(Invalid("路径不能包含“..”"));
  if (strings::TrimSpace(scopeType) != kScopeCourse) return p.empty() ? std::string("/") : std::string(p);
  auto source = TRY(loadCourseMountSource(ctx, id));
  return joinCoursePath(source, p);
}

Result<std::string> FsService::resolveVisiblePath(const Context& ctx, std::string_view remote,
                                                  std::string_view scopeType, int64_t id) {
  auto p = strings::BlankAsEmpty(remote);
  if (strings::TrimSpace(scopeType) != kScopeCourse) return p.empty() ? std::string("/") : std::string(p);
  auto source = TRY(loadCourseMountSource(ctx, id));
  return stripCourseSource(p, source);
}

Result<std::string> FsService::loadCourseMountSource(const Context& ctx, int64_t courseID) {
  if (courseID <= 0) return Fail(Invalid("请选择课程"));
  auto login = TRY(loadLoginToken(ctx));
  const auto now = clock_->Now();
  uint64_t generation = 0;
  auto usable = [](const std::string& source) { return !source.empty(); };
  if (auto cached = freshCached(courseRoots_, courseID, login, now, usable, generation)) return *cached;
  // A failed lookup fails this call only: the credential caches belong to
  // the login and are cleared by a login change alone.
  auto fetched = fetchCourseMountSource(ctx, courseID, login);
  if (!fetched) {
    if (ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled)) return Fail(Error::Cancelled());
    return Fail(fetched.error());
  }
  std::unique_lock lock(mu_);
  if (cacheGeneration_ != generation) return Fail(codedError(apperr::kUnauthorized, kMsgLoginChanged));
  courseRoots_[courseID] = courseSourceEntry{login, *fetched, now + options_.course_ttl};
  return *fetched;
}

Result<std::string> FsService::fetchCourseMountSource(const Context& ctx, int64_t courseID, const std::string& login) {
  auto headers = BearerHeader(login);
  headers.emplace("x-client-id", std::string("8"));
  courseDetailResponse detail;
  auto r =
      client_.Get(ctx, {.Path = "/course", .Query = {{"id", std::to_string(courseID)}}, .Headers = headers}, detail);
  if (r) return normalizeCourseSource(detail.course.group.mountInfo.source);
  courseListResponse list;
  TRY(client_.Get(ctx, {.Path = "/courses", .Headers = headers}, list));
  for (const auto* courses : {&list.owned, &list.joined}) {
    for (const auto& c : *courses) {
      if (c.id == courseID) return normalizeCourseSource(c.group.mountInfo.source);
    }
  }
  return Fail(codedError(apperr::kBadData, "课程网盘路径获取失败，请稍后再试"));
}

// ---------------------------------------------------------------- path operations

Result<FsService::pathTarget> FsService::addressPath(const Context& ctx, int64_t domain, std::string_view line,
                                                     std::string_view path, std::string_view scopeType, int64_t teamID,
                                                     bool allow_empty) {
  pathTarget t;
  t.line = TRY(checkRegionAndLine(domain, line));
  t.scope = TRY(normalizeScopeSelection(scopeType, teamID));
  auto p = strings::BlankAsEmpty(path);
  if (p.empty() && !allow_empty) return Fail(Invalid(kMsgEmptyPath));
  t.remote = TRY(resolveRemotePath(ctx, p, t.scope.type, t.scope.id));
  return t;
}

Result<void> FsService::runWithToken(const Context& ctx, int64_t domain, const pathTarget& target,
                                     std::string_view mode, const TokenOperation& op) {
  auto key = TRY(buildTokenCacheKey(domain, target.scope.type, target.scope.id, mode));
  TRY(checkLine(ctx, key, target.line));
  return withTokenRetry(ctx, key, op);
}

Result<FileList> FsService::ListFiles(const Context& caller, int64_t domain, const std::string& line,
                                      const std::string& path, const std::string& scopeType, int64_t teamID) {
  auto [ctx, cancel] = caller.WithTimeout(options_.operation_timeout);
  CancelOnExit guard{cancel};
  auto target = TRY(addressPath(ctx, domain, line, path, scopeType, teamID, true));
  if (target.scope.type == kScopeInstance) return listInstanceFiles(ctx, target.remote, target.scope.id);
  std::vector<FileItem> infos;
  TRY(runWithToken(ctx, domain, target, kAccessRead, [&](const std::string& token) -> Result<void> {
    infos = TRY(listRemoteFilesWithToken(ctx, target.line, token, ensureDirPath(target.remote)));
    return Ok();
  }));
  FileList out;
  out.path = TRY(resolveVisiblePath(ctx, target.remote, target.scope.type, target.scope.id));
  out.infos = std::move(infos);
  return out;
}

Result<void> FsService::UpdatePath(const Context& caller, int64_t domain, const std::string& line,
                                   const std::string& path, const std::string& target, const std::string& scopeType,
                                   int64_t teamID) {
  auto [ctx, cancel] = caller.WithTimeout(options_.operation_timeout);
  CancelOnExit guard{cancel};
  auto l = TRY(checkRegionAndLine(domain, line));
  auto scope = TRY(normalizeScopeSelection(scopeType, teamID));
  auto from = strings::BlankAsEmpty(path);
  auto to = strings::BlankAsEmpty(target);
  if (from.empty() || to.empty()) return Fail(Invalid(kMsgEmptyPath));
  if (isRootPath(from) || isRootPath(to)) return Fail(Invalid("根目录不能删除或重命名"));
  pathTarget t{l, scope, TRY(resolveRemotePath(ctx, from, scope.type, scope.id))};
  auto remote_to = TRY(resolveRemotePath(ctx, to, scope.type, scope.id));
  if (scope.type == kScopeInstance) return renameInstancePath(ctx, t.remote, remote_to, scope.id);
  // The file server would replace an entry of the target's name: refuse it
  // while the target folder's listing holds one.
  if (const auto target = splitTargetName(remote_to); target && !sameRemotePath(t.remote, remote_to)) {
    const pathTarget folder{l, scope, target->first};
    std::vector<FileItem> entries;
    TRY(runWithToken(ctx, domain, folder, kAccessRead, [&](const std::string& token) -> Result<void> {
      auto listed = listRemoteFilesWithToken(ctx, folder.line, token, folder.remote);
      if (!listed) {
        // A folder that does not exist yet holds nothing to replace.
        const auto coded = listed.error().AsCoded();
        return coded && coded->code == apperr::RemoteCode(15) ? Ok() : Result<void>(Fail(listed.error()));
      }
      entries = std::move(*listed);
      return Ok();
    }));
    for (const auto& e : entries) {
      if (e.name == target->second) return Fail(Invalid(kMsgNameTaken));
    }
  }
  return runWithToken(ctx, domain, t, kAccessWrite, [&](const std::string& token) {
    return withFsLimits(ctx, fsHold::kShort, [&](const Context& c) {
      return lineClient(t.line).Patch(
          c, {.Path = "/fs", .Query = {{"path", t.remote}, {"target", remote_to}}, .Headers = BearerHeader(token)});
    });
  });
}

Result<void> FsService::DeletePath(const Context& caller, int64_t domain, const std::string& line,
                                   const std::string& path, const std::string& scopeType, int64_t teamID) {
  auto [ctx, cancel] = caller.WithTimeout(options_.operation_timeout);
  CancelOnExit guard{cancel};
  auto l = TRY(checkRegionAndLine(domain, line));
  auto scope = TRY(normalizeScopeSelection(scopeType, teamID));
  auto p = strings::BlankAsEmpty(path);
  if (p.empty()) return Fail(Invalid(kMsgEmptyPath));
  if (isRootPath(p)) return Fail(Invalid("根目录不能删除或重命名"));
  pathTarget t{l, scope, TRY(resolveRemotePath(ctx, p, scope.type, scope.id))};
  if (scope.type == kScopeInstance) return deleteInstancePath(ctx, t.remote, scope.id);
  return runWithToken(ctx, domain, t, kAccessWrite, [&](const std::string& token) {
    return withFsLimits(ctx, fsHold::kShort, [&](const Context& c) {
      return lineClient(t.line).Delete(c,
                                       {.Path = "/fs", .Query = {{"path", t.remote}}, .Headers = BearerHeader(token)});
    });
  });
}

Result<void> FsService::CreateFolder(const Context& caller, int64_t domain, const std::string& line,
                                     const std::string& path, const std::string& scopeType, int64_t teamID) {
  auto [ctx, cancel] = caller.WithTimeout(options_.operation_timeout);
  CancelOnExit guard{cancel};
  auto target = TRY(addressPath(ctx, domain, line, path, scopeType, teamID, false));
  if (target.scope.type == kScopeInstance) return createInstanceFolder(ctx, target.remote, target.scope.id);
  return runWithToken(ctx, domain, target, kAccessWrite, [&](const std::string& token) {
    return createRemoteFolderWithToken(ctx, target.line, token, target.remote);
  });
}

Result<std::vector<FileItem>> FsService::listRemoteFilesWithToken(const Context& ctx, std::string_view line,
                                                                  const std::string& token, std::string_view path) {
  std::vector<FileItem> out;
  TRY(withFsLimits(ctx, fsHold::kShort, [&](const Context& c) -> Result<void> {
    fileListResponse reply;
    TRY(lineClient(line).Get(c, {.Path = "/fs", .Query = {{"path", std::string(path)}}, .Headers = BearerHeader(token)},
                             reply));
    out = std::move(reply.infos);
    return Ok();
  }));
  return out;
}

Result<std::vector<FileItem>> FsService::listRemoteFiles(const Context& ctx, std::string_view line,
                                                         std::string_view path, const tokenCacheKey& key) {
  auto l = TRY(checkRegionAndLine(key.Domain, line));
  TRY(checkLine(ctx, key, l));
  std::vector<FileItem> out;
  TRY(withTokenRetry(ctx, key, [&](const std::string& token) -> Result<void> {
    out = TRY(listRemoteFilesWithToken(ctx, l, token, path));
    return Ok();
  }));
  return out;
}

Result<void> FsService::createRemoteFolderWithToken(const Context& ctx, std::string_view line, const std::string& token,
                                                    std::string_view path) {
  auto dir = ensureDirPath(path);
  auto form = newMultipartForm(folderBaseName(dir));
  if (!form) return Fail(codedError(apperr::kBadData, "创建文件夹请求异常，请稍后再试"));
  auto headers = BearerHeader(token);
  headers["Content-Type"] = form->content_type;
  std::string body = form->head + form->tail;
  return withFsLimits(ctx, fsHold::kShort, [&](const Context& c) {
    return lineClient(line).Post(c, {.Path = "/fs", .Query = {{"path", dir}}, .Headers = headers, .Body = body});
  });
}

Result<void> FsService::createRemoteFolder(const Context& ctx, std::string_view line, std::string_view path,
                                           const tokenCacheKey& key) {
  auto l = TRY(checkRegionAndLine(key.Domain, line));
  TRY(checkLine(ctx, key, l));
  return withTokenRetry(ctx, key,
                        [&](const std::string& token) { return createRemoteFolderWithToken(ctx, l, token, path); });
}

}  // namespace zentora::fs

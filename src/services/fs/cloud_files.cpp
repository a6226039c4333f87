// The cloud file spaces: limits, course mount folders and the path
// operations on a region's file server.
#include "services/fs/cloud_files.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/fs/names.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {

struct FileStatResponse {
  // Optional, so that CheckEnvironmentFile can tell a reply without a stat from a file of size 0.
  std::optional<FileItem> stat;
  ZJSON_FIELDS(FileStatResponse, stat)
};

struct FileListResponse {
  std::vector<FileItem> infos;
  ZJSON_FIELDS(FileListResponse, infos)
};

// This and the next two types keep just the part of a course that leads to its mount folder:
// group.mountInfo.source.
struct MountInfoRaw {
  std::string source;
  ZJSON_FIELDS(MountInfoRaw, source)
};
struct CourseGroupRaw {
  MountInfoRaw mountInfo;
  ZJSON_FIELDS(CourseGroupRaw, mountInfo)
};
struct CourseRaw {
  int64_t id = 0;
  CourseGroupRaw group;
  ZJSON_FIELDS(CourseRaw, id, group)
};
struct CourseDetailResponse {
  CourseRaw course;
  ZJSON_FIELDS(CourseDetailResponse, course)
};
// The fallback reply of fetchCourseMountSource, which looks for the course in both lists.
struct CourseListResponse {
  std::vector<CourseRaw> owned;
  std::vector<CourseRaw> joined;
  ZJSON_FIELDS(CourseListResponse, owned, joined)
};

Error Invalid(std::string_view message) { return codedError(apperr::kInvalidInput, message); }

std::map<std::string, std::string> BearerHeader(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// Stops at one character, so "/a//" becomes "/a" but "/" stays "/".
std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// The folder ("/a/b/") and the name of a remote path ("/a/b/c" or the folder
// form "/a/b/c/"); none for the root.
std::optional<std::pair<std::string, std::string>> splitTargetName(std::string_view path) {
  const auto p = WithoutTrailingSlashes(path);
  const auto slash = p.rfind('/');
  // "/a/b/c/" splits into "/a/b/" and "c", and a bare "c" into "/" and "c". For "/" nothing
  // follows the slash, so the name is empty and there is no target.
  const auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  const auto folder = slash == std::string_view::npos ? std::string_view("/") : p.substr(0, slash + 1);
  return std::pair<std::string, std::string>{std::string(folder), std::string(name)};
}

// Compares text only: "/a/b" equals "/a/b/", but "." and ".." are not worked out.
bool sameRemotePath(std::string_view a, std::string_view b) {
  return WithoutTrailingSlashes(a) == WithoutTrailingSlashes(b);
}

}  // namespace

Error LoginChangedError() { return codedError(apperr::kUnauthorized, kMsgLoginChanged); }

// A null clock or transport is replaced here, so later code uses both without a check. A clock
// passed in is kept as a plain pointer and must outlive this object. The transport goes into
// transfer_http_, from which lineClient takes it.
CloudFiles::CloudFiles(auth::SignedInClient api, ProfileLookup profiles, const FsOptions& options)
    : clock_(options.clock ? options.clock : &Clock::System()),
      api_(std::move(api)),
      profiles_(std::move(profiles)),
      transfer_http_(options.transport ? options.transport : std::make_shared<httpclient::Transport>(),
                     std::chrono::milliseconds(0)),
      auth_expiry_(options.auth_expiry),
      operation_timeout_(options.operation_timeout),
      token_margin_(options.token_margin),
      token_default_ttl_(options.token_default_ttl),
      course_ttl_(options.course_ttl),
      refresh_interval_(options.refresh_interval),
      refresh_timeout_(options.refresh_timeout),
      limiter_(options.limiter_limit, options.limiter_period, options.limiter_burst),
      concurrent_(options.gate_places),
      transfers_(options.transfer_places),
      resolver_(options.name_lookup) {}

CloudFiles::~CloudFiles() {
  // The cancel must come before the join: the refresh loop ends only when its wait on life_ is cut
  // short, so joining first would block. The join must finish before the members go, because the
  // thread uses `this`.
  life_.Cancel();
  refresher_.JoinAll();
}

void CloudFiles::startRefreshLoop() {
  // Later calls do nothing, even when the thread could not be started the first time. The loop
  // waits before it works, so the first refresh comes one full interval after the start.
  std::call_once(refresh_once_, [this] {
    // Without a thread for it, a token near expiry is granted anew when it
    // is next used.
    (void)refresher_.Spawn([this] {
      while (!life_.ctx().WaitFor(refresh_interval_)) refreshTokens();
    });
  });
}

httpclient::Client CloudFiles::lineClient(std::string_view line) const {
  // A client is made for each call, but they all use the one transport.
  return httpclient::Client::NewWithBaseURL(
      line,
      {.timeout = httpclient::kDefaultTimeout, .transport = transfer_http_.transport(), .auth_expiry = auth_expiry_});
}

// ---------------------------------------------------------------- limits

Result<void> CloudFiles::withFsLimits(const Context& ctx, FsHold hold,
                                      const std::function<Result<void>(const Context&)>& op) {
  // A cancel stays a cancel, so the caller can tell it from a failure. Every other failed wait is
  // reported as busy. Errors of `op` itself do not pass through here.
  auto waitFailure = [](const Error& e) {
    return e.Is(ErrorKind::kCancelled) ? Error::Cancelled() : codedError(apperr::kNetwork, kMsgBusy);
  };
  // The rate limit comes before the gate, so a call waiting for its turn does not occupy a place
  // that another could use.
  if (auto r = limiter_.Wait(ctx); !r) return Fail(waitFailure(r.error()));
  // Whole transfers have places of their own, so long ones cannot use up those of the short calls.
  Gate& g = hold == FsHold::kWhole ? transfers_ : concurrent_;
  if (auto r = g.Acquire(ctx); !r) return Fail(waitFailure(r.error()));
  // Created only after Acquire succeeded, so the place is given back exactly once, however `op`
  // ends, and never when none was taken.
  struct GiveBack {
    Gate& g;
    ~GiveBack() { g.Release(); }
  } give_back{g};
  return op(ctx);
}

// ---------------------------------------------------------------- course mount folders

Result<std::string> CloudFiles::resolveRemotePath(const Context& ctx, std::string_view path, std::string_view scopeType,
                                                  int64_t id) {
  auto p = strings::BlankAsEmpty(path);
  // Refused for every scope, and before a course's mount folder is looked up. This is stricter
  // than joinCoursePath, which accepts ".." as long as it stays inside the course.
  if (hasParentElement(p)) return Fail(Invalid("路径不能包含“..”"));
  if (strings::TrimSpace(scopeType) != kScopeCourse) return p.empty() ? std::string("/") : std::string(p);
  auto source = TRY(loadCourseMountSource(ctx, id));
  return joinCoursePath(source, p);
}

Result<std::string> CloudFiles::resolveVisiblePath(const Context& ctx, std::string_view remote,
                                                   std::string_view scopeType, int64_t id) {
  auto p = strings::BlankAsEmpty(remote);
  if (strings::TrimSpace(scopeType) != kScopeCourse) return p.empty() ? std::string("/") : std::string(p);
  // The same source that resolveRemotePath joined on is taken off again. On a cache miss this asks
  // the server, so even turning a path back into its visible form can fail.
  auto source = TRY(loadCourseMountSource(ctx, id));
  return stripCourseSource(p, source);
}

Result<std::string> CloudFiles::loadCourseMountSource(const Context& ctx, int64_t courseID) {
  if (courseID <= 0) return Fail(Invalid("请选择课程"));
  // The login token is stored with each entry and given to the cache lookup, which ties a mount
  // folder to the login that fetched it.
  auto login = TRY(loadLoginToken(ctx));
  const auto now = clock_->Now();
  // Handed to Fresh before the fetch and to Store after it. Both calls must get the same variable,
  // and nothing in between may change it.
  uint64_t generation = 0;
  auto usable = [](const std::string& source) { return !source.empty(); };
  if (auto cached = course_roots_.Fresh(courseID, login, now, usable, generation)) return *cached;
  // A failed lookup fails this call only: the credential caches belong to
  // the login and are cleared by a login change alone.
  auto fetched = fetchCourseMountSource(ctx, courseID, login);
  if (!fetched) {
    // When the caller cancelled, the result is the cancellation, whatever error the fetch ended
    // with. A context that ended for another reason keeps the fetch's error.
    if (ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled)) return Fail(Error::Cancelled());
    return Fail(fetched.error());
  }
  // The lifetime counts from `now`, taken before the fetch: after a fetch of 2 seconds, the entry
  // has course_ttl_ less 2 seconds left.
  return course_roots_.Store(courseID, CourseSourceEntry{login, *fetched, now + course_ttl_}, generation);
}

Result<std::string> CloudFiles::fetchCourseMountSource(const Context& ctx, int64_t courseID, const std::string& login) {
  auto headers = BearerHeader(login);
  headers.emplace("x-client-id", std::string("8"));
  const auto& client = api_.client();
  CourseDetailResponse detail;
  // The result is kept instead of using TRY, because any failure here leads to the course list.
  // The error of this first request is dropped, and the caller sees that of the second.
  auto r =
      client.Get(ctx, {.Path = "/course", .Query = {{"id", std::to_string(courseID)}}, .Headers = headers}, detail);
  if (r) return normalizeCourseSource(detail.course.group.mountInfo.source);
  CourseListResponse list;
  TRY(client.Get(ctx, {.Path = "/courses", .Headers = headers}, list));
  // Owned courses are searched before joined ones, and the first match wins.
  for (const auto* courses : {&list.owned, &list.joined}) {
    for (const auto& c : *courses) {
      if (c.id == courseID) return normalizeCourseSource(c.group.mountInfo.source);
    }
  }
  return Fail(codedError(apperr::kBadData, "课程网盘路径获取失败，请稍后再试"));
}

// ---------------------------------------------------------------- path operations

Result<CloudFiles::PathTarget> CloudFiles::AddressPath(const Context& ctx, int64_t domain, std::string_view line,
                                                       std::string_view path, std::string_view scopeType,
                                                       int64_t teamID, bool allow_empty) {
  // The line, scope and empty-path checks need no network, so they come before resolveRemotePath,
  // which may have to fetch a course's mount folder. A malformed request therefore fails without a
  // course lookup.
  PathTarget t;
  t.line = TRY(checkRegionAndLine(domain, line));
  t.scope = TRY(normalizeScopeSelection(scopeType, teamID));
  auto p = strings::BlankAsEmpty(path);
  // With allow_empty, an empty path goes on and names the root: "/" in the personal space, the
  // mount folder in a course.
  if (p.empty() && !allow_empty) return Fail(Invalid(kMsgEmptyPath));
  t.remote = TRY(resolveRemotePath(ctx, p, t.scope.type, t.scope.id));
  return t;
}

Result<void> CloudFiles::runWithToken(const Context& ctx, int64_t domain, const PathTarget& target,
                                      std::string_view mode, const TokenOperation& op) {
  auto key = TRY(buildTokenCacheKey(domain, target.scope.type, target.scope.id, mode));
  // The line is checked for this key before `op` can run, so a refused line is never sent the
  // token.
  TRY(checkLine(ctx, key, target.line));
  return withTokenRetry(ctx, key, op);
}

Result<FileList> CloudFiles::List(const Context& ctx, int64_t domain, const PathTarget& target) {
  std::vector<FileItem> infos;
  // The operation takes no limits of its own, because listRemoteFilesWithToken does. A nested hold
  // would need two places for one call, and calls holding one each could wait for each other.
  TRY(runWithToken(ctx, domain, target, kAccessRead, [&](const std::string& token) -> Result<void> {
    infos = TRY(listRemoteFilesWithToken(ctx, target.line, token, ensureDirPath(target.remote)));
    return Ok();
  }));
  FileList out;
  // `target.remote` is the server's path. For a course the mount folder is taken off, so the
  // caller gets back a path it can send in again.
  out.path = TRY(resolveVisiblePath(ctx, target.remote, target.scope.type, target.scope.id));
  out.infos = std::move(infos);
  return out;
}

Result<void> CloudFiles::Rename(const Context& ctx, int64_t domain, const PathTarget& t, const std::string& to) {
  // The file server would replace an entry of the target's name: refuse it
  // while the target folder's listing holds one.
  if (const auto target = splitTargetName(to); target && !sameRemotePath(t.remote, to)) {
    // Same line and scope as the source, so only the folder differs. Listing it needs a read
    // token, while the rename below needs a write token.
    const PathTarget folder{t.line, t.scope, target->first};
    std::vector<FileItem> entries;
    TRY(runWithToken(ctx, domain, folder, kAccessRead, [&](const std::string& token) -> Result<void> {
      auto listed = listRemoteFilesWithToken(ctx, folder.line, token, folder.remote);
      if (!listed) {
        // A folder that does not exist yet holds nothing to replace.
        const auto coded = listed.error().AsCoded();
        // Success here leaves `entries` empty, so the name check finds nothing and the rename goes
        // ahead. Every other error stops it.
        return coded && coded->code == apperr::RemoteCode(15) ? Ok() : Result<void>(Fail(listed.error()));
      }
      entries = std::move(*listed);
      return Ok();
    }));
    for (const auto& e : entries) {
      // Names are compared exactly, letter case included.
      if (e.name == target->second) return Fail(Invalid(kMsgNameTaken));
    }
  }
  return runWithToken(ctx, domain, t, kAccessWrite, [&](const std::string& token) {
    // The limits are taken inside the token operation, so no place is held while a token is being
    // obtained. The listing above has already given its place back.
    return withFsLimits(ctx, FsHold::kShort, [&](const Context& c) {
      return lineClient(t.line).Patch(
          c, {.Path = "/fs", .Query = {{"path", t.remote}, {"target", to}}, .Headers = BearerHeader(token)});
    });
  });
}

Result<void> CloudFiles::Delete(const Context& ctx, int64_t domain, const PathTarget& t) {
  // Same nesting as in Rename: first the line check and a write token, then the rate limit and a
  // gate place, then the request.
  return runWithToken(ctx, domain, t, kAccessWrite, [&](const std::string& token) {
    return withFsLimits(ctx, FsHold::kShort, [&](const Context& c) {
      return lineClient(t.line).Delete(c,
                                       {.Path = "/fs", .Query = {{"path", t.remote}}, .Headers = BearerHeader(token)});
    });
  });
}

Result<void> CloudFiles::CreateFolder(const Context& ctx, int64_t domain, const PathTarget& target) {
  return runWithToken(ctx, domain, target, kAccessWrite, [&](const std::string& token) {
    return createRemoteFolderWithToken(ctx, target.line, token, target.remote);
  });
}

Result<EnvironmentFileStat> CloudFiles::CheckEnvironmentFile(const Context& ctx, int64_t domain, std::string_view line,
                                                             const std::string& path) {
  // Skips AddressPath: the scope is fixed to the personal space, and `path` goes to the server as
  // given.
  auto key = TRY(buildTokenCacheKey(domain, kScopePersonal, 0, kAccessRead));
  TRY(checkLine(ctx, key, line));
  FileStatResponse reply;
  bool missing = false;
  auto checked = withTokenRetry(ctx, key, [&](const std::string& token) -> Result<void> {
    return withFsLimits(ctx, FsHold::kShort, [&](const Context& c) -> Result<void> {
      // Both are reset on every run, so if the operation is repeated, an earlier "missing" or an
      // old stat cannot mix with the new answer.
      reply = {};
      missing = false;
      auto r = lineClient(line).Get(c,
                                    {.Path = "/fs/stat",
                                     .Query = {{"path", path}},
                                     .Headers = BearerHeader(token),
                                     .Timeout = operation_timeout_},
                                    reply);
      if (!r) {
        auto coded = r.error().AsCoded();
        // A missing file is an answer here, not a failure. It is returned as success with the flag
        // set, so that withTokenRetry does not see it as an error.
        if (coded && coded->code == apperr::RemoteCode(15)) {
          missing = true;
          return Ok();
        }
      }
      return r;
    });
  });
  if (!checked) return Fail(checked.error());
  if (missing) return EnvironmentFileStat{false, 0};
  // A successful reply without a stat is an error, not "missing", so a malformed answer is never
  // read as an absent file.
  if (!reply.stat) return Fail(codedError(apperr::kBadData, "环境文件状态响应异常"));
  return EnvironmentFileStat{true, reply.stat->size};
}

Result<std::vector<FileItem>> CloudFiles::listRemoteFilesWithToken(const Context& ctx, std::string_view line,
                                                                   const std::string& token, std::string_view path) {
  std::vector<FileItem> out;
  TRY(withFsLimits(ctx, FsHold::kShort, [&](const Context& c) -> Result<void> {
    FileListResponse reply;
    TRY(lineClient(line).Get(c, {.Path = "/fs", .Query = {{"path", std::string(path)}}, .Headers = BearerHeader(token)},
                             reply));
    // Moved out only after the request succeeded, so a failed call hands no partial list to the
    // caller.
    out = std::move(reply.infos);
    return Ok();
  }));
  return out;
}

Result<std::vector<FileItem>> CloudFiles::listRemoteFiles(const Context& ctx, std::string_view line,
                                                          std::string_view path, const TokenCacheKey& key) {
  // The trimmed line is used for both the check and the request, so the two cannot differ.
  auto l = TRY(checkRegionAndLine(key.Domain, line));
  TRY(checkLine(ctx, key, l));
  std::vector<FileItem> out;
  TRY(withTokenRetry(ctx, key, [&](const std::string& token) -> Result<void> {
    // The path is sent as it stands. Unlike List, nothing here adds the closing "/".
    out = TRY(listRemoteFilesWithToken(ctx, l, token, path));
    return Ok();
  }));
  return out;
}

Result<void> CloudFiles::createRemoteFolderWithToken(const Context& ctx, std::string_view line,
                                                     const std::string& token, std::string_view path) {
  auto dir = ensureDirPath(path);
  // The name comes from the folder form: "/a/b" becomes "/a/b/" and the form carries "b". For the
  // root it is "folder".
  auto form = newMultipartForm(folderBaseName(dir));
  if (!form) return Fail(codedError(apperr::kBadData, "创建文件夹请求异常，请稍后再试"));
  auto headers = BearerHeader(token);
  // Has to come from the same form as the body, because a multipart content type names the
  // boundary that separates the parts.
  headers["Content-Type"] = form->content_type;
  // The tail follows the head directly, so the part has no content.
  std::string body = form->head + form->tail;
  // The lambda refers to `dir`, `headers` and `body` of this call. That works because withFsLimits
  // runs it before returning.
  return withFsLimits(ctx, FsHold::kShort, [&](const Context& c) {
    return lineClient(line).Post(c, {.Path = "/fs", .Query = {{"path", dir}}, .Headers = headers, .Body = body});
  });
}

Result<void> CloudFiles::createRemoteFolder(const Context& ctx, std::string_view line, std::string_view path,
                                            const TokenCacheKey& key) {
  auto l = TRY(checkRegionAndLine(key.Domain, line));
  TRY(checkLine(ctx, key, l));
  // For callers that already hold a cache key. The key should carry write access, as
  // CreateFolder's does, since nothing here checks its mode.
  return withTokenRetry(ctx, key,
                        [&](const std::string& token) { return createRemoteFolderWithToken(ctx, l, token, path); });
}

}  // namespace zentora::fs

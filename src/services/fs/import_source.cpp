// Import sources: validation and dispatch of an import, the openers of the
// four source kinds, the size query, the browsing and listing of source
// folders with the S3 fold, and the copy of a whole cloud-space folder.
// Nothing is kept between calls; every stream opened here is closed here
// or handed to the caller, who closes it.
#include "services/fs/import_source.h"

#include <charconv>

#include "base/strings.h"
#include "base/url.h"
#include "internal/apperr/apperr.h"
#include "internal/logger/logger.h"
#include "services/fs/fs_service.h"
#include "services/fs/http_stream.h"
#include "services/fs/s3_client.h"
#include "services/fs/ssh_shared.h"
#include "services/fs/stream.h"
#include "services/fs/transfer.h"

namespace zentora::fs {
namespace {

Error Invalid(std::string_view message) { return codedError(apperr::kInvalidInput, message); }
Error Unavailable() { return codedError(apperr::kUnauthorized, "文件服务不可用"); }
Error SizeUnknown() { return Invalid("无法获取源文件大小"); }

// Done is asked first because Err's error is read without a check. An expired deadline also ends
// the context but is not taken for a cancellation.
bool IsCancelled(const Context& ctx) { return ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled); }

// A failure of a step before the bytes move: the cancellation when the
// caller cancelled, else the step's own error.
Error StepFailure(const Context& ctx, const Error& e) { return IsCancelled(ctx) ? Error::Cancelled() : e; }

// Trimmed and lower-cased in one place, so that " S3 " and "s3" take the same branch wherever the
// type is compared.
std::string SourceType(const ImportSourceOptions& o) { return strings::ToLower(strings::TrimSpace(o.sourceType)); }

// Only a trailing slash in the options marks a folder; the server is not asked. On it
// importFromSource takes the folder copy and ResolveImportSourceSize answers 0.
bool IsNetdiskFolder(const ImportSourceOptions& o) {
  return SourceType(o) == "netdisk" && strings::TrimSpace(o.netdiskPath).ends_with('/');
}

// The entries whose names may stand in a path; the others are logged.
std::vector<FileItem> KeepAcceptable(std::vector<FileItem> items, std::string_view source, std::string_view folder) {
  std::erase_if(items, [&](const FileItem& item) { return !keepSourceEntryName(source, folder, item.name); });
  return items;
}

HttpStreamOptions StreamOptions(const FsService& svc) {
  HttpStreamOptions o;
  o.stall_limit = svc.options().stall_limit;
  o.stall_watcher = svc.options().stall_watcher;
  o.buffer_limit = svc.options().import_buffer_bytes;
  return o;
}

// The size a streamed reply declares: its Content-Length header.
Result<int64_t> resolveContentLength(const HttpBodyReader& reply) {
  const std::string header = reply.Header("Content-Length").value_or("");
  auto text = strings::TrimSpace(header);
  if (text.empty()) return Fail(Invalid("导入源未提供文件大小，请改用可返回 Content-Length 的地址"));
  int64_t size = 0;
  // from_chars stops at the first character it cannot use, so the end is compared too and "12abc"
  // is refused. "-1" parses and is caught by the sign check, while 0 is a valid size.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size() || size < 0) return Fail(Invalid("导入源文件大小无效"));
  return size;
}

// The refusal of a reply whose status is outside 200 to 299: 1002 with the
// body (its first 64 KiB, made fit to show) or "http <status>".
Error StatusRefusal(const std::string& at, HttpBodyReader& body) {
  // readCapped closes the body, so callers can return this error at once. A body that is blank
  // after cleaning gives a text such as "http 404", so the message is never empty.
  const int status = body.status();
  auto message = sanitizeRemoteMessage(readCapped(body, kMaxErrorBody));
  if (message.empty()) message = "http " + std::to_string(status);
  Error e = codedError(apperr::kUnauthorized, message);
  logInterfaceError("GET", at, status, e);
  return e;
}

// A 2xx reply of a file server that is an error envelope, not a file.
bool IsEnvelope(const HttpBodyReader& body) {
  // The type is searched, not compared, so "application/json; charset=utf-8" matches too. A JSON
  // file sent with a Content-Disposition header is still taken as a file.
  auto type = strings::ToLower(strings::TrimSpace(body.Header("Content-Type").value_or("")));
  auto disposition = body.Header("Content-Disposition");
  return type.find("application/json") != std::string::npos && !disposition;
}

struct RemoteEnvelope {
  int64_t code = 0;
  std::string msg;
  ZJSON_FIELDS(RemoteEnvelope, code, msg)
};

// ---------------------------------------------------------------- netdisk

struct NetdiskSource {
  std::string line;
  TokenCacheKey key;
  std::string remote;
};

// Turns the options into the line, token key and remote path that the file stream, the folder copy
// and the folder listing all start from. Line, scope and path are checked before resolveRemotePath
// is called, so a plain input error shows first. The key is built for reading, unlike the one in
// CopyTarget.
Result<NetdiskSource> resolveNetdiskSourcePath(const Context& ctx, FsService& svc, const ImportSourceOptions& o) {
  auto line = strings::TrimSpace(o.netdiskLine);
  if (o.netdiskDomain < 0 || line.empty()) return Fail(Invalid("源区域或线路无效"));
  auto scope = TRY(normalizeScopeSelection(o.netdiskScopeType, o.netdiskTeamID));
  if (scope.type == kScopeInstance) return Fail(Invalid("暂不支持从实例网盘导入"));
  auto path = strings::BlankAsEmpty(o.netdiskPath);
  if (path.empty()) return Fail(Invalid("源文件路径不能为空"));
  auto remote = svc.resolveRemotePath(ctx, path, scope.type, scope.id);
  if (!remote) return Fail(StepFailure(ctx, remote.error()));
  NetdiskSource out;
  out.key = TRY(buildTokenCacheKey(o.netdiskDomain, scope.type, scope.id, kAccessRead));
  out.line = std::string(line);
  out.remote = std::move(*remote);
  return out;
}

// GET /fs of a file of the source scope with its read token, as a stream.
Result<ImportSourceStream> openRemoteFileStream(const Context& ctx, FsService& svc, const NetdiskSource& src,
                                                std::string_view remote) {
  if (auto r = svc.checkLine(ctx, src.key, src.line); !r) return Fail(StepFailure(ctx, r.error()));
  auto target = svc.lineClient(src.line).BuildURL("/fs", {{"path", std::string(remote)}});
  if (!target) {
    logInterfaceError("GET", src.line + "/fs", 0, target.error());
    return Fail(codedError(apperr::kBadData, kMsgBadURL));
  }
  ImportSourceStream out;
  // out is filled only by the last two assignments, so a failed run leaves no half-set stream
  // behind. The TRY inside returns from the lambda, not from the function, so withTokenRetry sees
  // each failure with its error.
  TRY(svc.withTokenRetry(ctx, src.key, [&](const std::string& token) -> Result<void> {
    auto reply = TRY(openHTTPStream(ctx, svc.transferHTTPClient(), *target, {{"Authorization", "Bearer " + token}},
                                    StreamOptions(svc)));
    auto& body = *reply.body;
    if (body.status() < 200 || body.status() > 299) return Fail(StatusRefusal(reply.url, body));
    if (IsEnvelope(body)) {
      // One byte more than the limit is asked for, so that a body of 65537 bytes or more shows as
      // too long. Such a cut text is not decoded and the general error stays.
      auto text = readCapped(body, kMaxErrorBody + 1);
      Error e = codedError(apperr::kBadData, kMsgBadResponse);
      if (text.size() <= kMaxErrorBody) {
        auto env = json::Decode<RemoteEnvelope>(text);
        // A code of 0 names no remote error, so the general bad-response error is kept for it.
        if (env && env->code != 0) e = apperr::RemoteFailure(env->code, sanitizeRemoteMessage(env->msg));
      }
      logInterfaceError("GET", reply.url, body.status(), e);
      return Fail(e);
    }
    auto size = resolveContentLength(body);
    if (!size) {
      (void)body.Close();
      return Fail(size.error());
    }
    out.size = *size;
    out.reader = std::move(reply.body);
    return Ok();
  }));
  return out;
}

Result<ImportSourceStream> openNetdiskImportSource(const Context& ctx, FsService& svc, const ImportSourceOptions& o) {
  auto src = TRY(resolveNetdiskSourcePath(ctx, svc, o));
  if (src.remote.ends_with('/')) return Fail(Invalid("请选择源文件"));
  return openRemoteFileStream(ctx, svc, src, src.remote);
}

// ---------------------------------------------------------------- http

Result<ImportSourceStream> openHTTPImportSource(const Context& ctx, FsService& svc, const ImportSourceOptions& o) {
  std::string link(strings::TrimSpace(o.httpURL));
  if (link.empty()) return Fail(Invalid("HTTP 链接不能为空"));
  auto parsed = url::Parse(link);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return Fail(Invalid("HTTP 链接格式无效"));
  // openHTTPStream checks the scheme of redirect targets but not that of the first URL, so that
  // one is checked here.
  if (parsed->scheme != "http" && parsed->scheme != "https") return Fail(Invalid("仅支持 HTTP/HTTPS 链接"));
  auto reply = TRY(openHTTPStream(ctx, svc.transferHTTPClient(), link, {}, StreamOptions(svc)));
  auto& body = *reply.body;
  if (body.status() < 200 || body.status() > 299) return Fail(StatusRefusal(reply.url, body));
  auto size = resolveContentLength(body);
  if (!size) {
    (void)body.Close();
    return Fail(size.error());
  }
  ImportSourceStream out;
  out.size = *size;
  out.reader = std::move(reply.body);
  return out;
}

// ---------------------------------------------------------------- s3

Result<S3Client> newS3ImportClient(FsService& svc, const ImportSourceOptions& o) {
  auto settings = TRY(readS3Settings(o));
  return S3Client(std::move(settings), svc.transferHTTPClient(), StreamOptions(svc), svc.options().s3_page_size);
}

Result<ImportSourceStream> openS3ImportSource(const Context& ctx, FsService& svc, const ImportSourceOptions& o) {
  auto client = TRY(newS3ImportClient(svc, o));
  // Leading slashes are no part of the key asked for: "/a/b.txt" becomes "a/b.txt", and a text of
  // slashes alone ends up empty and is refused.
  auto key = strings::TrimLeft(strings::BlankAsEmpty(o.s3Key), "/");
  if (key.empty()) return Fail(Invalid("S3 Object Key 不能为空"));
  if (key.ends_with('/')) return Fail(Invalid("请选择 S3 对象文件"));
  return client.GetObject(ctx, key,
                          {codedError(apperr::kUnauthorized, "读取 S3 对象失败"),
                           codedError(apperr::kUnauthorized, "获取 S3 对象信息失败")});
}

Result<FileList> browseS3ImportSource(const Context& ctx, FsService& svc, std::string_view path,
                                      const ImportSourceOptions& o) {
  auto client = TRY(newS3ImportClient(svc, o));
  const std::string prefix = normalizeS3ListPrefix(path);
  // The fold and the listing must get the same prefix, because S3Folder drops a key that does not
  // start with its own.
  S3Folder folder(prefix);
  auto listed = client.ListAll(ctx, prefix, [&](const S3Object& obj) { folder.Add(obj.key, obj.size, obj.modified); });
  if (!listed) {
    // The order decides what the user sees: a cancellation first, then an overlong listing with
    // its own error, and only then the general text, for which namingRefusedCertificate also gets
    // the raw error. Entries folded before the failure are dropped.
    if (IsCancelled(ctx)) return Fail(Error::Cancelled());
    if (isS3ListTooLong(listed.error())) return Fail(listed.error());
    return Fail(namingRefusedCertificate(codedError(apperr::kUnauthorized, "读取 S3 文件列表失败"), listed.error()));
  }
  FileList out;
  out.path = "/" + prefix;
  out.infos = folder.Take();
  return out;
}

// Entries the user browses: names that cannot stand in a path are left out
// (and logged); a folder import keeps them and reports each as a failed
// child.
Result<FileList> forBrowsing(Result<FileList> list, std::string_view source) {
  if (list) list->infos = KeepAcceptable(std::move(list->infos), source, list->path);
  return list;
}

// ---------------------------------------------------------------- dispatch

Result<ImportSourceStream> openImportSource(const Context& ctx, FsService& svc, const ImportSourceOptions& o) {
  // A type that matches none of the four, the empty one included, ends as invalid input. On
  // success the caller owns the stream and closes it through CloseStream.
  auto type = SourceType(o);
  if (type == "s3") return openS3ImportSource(ctx, svc, o);
  if (type == "ssh") return svc.openSSHImportSource(ctx, o);
  if (type == "http") return openHTTPImportSource(ctx, svc, o);
  if (type == "netdisk") return openNetdiskImportSource(ctx, svc, o);
  return Fail(Invalid("导入源类型不支持"));
}

// Closes the stream whatever happens, keeping the first failure.
Result<void> CloseStream(ImportSourceStream& stream) {
  // The reset below makes a second call a plain success, since a stream without a reader has
  // nothing left to close.
  if (!stream.reader) return Ok();
  auto r = stream.reader->Close();
  stream.reader.reset();
  return r;
}

// ---------------------------------------------------------------- folder copy

struct CopyTarget {
  std::string line;
  TokenCacheKey key;
};

// One file of the source folder into the target folder.
Result<void> copyNetdiskFile(const Context& ctx, FsService& svc, const NetdiskSource& src, std::string_view from,
                             const CopyTarget& dst, std::string_view to) {
  auto stream = TRY(openRemoteFileStream(ctx, svc, src, from));
  // The plain pointer is lent to the upload's callback. stream keeps the ownership and is closed
  // only after uploadFromReader has returned, so the pointer stays valid throughout.
  auto* reader = stream.reader.get();
  auto uploaded = uploadFromReader(
      ctx, &svc, dst.key, dst.line, to, randomChecksumLikeMD5(), stream.size,
      [reader](char* buf, size_t max) { return reader->Read(buf, max); }, nullptr);
  auto closed = CloseStream(stream);
  // The upload's error outranks the close's. A failed close after a good upload still fails the
  // file here, unlike in importFromSource, which ignores it.
  if (!uploaded) return uploaded;
  return closed;
}

// Depth first, one entry at a time, with a stack of its own rather than
// recursion, so no listing can exhaust the thread's stack.
Result<void> copyNetdiskDirectory(const Context& ctx, FsService& svc, const NetdiskSource& src, std::string source_dir,
                                  const CopyTarget& dst, std::string target_dir) {
  struct Frame {
    std::string from;
    std::string to;
    std::vector<FileItem> entries;
    size_t next = 0;
  };
  // Reads one folder into a frame. Names such as ".." are filtered out before they are joined to a
  // path, for the source side and the target side alike.
  auto list = [&](const std::string& from, const std::string& to) -> Result<Frame> {
    auto entries = svc.listRemoteFiles(ctx, src.line, from, src.key);
    if (!entries) return Fail(StepFailure(ctx, entries.error()));
    return Frame{from, to, KeepAcceptable(std::move(*entries), "netdisk", from), 0};
  };
  std::vector<Frame> stack;
  stack.push_back(TRY(list(source_dir, target_dir)));
  while (!stack.empty()) {
    // top refers into the vector, so it must not be used after the push_back below, which may move
    // the frames.
    auto& top = stack.back();
    // A finished folder leaves the stack and its parent goes on at its own next index. An empty
    // subfolder ends here at once, already created in the target.
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    // next moves on before the work, so the parent later resumes with the following entry. With
    // the entries b (a folder holding y) and x, the order is: create b, copy b/y, copy x.
    const FileItem item = top.entries[top.next++];
    const std::string& name = item.name;
    if (item.isDir) {
      auto from = joinRemotePath(top.from, name, true);
      auto to = joinRemotePath(top.to, name, true);
      // The target folder is made before anything is copied into it. The first failure ends the
      // whole copy, and what was copied until then stays.
      if (auto r = svc.createRemoteFolder(ctx, dst.line, to, dst.key); !r) return Fail(StepFailure(ctx, r.error()));
      auto child = TRY(list(from, to));
      stack.push_back(std::move(child));
      continue;
    }
    TRY(copyNetdiskFile(ctx, svc, src, joinRemotePath(top.from, name, false), dst,
                        joinRemotePath(top.to, name, false)));
  }
  return Ok();
}

Result<void> importNetdiskDirectory(const Context& ctx, FsService& svc, const ImportSourceOptions& o,
                                    const CopyTarget& dst, std::string_view target_remote) {
  // The source is resolved before the target folder is created, so bad source options leave
  // nothing behind. The source folder's own name is not added: its entries land directly in the
  // target folder.
  auto src = TRY(resolveNetdiskSourcePath(ctx, svc, o));
  auto from = ensureDirPath(src.remote);
  auto to = ensureDirPath(target_remote);
  if (auto r = svc.createRemoteFolder(ctx, dst.line, to, dst.key); !r) return Fail(StepFailure(ctx, r.error()));
  return copyNetdiskDirectory(ctx, svc, src, from, dst, to);
}

// ---------------------------------------------------------------- import

Result<void> importFromSource(const Context& ctx, FsService& svc, int64_t domain, std::string_view line_in,
                              std::string_view targetPath, std::string_view scopeType, int64_t teamID,
                              const ImportSourceOptions& o, ProgressReporter* reporter) {
  // Settles the target first and opens the source afterwards, so a wrong line, scope or path fails
  // before the source is contacted. The bytes then flow from the source's reader into the upload
  // as the upload asks for them.
  auto line = TRY(checkRegionAndLine(domain, line_in));
  auto scope = TRY(normalizeScopeSelection(scopeType, teamID));
  if (scope.type == kScopeInstance) return Fail(Invalid("实例网盘暂不支持导入"));
  auto target = strings::BlankAsEmpty(targetPath);
  if (target.empty()) return Fail(Invalid("目标文件路径不能为空"));
  auto remote = svc.resolveRemotePath(ctx, target, scope.type, scope.id);
  if (!remote) return Fail(StepFailure(ctx, remote.error()));

  CopyTarget dst{line, TRY(buildTokenCacheKey(domain, scope.type, scope.id, kAccessWrite))};
  if (auto r = svc.checkLine(ctx, dst.key, dst.line); !r) return Fail(StepFailure(ctx, r.error()));
  // Tested before the slash check that follows, since a folder copy may name its target with a
  // trailing slash while a single file may not. The folder copy is given no reporter, so progress
  // is reported for a single file only.
  if (IsNetdiskFolder(o)) return importNetdiskDirectory(ctx, svc, o, dst, *remote);
  if (remote->ends_with('/')) return Fail(Invalid("目标文件路径无效"));

  auto stream = TRY(openImportSource(ctx, svc, o));
  // A negative size means unknown. uploadFromReader is told the size up front, so such a source is
  // refused before the upload starts.
  if (stream.size < 0) {
    (void)CloseStream(stream);
    return Fail(SizeUnknown());
  }
  auto* reader = stream.reader.get();
  auto uploaded = uploadFromReader(
      ctx, &svc, dst.key, dst.line, *remote, randomChecksumLikeMD5(), stream.size,
      [reader](char* buf, size_t max) { return reader->Read(buf, max); }, reporter);
  (void)CloseStream(stream);
  return uploaded;
}

}  // namespace

// ---------------------------------------------------------------- names and the fold

bool acceptableEntryName(std::string_view name) {
  // A name must stay one path segment: a slash would add levels, "." and ".." would point
  // elsewhere, and a NUL would end the text early in C-style calls. A name like "..." passes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool keepSourceEntryName(std::string_view source, std::string_view folder, std::string_view name) {
  // source and folder only go into the log entry. Without a default logger the name is still
  // refused.
  if (acceptableEntryName(name)) return true;
  if (auto log = logger::Default()) {
    log->Log(logger::Source::kBackend, logger::Level::kWarn, "import_source_name_dropped",
             {{"sourceType", std::string(source)}, {"folder", std::string(folder)}, {"name", std::string(name)}});
  }
  return false;
}

std::string normalizeS3ListPrefix(std::string_view path) {
  // The closing slash keeps a folder apart from its neighbours: "/a/b" becomes "a/b/", which does
  // not match "a/bc". An empty path or "/" gives the empty prefix, which lists from the root.
  auto p = strings::TrimLeft(strings::BlankAsEmpty(path), "/");
  if (p.empty()) return "";
  std::string clean = cleanSlashPath(p);
  while (clean.ends_with('/')) clean.pop_back();
  if (clean == "." || clean.empty()) return "";
  return clean + "/";
}

void S3Folder::Add(std::string_view key, int64_t size, const Timestamp& modified) {
  // A key outside the listed folder is no entry of it, whatever the server
  // sent: following it would walk a tree that is not there.
  if (!key.starts_with(prefix_)) return;
  // With the prefix "a/", the key "a/x" gives the file x, "a/b/c" and "a/b/d" give the folder b
  // once, and "a/" gives nothing.
  std::string_view name = key.substr(prefix_.size());
  if (name.empty()) return;  // the listed folder's own marker
  auto slash = name.find('/');
  if (slash == std::string_view::npos) {
    FileItem item;
    item.name = std::string(name);
    item.size = size;
    item.modTime = modified;
    // An object comes with one time, so it serves as both. Files are not checked against folders_:
    // under an empty prefix, the keys "b" and "b/c" give a file b and a folder b.
    item.createTime = modified;
    items_.push_back(std::move(item));
    return;
  }
  // Anything with a "/" after the prefix, a zero-byte marker "name/"
  // included, is the folder of its first segment, listed once.
  auto segment = name.substr(0, slash);
  if (folders_.contains(segment)) return;
  folders_.emplace(segment);
  FileItem item;
  item.name = std::string(segment);
  item.isDir = true;
  items_.push_back(std::move(item));
}

// ---------------------------------------------------------------- entry points

Result<void> ImportFromSourceWithProgress(const Context& ctx, FsService* service, int64_t domain, std::string_view line,
                                          std::string_view targetPath, std::string_view scopeType, int64_t teamID,
                                          const ImportSourceOptions& options, ProgressReporter* reporter) {
  if (!service) return Fail(Unavailable());
  return importFromSource(ctx, *service, domain, line, targetPath, scopeType, teamID, options, reporter);
}

Result<int64_t> ResolveImportSourceSize(const Context& ctx, FsService* service, const ImportSourceOptions& options) {
  if (!service) return Fail(Unavailable());
  if (IsNetdiskFolder(options)) return int64_t{0};
  // The stream is opened only to learn the size the source declares. It is closed before the size
  // is judged, so both outcomes release it.
  auto stream = TRY(openImportSource(ctx, *service, options));
  const int64_t size = stream.size;
  (void)CloseStream(stream);
  if (size < 0) return Fail(SizeUnknown());
  return size;
}

Result<void> FsService::ImportFromSource(const Context& ctx, int64_t domain, const std::string& line,
                                         const std::string& targetPath, const std::string& scopeType, int64_t teamID,
                                         const ImportSourceOptions& options) {
  return importFromSource(ctx, *this, domain, line, targetPath, scopeType, teamID, options, nullptr);
}

Result<FileList> FsService::BrowseImportSource(const Context& caller, const ImportSourceOptions& options,
                                               const std::string& path) {
  // This time limit covers the whole browse; ListImportSourceDirectory runs under its caller's
  // context alone.
  auto ctx = caller.ChildWithTimeout(options_.operation_timeout);
  auto type = SourceType(options);
  if (type == "s3") return forBrowsing(browseS3ImportSource(ctx, *this, path, options), "s3");
  if (type == "ssh") return forBrowsing(browseSSHImportSource(ctx, path, options), "ssh");
  return Fail(Invalid("导入源不支持远端浏览"));
}

// The folder comes from the options instead of a separate argument, and names are not filtered
// here, unlike in BrowseImportSource. An HTTP link is refused along with the unknown types.
Result<FileList> FsService::ListImportSourceDirectory(const Context& ctx, const ImportSourceOptions& options) {
  auto type = SourceType(options);
  if (type == "ssh") return browseSSHImportSource(ctx, options.sshPath, options);
  if (type == "s3") return browseS3ImportSource(ctx, *this, options.s3Key, options);
  if (type != "netdisk") return Fail(Invalid("导入源类型不支持目录导入"));
  auto src = TRY(resolveNetdiskSourcePath(ctx, *this, options));
  auto folder = ensureDirPath(src.remote);
  auto entries = listRemoteFiles(ctx, src.line, folder, src.key);
  if (!entries) return Fail(StepFailure(ctx, entries.error()));
  FileList out;
  out.path = folder;
  out.infos = std::move(*entries);
  return out;
}

}  // namespace zentora::fs

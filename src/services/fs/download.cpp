#include "services/fs/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/apperr/apperr.h"
#include "services/fs/names.h"
#include "services/fs/stream.h"
#include "services/fs/transfer_steps.h"

namespace zentora::fs {

using namespace transfer_steps;

namespace {

namespace stdfs = std::filesystem;

// ---------------------------------------------------------------- download

// One download into the transfer's partial file.
class Downloader {
 public:
  // `owner` names the file: its URL, region and space.
  Downloader(const Context& ctx, FsService& svc, PartialDownloadInfo owner, std::string token, stdfs::path local,
             ProgressReporter* reporter)
      : ctx_(ctx),
        svc_(svc),
        owner_(std::move(owner)),
        url_(owner_.source),
        token_(std::move(token)),
        local_(std::move(local)),
        part_(partialDownloadPath(local_)),
        info_path_(partialDownloadInfoPath(local_)),
        reporter_(reporter) {}

  Result<void> Run() {
    const int64_t have = PartialSize();
    // Only a partial of this very file is continued; any other is written
    // over from byte 0.
    std::optional<PartialDownloadInfo> info;
    if (have > 0) {
      if (auto text = paths::ReadFile(info_path_)) {
        auto rec = json::Decode<PartialDownloadInfo>(*text);
        if (rec && SameFile(*rec)) info = std::move(*rec);
      }
    }
    auto reply = TRY(Exchange(info ? have : 0, have, info));
    if (reply.stale) reply = TRY(Exchange(0, have, std::nullopt));
    if (reply.status == 416 && reply.ranged) {
      auto total = parseContentRangeTotal(reply.header("Content-Range").value_or(""));
      if (total && *total == have && SameVersion(*info, reply.headers, total)) {
        TRY(PutInPlace());
        Report(reporter_, have, 0);
        return Ok();
      }
      reply = TRY(Exchange(0, have, std::nullopt));
    }
    if (!reply.to_file) return Fail(RefusalOf(reply));
    TRY(PutInPlace());
    Report(reporter_, count_, 0);
    return Ok();
  }

 private:
  struct Outcome {
    int status = 0;
    bool ranged = false;   // a Range was sent
    bool to_file = false;  // the body went to the partial file
    bool stale = false;    // the partial belongs to another version of the file
    httpclient::HeaderList headers;
    std::string body;  // any other body
    std::optional<std::string> header(std::string_view name) const { return httpclient::FindHeader(headers, name); }
  };

  int64_t PartialSize() const {
    struct stat st {};
    if (::stat(part_.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
  }

  // One stat instead of a mkdir and a stat per element of the path: the
  // folder of a download usually exists already (the other files of its
  // folder put it there).
  static bool IsDirectory(const stdfs::path& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  bool SameFile(const PartialDownloadInfo& rec) const {
    return rec.source == owner_.source && rec.domain == owner_.domain && rec.scope == owner_.scope &&
           rec.scopeId == owner_.scopeId;
  }

  static std::string HeaderValue(const httpclient::HeaderList& headers, std::string_view name) {
    return std::string(strings::TrimSpace(httpclient::FindHeader(headers, name).value_or("")));
  }

  // Whether a reply to a resumed request speaks of the version the partial
  // was cut from: the same size and, where both sides name one, the same
  // validator.
  static bool SameVersion(const PartialDownloadInfo& rec, const httpclient::HeaderList& headers,
                          std::optional<int64_t> total) {
    if (rec.size >= 0 && total && *total != rec.size) return false;
    auto etag = HeaderValue(headers, "ETag");
    if (!rec.etag.empty() && !etag.empty()) return etag == rec.etag;
    auto modified = HeaderValue(headers, "Last-Modified");
    if (!rec.lastModified.empty() && !modified.empty()) return modified == rec.lastModified;
    return true;
  }

  // The If-Range value of a resume: a strong ETag, else the Last-Modified
  // date, else none.
  static std::string IfRange(const PartialDownloadInfo& rec) {
    if (!rec.etag.empty() && !rec.etag.starts_with("W/")) return rec.etag;
    return rec.lastModified;
  }

  void DropPartial() const {
    ::unlink(part_.c_str());
    ::unlink(info_path_.c_str());
  }

  // One request; a file body is streamed into the partial file, any other
  // body is kept for RefusalOf. `existing` is what the partial file held;
  // `info` is its record when it is resumed from `offset`.
  Result<Outcome> Exchange(int64_t offset, int64_t existing, const std::optional<PartialDownloadInfo>& info) {
    const auto& opts = svc_.options();
    StallWatch watch(opts.stall_watcher, ctx_, opts.stall_limit);
    Outcome out;
    out.ranged = offset > 0;
    std::optional<Error> local_failure;  // a file error or a refused range, returned as it is
    std::optional<int64_t> expected_total;
    int fd = -1;
    SteadyClock::time_point last_at;
    int64_t last_count = 0;

    auto write_all = [&](std::string_view data) -> Result<void> {
      while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail(paths::SystemError("write", part_, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
      return Ok();
    };

    httpclient::HttpRequest req;
    req.method = "GET";
    req.url = url_;
    req.transfer_buffer = kTransferBufferSize;
    req.headers.emplace_back("Authorization", "Bearer " + token_);
    if (offset > 0) {
      req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
      if (auto validator = IfRange(*info); !validator.empty()) req.headers.emplace_back("If-Range", validator);
    }

    req.on_headers = [&](const httpclient::HttpResponse& resp) -> Result<void> {
      watch.Touch();
      out.status = resp.status;
      out.headers = resp.headers;
      if (resp.status < 200 || resp.status > 299) return Ok();
      auto type = strings::ToLower(strings::TrimSpace(resp.Header("Content-Type").value_or("")));
      auto disposition = strings::TrimSpace(resp.Header("Content-Disposition").value_or(""));
      if (type.find("application/json") != std::string::npos && disposition.empty()) return Ok();

      const bool resume = offset > 0 && resp.status == 206;
      if (resp.status == 206) {
        // A partial reply must start exactly where this file goes on.
        auto range = parseContentRange(resp.Header("Content-Range").value_or(""));
        if (!range || range->start != (resume ? offset : 0)) {
          local_failure = codedError(apperr::kBadData, kMsgBadResponse);
          return Fail(*local_failure);
        }
        if (resume && !SameVersion(*info, resp.headers, range->total)) {
          out.stale = true;
          return Fail(Error::Text("the partial file belongs to another version of the file"));
        }
        expected_total = range->total;
      } else if (auto length = ParseWhole(resp.Header("Content-Length").value_or(""))) {
        expected_total = *length;
      }

      if (auto parent = part_.parent_path(); !parent.empty() && !IsDirectory(parent)) {
        if (auto r = paths::MakePrivateDirs(parent); !r) {
          local_failure = r.error();
          return Fail(*local_failure);
        }
      }
      if (resume) {
        fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
          local_failure = paths::SystemError("seek", part_, errno);
          return Fail(*local_failure);
        }
      } else {
        fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      }
      if (fd < 0) {
        local_failure = paths::SystemError("open", part_, errno);
        return Fail(*local_failure);
      }
      if (!resume && expected_total && *expected_total <= static_cast<int64_t>(kTransferBufferSize)) {
        // A file that fits in one buffer is not worth resuming: no record,
        // so a partial of it left behind is fetched again from byte 0.
        ::unlink(info_path_.c_str());
      } else if (!resume) {
        // The emptied partial now belongs to this reply's file.
        PartialDownloadInfo rec = owner_;
        rec.size = expected_total.value_or(-1);
        rec.etag = HeaderValue(resp.headers, "ETag");
        rec.lastModified = HeaderValue(resp.headers, "Last-Modified");
        auto text = json::Encode(rec);
        auto written = text ? paths::WriteFileAtomic(info_path_, *text, 0600) : Result<void>(Fail(text.error()));
        if (!written) {
          local_failure = written.error();
          return Fail(*local_failure);
        }
      }
      out.to_file = true;
      if (!resume && existing > 0) Report(reporter_, 0, 0);
      count_ = resume ? offset : 0;
      last_at = SteadyClock::now();
      last_count = count_;
      if (resume) Report(reporter_, count_, 0);
      return Ok();
    };

    req.body_sink = [&](std::string_view data) -> Result<void> {
      watch.Touch();
      if (!out.to_file) {
        out.body.append(data);
        return Ok();
      }
      if (auto r = write_all(data); !r) {
        local_failure = r.error();
        return r;
      }
      count_ += static_cast<int64_t>(data.size());
      auto now = SteadyClock::now();
      if (now - last_at >= opts.progress_interval) {
        Report(reporter_, count_, Speed(count_ - last_count, now - last_at));
        last_at = now;
        last_count = count_;
      }
      return Ok();
    };

    auto resp = svc_.transferHTTPClient().Do(watch.ctx(), req);
    if (out.stale) return out;
    if (fd >= 0) ::close(fd);
    if (local_failure) {
      // A refused range is the server's fault; a local file failure is not
      // an exchange failure and goes back to the caller as it is.
      if (local_failure->AsCoded()) logInterfaceError("GET", url_, out.status, local_failure);
      return Fail(*local_failure);
    }
    if (!resp) {
      auto mapped = transportFailure(ctx_, watch, resp.error());
      logInterfaceError("GET", url_, 0, watch.Fired() ? Stalled() : resp.error());
      return Fail(mapped);
    }
    if (resp->body_error) {
      if (ctx_.Done()) return Fail(ctx_.Err().error());
      if (watch.Fired()) {
        logInterfaceError("GET", url_, out.status, Stalled());
        return Fail(codedError(apperr::kNetwork, kMsgTimeout));
      }
      logInterfaceError("GET", url_, out.status, *resp->body_error);
      if (!out.to_file) return Fail(codedError(apperr::kBadData, kMsgBadResponse));
      return Fail(*resp->body_error);
    }
    if (out.to_file && expected_total && count_ != *expected_total) {
      // A body that ends short or long of the file's size is not the file.
      if (count_ > *expected_total) DropPartial();
      Error e = codedError(apperr::kBadData, kMsgBadResponse);
      logInterfaceError("GET", url_, out.status,
                        e.Wrap("received " + std::to_string(count_) + " of " + std::to_string(*expected_total)));
      return Fail(e);
    }
    return out;
  }

  // The error of a reply that carried no file: a refusal by status or the
  // server's envelope.
  Error RefusalOf(const Outcome& reply) const {
    if (reply.status < 200 || reply.status > 299) {
      Error e = codedError(apperr::kUnauthorized, httpclient::StatusMessage(reply.status, reply.body,
                                                                            reply.header("Content-Type").value_or("")));
      logInterfaceError("GET", url_, reply.status, e);
      return e;
    }
    Error e = codedError(apperr::kBadData, kMsgBadResponse);
    auto env = json::Decode<RemoteEnvelope>(reply.body);
    if (env && env->code != 0) e = apperr::RemoteFailure(env->code, env->msg);
    logInterfaceError("GET", url_, reply.status, e);
    return e;
  }

  Result<void> PutInPlace() const {
    if (::rename(part_.c_str(), local_.c_str()) != 0) return Fail(paths::SystemError("rename", local_, errno));
    ::unlink(info_path_.c_str());
    return Ok();
  }

  const Context& ctx_;
  FsService& svc_;
  const PartialDownloadInfo owner_;
  const std::string url_;
  const std::string token_;
  const stdfs::path local_;
  const stdfs::path part_;
  const stdfs::path info_path_;
  ProgressReporter* const reporter_;
  int64_t count_ = 0;
};

Result<void> downloadFile(const Context& ctx, FsService& svc, int64_t domain, std::string_view line,
                          const ScopeSelection& scope, const std::string& token, const std::string& remote,
                          const stdfs::path& local, ProgressReporter* reporter) {
  auto url = svc.lineClient(line).BuildURL("/fs", {{"path", remote}});
  if (!url) {
    logInterfaceError("GET", TrimmedLine(line) + "/fs", 0, url.error());
    return Fail(codedError(apperr::kBadData, kMsgBadURL));
  }
  PartialDownloadInfo owner;
  owner.source = *url;
  owner.domain = domain;
  owner.scope = scope.type;
  owner.scopeId = scope.id;
  return Downloader(ctx, svc, std::move(owner), token, local, reporter).Run();
}

}  // namespace

// The longest local name whose partial files are named after it.
constexpr size_t kLongestPartialBase = 200;

std::filesystem::path partialDownloadPath(const std::filesystem::path& local) {
  // A name near the system's 255-byte limit leaves no room for the suffixes
  // (".part", ".part.info" and the atomic write's temporary one): its
  // partial files take a short name of their own, beside it.
  const std::string name = local.filename().string();
  if (name.size() <= kLongestPartialBase) return local.string() + ".part";
  auto digest = encoding::HexEncode(encoding::Sha256(name)).substr(0, 32);
  return local.parent_path() / ("." + digest + ".part");
}

std::filesystem::path partialDownloadInfoPath(const std::filesystem::path& local) {
  return partialDownloadPath(local).string() + ".info";
}

std::optional<int64_t> parseContentRangeTotal(std::string_view value) {
  auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto total = strings::TrimSpace(value.substr(slash + 1));
  if (total == "*") return std::nullopt;
  return ParseWhole(total);
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  auto v = strings::TrimSpace(value);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto start = ParseWhole(v.substr(0, dash));
  auto end = ParseWhole(v.substr(dash + 1, slash - dash - 1));
  if (!start || !end || *end < *start) return std::nullopt;
  ContentRange r{*start, *end, parseContentRangeTotal(v)};
  if (r.total && *r.total <= *end) return std::nullopt;
  return r;
}

Result<void> DownloadFile(const Context& ctx, FsService* service, int64_t domain, std::string_view line,
                          std::string_view remotePath, std::string_view localPath, std::string_view scopeType,
                          int64_t teamID, ProgressReporter* reporter) {
  if (!service) return Fail(codedError(apperr::kUnauthorized, "文件服务不可用"));
  auto& svc = *service;
  auto t = TRY(resolveTransferTarget(ctx, svc, domain, line, remotePath, localPath, scopeType, teamID));
  // The file lands under its own name, or not at all.
  TRY(checkLocalName(t.local.filename().string()));
  if (t.scope.type == kScopeInstance) {
    return svc.downloadInstanceFile(ctx, t.remote, t.local.string(), t.scope.id, reporter);
  }
  auto key = TRY(buildTokenCacheKey(domain, t.scope.type, t.scope.id, kAccessRead));
  if (auto r = svc.checkLine(ctx, key, t.line); !r) return Fail(StepFailure(ctx, r.error()));
  return svc.withTokenRetry(ctx, key, [&](const std::string& token) {
    return svc.withFsLimits(ctx, FsHold::kWhole, [&](const Context& c) {
      return downloadFile(c, svc, domain, t.line, t.scope, token, t.remote, t.local, reporter);
    });
  });
}

}  // namespace zentora::fs

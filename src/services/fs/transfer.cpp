/*
 * Moves files between the local disk and a file server over HTTP. DownloadFile and
 * UploadFileWithChecksum resolve the target, hand instance files to the service's own calls, and
 * otherwise check the line and work under withTokenRetry. A download streams into a partial file,
 * beside which a record names the version it was cut from, and is renamed into place when
 * complete. An upload goes as one form below kBlockThreshold and as numbered blocks from there on,
 * read from a file or from a stream that can be read only once.
 */
#include "services/fs/transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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

namespace zentora::fs {
namespace {

using SteadyClock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr std::string_view kMsgNotRegularFile = "只能上传普通文件";

// The wrapper of a server reply. A code other than 0 is a failure even under a 2xx status.
struct remoteEnvelope {
  int64_t code = 0;
  std::string msg;
  ZJSON_FIELDS(remoteEnvelope, code, msg)
};

bool IsCancelled(const Context& ctx) { return ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled); }

// A failure of a step before the bytes move (course lookup, grant): the
// cancellation when the caller cancelled, else the step's own error.
Error StepFailure(const Context& ctx, const Error& e) { return IsCancelled(ctx) ? Error::Cancelled() : e; }

// Reads a whole decimal number from 0 up, blanks around it allowed: " 42 " gives 42, while "",
// "-1", "12a" and a value beyond int64 give none. Header values pass through here, so a malformed
// length counts as unknown and not as 0.
std::optional<int64_t> ParseWhole(std::string_view s) {
  s = strings::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Bytes per second between two reports, truncated; 0 when no time passed.
int64_t Speed(int64_t bytes, SteadyClock::duration elapsed) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0 || bytes <= 0) return 0;
  // For example, 300 bytes in 200 ms give 300 * 1e9 / 2e8 = 1500. Floating point keeps the product
  // from overflowing int64 on large counts.
  return static_cast<int64_t>(static_cast<long double>(bytes) * 1e9L / static_cast<long double>(ns));
}

void Report(ProgressReporter* reporter, int64_t bytes, int64_t speed) {
  if (reporter) reporter->Report(bytes, speed);
}

std::string TrimmedLine(std::string_view line) { return std::string(strings::TrimRight(line, "/")); }

std::string LastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Used for the log entry; the user gets kMsgTimeout for the same event.
Error Stalled() { return Error::DeadlineExceeded().Wrap("no bytes moved within the stall limit"); }

// ---------------------------------------------------------------- download

// One download into the transfer's partial file.
class downloader {
 public:
  // `owner` names the file: its URL, region and space.
  downloader(const Context& ctx, FsService& svc, partialDownloadInfo owner, std::string token, stdfs::path local,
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

  // Tries to go on from the partial file and otherwise fetches from byte 0. At most two requests
  // are made: both fallbacks send no Range, so their reply can be neither stale nor a 416 to a
  // resume.
  Result<void> Run() {
    const int64_t have = PartialSize();
    // Only a partial of this very file is continued; any other is written
    // over from byte 0.
    std::optional<partialDownloadInfo> info;
    if (have > 0) {
      if (auto text = paths::ReadFile(info_path_)) {
        auto rec = json::Decode<partialDownloadInfo>(*text);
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
    // Covers refusals by status as well as a 2xx reply whose body was an envelope and not a file.
    if (!reply.to_file) return Fail(RefusalOf(reply));
    TRY(PutInPlace());
    Report(reporter_, count_, 0);
    return Ok();
  }

 private:
  struct outcome {
    int status = 0;
    bool ranged = false;   // a Range was sent
    bool to_file = false;  // the body went to the partial file
    bool stale = false;    // the partial belongs to another version of the file
    httpclient::HeaderList headers;
    std::string body;  // any other body
    std::optional<std::string> header(std::string_view name) const { return httpclient::FindHeader(headers, name); }
  };

  // A partial that cannot be examined, or a folder of that name, counts as nothing to resume.
  int64_t PartialSize() const {
    struct stat st {};
    if (::stat(part_.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
  }

  bool SameFile(const partialDownloadInfo& rec) const {
    // The URL alone is not enough: it is built from the line and the remote path, so the same path
    // in two spaces gives the same URL for different files.
    return rec.source == owner_.source && rec.domain == owner_.domain && rec.scope == owner_.scope &&
           rec.scopeId == owner_.scopeId;
  }

  static std::string HeaderValue(const httpclient::HeaderList& headers, std::string_view name) {
    return std::string(strings::TrimSpace(httpclient::FindHeader(headers, name).value_or("")));
  }

  // Whether a reply to a resumed request speaks of the version the partial
  // was cut from: the same size and, where both sides name one, the same
  // validator.
  static bool SameVersion(const partialDownloadInfo& rec, const httpclient::HeaderList& headers,
                          std::optional<int64_t> total) {
    // Two known sizes that differ settle it. Next, ETags on both sides decide alone, whatever the
    // dates say; then the dates decide; with no validator on both sides the versions count as the
    // same.
    if (rec.size >= 0 && total && *total != rec.size) return false;
    auto etag = HeaderValue(headers, "ETag");
    if (!rec.etag.empty() && !etag.empty()) return etag == rec.etag;
    auto modified = HeaderValue(headers, "Last-Modified");
    if (!rec.lastModified.empty() && !modified.empty()) return modified == rec.lastModified;
    return true;
  }

  // The If-Range value of a resume: a strong ETag, else the Last-Modified
  // date, else none.
  static std::string IfRange(const partialDownloadInfo& rec) {
    // If-Range needs a strong validator, so a weak tag ("W/...") is passed over for the date. With
    // neither, the resume goes out without a condition and SameVersion has to judge the reply.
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
  Result<outcome> Exchange(int64_t offset, int64_t existing, const std::optional<partialDownloadInfo>& info) {
    const auto& opts = svc_.options();
    // Ends its own child context, not ctx_. Later on, ctx_.Done() therefore means that the caller
    // ended the transfer, and watch.Fired() that bytes stopped moving.
    stallWatch watch(ctx_, opts.stall_limit);
    outcome out;
    out.ranged = offset > 0;
    std::optional<Error> local_failure;  // a file error or a refused range, returned as it is
    std::optional<int64_t> expected_total;
    int fd = -1;
    SteadyClock::time_point last_at;
    int64_t last_count = 0;

    auto write_all = [&](std::string_view data) -> Result<void> {
      while (!data.empty()) {
        // write may take fewer bytes than offered, so the loop offers the rest; a call interrupted
        // by a signal is repeated.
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
      // The count of bytes held is also the index of the first missing one: with 500 held (0 to
      // 499), "bytes=500-" asks for the rest.
      req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
      if (auto validator = IfRange(*info); !validator.empty()) req.headers.emplace_back("If-Range", validator);
    }

    // Decides where the body goes before the first body byte arrives: into the partial file, or
    // into out.body for RefusalOf. When it stops the request, the reason is left in out.stale or
    // local_failure for the code after Do.
    req.on_headers = [&](const httpclient::HttpResponse& resp) -> Result<void> {
      watch.Touch();
      out.status = resp.status;
      out.headers = resp.headers;
      if (resp.status < 200 || resp.status > 299) return Ok();
      auto type = strings::ToLower(strings::TrimSpace(resp.Header("Content-Type").value_or("")));
      auto disposition = strings::TrimSpace(resp.Header("Content-Disposition").value_or(""));
      // JSON is taken for the server's envelope unless a Content-Disposition marks it as a file,
      // so a JSON document sent with that header is still stored.
      if (type.find("application/json") != std::string::npos && disposition.empty()) return Ok();

      // A 200 to a resumed request carries the whole file, either because the If-Range condition
      // failed or because ranges are not served. It must replace the partial from byte 0, not be
      // appended to it.
      const bool resume = offset > 0 && resp.status == 206;
      if (resp.status == 206) {
        // A partial reply must start exactly where this file goes on.
        auto range = parseContentRange(resp.Header("Content-Range").value_or(""));
        // Resuming at 500, a reply of "bytes 400-999/1000" is refused: written at 500, its content
        // would be shifted by 100 bytes. A 206 that nobody asked for is accepted only from byte 0.
        if (!range || range->start != (resume ? offset : 0)) {
          local_failure = codedError(apperr::kBadData, kMsgBadResponse);
          return Fail(*local_failure);
        }
        if (resume && !SameVersion(*info, resp.headers, range->total)) {
          out.stale = true;
          return Fail(Error::Text("the partial file belongs to another version of the file"));
        }
        // The size of the whole file, not of this part, because count_ starts at the offset: 500
        // held plus 500 received is compared with 1000.
        expected_total = range->total;
      } else if (auto length = ParseWhole(resp.Header("Content-Length").value_or(""))) {
        expected_total = *length;
      }

      if (auto parent = part_.parent_path(); !parent.empty()) {
        if (auto r = paths::MakePrivateDirs(parent); !r) {
          local_failure = r.error();
          return Fail(*local_failure);
        }
      }
      if (resume) {
        // Opened without O_TRUNC, since the bytes before `offset` are the ones being kept.
        fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
          local_failure = paths::SystemError("seek", part_, errno);
          return Fail(*local_failure);
        }
      } else {
        // The partial is emptied before its new record is written. If the process ends between the
        // two, a partial of 0 bytes is not resumed, whatever the old record says; in the other
        // order old bytes could pass for the new version.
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
        partialDownloadInfo rec = owner_;
        // -1 stands for a size the server did not give; SameVersion then skips the size
        // comparison.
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
      // Set only when the file is open and the record is settled, because body_sink writes to fd
      // as soon as this is true.
      out.to_file = true;
      // The old partial has just been discarded, so a display that already counted its bytes goes
      // back to 0.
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
      // The error goes into local_failure as well as back to the client, so that a full disk is
      // not reported as a network failure.
      if (auto r = write_all(data); !r) {
        local_failure = r.error();
        return r;
      }
      count_ += static_cast<int64_t>(data.size());
      auto now = SteadyClock::now();
      // Reports come at most once per progress_interval, and the speed covers just the bytes since
      // the last one. Run reports the final count after the rename.
      if (now - last_at >= opts.progress_interval) {
        Report(reporter_, count_, Speed(count_ - last_count, now - last_at));
        last_at = now;
        last_count = count_;
      }
      return Ok();
    };

    auto resp = svc_.transferHTTPClient().Do(watch.ctx(), req);
    // Must come before the look at `resp`: on_headers stopped the request on purpose, and the
    // client's error would otherwise be mapped to a network failure. No file has been opened at
    // that point.
    if (out.stale) return out;
    if (fd >= 0) ::close(fd);
    if (local_failure) {
      // A refused range is the server's fault; a local file failure is not
      // an exchange failure and goes back to the caller as it is.
      if (local_failure->AsCoded()) logInterfaceError("GET", url_, out.status, local_failure);
      return Fail(*local_failure);
    }
    // No reply at all, hence status 0 in the log. The user's message comes from transportFailure,
    // while the log keeps the underlying error or the stall.
    if (!resp) {
      auto mapped = transportFailure(ctx_, watch, resp.error());
      logInterfaceError("GET", url_, 0, watch.Fired() ? Stalled() : resp.error());
      return Fail(mapped);
    }
    // The headers came but the body broke off. The partial and any record of it stay on disk, so a
    // later run can go on from the bytes already written.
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
  Error RefusalOf(const outcome& reply) const {
    if (reply.status < 200 || reply.status > 299) {
      Error e = codedError(apperr::kUnauthorized, httpclient::StatusMessage(reply.status, reply.body,
                                                                            reply.header("Content-Type").value_or("")));
      logInterfaceError("GET", url_, reply.status, e);
      return e;
    }
    Error e = codedError(apperr::kBadData, kMsgBadResponse);
    auto env = json::Decode<remoteEnvelope>(reply.body);
    // The server's code goes into the error, and withTokenRetry looks at the code to recognise a
    // refused token. Code 0 or an unreadable body leaves the general bad-response error.
    if (env && env->code != 0) e = apperr::RemoteFailure(env->code, env->msg);
    logInterfaceError("GET", url_, reply.status, e);
    return e;
  }

  Result<void> PutInPlace() const {
    // Source and target lie in the same folder, so the rename puts the whole file in place in one
    // step. The record goes second: if one is left behind without a partial, Run ignores it, as it
    // reads the record only when bytes are held.
    if (::rename(part_.c_str(), local_.c_str()) != 0) return Fail(paths::SystemError("rename", local_, errno));
    ::unlink(info_path_.c_str());
    return Ok();
  }

  // The context and the service are held by reference, so a downloader must not outlive the call
  // that made it.
  const Context& ctx_;
  FsService& svc_;
  const partialDownloadInfo owner_;
  const std::string url_;
  const std::string token_;
  const stdfs::path local_;
  const stdfs::path part_;
  const stdfs::path info_path_;
  ProgressReporter* const reporter_;
  // Bytes in the partial file, resumed ones included; each Exchange that stores a file sets it
  // anew.
  int64_t count_ = 0;
};

Result<void> downloadFile(const Context& ctx, FsService& svc, int64_t domain, std::string_view line,
                          const scopeSelection& scope, const std::string& token, const std::string& remote,
                          const stdfs::path& local, ProgressReporter* reporter) {
  auto url = svc.lineClient(line).BuildURL("/fs", {{"path", remote}});
  if (!url) {
    logInterfaceError("GET", TrimmedLine(line) + "/fs", 0, url.error());
    return Fail(codedError(apperr::kBadData, kMsgBadURL));
  }
  partialDownloadInfo owner;
  // The token is not part of the owner record. A retry with a new token builds a new downloader,
  // which can still continue the partial of the first try.
  owner.source = *url;
  owner.domain = domain;
  owner.scope = scope.type;
  owner.scopeId = scope.id;
  return downloader(ctx, svc, std::move(owner), token, local, reporter).Run();
}

// ---------------------------------------------------------------- upload

struct formReply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// POSTs a one-part form (head, content, tail streamed) and reads the whole
// reply.
Result<formReply> sendForm(const Context& ctx, FsService& svc, const std::string& url, const std::string& token,
                           const multipartForm& form, std::string_view content, const json::Value& summary) {
  stallWatch watch(ctx, svc.options().stall_limit);
  // Views into the form and the caller's content, so nothing is copied into one large body.
  // `piece` and `at` mark the next byte to send.
  const std::string_view pieces[] = {form.head, content, form.tail};
  size_t piece = 0, at = 0;
  httpclient::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", form.content_type);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  // Must be the exact sum of the three pieces, since it is declared to the server before they are
  // sent.
  req.body_length = static_cast<int64_t>(form.size(content.size()));
  req.transfer_buffer = kTransferBufferSize;
  // Fills the buffer across the borders of the pieces: with pieces of 3, 5 and 2 bytes and room
  // for 4, successive calls give 3+1, 4 and 2 bytes, then 0 for the end. An empty piece, such as
  // the content of an empty file, is stepped over.
  req.body_source = [&](char* buf, size_t max) -> Result<size_t> {
    watch.Touch();
    size_t n = 0;
    while (n < max && piece < std::size(pieces)) {
      auto p = pieces[piece];
      size_t k = std::min(max - n, p.size() - at);
      std::memcpy(buf + n, p.data() + at, k);
      n += k;
      at += k;
      if (at == p.size()) {
        ++piece;
        at = 0;
      }
    }
    return n;
  };
  req.on_headers = [&](const httpclient::HttpResponse&) -> Result<void> {
    // Starts a new stall period for the reply's body, which is collected without touching the
    // watch and so has one limit in which to arrive.
    watch.Touch();
    return Ok();
  };

  auto resp = svc.transferHTTPClient().Do(watch.ctx(), req);
  if (!resp) {
    auto mapped = transportFailure(ctx, watch, resp.error());
    logInterfaceError("POST", url, 0, watch.Fired() ? Stalled() : resp.error(), summary);
    return Fail(mapped);
  }
  if (resp->body_error) {
    // The caller's cancellation goes back without a log entry, since it is not a failure of the
    // exchange.
    if (IsCancelled(ctx)) return Fail(Error::Cancelled());
    logInterfaceError("POST", url, resp->status, watch.Fired() ? Stalled() : *resp->body_error, summary);
    if (watch.Fired()) return Fail(codedError(apperr::kNetwork, kMsgTimeout));
    return Fail(codedError(apperr::kBadData, kMsgBadResponse));
  }
  return formReply{resp->status, std::move(resp->body), resp->Header("Content-Type").value_or("")};
}

Error StatusRefusal(const std::string& url, const formReply& reply, const json::Value& summary) {
  Error e = codedError(apperr::kUnauthorized, httpclient::StatusMessage(reply.status, reply.body, reply.content_type));
  logInterfaceError("POST", url, reply.status, e, summary);
  return e;
}

Result<uploadResponse> uploadChunk(const Context& ctx, FsService& svc, std::string_view line, const std::string& token,
                                   const std::string& remote, const std::string& checksum, int64_t size, int64_t index,
                                   std::string_view block) {
  // Each chunk repeats the facts of the whole file, so they must not change between chunks.
  // `block_size` is the regular size even for a shorter last block, whose real length shows only
  // in the form.
  auto url = svc.lineClient(line).BuildURL("/fs/block_file", {{"block_index", std::to_string(index)},
                                                              {"block_size", std::to_string(kBlockSize)},
                                                              {"checksum", checksum},
                                                              {"checksum_alg", "1"},
                                                              {"file_name", remote},
                                                              {"file_size", std::to_string(size)}});
  if (!url) {
    logInterfaceError("POST", TrimmedLine(line) + "/fs/block_file", 0, url.error());
    return Fail(codedError(apperr::kBadData, kMsgBadURL));
  }
  auto form = newMultipartForm(LastElement(remote));
  if (!form) return Fail(codedError(apperr::kBadData, kMsgBadUpload));
  json::Value summary = {{"multipartBodyBytes", form->size(block.size())}, {"chunkBytes", block.size()}};

  uploadResponse out;
  // The limits are taken for one chunk at a time, not for the whole upload.
  TRY(svc.withFsLimits(ctx, fsHold::kShort, [&](const Context& c) -> Result<void> {
    auto reply = TRY(sendForm(c, svc, *url, token, *form, block, summary));
    if (reply.status < 200 || reply.status > 299) return Fail(StatusRefusal(*url, reply, summary));
    Error bad = codedError(apperr::kBadData, kMsgBadResponse);
    // An empty reply is a failure here, unlike in uploadDirect, because the caller reads the list
    // of written blocks from it.
    if (reply.body.empty()) {
      logInterfaceError("POST", *url, reply.status, bad, summary);
      return Fail(bad);
    }
    auto parsed = json::Decode<uploadResponse>(reply.body);
    if (!parsed) {
      logInterfaceError("POST", *url, reply.status, bad, summary);
      return Fail(bad);
    }
    if (parsed->code != 0) {
      Error e = apperr::RemoteFailure(parsed->code, parsed->msg);
      logInterfaceError("POST", *url, reply.status, e, summary);
      return Fail(e);
    }
    out = std::move(*parsed);
    return Ok();
  }));
  return out;
}

Result<void> uploadDirect(const Context& ctx, FsService& svc, std::string_view line, const std::string& token,
                          const std::string& remote, std::string_view data) {
  auto url = svc.lineClient(line).BuildURL("/fs", {{"path", remote}});
  if (!url) {
    logInterfaceError("POST", TrimmedLine(line) + "/fs", 0, url.error());
    return Fail(codedError(apperr::kBadData, kMsgBadURL));
  }
  return svc.withFsLimits(ctx, fsHold::kShort, [&](const Context& c) -> Result<void> {
    // Done before the form is built, so a server that cannot be reached is reported within
    // probe_timeout and before any content is sent.
    TRY(ensureUploadConnectivity(c, *url, svc.options().probe_timeout, svc.resolver()));
    auto form = newMultipartForm(LastElement(remote));
    if (!form) return Fail(codedError(apperr::kBadData, kMsgBadUpload));
    json::Value summary = {{"multipartBodyBytes", form->size(data.size())}, {"fileBytes", data.size()}};
    auto reply = TRY(sendForm(c, svc, *url, token, *form, data, summary));
    if (reply.status < 200 || reply.status > 299) return Fail(StatusRefusal(*url, reply, summary));
    // A 2xx without a body counts as success; only a body that is present has to be a valid
    // envelope with code 0.
    if (reply.body.empty()) return Ok();
    auto env = json::Decode<remoteEnvelope>(reply.body);
    if (!env) {
      Error bad = codedError(apperr::kBadData, kMsgBadResponse);
      logInterfaceError("POST", *url, reply.status, bad, summary);
      return Fail(bad);
    }
    if (env->code != 0) {
      Error e = apperr::RemoteFailure(env->code, env->msg);
      logInterfaceError("POST", *url, reply.status, e, summary);
      return Fail(e);
    }
    return Ok();
  });
}

// Fills `out` with block `index` of `length` bytes; `skip` tells that the
// server already holds it (a file need not read it, a stream must).
using BlockReader = std::function<Result<void>(int64_t index, int64_t length, bool skip, std::string& out)>;

// Sends the blocks one after another in rising order. Each reply can name further blocks the
// server already holds; these are marked in `done` and not sent when their turn comes.
Result<void> blockUpload(const Context& ctx, FsService& svc, const tokenCacheKey& key, std::string_view line,
                         const std::string& remote, std::string_view checksum, int64_t size,
                         const BlockReader& read_block, const std::function<Result<void>()>& after_last,
                         ProgressReporter* reporter) {
  std::string sum(strings::TrimSpace(checksum));
  // Chosen once, before the loop, because all chunks of one upload must carry the same value.
  if (sum.empty()) sum = randomChecksumLikeMD5();
  // Rounded up: with a block size of 4, a size of 10 gives 3 blocks of 4, 4 and 2 bytes, and a
  // size of 8 gives 2.
  const int64_t blocks = size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
  std::vector<bool> done(static_cast<size_t>(blocks), false);
  int64_t uploaded = 0;
  auto last_at = SteadyClock::now();
  int64_t last_count = 0;
  std::string block;
  for (int64_t i = 0; i < blocks; ++i) {
    if (ctx.Done()) return ctx.Err();
    const int64_t length = i == blocks - 1 ? size - i * kBlockSize : kBlockSize;
    const bool skip = done[static_cast<size_t>(i)];
    // Called for skipped blocks too, since a stream has to consume their bytes for the next block
    // to start at the right place. It stays outside withTokenRetry, so that a second try sends the
    // same bytes and does not advance the stream.
    TRY(read_block(i, length, skip, block));
    if (skip) continue;
    uploadResponse reply;
    TRY(svc.withTokenRetry(ctx, key, [&](const std::string& token) -> Result<void> {
      reply = TRY(uploadChunk(ctx, svc, line, token, remote, sum, size, i, block));
      return Ok();
    }));
    uploaded = applyUploadedBlocks(done, reply, i, kBlockSize, size, uploaded);
    auto now = SteadyClock::now();
    // `uploaded` includes blocks the server reported as already held, so the count and the speed
    // can jump by several blocks at once.
    Report(reporter, uploaded, Speed(uploaded - last_count, now - last_at));
    last_at = now;
    last_count = uploaded;
  }
  // Runs before the final report, so a stream that goes on past `size` makes the upload fail and
  // is not announced as finished.
  if (after_last) TRY(after_last());
  Report(reporter, uploaded, 0);
  return Ok();
}

Error LocalFileChanged() { return codedError(apperr::kUnauthorized, "本地文件在上传过程中发生变化，请重新上传"); }

// Reads `length` bytes at `offset` into `out`; a file that ended first, or
// whose size is no longer `size`, has changed since the upload began.
Result<void> readLocalPiece(int fd, const stdfs::path& local, int64_t size, int64_t offset, int64_t length,
                            std::string& out) {
  out.resize(static_cast<size_t>(length));
  size_t got = 0;
  while (got < out.size()) {
    // Reads at an explicit offset, so blocks can be left out and the descriptor's own position
    // plays no part. A short read is continued from `got`.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(paths::SystemError("read", local, errno));
    }
    if (n == 0) return Fail(LocalFileChanged());
    got += static_cast<size_t>(n);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(paths::SystemError("stat", local, errno));
  // A file that has grown still fills the buffer without trouble, so its size is compared after
  // the read as well.
  if (static_cast<int64_t>(st.st_size) != size) return Fail(LocalFileChanged());
  return Ok();
}

Result<void> uploadFile(const Context& ctx, FsService& svc, const tokenCacheKey& key, std::string_view line,
                        const std::string& remote, int fd, const stdfs::path& local, std::string_view checksum,
                        int64_t size, ProgressReporter* reporter) {
  if (size < kBlockThreshold) {
    std::string data;
    // The content is read once, before the retry, so both tries send the same bytes. A size of 0
    // reads nothing and sends a form with empty content.
    TRY(readLocalPiece(fd, local, size, 0, size, data));
    TRY(svc.withTokenRetry(
        ctx, key, [&](const std::string& token) { return uploadDirect(ctx, svc, line, token, remote, data); }));
    Report(reporter, size, 0);
    return Ok();
  }
  auto read_block = [&](int64_t index, int64_t length, bool skip, std::string& out) -> Result<void> {
    // A file is read by offset, so a block the server holds need not be read at all; `out` keeps
    // its old content, which the caller does not send.
    if (skip) return Ok();
    return readLocalPiece(fd, local, size, index * kBlockSize, length, out);
  };
  return blockUpload(ctx, svc, key, line, remote, checksum, size, read_block, nullptr, reporter);
}

// Opens the local file of an upload; only a regular file is read (a pipe
// or a device would block the upload or never end).
Result<int> openUploadFile(const stdfs::path& local) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, so that the type check
  // below can refuse it. The caller owns the descriptor returned.
  int fd = ::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(paths::SystemError("open", local, errno));
  struct stat st {};
  // Checked on the open descriptor and not on the path, because the path may lead to something
  // else by now than it did at the caller's stat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(codedError(apperr::kInvalidInput, kMsgNotRegularFile));
  }
  return fd;
}

Error SizeMismatch() { return codedError(apperr::kUnauthorized, "源文件大小与实际内容不一致"); }

// Reads exactly `length` bytes; false when the stream ends first.
Result<bool> ReadExactly(const StreamReader& reader, std::string& out, int64_t length) {
  // The reader may give fewer bytes than asked for, and 0 means its end. A length of 0 succeeds
  // without a read, which leaves surplus bytes for ExpectEnd to find.
  out.resize(static_cast<size_t>(length));
  size_t got = 0;
  while (got < out.size()) {
    auto n = TRY(reader(out.data() + got, out.size() - got));
    if (n == 0) return false;
    got += n;
  }
  return true;
}

// Succeeds when the stream has ended.
Result<void> ExpectEnd(const StreamReader& reader) {
  // Asking for one byte is enough: getting it proves that the stream is longer than the size it
  // was announced with.
  char extra = 0;
  auto n = TRY(reader(&extra, 1));
  if (n != 0) return Fail(SizeMismatch());
  return Ok();
}

}  // namespace

// The longest local name whose partial files are named after it.
constexpr size_t kLongestPartialBase = 200;

std::filesystem::path partialDownloadPath(const std::filesystem::path& local) {
  // A name near the system's 255-byte limit leaves no room for the suffixes
  // (".part", ".part.info" and the atomic write's temporary one): its
  // partial files take a short name of their own, beside it.
  const std::string name = local.filename().string();
  // At 200 bytes, ".part.info" brings the name to 210. A longer name becomes a dot, 32 hex digits
  // and ".part", 38 bytes in all; the digest depends only on the name, so a later run finds the
  // same partial again.
  if (name.size() <= kLongestPartialBase) return local.string() + ".part";
  auto digest = encoding::HexEncode(encoding::Sha256(name)).substr(0, 32);
  return local.parent_path() / ("." + digest + ".part");
}

std::filesystem::path partialDownloadInfoPath(const std::filesystem::path& local) {
  return partialDownloadPath(local).string() + ".info";
}

// Marks the blocks named in the reply, and the current one, as done and returns the new byte
// count. With 10 bytes in blocks of 4, a reply to block 0 that names "0" and "2" adds 4 and 2, so
// `uploaded` goes from 0 to 6. `done` must have one entry per block of totalSize.
int64_t applyUploadedBlocks(std::vector<bool>& done, const uploadResponse& reply, int64_t current, int64_t blockSize,
                            int64_t totalSize, int64_t uploaded) {
  if (totalSize <= 0 || blockSize <= 0) return uploaded;
  const auto count = static_cast<int64_t>(done.size());
  auto length = [&](int64_t i) { return i == count - 1 ? totalSize - i * blockSize : blockSize; };
  auto mark = [&](int64_t i) {
    // An index outside the file is ignored, and a block that is already marked does not add its
    // length again, however often replies repeat it.
    if (i < 0 || i >= count || done[static_cast<size_t>(i)]) return;
    done[static_cast<size_t>(i)] = true;
    uploaded += length(i);
  };
  for (const auto& [key, flag] : reply.info.blkWritten) {
    if (!flag) continue;
    int64_t i = 0;
    auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), i);
    // Keys are block indexes in decimal text; one that is not wholly a number is skipped and does
    // not fail the upload.
    if (ec != std::errc() || p != key.data() + key.size()) continue;
    mark(i);
  }
  // The block just accepted counts as done even when the reply does not list it.
  mark(current);
  return uploaded;
}

std::optional<int64_t> parseContentRangeTotal(std::string_view value) {
  auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto total = strings::TrimSpace(value.substr(slash + 1));
  if (total == "*") return std::nullopt;
  return ParseWhole(total);
}

std::optional<contentRange> parseContentRange(std::string_view value) {
  auto v = strings::TrimSpace(value);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto start = ParseWhole(v.substr(0, dash));
  auto end = ParseWhole(v.substr(dash + 1, slash - dash - 1));
  if (!start || !end || *end < *start) return std::nullopt;
  contentRange r{*start, *end, parseContentRangeTotal(v)};
  // The last index must lie below the total: "bytes 0-99/100" is accepted and "bytes 0-99/99" is
  // not. An unknown total cannot be checked and stays empty.
  if (r.total && *r.total <= *end) return std::nullopt;
  return r;
}

std::string randomChecksumLikeMD5() {
  // 16 random bytes give 32 hex digits, the length of an MD5 in hex.
  if (auto bytes = encoding::RandomBytes(16)) return encoding::HexEncode(*bytes);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  char buf[40];
  // Without random bytes the clock stands in, padded with zeros to the same 32 digits; buf also
  // has room for the terminating null.
  std::snprintf(buf, sizeof buf, "%032llx", static_cast<unsigned long long>(ns.count()));
  return buf;
}

Result<std::string> uploadDialAddress(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u) return Fail(u.error());
  auto host = u->Hostname();
  if (host.empty()) return Fail(Error::Text("host is empty"));
  auto port = u->Port();
  if (port.empty()) {
    if (u->scheme == "http") {
      port = "80";
    } else if (u->scheme == "https") {
      port = "443";
    } else {
      return Fail(Error::Text("unsupported scheme"));
    }
  }
  // An IPv6 address has colons of its own; the brackets keep them apart from the one before the
  // port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

// Opens a TCP connection to the URL's host and closes it again without sending anything. One
// success is enough; the addresses are tried in the order the resolver gives them.
Result<void> ensureUploadConnectivity(const Context& ctx, std::string_view raw_url, std::chrono::milliseconds timeout,
                                      nameResolver& resolver) {
  auto address = uploadDialAddress(raw_url);
  if (!address) {
    logInterfaceError("POST", raw_url, 0, address.error());
    return Fail(codedError(apperr::kNetwork, kMsgNetwork));
  }
  // One time limit covers the name lookup and all connection attempts together.
  auto [probe_ctx, cancel] = ctx.WithTimeout(timeout);
  struct CancelOnExit {
    Context::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } guard{cancel};

  // The last colon is the one before the port, even in "[::1]:443". The resolver gets the host
  // without its brackets.
  auto colon = address->rfind(':');
  std::string host = address->substr(0, colon);
  std::string port = address->substr(colon + 1);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);

  auto fail = [&](Error cause) -> Result<void> {
    // The caller's context is asked and not the probe's, so running out of probe time reads as a
    // failed probe and not as a cancellation.
    if (IsCancelled(ctx)) return Fail(Error::Cancelled());
    logInterfaceError("POST", raw_url, 0, cause.Wrap("dial tcp " + *address));
    return Fail(codedError(apperr::kNetwork, kMsgProbeFailed));
  };

  auto found = resolver.Resolve(probe_ctx, host, port);
  if (!found) return fail(found.error());
  Error last = Error::Text("no address");
  for (const auto& a : *found) {
    const auto* ai = &a;
    // Non-blocking, so that connect returns at once and the wait below can watch the context.
    int fd = ::socket(ai->family, ai->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->protocol);
    if (fd < 0) {
      last = Error::Text(std::strerror(errno));
      continue;
    }
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ai->addr), ai->length) == 0) return Ok();
    // EINPROGRESS is the normal start of a non-blocking connect; any other error finishes this
    // address, and the next one is tried.
    if (errno != EINPROGRESS) {
      last = Error::Text(std::strerror(errno));
      continue;
    }
    while (true) {
      if (probe_ctx.Done()) return fail(probe_ctx.Err().error());
      pollfd p{fd, POLLOUT, 0};
      // Waits in slices of 20 ms, so a cancellation or the time limit is noticed soon although
      // poll knows nothing of the context.
      int r = ::poll(&p, 1, 20);
      if (r < 0 && errno != EINTR) {
        last = Error::Text(std::strerror(errno));
        break;
      }
      if (r <= 0) continue;
      // A socket becomes writable when the connect fails as well as when it succeeds; SO_ERROR
      // tells which it was.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr == 0) return Ok();
      last = Error::Text(std::strerror(soerr));
      break;
    }
  }
  return fail(last);
}

// ---------------------------------------------------------------- entry points

namespace {

// What both transfer directions check first, in order: region and line, the
// scope, the remote path (mapped into a course's folder), the local path.
struct TransferTarget {
  std::string line;
  scopeSelection scope;
  std::string remote;
  stdfs::path local;
};

// Stops at the first check that fails, so the order decides which error the user sees. The text
// checks on line and scope come before resolveRemotePath, which takes the context and can be
// cancelled.
Result<TransferTarget> resolveTransferTarget(const Context& ctx, FsService& svc, int64_t domain, std::string_view line,
                                             std::string_view remotePath, std::string_view localPath,
                                             std::string_view scopeType, int64_t teamID) {
  TransferTarget t;
  t.line = TRY(checkRegionAndLine(domain, line));
  t.scope = TRY(normalizeScopeSelection(scopeType, teamID));
  auto remote_in = strings::BlankAsEmpty(remotePath);
  if (remote_in.empty()) return Fail(codedError(apperr::kInvalidInput, kMsgEmptyPath));
  auto remote = svc.resolveRemotePath(ctx, remote_in, t.scope.type, t.scope.id);
  if (!remote) return Fail(StepFailure(ctx, remote.error()));
  t.remote = std::move(*remote);
  auto local = strings::BlankAsEmpty(localPath);
  if (local.empty()) return Fail(codedError(apperr::kInvalidInput, "本地路径不能为空"));
  t.local = stdfs::path{std::string(local)};
  return t;
}

}  // namespace

Result<void> DownloadFile(const Context& ctx, FsService* service, int64_t domain, std::string_view line,
                          std::string_view remotePath, std::string_view localPath, std::string_view scopeType,
                          int64_t teamID, ProgressReporter* reporter) {
  if (!service) return Fail(codedError(apperr::kUnauthorized, "文件服务不可用"));
  auto& svc = *service;
  auto t = TRY(resolveTransferTarget(ctx, svc, domain, line, remotePath, localPath, scopeType, teamID));
  // The file lands under its own name, or not at all.
  TRY(checkLocalName(t.local.filename().string()));
  // Instance files have their own path through the service, without a file token or a line check.
  if (t.scope.type == kScopeInstance) {
    return svc.downloadInstanceFile(ctx, t.remote, t.local.string(), t.scope.id, reporter);
  }
  auto key = TRY(buildTokenCacheKey(domain, t.scope.type, t.scope.id, kAccessRead));
  if (auto r = svc.checkLine(ctx, key, t.line); !r) return Fail(StepFailure(ctx, r.error()));
  // The limits are taken inside the retry, so they are not held while a token is fetched.
  // fsHold::kWhole is used because one call carries the whole download.
  return svc.withTokenRetry(ctx, key, [&](const std::string& token) {
    return svc.withFsLimits(ctx, fsHold::kWhole, [&](const Context& c) {
      return downloadFile(c, svc, domain, t.line, t.scope, token, t.remote, t.local, reporter);
    });
  });
}

Result<void> UploadFileWithChecksum(const Context& ctx, FsService* service, int64_t domain, std::string_view line,
                                    std::string_view localPath, std::string_view remotePath, std::string_view scopeType,
                                    int64_t teamID, std::string_view checksum, ProgressReporter* reporter) {
  if (!service) return Fail(codedError(apperr::kUnauthorized, "文件服务不可用"));
  auto& svc = *service;
  auto t = TRY(resolveTransferTarget(ctx, svc, domain, line, remotePath, localPath, scopeType, teamID));
  const auto& local_path = t.local;
  struct stat st {};
  // Comes before the branch for instances, so folders and special files are refused for both kinds
  // of target.
  if (::stat(local_path.c_str(), &st) != 0) return Fail(paths::SystemError("stat", local_path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(codedError(apperr::kInvalidInput, "不支持上传文件夹"));
  if (!S_ISREG(st.st_mode)) return Fail(codedError(apperr::kInvalidInput, kMsgNotRegularFile));
  if (t.scope.type == kScopeInstance) {
    return svc.uploadInstanceFile(ctx, local_path.string(), t.remote, t.scope.id, reporter);
  }
  auto key = TRY(buildTokenCacheKey(domain, t.scope.type, t.scope.id, kAccessWrite));
  if (auto r = svc.checkLine(ctx, key, t.line); !r) return Fail(StepFailure(ctx, r.error()));
  // Opened after the line check and closed by the guard below on every return.
  int fd = TRY(openUploadFile(local_path));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The size comes from the stat above. If the file changes before or during the reads,
  // readLocalPiece sees a different size and the upload fails.
  return uploadFile(ctx, svc, key, t.line, t.remote, fd, local_path, checksum, static_cast<int64_t>(st.st_size),
                    reporter);
}

// Uploads from a source that can be read only once. The size must be known beforehand, because the
// form and the chunks declare it, and the stream must hold exactly that many bytes. The key is
// used as given, without a line check here.
Result<void> uploadFromReader(const Context& ctx, FsService* service, const tokenCacheKey& key, std::string_view line,
                              std::string_view remotePath, std::string_view checksum, int64_t size,
                              const StreamReader& reader, ProgressReporter* reporter) {
  if (!service) return Fail(codedError(apperr::kUnauthorized, "文件服务不可用"));
  if (size < 0) return Fail(codedError(apperr::kInvalidInput, "源文件大小无效"));
  auto& svc = *service;
  const std::string remote(remotePath);
  if (size >= kBlockThreshold) {
    auto read_block = [&](int64_t, int64_t length, bool, std::string& out) -> Result<void> {
      // Reads the block even when it is to be skipped, as the stream cannot jump ahead.
      if (!TRY(ReadExactly(reader, out, length))) return Fail(SizeMismatch());
      return Ok();
    };
    return blockUpload(
        ctx, svc, key, line, remote, checksum, size, read_block, [&] { return ExpectEnd(reader); }, reporter);
  }
  std::string data;
  // For a small upload the whole stream is read and its end checked before anything is sent, so a
  // wrong size leaves the server untouched.
  if (!TRY(ReadExactly(reader, data, size))) return Fail(SizeMismatch());
  TRY(ExpectEnd(reader));
  TRY(svc.withTokenRetry(ctx, key,
                         [&](const std::string& token) { return uploadDirect(ctx, svc, line, token, remote, data); }));
  Report(reporter, size, 0);
  return Ok();
}

}  // namespace zentora::fs

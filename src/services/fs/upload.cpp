/*
 * Sends a local file or a byte stream to the file server, choosing between one request and a
 * block-by-block upload by size alone. The public entry points validate and open the source, then
 * hand over either the whole content or a callback that produces one block at a time. Both ways
 * build a multipart form and pass through sendForm, which streams it and sorts transport failures
 * from cancellations. The block loop keeps a table of finished blocks, which each reply updates
 * and which decides what is sent next. Tokens are obtained around each request, so a retry repeats
 * one request and not the whole upload.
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
#include "services/fs/transfer_steps.h"

namespace zentora::fs {

using namespace transfer_steps;

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMsgNotRegularFile = "只能上传普通文件";

// ---------------------------------------------------------------- upload

struct FormReply {
  int status = 0;
  std::string body;
  std::string content_type;
};

// POSTs a one-part form (head, content, tail streamed) and reads the whole
// reply.
Result<FormReply> sendForm(const Context& ctx, FsService& svc, const std::string& url, const std::string& token,
                           const MultipartForm& form, std::string_view content, const json::Value& summary) {
  // The request runs under the watch's context, not the caller's. The Touch calls in the two
  // callbacks below mark progress, and Fired() later tells a stall from any other failure.
  StallWatch watch(svc.options().stall_watcher, ctx, svc.options().stall_limit);
  const std::string_view pieces[] = {form.head, content, form.tail};
  size_t piece = 0, at = 0;
  httpclient::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", form.content_type);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  // The length is declared up front, so it has to equal the sum of the three pieces that
  // body_source hands out.
  req.body_length = static_cast<int64_t>(form.size(content.size()));
  req.transfer_buffer = kTransferBufferSize;
  // `piece` and `at` keep the position between calls, and one call may cross piece borders. With a
  // 200-byte head, 1000 bytes of content and a 512-byte buffer, the first call gives the head and
  // 312 bytes of content, the second 512 bytes, the third the last 176 and the start of the tail.
  // Once all pieces are used up it returns 0, the end of the body.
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
    // The order matters: a cancellation or a stall also breaks off the reply's body, so both are
    // ruled out before the reply itself is blamed as bad data.
    if (IsCancelled(ctx)) return Fail(Error::Cancelled());
    logInterfaceError("POST", url, resp->status, watch.Fired() ? Stalled() : *resp->body_error, summary);
    if (watch.Fired()) return Fail(codedError(apperr::kNetwork, kMsgTimeout));
    return Fail(codedError(apperr::kBadData, kMsgBadResponse));
  }
  return FormReply{resp->status, std::move(resp->body), resp->Header("Content-Type").value_or("")};
}

// Any status outside 2xx gets the same error code; only the message, built from status, body and
// content type, differs.
Error StatusRefusal(const std::string& url, const FormReply& reply, const json::Value& summary) {
  Error e = codedError(apperr::kUnauthorized, httpclient::StatusMessage(reply.status, reply.body, reply.content_type));
  logInterfaceError("POST", url, reply.status, e, summary);
  return e;
}

Result<UploadResponse> uploadChunk(const Context& ctx, FsService& svc, std::string_view line, const std::string& token,
                                   const std::string& remote, const std::string& checksum, int64_t size, int64_t index,
                                   std::string_view block) {
  // block_size is the nominal 4 MiB even for a shorter last block, whose real length shows only in
  // the form. The query carries the full remote path, while the form carries just its last
  // element.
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

  UploadResponse out;
  // Each block enters the limits on its own, so the hold is given up between blocks and not kept
  // for the whole file.
  TRY(svc.withFsLimits(ctx, FsHold::kShort, [&](const Context& c) -> Result<void> {
    auto reply = TRY(sendForm(c, svc, *url, token, *form, block, summary));
    if (reply.status < 200 || reply.status > 299) return Fail(StatusRefusal(*url, reply, summary));
    Error bad = codedError(apperr::kBadData, kMsgBadResponse);
    // An empty body is a failure here, unlike in uploadDirect, because the caller needs the
    // reply's list of written blocks to go on.
    if (reply.body.empty()) {
      logInterfaceError("POST", *url, reply.status, bad, summary);
      return Fail(bad);
    }
    auto parsed = json::Decode<UploadResponse>(reply.body);
    if (!parsed) {
      logInterfaceError("POST", *url, reply.status, bad, summary);
      return Fail(bad);
    }
    if (parsed->code != 0) {
      Error e = apperr::RemoteFailure(parsed->code, parsed->msg);
      logInterfaceError("POST", *url, reply.status, e, summary);
      return Fail(e);
    }
    // Reached only when status, body and code are all good, so a failed attempt leaves `out`
    // untouched.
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
  return svc.withFsLimits(ctx, FsHold::kShort, [&](const Context& c) -> Result<void> {
    // The probe runs inside the limits and before the form is built, so an unreachable server is
    // noticed before any content is sent. It is repeated whenever the token retry calls this
    // function again.
    TRY(ensureUploadConnectivity(c, *url, svc.options().probe_timeout, svc.resolver()));
    auto form = newMultipartForm(LastElement(remote));
    if (!form) return Fail(codedError(apperr::kBadData, kMsgBadUpload));
    json::Value summary = {{"multipartBodyBytes", form->size(data.size())}, {"fileBytes", data.size()}};
    auto reply = TRY(sendForm(c, svc, *url, token, *form, data, summary));
    if (reply.status < 200 || reply.status > 299) return Fail(StatusRefusal(*url, reply, summary));
    // A 2xx reply without a body counts as success; a body, when there is one, must decode and
    // carry code 0.
    if (reply.body.empty()) return Ok();
    auto env = json::Decode<RemoteEnvelope>(reply.body);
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

// Uploads the blocks in order, one at a time. `read_block` is called for every index, skipped ones
// included, and `after_last` may still fail the upload after the last block. Both callers come
// here only from kBlockThreshold up, so there are at least three blocks.
Result<void> blockUpload(const Context& ctx, FsService& svc, const TokenCacheKey& key, std::string_view line,
                         const std::string& remote, std::string_view checksum, int64_t size,
                         const BlockReader& read_block, const std::function<Result<void>()>& after_last,
                         ProgressReporter* reporter) {
  std::string sum(strings::TrimSpace(checksum));
  // A fresh checksum is not handed back to the caller, so an upload can be resumed by a later call
  // only when the caller supplied the checksum.
  if (sum.empty()) sum = randomChecksumLikeMD5();
  // Rounds up: 10 MiB is 10485760 bytes, which makes two full blocks and a third of 2097152 bytes.
  const int64_t blocks = size / kBlockSize + (size % kBlockSize != 0 ? 1 : 0);
  std::vector<bool> done(static_cast<size_t>(blocks), false);
  int64_t uploaded = 0;
  auto last_at = SteadyClock::now();
  int64_t last_count = 0;
  std::string block;
  for (int64_t i = 0; i < blocks; ++i) {
    if (ctx.Done()) return ctx.Err();
    const int64_t length = i == blocks - 1 ? size - i * kBlockSize : kBlockSize;
    // Nothing is marked before the first reply, so block 0 is sent on every call, even a resumed
    // one. Its reply is what reveals the blocks that can be skipped.
    const bool skip = done[static_cast<size_t>(i)];
    // Called before the skip is acted on, because a stream has to move past the block's bytes.
    // Reading also stays outside the token retry: a second attempt resends the same buffer, and a
    // stream could not deliver those bytes again.
    TRY(read_block(i, length, skip, block));
    if (skip) continue;
    UploadResponse reply;
    TRY(svc.withTokenRetry(ctx, key, [&](const std::string& token) -> Result<void> {
      reply = TRY(uploadChunk(ctx, svc, line, token, remote, sum, size, i, block));
      return Ok();
    }));
    // One reply can mark several blocks, so the count may jump by more than the block just sent.
    // It never falls, and each block is added once.
    uploaded = applyUploadedBlocks(done, reply, i, kBlockSize, size, uploaded);
    auto now = SteadyClock::now();
    Report(reporter, uploaded, Speed(uploaded - last_count, now - last_at));
    last_at = now;
    last_count = uploaded;
  }
  // Runs before the closing report, so a stream that turns out too long fails without the speed-0
  // report that ends a successful transfer.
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
    // pread takes an explicit offset and may return fewer bytes than asked, so each round
    // continues at offset plus `got`. The descriptor's own position plays no part, which lets
    // skipped blocks be passed over without a seek.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(paths::SystemError("read", local, errno));
    }
    // The end of the file before `length` bytes means it shrank after its size was taken.
    if (n == 0) return Fail(LocalFileChanged());
    got += static_cast<size_t>(n);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(paths::SystemError("stat", local, errno));
  // Checked after every piece, so a file that grew is caught too, although the bytes asked for
  // could all be read.
  if (static_cast<int64_t>(st.st_size) != size) return Fail(LocalFileChanged());
  return Ok();
}

Result<void> uploadFile(const Context& ctx, FsService& svc, const TokenCacheKey& key, std::string_view line,
                        const std::string& remote, int fd, const stdfs::path& local, std::string_view checksum,
                        int64_t size, ProgressReporter* reporter) {
  // A small file is read whole before the first request, so a token retry resends the same bytes
  // without touching the disk. The checksum is not used on this path.
  if (size < kBlockThreshold) {
    std::string data;
    TRY(readLocalPiece(fd, local, size, 0, size, data));
    TRY(svc.withTokenRetry(
        ctx, key, [&](const std::string& token) { return uploadDirect(ctx, svc, line, token, remote, data); }));
    Report(reporter, size, 0);
    return Ok();
  }
  auto read_block = [&](int64_t index, int64_t length, bool skip, std::string& out) -> Result<void> {
    // `out` keeps the previous block's bytes here; that does no harm, since blockUpload does not
    // send a skipped block.
    if (skip) return Ok();
    return readLocalPiece(fd, local, size, index * kBlockSize, length, out);
  };
  return blockUpload(ctx, svc, key, line, remote, checksum, size, read_block, nullptr, reporter);
}

// Opens the local file of an upload; only a regular file is read (a pipe
// or a device would block the upload or never end).
Result<int> openUploadFile(const stdfs::path& local) {
  // O_NONBLOCK keeps the open itself from hanging on a pipe that has no writer. On success the
  // caller owns the descriptor and must close it.
  int fd = ::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(paths::SystemError("open", local, errno));
  struct stat st {};
  // Asks the descriptor and not the path, so the check covers the very file that was opened, even
  // if the path was replaced after the caller's own stat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(codedError(apperr::kInvalidInput, kMsgNotRegularFile));
  }
  return fd;
}

Error SizeMismatch() { return codedError(apperr::kUnauthorized, "源文件大小与实际内容不一致"); }

// Reads exactly `length` bytes; false when the stream ends first.
Result<bool> ReadExactly(const StreamReader& reader, std::string& out, int64_t length) {
  out.resize(static_cast<size_t>(length));
  size_t got = 0;
  // A reader may return less than asked, so the loop goes on until `out` is full. With length 0
  // the reader is not called and the result is true.
  while (got < out.size()) {
    auto n = TRY(reader(out.data() + got, out.size() - got));
    if (n == 0) return false;
    got += n;
  }
  return true;
}

// Succeeds when the stream has ended.
Result<void> ExpectEnd(const StreamReader& reader) {
  // Finding the end takes a read of one more byte, so this must come after all expected bytes have
  // been consumed.
  char extra = 0;
  auto n = TRY(reader(&extra, 1));
  if (n != 0) return Fail(SizeMismatch());
  return Ok();
}

}  // namespace

int64_t applyUploadedBlocks(std::vector<bool>& done, const UploadResponse& reply, int64_t current, int64_t blockSize,
                            int64_t totalSize, int64_t uploaded) {
  if (totalSize <= 0 || blockSize <= 0) return uploaded;
  const auto count = static_cast<int64_t>(done.size());
  // Only the last block can be shorter: with 10485760 bytes in three blocks, block 2 has 10485760
  // - 2 * 4194304 = 2097152.
  auto length = [&](int64_t i) { return i == count - 1 ? totalSize - i * blockSize : blockSize; };
  auto mark = [&](int64_t i) {
    // The `done` test keeps a block from being counted twice, as when the server lists the current
    // block and mark(current) follows. For that same file, a first reply to block 0 listing "0"
    // and "2" gives 4194304 + 2097152 = 6291456.
    if (i < 0 || i >= count || done[static_cast<size_t>(i)]) return;
    done[static_cast<size_t>(i)] = true;
    uploaded += length(i);
  };
  for (const auto& [key, flag] : reply.info.blkWritten) {
    if (!flag) continue;
    int64_t i = 0;
    auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), i);
    // The key must be a number to its last character, so "1x" is ignored; "-1" parses but is
    // dropped by the range test in `mark`.
    if (ec != std::errc() || p != key.data() + key.size()) continue;
    mark(i);
  }
  mark(current);
  return uploaded;
}

std::string randomChecksumLikeMD5() {
  if (auto bytes = encoding::RandomBytes(16)) return encoding::HexEncode(*bytes);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  char buf[40];
  // The padding keeps the length at 32 digits. A 64-bit count fills at most 16 of them, so the
  // first half is zeros, and the 40-byte buffer has room for the terminator.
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
  // The brackets keep an IPv6 host's own colons apart from the one before the port, which
  // ensureUploadConnectivity relies on when it splits at the last colon.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

Result<void> ensureUploadConnectivity(const Context& ctx, std::string_view raw_url, std::chrono::milliseconds timeout,
                                      NameResolver& resolver) {
  auto address = uploadDialAddress(raw_url);
  if (!address) {
    logInterfaceError("POST", raw_url, 0, address.error());
    return Fail(codedError(apperr::kNetwork, kMsgNetwork));
  }
  // One time limit covers the lookup and all connection attempts together. `probe_scope` has to
  // outlive `probe_ctx`, which is a reference to it.
  const auto probe_scope = ctx.ChildWithTimeout(timeout);
  const Context& probe_ctx = probe_scope;

  auto colon = address->rfind(':');
  std::string host = address->substr(0, colon);
  std::string port = address->substr(colon + 1);
  // The resolver gets the bare host, so the brackets added for an IPv6 address come off again.
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);

  auto fail = [&](Error cause) -> Result<void> {
    // Tests the caller's context and not the probe's: a probe that ran out of time is a network
    // failure, while the caller's cancellation goes back as it is and is not logged.
    if (IsCancelled(ctx)) return Fail(Error::Cancelled());
    logInterfaceError("POST", raw_url, 0, cause.Wrap("dial tcp " + *address));
    return Fail(codedError(apperr::kNetwork, kMsgProbeFailed));
  };

  auto found = resolver.Resolve(probe_ctx, host, port);
  if (!found) return fail(found.error());
  // Holds the error of the latest address that failed; the initial text remains only when the
  // lookup gave an empty list.
  Error last = Error::Text("no address");
  for (const auto& a : *found) {
    const auto* ai = &a;
    int fd = ::socket(ai->family, ai->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->protocol);
    if (fd < 0) {
      last = Error::Text(std::strerror(errno));
      continue;
    }
    // Closes the socket at the end of each round, whichever `continue`, `break` or `return` leaves
    // it. A successful probe therefore keeps no connection open.
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ai->addr), ai->length) == 0) return Ok();
    // On a non-blocking socket EINPROGRESS means the connection is still being made; any other
    // error moves on to the next address.
    if (errno != EINPROGRESS) {
      last = Error::Text(std::strerror(errno));
      continue;
    }
    while (true) {
      if (probe_ctx.Done()) return fail(probe_ctx.Err().error());
      pollfd p{fd, POLLOUT, 0};
      // Waits at most 20 ms at a time, so the context is looked at again soon after a cancellation
      // or the time limit.
      int r = ::poll(&p, 1, 20);
      if (r < 0 && errno != EINTR) {
        last = Error::Text(std::strerror(errno));
        break;
      }
      // Nothing ready yet, or a signal interrupted the wait: go back to the context check.
      if (r <= 0) continue;
      // A socket turns writable when connecting fails as well, so only SO_ERROR tells the two
      // outcomes apart.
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

Result<void> UploadFileWithChecksum(const Context& ctx, FsService* service, int64_t domain, std::string_view line,
                                    std::string_view localPath, std::string_view remotePath, std::string_view scopeType,
                                    int64_t teamID, std::string_view checksum, ProgressReporter* reporter) {
  if (!service) return Fail(codedError(apperr::kUnauthorized, "文件服务不可用"));
  auto& svc = *service;
  auto t = TRY(resolveTransferTarget(ctx, svc, domain, line, remotePath, localPath, scopeType, teamID));
  const auto& local_path = t.local;
  struct stat st {};
  // This size is fixed for the whole upload: it picks the way of sending and is what
  // readLocalPiece compares the file with after each read.
  if (::stat(local_path.c_str(), &st) != 0) return Fail(paths::SystemError("stat", local_path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(codedError(apperr::kInvalidInput, "不支持上传文件夹"));
  if (!S_ISREG(st.st_mode)) return Fail(codedError(apperr::kInvalidInput, kMsgNotRegularFile));
  // Instance files leave here, before any token key is built or the line is checked. The checksum
  // is not passed on, so it has no effect for this scope.
  if (t.scope.type == kScopeInstance) {
    return svc.uploadInstanceFile(ctx, local_path.string(), t.remote, t.scope.id, reporter);
  }
  auto key = TRY(buildTokenCacheKey(domain, t.scope.type, t.scope.id, kAccessWrite));
  if (auto r = svc.checkLine(ctx, key, t.line); !r) return Fail(StepFailure(ctx, r.error()));
  int fd = TRY(openUploadFile(local_path));
  // One descriptor serves the whole upload, so all blocks come from the same file even if the path
  // is replaced meanwhile. It is closed on every way out.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return uploadFile(ctx, svc, key, t.line, t.remote, fd, local_path, checksum, static_cast<int64_t>(st.st_size),
                    reporter);
}

Result<void> uploadFromReader(const Context& ctx, FsService* service, const TokenCacheKey& key, std::string_view line,
                              std::string_view remotePath, std::string_view checksum, int64_t size,
                              const StreamReader& reader, ProgressReporter* reporter) {
  if (!service) return Fail(codedError(apperr::kUnauthorized, "文件服务不可用"));
  // Must come before any read, since a negative size cast to size_t would ask for an enormous
  // buffer. Size 0 is allowed and goes out as one request with empty content.
  if (size < 0) return Fail(codedError(apperr::kInvalidInput, "源文件大小无效"));
  auto& svc = *service;
  const std::string remote(remotePath);
  if (size >= kBlockThreshold) {
    // The skip flag is ignored on purpose: a stream only moves forward, so a block the server
    // already holds is still read and then dropped, which keeps later blocks at their right
    // offsets.
    auto read_block = [&](int64_t, int64_t length, bool, std::string& out) -> Result<void> {
      if (!TRY(ReadExactly(reader, out, length))) return Fail(SizeMismatch());
      return Ok();
    };
    return blockUpload(
        ctx, svc, key, line, remote, checksum, size, read_block, [&] { return ExpectEnd(reader); }, reporter);
  }
  std::string data;
  if (!TRY(ReadExactly(reader, data, size))) return Fail(SizeMismatch());
  // Here the stream is checked to its end before the first request, so a wrong size sends nothing.
  // In the block path the same check comes only after the last block.
  TRY(ExpectEnd(reader));
  TRY(svc.withTokenRetry(ctx, key,
                         [&](const std::string& token) { return uploadDirect(ctx, svc, line, token, remote, data); }));
  Report(reporter, size, 0);
  return Ok();
}

}  // namespace zentora::fs

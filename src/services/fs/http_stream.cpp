/*
 * Streams the body of an HTTP GET to a reader that pulls it, and follows redirects hop by hop.
 * HttpBodyReader runs the exchange on its own thread: Run hands over status, headers and bytes
 * through fields guarded by mu_, and cv_ wakes both a waiting reader and a producer held back by a
 * full buffer. openHTTPStream makes one reader per hop, waits for its headers, then returns it or
 * closes it and goes on to the next location. The status and header accessors take no lock, so
 * they are for use after WaitForHeaders has succeeded.
 */
#include "services/fs/http_stream.h"

#include <cstring>

#include "base/strings.h"
#include "base/url.h"
#include "internal/apperr/apperr.h"

namespace zentora::fs {
namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string DefaultPort(const url::URL& u) {
  auto port = u.Port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

}  // namespace

// ---------------------------------------------------------------- reader

HttpBodyReader::HttpBodyReader(const Context& caller, httpclient::HttpClient client, httpclient::HttpRequest request,
                               const HttpStreamOptions& options)
    : caller_(caller),
      own_(caller_.Child()),
      client_(std::move(client)),
      request_(std::move(request)),
      options_(WithStallWatcher(options)) {
  // The watch must exist before the thread starts, because Run and its callbacks use it without a
  // check.
  watch_ = std::make_unique<StallWatch>(options_.stall_watcher, own_, options_.stall_limit);
  thread_ = std::thread([this] { Run(); });
}

HttpBodyReader::~HttpBodyReader() { (void)Close(); }

void HttpBodyReader::Run() {
  // While the buffer is full the server is not being asked for bytes, so
  // the stall watch is kept quiet; the wait wakes often enough for that.
  const auto nap = std::clamp<std::chrono::milliseconds>(options_.stall_limit / 4, std::chrono::milliseconds(5),
                                                         std::chrono::milliseconds(200));
  request_.on_headers = [this](const httpclient::HttpResponse& resp) -> Result<void> {
    watch_->Touch();
    std::lock_guard lock(mu_);
    status_ = resp.status;
    headers_ = resp.headers;
    have_headers_ = true;
    cv_.notify_all();
    return Ok();
  };
  request_.body_sink = [this, nap](std::string_view data) -> Result<void> {
    watch_->Touch();
    std::unique_lock lock(mu_);
    // Waits while the unread bytes reach the limit, so the server is held back instead of memory
    // growing. A chunk is appended whole, so the unread bytes can pass the limit by part of one
    // chunk.
    while (buf_.size() - pos_ >= options_.buffer_limit && !closing_ && !own_.ctx().Done()) {
      cv_.wait_for(lock, nap);
      watch_->Touch();
    }
    if (closing_ || own_.ctx().Done()) return Fail(Error::Cancelled());
    // Bytes already read are dropped only once they make up half the buffer, so the cost of moving
    // the rest stays small against what was consumed.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    buf_.append(data);
    cv_.notify_all();
    return Ok();
  };
  auto resp = client_.Do(watch_->ctx(), request_);
  std::lock_guard lock(mu_);
  // Set whatever the outcome, since WaitForHeaders and Read wait without a timeout and would
  // otherwise never wake.
  done_ = true;
  if (!resp) {
    failure_ = resp.error();
  } else if (resp->body_error) {
    failure_ = *resp->body_error;
  }
  cv_.notify_all();
}

Error HttpBodyReader::Mapped(const Error& raw) const { return transportFailure(caller_, *watch_, raw); }

Result<void> HttpBodyReader::WaitForHeaders() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return have_headers_ || done_; });
  // Headers win over a failure: an exchange that broke after them still counts as answered here,
  // and Read reports the break.
  if (have_headers_) return Ok();
  return Fail(Mapped(failure_.value_or(Error::Text("EOF"))));
}

std::optional<Error> HttpBodyReader::failure() const {
  std::lock_guard lock(mu_);
  if (failure_ && watch_->Fired()) return Error::DeadlineExceeded().Wrap("no bytes moved within the stall limit");
  return failure_;
}

Result<size_t> HttpBodyReader::Read(char* out, size_t max) {
  if (max == 0) return size_t{0};
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pos_ < buf_.size() || done_; });
  if (pos_ < buf_.size()) {
    size_t k = std::min(max, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    cv_.notify_all();
    return k;
  }
  // Reached only with an empty buffer, so bytes that arrived before a failure are delivered first.
  if (failure_) return Fail(Mapped(*failure_));
  return size_t{0};
}

Result<void> HttpBodyReader::Close() {
  if (closed_) return Ok();
  closed_ = true;
  {
    // closing_ is set under the lock and the context cancelled before the join, so a producer
    // waiting on a full buffer gives up and the thread can end.
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  own_.Cancel();
  if (thread_.joinable()) thread_.join();
  return Ok();
}

// ---------------------------------------------------------------- redirects

Result<std::string> resolveRedirect(std::string_view base_text, std::string_view location) {
  auto loc = strings::TrimSpace(location);
  auto base = url::Parse(base_text);
  if (!base) return Fail(base.error());
  if (loc.empty()) return Fail(Error::Text("redirect without a location"));
  if (loc.starts_with("//")) return base->scheme + ":" + std::string(loc);
  auto parsed = url::Parse(loc);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->scheme.empty()) return std::string(loc);
  const std::string origin = base->scheme + "://" + base->host;
  // With a base path of /a/b, "/c" gives /c, "?q=1" gives /a/b?q=1 and "c" gives /a/c.
  if (loc.starts_with('/')) return origin + std::string(loc);
  if (loc.starts_with('?')) return origin + base->EscapedPath() + std::string(loc);
  std::string dir = base->EscapedPath();
  auto slash = dir.rfind('/');
  dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
  return origin + dir + std::string(loc);
}

bool sameOrigin(std::string_view a, std::string_view b) {
  auto x = url::Parse(a);
  auto y = url::Parse(b);
  if (!x || !y) return false;
  // An explicit default port equals a missing one: under https, port 443 and no port are the same
  // origin.
  return x->scheme == y->scheme && strings::EqualFold(x->Hostname(), y->Hostname()) &&
         DefaultPort(*x) == DefaultPort(*y);
}

Result<HttpReply> openHTTPStream(const Context& ctx, const httpclient::HttpClient& client, std::string target,
                                 httpclient::HeaderList headers, const HttpStreamOptions& options) {
  auto refuse = [&](const std::string& at, Error cause) -> Result<HttpReply> {
    logInterfaceError("GET", at, 0, cause);
    if (ctx.Done() && ctx.Err().error().Is(ErrorKind::kCancelled)) return Fail(Error::Cancelled());
    return Fail(codedError(apperr::kNetwork, kMsgNetwork));
  };
  for (int hop = 0;; ++hop) {
    httpclient::HttpRequest req;
    req.method = "GET";
    req.url = target;
    req.headers = headers;
    auto body = std::make_unique<HttpBodyReader>(ctx, client, std::move(req), options);
    if (auto r = body->WaitForHeaders(); !r) {
      auto raw = body->failure();
      (void)body->Close();
      logInterfaceError("GET", target, 0, raw.value_or(r.error()));
      return Fail(r.error());
    }
    auto location = body->Header("Location");
    if (options.max_redirects <= 0 || !IsRedirect(body->status()) || !location) {
      return HttpReply{std::move(target), std::move(body)};
    }
    (void)body->Close();
    // With a limit of 10, the tenth redirect is still followed (hop 9) and the eleventh is refused
    // (hop 10).
    if (hop + 1 > options.max_redirects) {
      return refuse(target, Error::Text("stopped after " + std::to_string(options.max_redirects) + " redirects"));
    }
    auto next = resolveRedirect(target, *location);
    if (!next) return refuse(target, next.error());
    auto parsed = url::Parse(*next);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
      return refuse(target, Error::Text("redirect to an unsupported location " + *next));
    }
    if (!sameOrigin(target, *next)) {
      // The list carries over to later hops, so credentials once dropped stay dropped even if a
      // hop returns to the first origin.
      std::erase_if(headers, [](const auto& h) {
        return strings::EqualFold(h.first, "Authorization") || strings::EqualFold(h.first, "Cookie");
      });
    }
    target = std::move(*next);
  }
}

// ---------------------------------------------------------------- error bodies

std::string readCapped(ImportReader& reader, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = reader.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (void)reader.Close();
  return out;
}

std::string sanitizeRemoteMessage(std::string_view text) {
  std::string clean;
  clean.reserve(std::min(text.size(), kMaxErrorMessage * 2));
  size_t i = 0;
  while (i < text.size() && clean.size() < kMaxErrorMessage * 2) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xE4 shifted right by 4 is 14, so 3 bytes. A
    // stray continuation byte gives 0 and is replaced alone.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size() || !strings::ValidUTF8(text.substr(i, len))) {
      clean += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (len == 1 && (c < 0x20 || c == 0x7f)) {
      clean += ' ';
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      clean += ' ';  // C1 controls
    } else {
      clean.append(text.substr(i, len));
    }
    i += len;
  }
  std::string out(strings::TrimSpace(clean));
  if (out.size() <= kMaxErrorMessage) return out;
  // out[cut] is the first byte left out. While it is a continuation byte its character began
  // earlier, so a 3-byte character starting at 511 moves the cut from 512 to 511.
  size_t cut = kMaxErrorMessage;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return std::string(strings::TrimRightSpace(out));
}

}  // namespace zentora::fs

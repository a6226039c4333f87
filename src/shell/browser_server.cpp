#include "shell/browser_server.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstdint>
#include <future>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/logger/logger.h"

namespace zentora::shell {

namespace {

constexpr char kSecretName[] = "zentora_secret";
constexpr auto kReplyGrace = std::chrono::milliseconds(500);
constexpr auto kKeepAliveComment = std::chrono::seconds(15);
// A page's keep-alive connections idle between calls; the server closes
// them after this long without a request.
constexpr auto kIdleConnection = std::chrono::seconds(60);
// The first request's head must arrive whole within this.
constexpr auto kHeadLimit = std::chrono::seconds(10);

HttpResponse ToResponse(const HttpReply& reply) {
  HttpResponse r;
  r.status = reply.status;
  r.content_type = reply.content_type;
  r.headers = reply.headers;
  r.body = reply.body;
  r.static_body = reply.static_body;
  return r;
}

HttpResponse Refusal(int status, std::string_view text) { return ToResponse(HttpReply::Error(status, text)); }

bool SecretEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one cookie in a Cookie header.
std::string CookieValue(const std::string& header, std::string_view name) {
  for (const auto& part : strings::Split(header, ";")) {
    auto item = strings::TrimSpace(part);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
  }
  return {};
}

}  // namespace

struct BrowserServer::Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
  std::function<bool()> peer_gone;  // guarded by BrowserServer::mu_
};

BrowserServer::BrowserServer() = default;

Result<std::unique_ptr<BrowserServer>> BrowserServer::Bind(const Options& options, RequestHandler handler,
                                                           std::function<void()> on_stream_opened) {
  std::unique_ptr<BrowserServer> self(new BrowserServer());
  self->handler_ = std::move(handler);
  self->on_stream_opened_ = std::move(on_stream_opened);
  self->host_ = options.host;
  auto secret = TRY(encoding::RandomBytes(32));
  self->secret_ = encoding::HexEncode(secret);
  LoopbackServer::Options server_options;
  server_options.host = options.host;
  server_options.port = options.port;
  server_options.max_connections = options.max_connections;
  server_options.max_workers = options.max_threads;
  server_options.head_timeout = kHeadLimit;
  server_options.idle_timeout = kIdleConnection;
  server_options.refusal = Refusal;
  BrowserServer* raw = self.get();
  auto server = LoopbackServer::Bind(
      std::move(server_options), [raw](HttpRequest& head) { return raw->Guard(head); },
      [raw](HttpRequest& req) { return raw->Handle(req); });
  if (!server) return Fail(server.error().Wrap("browser mode"));
  self->server_ = std::move(*server);
  self->port_ = self->server_->port();
  return self;
}

BrowserServer::~BrowserServer() { Stop(); }

std::string BrowserServer::StartURL() const {
  return "http://" + host_ + ":" + std::to_string(port_) + "/?" + kSecretName + "=" + secret_;
}

Result<void> BrowserServer::Start() {
  if (auto ok = server_->Start(); !ok) return Fail(ok.error().Wrap("browser mode"));
  return Ok();
}

void BrowserServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& s : streams_) {
      std::lock_guard slock(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }
  // The page's last replies (the answer to its quit) still go out.
  (void)server_->Stop(Context::Background().ChildWithTimeout(kReplyGrace));
}

bool BrowserServer::CanDeliver() {
  std::lock_guard lock(mu_);
  // A page that has gone (a reload closes its stream) takes no more events:
  // they wait for the next page's stream.
  for (auto it = streams_.begin(); it != streams_.end();) {
    if ((*it)->peer_gone && (*it)->peer_gone()) {
      std::lock_guard slock((*it)->mu);
      (*it)->closed = true;
      (*it)->cv.notify_all();
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  return !streams_.empty();
}

void BrowserServer::Deliver(const std::string& name, const std::string& payload_json) {
  std::string frame = "event: " + name + "\ndata: " + payload_json + "\n\n";
  std::lock_guard lock(mu_);
  for (const auto& s : streams_) {
    std::lock_guard slock(s->mu);
    s->frames.push_back(frame);
    s->cv.notify_all();
  }
}

std::optional<HttpResponse> BrowserServer::Guard(HttpRequest& req) const {
  auto forbid = [&](const char* why) {
    logger::Warn("browser_mode_request_refused", {{"reason", why}, {"path", req.path}});
    return Refusal(403, "forbidden");
  };
  const std::string port = std::to_string(port_);
  const std::string host = req.Header("Host");
  if (host != host_ + ":" + port && host != "localhost:" + port) return forbid("host");
  const bool has_origin = req.HasHeader("Origin");
  if (has_origin && req.Header("Origin") != "http://" + host) return forbid("origin");
  if (req.method != "GET" && req.method != "HEAD" && !has_origin) return forbid("origin");
  const bool secret_ok = req.HasParam(kSecretName)
                             ? SecretEquals(req.Param(kSecretName), secret_)
                             : SecretEquals(CookieValue(req.Header("Cookie"), kSecretName), secret_);
  if (!secret_ok) return forbid("secret");
  req.body_limit = RequestBodyLimit(req.path);
  return std::nullopt;
}

HttpResponse BrowserServer::Handle(HttpRequest& req) {
  std::vector<std::pair<std::string, std::string>> cookie;
  if (req.HasParam(kSecretName)) {
    // The start URL: the secret moves into a cookie, and a page's address
    // drops it.
    cookie.emplace_back("Set-Cookie", std::string(kSecretName) + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
    if (req.method == "GET") {
      std::string query;
      for (const auto& [key, value] : req.params) {
        if (key == kSecretName) continue;
        query += (query.empty() ? "?" : "&") + url::QueryEscape(key) + "=" + url::QueryEscape(value);
      }
      HttpResponse r;
      r.status = 303;
      r.content_type.clear();
      r.headers = std::move(cookie);
      r.headers.emplace_back("Location", req.path + query);
      r.headers.emplace_back("Cache-Control", "no-store");
      return r;
    }
  }
  // A navigation (a reload, a typed address) asks for its document first,
  // before the new page makes any call.
  if (req.method == "GET" && req.Header("Sec-Fetch-Dest") == "document") PageLoading();
  HttpResponse r = req.method == "GET" && req.path == "/__runtime/events" ? OpenStream() : Dispatch(req);
  r.headers.insert(r.headers.end(), cookie.begin(), cookie.end());
  return r;
}

void BrowserServer::EndStreamsLocked() {
  // The page that had the older streams is gone or has reconnected:
  // whatever was written to them after it went is not read by anyone.
  for (const auto& old : streams_) {
    std::lock_guard slock(old->mu);
    old->closed = true;
    old->cv.notify_all();
  }
  streams_.clear();
}

void BrowserServer::PageLoading() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    EndStreamsLocked();
  }
  // The going page's stream may not have closed yet when the new page's
  // first calls emit events; held from here, they reach the new page.
  if (on_stream_opened_) on_stream_opened_();
}

HttpResponse BrowserServer::OpenStream() {
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Refusal(503, "shutting down");
    EndStreamsLocked();
    streams_.insert(stream);
  }
  if (on_stream_opened_) on_stream_opened_();
  HttpResponse r;
  r.content_type = "text/event-stream";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.stream = [stream, first = true](const std::function<bool(std::string_view)>& write) mutable {
    if (first) {
      first = false;
      // An opening comment makes the browser report the stream open at
      // once; the page then posts ready and what the hub held flows.
      return write(": open\n\n");
    }
    std::unique_lock lock(stream->mu);
    stream->cv.wait_for(lock, kKeepAliveComment, [&] { return stream->closed || !stream->frames.empty(); });
    if (stream->closed) return false;
    if (stream->frames.empty()) {
      lock.unlock();
      return write(": keep-alive\n\n");
    }
    std::string data;
    while (!stream->frames.empty()) {
      data += stream->frames.front();
      stream->frames.pop_front();
    }
    lock.unlock();
    return write(data);
  };
  r.stream_opened = [this, stream](std::function<bool()> peer_gone) {
    std::lock_guard lock(mu_);
    stream->peer_gone = std::move(peer_gone);
  };
  r.stream_done = [this, stream] {
    std::lock_guard lock(mu_);
    streams_.erase(stream);
  };
  return r;
}

HttpResponse BrowserServer::Dispatch(HttpRequest& req) {
  std::promise<HttpReply> promise;
  auto future = promise.get_future();
  handler_(RuntimeRequest{req.method, req.path, std::move(req.body)},
           [&promise](HttpReply reply) { promise.set_value(std::move(reply)); });
  return ToResponse(future.get());
}

}  // namespace zentora::shell

#include "shell/browser_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <future>

#include "base/encoding.h"
#include "base/strings.h"
#include "internal/logger/logger.h"
#include "shell/worker_pool.h"

namespace zentora::shell {

namespace {

constexpr char kSecretName[] = "zentora_secret";
constexpr char kRuntimeCall[] = "/__runtime/call";
constexpr auto kReplyGrace = std::chrono::milliseconds(500);
constexpr auto kKeepAliveComment = std::chrono::seconds(15);

// Puts a reply of the page's origin into the server's response.
void Fill(httplib::Response& res, const HttpReply& reply) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (!reply.static_body.empty()) {
    res.set_content(reply.static_body.data(), reply.static_body.size(), reply.content_type);
  } else {
    res.set_content(reply.body, reply.content_type);
  }
}

// A refusal: {"error":...}, with "Connection: close", since the body that
// may follow the head is never read. The library answers so when the request
// asked for it; the request object is the server's own, mutable one.
httplib::Server::HandlerResponse Refuse(const httplib::Request& req, httplib::Response& res, int status,
                                        std::string_view text) {
  Fill(res, HttpReply::Error(status, text));
  auto& headers = const_cast<httplib::Request&>(req).headers;
  headers.erase("Connection");
  headers.emplace("Connection", "close");
  return httplib::Server::HandlerResponse::Handled;
}

// The body length the head announces; chunked bodies are capped as they arrive.
size_t AnnouncedLength(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty()) return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (!end || *end != '\0') return SIZE_MAX;
  return static_cast<size_t>(n);
}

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

// Runs the server's connections on a pool that grows with demand: a long
// bound call or an open event stream holds its connection's thread.
class PoolQueue final : public httplib::TaskQueue {
 public:
  explicit PoolQueue(size_t max_threads) : pool_(max_threads, std::chrono::seconds(30)) {}
  void enqueue(std::function<void()> fn) override { pool_.Submit(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  WorkerPool pool_;
};

}  // namespace

struct BrowserServer::Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool closed = false;
};

BrowserServer::BrowserServer() : server_(std::make_unique<httplib::Server>()) {
  serving_ = std::make_unique<ServerThread>(*server_);
}

Result<std::unique_ptr<BrowserServer>> BrowserServer::Bind(const Options& options, RequestHandler handler,
                                                           std::function<void()> on_stream_opened) {
  std::unique_ptr<BrowserServer> self(new BrowserServer());
  self->handler_ = std::move(handler);
  self->on_stream_opened_ = std::move(on_stream_opened);
  self->host_ = options.host;
  self->max_threads_ = options.max_threads;
  auto secret = TRY(encoding::RandomBytes(32));
  self->secret_ = encoding::HexEncode(secret);
  self->Install();
  auto port = self->serving_->Bind(options.host, options.port);
  if (!port) return Fail(port.error().Wrap("browser mode"));
  self->port_ = static_cast<uint16_t>(*port);
  return self;
}

BrowserServer::~BrowserServer() { Stop(); }

std::string BrowserServer::StartURL() const {
  return "http://" + host_ + ":" + std::to_string(port_) + "/?" + kSecretName + "=" + secret_;
}

Result<void> BrowserServer::Start() {
  if (auto ok = serving_->Start(); !ok) return Fail(ok.error().Wrap("browser mode"));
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
  serving_->Stop(kReplyGrace);
}

bool BrowserServer::CanDeliver() {
  std::lock_guard lock(mu_);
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

void BrowserServer::Install() {
  server_->new_task_queue = [this] { return new PoolQueue(max_threads_); };
  // A backstop: each route's own limit is checked before and while reading.
  server_->set_payload_max_length(RequestBodyLimit(kRuntimeCall));

  // Runs on the request's head, before any body is read.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto forbid = [&](const char* why) {
      logger::Warn("browser_mode_request_refused", {{"reason", why}, {"path", req.path}});
      return Refuse(req, res, 403, "forbidden");
    };
    // The library compresses every text reply the client accepts compressed,
    // on every request; on loopback that only delays the page.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    const std::string port = std::to_string(port_);
    const std::string host = req.get_header_value("Host");
    if (host != host_ + ":" + port && host != "localhost:" + port) return forbid("host");
    const bool has_origin = req.has_header("Origin");
    if (has_origin && req.get_header_value("Origin") != "http://" + host) return forbid("origin");
    if (req.method != "GET" && req.method != "HEAD" && !has_origin) return forbid("origin");

    if (req.has_param(kSecretName)) {
      if (!SecretEquals(req.get_param_value(kSecretName), secret_)) return forbid("secret");
      res.set_header("Set-Cookie", std::string(kSecretName) + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
      if (req.method == "GET") {
        // Drop the secret from the address the page keeps.
        std::string query;
        for (const auto& [key, value] : req.params) {
          if (key == kSecretName) continue;
          query += (query.empty() ? "?" : "&") + httplib::detail::encode_query_param(key) + "=" +
                   httplib::detail::encode_query_param(value);
        }
        res.status = 303;
        res.set_header("Location", req.path + query);
        res.set_header("Cache-Control", "no-store");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (!SecretEquals(CookieValue(req.get_header_value("Cookie"), kSecretName), secret_)) return forbid("secret");
    if (AnnouncedLength(req) > RequestBodyLimit(req.path)) return Refuse(req, res, 413, "request body too large");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server_->Get("/__runtime/events", [this](const httplib::Request&, httplib::Response& res) {
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        res.status = 503;
        return;
      }
      // The page that had the older streams is gone or has reconnected:
      // whatever was written to them after it went is not read by anyone.
      for (const auto& old : streams_) {
        std::lock_guard slock(old->mu);
        old->closed = true;
        old->cv.notify_all();
      }
      streams_.clear();
      streams_.insert(stream);
    }
    if (on_stream_opened_) on_stream_opened_();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, first = true](size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            // An opening comment makes the browser report the stream open at
            // once; the page then posts ready and what the hub held flows.
            return sink.write(": open\n\n", 8);
          }
          std::unique_lock lock(stream->mu);
          stream->cv.wait_for(lock, kKeepAliveComment, [&] { return stream->closed || !stream->frames.empty(); });
          if (stream->closed) return false;
          if (stream->frames.empty()) {
            lock.unlock();
            return sink.write(": keep-alive\n\n", 14);
          }
          std::string data;
          while (!stream->frames.empty()) {
            data += stream->frames.front();
            stream->frames.pop_front();
          }
          lock.unlock();
          return sink.write(data.data(), data.size());
        },
        [this, stream](bool) {
          std::lock_guard lock(mu_);
          streams_.erase(stream);
        });
  });

  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req.method, req.path, std::string(), res);
  });
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    const size_t limit = RequestBodyLimit(req.path);
    std::string body;
    bool too_large = false;
    read([&](const char* data, size_t n) {
      if (body.size() + n > limit) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_large) {
      Refuse(req, res, 413, "request body too large");
      return;
    }
    Dispatch(req.method, req.path, std::move(body), res);
  });
}

void BrowserServer::Dispatch(const std::string& method, const std::string& path, std::string body,
                             httplib::Response& res) {
  std::promise<HttpReply> promise;
  auto future = promise.get_future();
  handler_(RuntimeRequest{method, path, std::move(body)},
           [&promise](HttpReply reply) { promise.set_value(std::move(reply)); });
  Fill(res, future.get());
}

}  // namespace zentora::shell

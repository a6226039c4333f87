#include "shell/browser_server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <future>

#include "base/encoding.h"
#include "base/strings.h"
#include "internal/logger/logger.h"
#include "shell/worker_pool.h"

namespace zentora::shell {

namespace {

constexpr char kSecretName[] = "zentora_secret";
constexpr size_t kMaxBody = 64 << 20;
constexpr auto kKeepAliveComment = std::chrono::seconds(15);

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

Result<std::unique_ptr<BrowserServer>> BrowserServer::Bind(const Options& options, RequestHandler handler,
                                                           std::function<void()> on_stream_opened) {
  std::unique_ptr<BrowserServer> self(new BrowserServer());
  self->handler_ = std::move(handler);
  self->on_stream_opened_ = std::move(on_stream_opened);
  self->host_ = options.host;
  self->max_threads_ = options.max_threads;
  auto secret = TRY(encoding::RandomBytes(32));
  self->secret_ = encoding::HexEncode(secret);
  self->server_ = std::make_unique<httplib::Server>();
  self->Install();
  if (options.port == 0) {
    int port = self->server_->bind_to_any_port(options.host);
    if (port <= 0) return Fail(Error::Text("browser mode: cannot listen on " + options.host));
    self->port_ = static_cast<uint16_t>(port);
  } else {
    if (!self->server_->bind_to_port(options.host, options.port)) {
      return Fail(Error::Text("browser mode: cannot listen on " + options.host + ":" + std::to_string(options.port)));
    }
    self->port_ = options.port;
  }
  return self;
}

BrowserServer::~BrowserServer() { Stop(); }

std::string BrowserServer::StartURL() const {
  return "http://" + host_ + ":" + std::to_string(port_) + "/?" + kSecretName + "=" + secret_;
}

void BrowserServer::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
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
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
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
  server_->set_payload_max_length(kMaxBody);

  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto forbid = [&](const char* why) {
      logger::Warn("browser_mode_request_refused", {{"reason", why}, {"path", req.path}});
      res.status = 403;
      res.set_content("forbidden", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    };
    const std::string port = std::to_string(port_);
    const std::string host = req.get_header_value("Host");
    if (host != host_ + ":" + port && host != "localhost:" + port) return forbid("host");
    const bool has_origin = req.has_header("Origin");
    if (has_origin && req.get_header_value("Origin") != "http://" + host) return forbid("origin");
    if (req.method != "GET" && req.method != "HEAD" && !has_origin) return forbid("origin");

    if (req.has_param(kSecretName)) {
      if (!SecretEquals(req.get_param_value(kSecretName), secret_)) return forbid("secret");
      res.set_header("Set-Cookie",
                     std::string(kSecretName) + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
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
      streams_.insert(stream);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, first = true](size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            // An opening comment makes the browser report the stream open at
            // once; then whatever the hub held can flow.
            if (!sink.write(": open\n\n", 8)) return false;
            if (on_stream_opened_) on_stream_opened_();
            return true;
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

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    std::promise<HttpReply> promise;
    auto future = promise.get_future();
    handler_(RuntimeRequest{req.method, req.path, req.body},
             [&promise](HttpReply reply) { promise.set_value(std::move(reply)); });
    HttpReply reply = future.get();
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.static_body.empty()) {
      res.set_content(reply.static_body.data(), reply.static_body.size(), reply.content_type);
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
}

}  // namespace zentora::shell

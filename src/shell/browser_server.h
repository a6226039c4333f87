// Browser mode: the runtime endpoint, the embedded tree and the events served
// on 127.0.0.1, so a real browser (Playwright with Chromium) can drive the
// real back end. For tests and development only.
//
// Every request must carry the per-launch secret: once as the query value
// "zentora_secret" of the start URL, which answers with a SameSite=Strict
// HttpOnly cookie (and, for a page, a redirect that drops the secret from the
// address), and in that cookie afterwards. The Host header must name the
// server's own loopback address and port, and a request that carries Origin
// (every POST must) must come from that same origin. Anything else gets 403
// {"error":...}, decided from the head alone: no body of a refused request is
// read. Bodies are capped per route (RequestBodyLimit): a larger one is 413.
// The connections are served by a LoopbackServer, with its bounds.
//
// Replies leave uncompressed: the server is loopback only, where compressing
// the script bundle on every request costs more than sending it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"
#include "shell/events.h"
#include "shell/loopback_server.h"
#include "shell/runtime.h"

namespace zentora::shell {

// One request to the page's origin, as the window and browser mode both see it.
struct RuntimeRequest {
  std::string method;  // "GET", "POST"
  std::string path;    // "/__runtime/call", "/assets/app.js" (no query)
  std::string body;
};
using RequestHandler = std::function<void(const RuntimeRequest&, std::function<void(HttpReply)> done)>;

class BrowserServer final : public EventSink {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;             // 0: any free port
    size_t max_threads = 256;      // requests served at once (a call or an event stream holds one)
    size_t max_connections = 256;  // connections open at once
  };

  // Binds the listener (not yet serving); `handler` answers every request
  // but the event stream. One page at a time takes events: a stream opened
  // by a new (or reloaded) page ends the older ones, and `on_stream_opened`
  // runs before anything is written to it, so events can be held until that
  // page says it listens.
  static Result<std::unique_ptr<BrowserServer>> Bind(const Options& options, RequestHandler handler,
                                                     std::function<void()> on_stream_opened);
  ~BrowserServer() override;

  // Serves on a thread of its own until Stop; returns once it accepts.
  Result<void> Start();
  // Stops serving, ends the event streams and joins the thread. Safe at any
  // moment, also before Start.
  void Stop();

  uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }
  // The address to open first: "http://127.0.0.1:<port>/?zentora_secret=<secret>".
  std::string StartURL() const;

  // EventSink: a page can take events while it has a stream open.
  bool CanDeliver() override;
  void Deliver(const std::string& name, const std::string& payload_json) override;

 private:
  struct Stream;
  BrowserServer();
  // Host, Origin and the secret, from the head alone.
  std::optional<HttpResponse> Guard(HttpRequest& head) const;
  HttpResponse Handle(HttpRequest& request);
  HttpResponse OpenStream();
  // Ends the streams of the page that had them (the caller holds mu_).
  void EndStreamsLocked();
  // A page document is being loaded: the page that had the streams is
  // going, so events wait for the new page's ready from now on.
  void PageLoading();
  HttpResponse Dispatch(HttpRequest& request);

  std::unique_ptr<LoopbackServer> server_;
  RequestHandler handler_;
  std::function<void()> on_stream_opened_;
  std::string host_;
  uint16_t port_ = 0;
  std::string secret_;

  std::mutex mu_;
  std::set<std::shared_ptr<Stream>> streams_;
  bool stopping_ = false;
};

}  // namespace zentora::shell

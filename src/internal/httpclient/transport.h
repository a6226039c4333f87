// The HTTP transport under every client of the service's APIs: libcurl with a
// pool of easy handles (each keeps one idle connection), a share handle for
// DNS answers and TLS sessions, no proxy unless asked, TLS verification
// always on, and cancellation through the call context.
//
// A transfer ends promptly when its context is cancelled or its deadline
// passes: the context wakes the transfer's poll loop, and the transfer-info
// callback aborts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zentora::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name (any case), if any.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

struct TransportOptions {
  // Follow the proxy settings of the environment (only the update service does).
  bool use_environment_proxy = false;
  // Follow up to 10 redirects within http and https (only the update
  // service does); otherwise a redirect is the reply.
  bool follow_redirects = false;
  size_t max_idle_connections = 100;
  size_t max_idle_per_host = 32;
  // An idle connection is closed after this long.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  // TCP connect plus TLS handshake.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // Wait for the server's "100 Continue" before sending a body anyway.
  std::chrono::milliseconds expect_continue_timeout = std::chrono::seconds(1);
};

struct HttpResponse;

// The two ends of a connection, as numeric addresses.
struct ConnectionEnds {
  std::string server_ip;
  uint16_t server_port = 0;
  std::string local_ip;
  uint16_t local_port = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order. curl adds no Content-Type of its own.
  HeaderList headers{};
  // The whole body, or none.
  std::optional<std::string> body{};
  // A streamed body instead of `body`: fills `buf` with up to `max` bytes and
  // returns how many; 0 ends the body.
  std::function<Result<size_t>(char* buf, size_t max)> body_source{};
  // The streamed body's length, -1 when unknown (sent chunked).
  int64_t body_length = -1;
  // Called once the final reply's status and headers are in, before its body.
  std::function<Result<void>(const HttpResponse&)> on_headers{};
  // When set, the reply's body goes here piece by piece instead of into
  // HttpResponse::body.
  std::function<Result<void>(std::string_view)> body_sink{};
  // Limits for a reply that is slow rather than late, for bodies that may
  // take as long as they need while bytes keep coming (zero: none). The
  // wait from sending to the first byte of the reply fails with "no reply
  // within <d>"; a silence of the body this long fails with "no data
  // received for <d>".
  std::chrono::milliseconds first_byte_timeout{0};
  std::chrono::milliseconds stall_timeout{0};
  // A trickle is a stall: a reply body streamed into `body_sink` that brings
  // fewer than `trickle_min_bytes` in a `trickle_window` fails with "less
  // than <n> bytes received in <d>". The window counts only time spent
  // waiting on the network (not time inside `body_sink`, where a slow
  // reader holds the server back) and starts with the reply's headers.
  // 8 KiB a minute (about 136 bytes a second) lets the slowest real link
  // through and ends a source that sends a byte a second within a minute.
  // A zero window: no limit.
  std::chrono::milliseconds trickle_window{std::chrono::minutes(1)};
  int64_t trickle_min_bytes = 8 * 1024;
  // The size of the pieces the body moves in, both ways (zero: curl's own,
  // 16 KiB received and 64 KiB sent). Bulk transfers take larger pieces:
  // fewer calls, fewer wake-ups, larger writes.
  size_t transfer_buffer = 0;
  // Runs once a connection stands and before any byte of the request leaves
  // on it: on a new connection, and on a pooled one that no check has passed
  // yet. A failure ends the exchange with that failure, nothing sent.
  std::function<Result<void>(const ConnectionEnds&)> before_send{};
  // Runs when the request starts to leave on a connection (after
  // `before_send`). A failed exchange that never ran it sent nothing of the
  // request, so sending it again cannot act twice.
  std::function<void()> on_sending{};
  // Failures name the URL without its query, so a secret carried there
  // stays out of them.
  bool hide_query_in_failures = false;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status line's reason phrase, as sent
  HeaderList headers;
  std::string body;
  // Set when the headers arrived but the body could not be read whole
  // (reset, cut, time-out, cancellation, a failing sink); `body` holds what
  // came before.
  std::optional<Error> body_error;

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs one exchange under `ctx` and, when given, an overall deadline.
  // Fails when no reply headers arrived; the failure reads like
  // `Post "<url>": <cause>`, and a cancelled or timed-out context, or the
  // deadline, shows as ErrorKind::kCancelled or kDeadlineExceeded.
  // Thread-safe.
  Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& req,
                                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  struct Stats {
    uint64_t exchanges = 0;
    uint64_t connections_opened = 0;  // new TCP connections over the transport's life
    size_t idle_handles = 0;
  };
  Stats stats() const;

  // Closes every idle connection now.
  void CloseIdle();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A transport plus an overall time-out per exchange (zero: none), from
// connecting to the last byte of the reply. Cheap to copy; thread-safe.
class HttpClient {
 public:
  HttpClient(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_;
};

// Go-style operation name of an HTTP method: "GET" gives "Get".
std::string OperationName(std::string_view method);

// Whether the failure is a network failure: one the transport reported for
// an exchange (`<Op> "<url>": ...`) or a URL that could not be parsed
// (`parse "<url>": ...`), anywhere in its chain.
bool IsNetworkFailure(const Error& failure);
// Whether the failure is an end of stream ("EOF", "unexpected EOF").
bool IsEndOfStream(const Error& failure);

// When TLS verification refused the server's certificate (the transport
// reports it as "tls certificate refused: <curl's reason>"), curl's reason,
// found anywhere in the failure's chain; else nothing.
std::optional<std::string> RefusedCertificate(const Error& failure);

}  // namespace zentora::httpclient

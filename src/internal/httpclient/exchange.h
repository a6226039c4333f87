// One exchange of the transport (transport.h) as curl's callbacks see it:
// the request, the reply as it arrives, the limits' clocks and what went
// wrong inside a callback. Only the transport uses it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/httpclient/transport.h"

namespace zentora::httpclient::detail {

using SteadyClock = std::chrono::steady_clock;

// How a refused server certificate is reported, before curl's reason.
inline constexpr std::string_view kCertificateRefused = "tls certificate refused: ";

struct Exchange {
  const HttpRequest* req = nullptr;
  const Context* ctx = nullptr;
  HttpResponse resp;
  bool headers_done = false;
  int pending_status = 0;
  std::string pending_reason;
  HeaderList pending_headers;
  std::optional<Error> callback_error;
  size_t upload_offset = 0;
  bool follow_redirects = false;
  bool any_byte = false;  // of the reply, headers included
  SteadyClock::time_point last_byte;
  int64_t body_bytes = 0;           // of the final reply
  SteadyClock::duration in_sink{};  // time spent inside body_sink
  // Whether the pooled handle's connection passed `before_send`; a new
  // socket clears it. Points into the pooled handle.
  bool* peer_checked = nullptr;
  // Whether the request began to leave on a connection.
  bool request_started = false;
};

// "20s", "200ms": a duration as the limits' failures show it.
std::string FormatDuration(std::chrono::milliseconds d);

// The trickle limit's window: the body bytes and the time spent waiting on
// the network since it opened.
class TrickleWindow {
 public:
  // The failure once a whole window has passed with too few bytes.
  std::optional<Error> Check(const HttpRequest& req, const Exchange& ex, SteadyClock::time_point now);

 private:
  void Reopen(const Exchange& ex, SteadyClock::time_point now);

  bool open_ = false;
  SteadyClock::time_point start_;
  int64_t bytes_at_start_ = 0;
  SteadyClock::duration sink_at_start_{};
};

// Points every callback of `easy` at `ex`; with `upload`, the request body's
// reading and rewinding too.
void InstallCallbacks(CURL* easy, Exchange& ex, bool upload);

}  // namespace zentora::httpclient::detail

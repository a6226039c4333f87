// Plain GET requests of the update service over the system's default
// transport: libcurl with the proxy settings of the environment
// (http_proxy, https_proxy, no_proxy), TLS verification on, redirects
// followed within http and https.
//
// Unlike the shared API transport, a fetch can bound the wait for the first
// byte of the reply separately from the body: a large package may take as
// long as it needs while bytes keep arriving, and fails only when the reply
// does not start in time or the body stalls.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zentora::update {

struct FetchLimits {
  // The whole exchange, body included; zero: no limit.
  std::chrono::milliseconds total{0};
  // From sending the request to the first byte of the reply; zero: no limit.
  std::chrono::milliseconds first_byte{0};
  // The longest time without any byte once the reply has started; zero: no
  // limit.
  std::chrono::milliseconds stall{0};
};

// Receives one reply. Begin runs once, before the first body piece (or at
// the end of an empty body), with the final status and the announced length
// (-1 when the server gave none). A failure from either call ends the
// transfer; the fetch then fails and the sink keeps its own failure.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual Result<void> Begin(long status, int64_t content_length) = 0;
  virtual Result<void> Write(std::string_view piece) = 0;
};

// Pieces handed to Write are at most this long.
inline constexpr size_t kMaxPiece = 64 * 1024;

// Sends GET `url` with no headers of its own and streams the reply into
// `sink`. Fails with the transport's failure, a limit's failure, a
// cancellation or deadline of `ctx`, or (when the sink refused) an error the
// caller should replace by the sink's own.
Result<void> Fetch(const Context& ctx, const std::string& url, const FetchLimits& limits, ReplySink& sink);

// "20s", "200ms": a duration as the failure texts show it.
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace zentora::update

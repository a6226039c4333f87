// Host and port texts as SSH addresses are written: "host:port",
// "[v6addr]:port", and the split of such a text back into its parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zentora::ssh {

// Why a text did not split into host and port.
enum class SplitFailure {
  kMissingPort,    // no colon at all, or "[v6]" without ":port"
  kTooManyColons,  // more than one colon outside brackets (a bare IPv6 address)
  kMalformed,      // anything else: stray brackets, text after "]"
};

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written; may be empty or not a number
};

// Splits "host:port" or "[host]:port" the way network addresses are read:
// the host keeps no brackets; the port is not checked. On failure, `why`
// tells which kind.
std::optional<HostPort> SplitHostPort(std::string_view text, SplitFailure* why = nullptr);

// "host:port", or "[host]:port" when the host holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A TCP endpoint to dial: the host and a port from 1 to 65535.
struct Endpoint {
  std::string host;
  int port = 22;
  // "host:port" in the bracketed form for IPv6 hosts.
  std::string String() const;
};

// The endpoint of an "host:port" text whose port is a number from 1 to
// 65535 and whose host is not blank; nothing otherwise.
std::optional<Endpoint> ParseEndpoint(std::string_view text);

}  // namespace zentora::ssh

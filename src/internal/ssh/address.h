// Host and port texts as SSH addresses are written: "host:port",
// "[v6addr]:port", and the split of such a text back into its parts.
#pragma once

#include <expected>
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

// Where an instance's SSH URL points.
struct Target {
  std::string scheme;  // lower case; "ssh" for a text written without one
  Endpoint endpoint;
};

// What a caller of ResolveTarget asks beyond the reading itself; both are
// checked before the port.
struct TargetRules {
  // The scheme the URL must have (lower case; compared in lower case);
  // empty: any.
  std::string_view scheme;
  // Whether the URL's path stands in for an empty host ("ssh:///name").
  bool path_as_host = true;
};

// Why an SSH URL gave no target.
enum class TargetFailure {
  kAddress,  // blank, not a URL, no host, or a host that does not split
  kPort,     // a written port that is not a number from 1 to 65535
};

// The one reading of an instance's SSH URL ("ssh://host:port", "host:port",
// "host", a bare "v6addr"): trimmed, "ssh://" put in front when it holds
// no "://", parsed as a URL. The host is the URL's host, trimmed, or (as
// `rules` allow) its path, trimmed, when the host is empty. A host that
// splits into host and port is used as it is; one that fails only for a
// missing port or too many colons (a bare IPv6 address) gets port 22.
std::expected<Target, TargetFailure> ResolveTarget(std::string_view url, const TargetRules& rules = {});

}  // namespace zentora::ssh

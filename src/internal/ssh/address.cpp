/*
 * Turns address texts into a host and port to dial. ResolveTarget goes through the URL parser,
 * splits the URL's host with SplitHostPort, puts in port 22 where none was written, and lets
 * ParseEndpoint check the result. SplitHostPort judges only the shape of a text; the number itself
 * is checked in ParseEndpoint. Nothing here looks up a name or keeps state.
 */
#include "internal/ssh/address.h"

#include <charconv>

#include "base/strings.h"
#include "base/url.h"

namespace zentora::ssh {

std::optional<HostPort> SplitHostPort(std::string_view text, SplitFailure* why) {
  auto fail = [&](SplitFailure f) -> std::optional<HostPort> {
    if (why) *why = f;
    return std::nullopt;
  };
  auto last = text.rfind(':');
  if (last == std::string_view::npos) return fail(SplitFailure::kMissingPort);
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    auto end = text.find(']');
    if (end == std::string_view::npos) return fail(SplitFailure::kMalformed);
    // This test comes before text[end + 1] is read below, so that read stays inside the text.
    if (end + 1 == text.size()) return fail(SplitFailure::kMissingPort);
    if (end + 1 != last) {
      // The last colon is not the one right after the bracket: "[::1]:22:33" has "]" at 4 and its
      // last colon at 8, so it counts as too many colons.
      return fail(text[end + 1] == ':' ? SplitFailure::kTooManyColons : SplitFailure::kMissingPort);
    }
    host = text.substr(1, end - 1);
  } else {
    host = text.substr(0, last);
    if (host.find(':') != std::string_view::npos) return fail(SplitFailure::kTooManyColons);
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail(SplitFailure::kMalformed);
  auto port = text.substr(last + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return fail(SplitFailure::kMalformed);
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string Endpoint::String() const { return JoinHostPort(host, std::to_string(port)); }

std::optional<Endpoint> ParseEndpoint(std::string_view text) {
  auto parts = SplitHostPort(text);
  if (!parts || parts->host.empty() || parts->port.empty()) return std::nullopt;
  int port = 0;
  auto [ptr, ec] = std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
  // Comparing ptr with the end rejects "22x", where from_chars stops after 22 without an error; ec
  // catches a number too large for int.
  if (ec != std::errc() || ptr != parts->port.data() + parts->port.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return Endpoint{parts->host, port};
}

std::expected<Target, TargetFailure> ResolveTarget(std::string_view url_text, const TargetRules& rules) {
  const auto bad = std::unexpected(TargetFailure::kAddress);
  std::string text(strings::TrimSpace(url_text));
  if (text.empty()) return bad;
  if (text.find("://") == std::string::npos) text = "ssh://" + text;
  auto u = url::Parse(text);
  if (!u) return bad;
  if (!rules.scheme.empty() && strings::ToLower(u->scheme) != rules.scheme) return bad;
  Target t;
  t.scheme = u->scheme;
  std::string host(strings::TrimSpace(u->host));
  if (host.empty() && rules.path_as_host) host = std::string(strings::TrimSpace(u->path));
  if (host.empty()) return bad;
  SplitFailure why{};
  std::string joined = host;
  auto parts = SplitHostPort(host, &why);
  if (!parts) {
    if (why != SplitFailure::kMissingPort && why != SplitFailure::kTooManyColons) return bad;
    // A bare "::1" fails with kTooManyColons and becomes "[::1]:22" here.
    joined = JoinHostPort(host, "22");
  } else if (parts->host.empty()) {
    return bad;
  }
  auto ep = ParseEndpoint(joined);
  // A host that split brought its own port, so "example.org:0" is a kPort failure; with the added
  // 22 the port cannot be at fault.
  if (!ep) return std::unexpected(parts ? TargetFailure::kPort : TargetFailure::kAddress);
  t.endpoint = *ep;
  return t;
}

}  // namespace zentora::ssh

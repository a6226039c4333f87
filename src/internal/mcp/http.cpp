/*
 * Translates between HTTP and the Sessions object that does the protocol work. Guard sees the head
 * first and either returns a refusal or lets the request through with an empty optional. Handle
 * relies on that verdict, checks nothing again and turns the session's answer into a response. The
 * token is shared between Guard and ReplaceToken under mu_.
 */
#include "internal/mcp/http.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <optional>

#include "base/strings.h"
#include "internal/mcp/protocol.h"

namespace zentora::mcp {
namespace {

shell::HttpResponse Answer(const HttpAnswer& a) {
  shell::HttpResponse r;
  r.status = a.status;
  r.content_type = a.content_type;
  r.body = a.body;
  r.headers = a.headers;
  return r;
}

shell::HttpResponse Refuse(int status, std::string text) {
  return shell::HttpResponse::Text(status, std::move(text) + "\n");
}

bool SameSecret(std::string_view given, std::string_view token) {
  // The lengths must match first because CRYPTO_memcmp reads the same number of bytes from both
  // sides; its running time does not depend on where they differ.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool HasToken(const shell::HttpRequest& req, std::string_view token) {
  // Without this, an empty "token" parameter would equal an empty token and be let in.
  if (token.empty()) return false;
  const std::string auth = req.Header("Authorization");
  if (auth.size() > 7 && strings::EqualFold(std::string_view(auth).substr(0, 7), "Bearer ")) {
    // A bearer value that does not match is not final: the query parameter below is still tried.
    if (SameSecret(strings::TrimSpace(std::string_view(auth).substr(7)), token)) return true;
  }
  return req.HasParam("token") && SameSecret(req.Param("token"), token);
}

// The host of a Host header, without port and brackets.
std::string HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // For "[::1]:9033" the bracket closes at 4, so three characters from position 1 give "::1".
    return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = host.find(':');
  // Exactly one colon marks a port, as in "localhost:9033"; with two or more, the text is taken as
  // a bare IPv6 address and kept whole.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

// Looks at the text alone and resolves nothing, so a name other than localhost is refused even if
// it points to 127.0.0.1.
bool IsLoopbackHost(std::string_view host_header) {
  const std::string host = HostName(host_header);
  if (strings::EqualFold(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// A text in double quotes, with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Room for four characters, such as \x1b, and the terminating zero.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The host (with port) of an Origin header.
std::string OriginHost(std::string_view origin) {
  auto scheme = origin.find("://");
  // An origin without a scheme, such as "null", gives an empty host, which does not match a Host
  // header that names one.
  if (scheme == std::string_view::npos) return {};
  auto rest = origin.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// Whether a media-type list (Accept) names `type`, or a wildcard over it.
bool Accepts(std::string_view header, std::string_view type) {
  const std::string_view family = type.substr(0, type.find('/'));
  for (const auto& item : strings::Split(header, ",")) {
    // Parameters such as ";q=0.9" are cut off before comparing.
    const auto range = strings::TrimSpace(std::string_view(item).substr(0, item.find(';')));
    if (strings::EqualFold(range, type) || range == "*/*") return true;
    if (range.size() == family.size() + 2 && strings::EqualFold(range.substr(0, family.size()), family) &&
        range.substr(family.size()) == "/*") {
      return true;
    }
  }
  return false;
}

// The session ID as sent: the one blank that usually follows the colon is
// not part of it, any other blank is (and then matches no session).
std::string SessionID(const shell::HttpRequest& req) {
  const shell::HttpHeader* h = req.Find("Mcp-Session-Id");
  if (!h) return {};
  std::string_view raw = h->raw;
  if (raw.starts_with(' ')) raw.remove_prefix(1);
  return std::string(raw);
}

}  // namespace

Endpoint::Endpoint(Sessions& sessions, std::string token) : sessions_(sessions), token_(std::move(token)) {}

void Endpoint::ReplaceToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::optional<shell::HttpResponse> Endpoint::Guard(shell::HttpRequest& req) const {
  {
    // Held just for the comparison, so that ReplaceToken cannot change the string while it is
    // being read.
    std::lock_guard lock(mu_);
    if (!HasToken(req, token_)) {
      auto a = Refuse(401, "Unauthorized: missing or wrong access token");
      a.headers.emplace_back("WWW-Authenticate", "Bearer");
      return a;
    }
  }
  const std::string host = req.Header("Host");
  if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
    // Sec-Fetch-Site decides alone when present, and even "same-site" is refused. Origin counts
    // only in its absence, and a request with neither header passes, as clients other than
    // browsers usually send none.
    if (req.HasHeader("Sec-Fetch-Site")) {
      const std::string site = req.Header("Sec-Fetch-Site");
      if (site != "same-origin" && site != "none") {
        return Refuse(403, "cross-origin request detected from Sec-Fetch-Site header");
      }
    } else if (req.HasHeader("Origin") && OriginHost(req.Header("Origin")) != host) {
      return Refuse(403,
                    "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and "
                    "Origin does not match Host");
    }
  }
  if (!IsLoopbackHost(host)) return Refuse(403, "Forbidden: invalid Host header " + Quote(host));
  // Ending a session needs only its ID, so the Accept and Content-Type rules below do not apply.
  if (req.method == "DELETE") return std::nullopt;
  if (req.method != "POST") {
    auto a = Refuse(405, "Method Not Allowed");
    a.headers.emplace_back("Allow", "POST, DELETE");
    return a;
  }
  const std::string accept = req.Header("Accept");
  if (!Accepts(accept, "application/json") || !Accepts(accept, "text/event-stream")) {
    return Refuse(406, "Not Acceptable: the client must accept both application/json and text/event-stream");
  }
  const std::string type = req.Header("Content-Type");
  if (!strings::EqualFold(strings::TrimSpace(std::string_view(type).substr(0, type.find(';'))), "application/json")) {
    return Refuse(415, "Unsupported Media Type: Content-Type must be application/json");
  }
  // Has to be set here, before the body is read; by the time Handle runs, the body is already in
  // memory.
  req.body_limit = kMaxRequestBody;
  return std::nullopt;
}

shell::HttpResponse Endpoint::Handle(shell::HttpRequest& req) {
  if (req.method == "DELETE") return Answer(sessions_.Delete(SessionID(req)));
  // Guard lets only DELETE and POST through, so whatever is left here is a POST.
  return Answer(sessions_.Post(SessionID(req), req.Header("MCP-Protocol-Version"), req.body));
}

std::unique_ptr<Endpoint> NewEndpointServer(Sessions& sessions, std::string token) {
  return std::make_unique<Endpoint>(sessions, std::move(token));
}

}  // namespace zentora::mcp

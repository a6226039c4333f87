#include "internal/mcp/http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include <optional>

#include "base/strings.h"
#include "internal/mcp/protocol.h"

namespace zentora::mcp {
namespace {

void Answer(httplib::Response& res, const HttpAnswer& a) {
  res.status = a.status;
  for (const auto& [k, v] : a.headers) res.set_header(k, v);
  res.set_content(a.body, a.content_type);
}

HttpAnswer Refuse(int status, std::string text) {
  return HttpAnswer{status, "text/plain; charset=utf-8", std::move(text) + "\n", {}};
}

bool SameSecret(std::string_view given, std::string_view token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool HasToken(const httplib::Request& req, std::string_view token) {
  const std::string auth = req.get_header_value("Authorization");
  if (auth.size() > 7 && strings::EqualFold(std::string_view(auth).substr(0, 7), "Bearer ")) {
    if (SameSecret(strings::TrimSpace(std::string_view(auth).substr(7)), token)) return true;
  }
  return req.has_param("token") && SameSecret(req.get_param_value("token"), token);
}

// The host of a Host header, without port and brackets.
std::string HostName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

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
  if (scheme == std::string_view::npos) return {};
  auto rest = origin.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

std::optional<HttpAnswer> Guard(const httplib::Request& req, std::string_view token) {
  if (!HasToken(req, token)) {
    auto a = Refuse(401, "Unauthorized: missing or wrong access token");
    a.headers.emplace_back("WWW-Authenticate", "Bearer");
    return a;
  }
  const std::string host = req.get_header_value("Host");
  if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
    if (req.has_header("Sec-Fetch-Site")) {
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if (site != "same-origin" && site != "none") {
        return Refuse(403, "cross-origin request detected from Sec-Fetch-Site header");
      }
    } else if (req.has_header("Origin") && OriginHost(req.get_header_value("Origin")) != host) {
      return Refuse(403,
                    "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and "
                    "Origin does not match Host");
    }
  }
  if (!IsLoopbackHost(host)) return Refuse(403, "Forbidden: invalid Host header " + Quote(host));
  return std::nullopt;
}

}  // namespace

std::unique_ptr<httplib::Server> NewEndpointServer(Sessions& sessions, std::string token) {
  auto server = std::make_unique<httplib::Server>();
  server->set_payload_max_length(kMaxRequestBody);
  // Checks run before the body is read.
  server->set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
    if (auto refusal = Guard(req, token)) {
      Answer(res, *refusal);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413) res.set_content("request body too large\n", "text/plain; charset=utf-8");
  });
  server->Post(".*", [&sessions](const httplib::Request& req, httplib::Response& res) {
    Answer(res, sessions.Post(req.get_header_value("Mcp-Session-Id"), req.get_header_value("MCP-Protocol-Version"),
                              req.body));
  });
  server->Delete(".*", [&sessions](const httplib::Request& req, httplib::Response& res) {
    Answer(res, sessions.Delete(req.get_header_value("Mcp-Session-Id")));
  });
  auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    auto a = Refuse(405, "Method Not Allowed");
    a.headers.emplace_back("Allow", "POST, DELETE");
    Answer(res, a);
  };
  server->Get(".*", not_allowed);
  server->Put(".*", not_allowed);
  server->Patch(".*", not_allowed);
  server->Options(".*", not_allowed);
  return server;
}

}  // namespace zentora::mcp

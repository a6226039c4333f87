// The endpoint's HTTP layer, judged on the request's head before any body
// byte is read: every request must carry the install's access token (401
// otherwise, before anything else), pass the cross-origin check and name a
// loopback host (403 otherwise). POST carries MCP messages on any path and
// must accept both JSON and event streams (406) and send JSON (415), with a
// body of at most 4 MiB (413); DELETE ends a session; every other method
// gets 405. Session IDs are compared byte for byte.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shell/loopback_server.h"

namespace zentora::mcp {

class Sessions;

inline constexpr size_t kMaxRequestBody = 4 << 20;

class Endpoint {
 public:
  // `sessions` must outlive this.
  Endpoint(Sessions& sessions, std::string token);

  // Runs on the request's head alone; a reply refuses the request.
  std::optional<shell::HttpResponse> Guard(shell::HttpRequest& head) const;
  // Runs a request that passed the guard, with its body.
  shell::HttpResponse Handle(shell::HttpRequest& request);

  // From now on only `token` opens the endpoint. Thread-safe.
  void ReplaceToken(std::string token);

 private:
  Sessions& sessions_;
  mutable std::mutex mu_;
  std::string token_;
};

// The endpoint answering with `sessions` (which must outlive it) behind the
// access token.
std::unique_ptr<Endpoint> NewEndpointServer(Sessions& sessions, std::string token);

}  // namespace zentora::mcp

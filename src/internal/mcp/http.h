// The endpoint's HTTP layer: every request must carry the install's access
// token (401 otherwise, before anything else), pass the cross-origin check
// and name a loopback host (403 otherwise); bodies above 4 MiB get 413.
// POST carries MCP messages on any path, DELETE ends a session, and every
// other method gets 405.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace zentora::mcp {

class Sessions;

inline constexpr size_t kMaxRequestBody = 4 << 20;

// A server answering with `sessions` (which must outlive it) behind the
// access token.
std::unique_ptr<httplib::Server> NewEndpointServer(Sessions& sessions, std::string token);

}  // namespace zentora::mcp

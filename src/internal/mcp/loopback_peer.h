// Who is behind a loopback port. The stdio bridge hands the install's access
// token only to this user's running client: the endpoint must be plain http
// on 127.0.0.1 or ::1, the process the endpoint file names must hold the
// listening socket, and the server side of every connection must belong to
// this user. Linux's /proc/net/tcp{,6} name each socket's owner and inode;
// /proc/<pid>/fd names the sockets a process holds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentora::mcp {

struct LoopbackEndpoint {
  std::string host;  // "127.0.0.1" or "::1"
  uint16_t port = 0;
};

// Whether every byte is visible ASCII (0x21 to 0x7E) and there is one at
// least: no blank, control character or line break can ride along into a
// header or a request line.
bool IsVisibleASCII(std::string_view text);

// "http://127.0.0.1:<port>[/path][?query]" or the same on "[::1]"; anything
// else (another scheme, a host name, another address, user information, no
// port, a blank or control character) is refused.
Result<LoopbackEndpoint> ParseLoopbackURL(std::string_view url);

// The owner of the server side of the TCP connection between `server` and
// the client address `client_ip`:`client_port`, as the kernel lists it;
// nothing when no such connection is listed.
std::optional<uid_t> ConnectionOwner(const LoopbackEndpoint& server, const std::string& client_ip,
                                     uint16_t client_port);

// Succeeds when process `pid` runs as this user and holds the socket that
// listens on `endpoint`; the failure says which of these does not hold.
Result<void> CheckListener(int64_t pid, const LoopbackEndpoint& endpoint);

}  // namespace zentora::mcp

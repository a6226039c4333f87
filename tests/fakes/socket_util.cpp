/*
 * Walks this process's own descriptors under /proc/self/fd and shuts down the IPv4 sockets that
 * are bound to the given local port and have a peer.
 */
#include "fakes/socket_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zentora::fakes {

void ShutdownServerConnections(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char* end = nullptr;
    std::string name = entry.path().filename().string();
    long fd = std::strtol(name.c_str(), &end, 10);
    // Leaves out names that are not wholly a number.
    if (!end || *end != '\0') continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Fails for files, pipes and other descriptors that are not sockets.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    sockaddr_in peer{};
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // the listener
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
}

}  // namespace zentora::fakes

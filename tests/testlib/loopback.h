// Loopback sockets for tests that start servers of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stop_token>

namespace zentora::testing {

// A socket listening on 127.0.0.1 at a port the system chose, and that port;
// fd -1 when the system refused.
struct LoopbackListener {
  int fd = -1;
  int port = 0;
};
inline LoopbackListener ListenOnLoopback(int backlog = 64) {
  LoopbackListener out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(out.fd, backlog) != 0 ||
      ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(out.fd);
    return LoopbackListener{};
  }
  out.port = ntohs(a.sin_port);
  return out;
}

// Accepts connections on the listening socket `fd` until `stop` is
// requested (looked at every 20 ms), handing each new socket to `on_accept`.
template <class OnAccept>
void AcceptUntilStopped(int fd, const std::stop_token& stop, OnAccept on_accept) {
  while (!stop.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) on_accept(c);
  }
}

// A loopback port that is free now, for a server that must be told its port
// before it starts; 0 when none could be found.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace zentora::testing

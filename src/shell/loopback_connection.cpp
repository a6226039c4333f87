/*
 * Blocking reads and writes for the thread that holds a connection. Fill appends received bytes to
 * `in`, and Take and Line consume from its front, calling Fill only when what is buffered falls
 * short. Send goes straight to the socket.
 */
#include "shell/loopback_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace zentora::shell {

bool LoopbackServer::Conn::Fill(std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[16 << 10];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A wake-up without data goes back to poll with the full timeout again, so the limit covers
    // each wait rather than the whole call.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool LoopbackServer::Conn::Send(std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
  }
  return true;
}

bool LoopbackServer::Conn::Take(size_t n, std::string& out, std::chrono::milliseconds timeout) {
  while (in.size() < n) {
    if (!Fill(timeout)) return false;
  }
  // Nothing is moved until all `n` bytes are there, so a failed Take leaves `out` as it was.
  out.append(in, 0, n);
  in.erase(0, n);
  return true;
}

bool LoopbackServer::Conn::Line(std::string& line, size_t limit, std::chrono::milliseconds timeout) {
  for (;;) {
    const size_t eol = in.find("\r\n");
    if (eol != std::string::npos) {
      if (eol > limit) return false;
      line.assign(in, 0, eol);
      in.erase(0, eol + 2);
      return true;
    }
    // Checked before each read, so a peer that never sends a CRLF cannot grow the buffer without
    // end.
    if (in.size() > limit || !Fill(timeout)) return false;
  }
}

}  // namespace zentora::shell

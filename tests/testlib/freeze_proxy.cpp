/*
 * Forwards TCP bytes between clients and a target port on one background thread, which alone
 * handles the connection pairs. Each round polls the listener, dials the target for a new client,
 * then copies whatever is readable both ways. While frozen it polls only the listener, so unread
 * bytes wait in the kernel's socket buffers. The listener is set up before the thread starts and
 * closed after it is joined.
 */
#include "testlib/freeze_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tuple>
#include <utility>
#include <vector>

namespace zentora::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Writes everything; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
    // which would end the test process.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

FreezeProxy::FreezeProxy(int target_port) : target_(target_port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 64);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

FreezeProxy::~FreezeProxy() {
  thread_.request_stop();
  thread_.join();
  ::close(fd_);
}

void FreezeProxy::run(std::stop_token stop) {
  std::vector<std::pair<int, int>> links;  // (accepted, dialled)
  std::vector<char> buf(64 * 1024);
  while (!stop.stop_requested()) {
    // Read once per round, so the poll set and the copying below agree even when Freeze or Thaw is
    // called in between.
    const bool moving = !frozen_;
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    if (moving) {
      for (auto [a, b] : links) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int a = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (a >= 0) {
        const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = Loopback(target_);
        if (::connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          links.emplace_back(a, b);
        } else {
          ::close(a);
          ::close(b);
        }
      }
    }
    if (!moving) continue;
    std::vector<std::pair<int, int>> kept;
    // The listener comes first, then two entries per link: 5 entries mean 2 links, and link 1 has
    // its sides at fds[3] and fds[4].
    for (size_t i = 0; i < (fds.size() - 1) / 2; ++i) {
      auto [a, b] = links[i];
      bool open = true;
      for (auto [from, to, revents] : {std::tuple{a, b, fds[1 + 2 * i].revents}, {b, a, fds[2 + 2 * i].revents}}) {
        if (!open || !(revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        open = n > 0 && WriteAll(to, buf.data(), static_cast<size_t>(n));
      }
      if (open) {
        kept.emplace_back(a, b);
      } else {
        ::close(a);
        ::close(b);
      }
    }
    // Links accepted in this round were not polled yet.
    for (size_t i = (fds.size() - 1) / 2; i < links.size(); ++i) kept.push_back(links[i]);
    links = std::move(kept);
  }
  for (auto [a, b] : links) {
    ::close(a);
    ::close(b);
  }
}

}  // namespace zentora::testing

/*
 * Reads one HTTP request from each accepted connection, records it, then lets the script write raw
 * bytes back. RawResponder is a thin shell over RawResponderState, whose server runs
 * ServeConnection on the connection's own thread. RawConnection only borrows the descriptor, since
 * the server closes it once the script returns.
 */
#include "fakes/raw_responder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "fakes/raw_server.h"

namespace zentora::fakes {

struct RawResponderState {
  RawResponder::Script script;
  RawServer server;

  mutable std::mutex mu;
  std::vector<std::string> requests;

  // Reads one request: the head up to the blank line, then the body its
  // Content-Length announces. Empty when the peer left or we stop.
  std::string ReadRequest(int fd) {
    std::string data;
    size_t head_end = std::string::npos;
    size_t want = 0;
    char buf[4096];
    while (!server.stopping()) {
      // The 4 is the length of the blank line's "\r\n\r\n": a head of 50 bytes with a
      // Content-Length of 10 is complete at 64 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      pollfd p{fd, POLLIN, 0};
      // Short waits bring an idle connection back to the stopping() test.
      int r = ::poll(&p, 1, 50);
      if (r < 0) return {};
      if (r == 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {};
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          for (auto& line : strings::Split(std::string_view(data).substr(0, head_end), "\r\n")) {
            auto colon = line.find(':');
            if (colon != std::string::npos && strings::EqualFold(line.substr(0, colon), "Content-Length")) {
              want = std::stoul(std::string(strings::TrimSpace(std::string_view(line).substr(colon + 1))));
            }
          }
        }
      }
    }
    return data;
  }

  void ServeConnection(int fd) {
    std::string request = ReadRequest(fd);
    if (request.empty()) return;
    {
      // The lock ends before the script runs, so Requests() still answers while a script stalls.
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    RawConnection conn(this, fd, std::move(request));
    script(conn);
  }
};

bool RawConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::WaitForStop(std::chrono::milliseconds timeout) { return owner_->server.WaitForStop(timeout); }

RawResponder::RawResponder(Script script) : impl_(std::make_unique<RawResponderState>()) {
  impl_->script = std::move(script);
}

// Members die in reverse order, so without this Stop mu and requests would be gone before the
// server's destructor joined the threads that use them.
RawResponder::~RawResponder() { Stop(); }

Result<void> RawResponder::Start() {
  return impl_->server.Start([state = impl_.get()](int fd, int) { state->ServeConnection(fd); });
}

void RawResponder::Stop() { impl_->server.Stop(); }

int RawResponder::port() const { return impl_->server.port(); }

std::string RawResponder::URL() const { return impl_->server.URL(); }

size_t RawResponder::ConnectionsAccepted() const { return impl_->server.accepted(); }

std::vector<std::string> RawResponder::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace zentora::fakes

#include "fakes/raw_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace zentora::fakes {

struct RawResponderState {
  RawResponder::Script script;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;
  std::atomic<size_t> accepted{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::list<std::thread> workers;
  std::vector<int> open_fds;
  std::vector<std::string> requests;

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Reads one request: the head up to the blank line, then the body its
  // Content-Length announces. Empty when the peer left or we stop.
  std::string ReadRequest(int fd) {
    std::string data;
    size_t head_end = std::string::npos;
    size_t want = 0;
    char buf[4096];
    while (!Stopping()) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      pollfd p{fd, POLLIN, 0};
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
    if (!request.empty()) {
      {
        std::lock_guard lock(mu);
        requests.push_back(request);
      }
      RawConnection conn(this, fd, std::move(request));
      script(conn);
    }
    std::lock_guard lock(mu);
    std::erase(open_fds, fd);
    ::close(fd);
  }

  void Accept() {
    while (true) {
      pollfd p{listen_fd, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (Stopping()) return;
      if (r <= 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted;
      std::lock_guard lock(mu);
      open_fds.push_back(fd);
      workers.emplace_back([this, fd] { ServeConnection(fd); });
    }
  }
};

bool RawConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::WaitForStop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(owner_->mu);
  return owner_->cv.wait_for(lock, timeout, [&] { return owner_->stopping; });
}

RawResponder::RawResponder(Script script) : impl_(std::make_unique<RawResponderState>()) {
  impl_->script = std::move(script);
}

RawResponder::~RawResponder() { Stop(); }

Result<void> RawResponder::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Text("raw responder: socket failed"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Fail(Error::Text("raw responder: cannot listen on 127.0.0.1"));
  }
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([this] { impl_->Accept(); });
  return Ok();
}

void RawResponder::Stop() {
  if (!impl_->acceptor.joinable()) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  impl_->acceptor.join();
  std::list<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listen_fd);
}

int RawResponder::port() const { return impl_->port; }

std::string RawResponder::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

size_t RawResponder::ConnectionsAccepted() const { return impl_->accepted.load(); }

std::vector<std::string> RawResponder::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace zentora::fakes

/*
 * Runs one acceptor thread that starts a worker thread per connection, and takes them all down
 * again in Stop. start_mu_ keeps Start and Stop apart, while mu_ guards the stop flag, the release
 * counter, the workers and the open descriptors. Stopping is final: the flag is never reset, so a
 * later Start fails. Waiting replies sleep on cv_ and wake on a release or a stop.
 */
#include "fakes/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "shell/http_server.h"

namespace zentora::fakes {

namespace {
// Bounds how long the acceptor takes to notice a stop, as nothing else wakes its poll.
constexpr int kAcceptPollMs = 50;
}

RawServer::~RawServer() { Stop(); }

Result<void> RawServer::Start(Serve serve) {
  std::lock_guard start(start_mu_);
  if (acceptor_.joinable()) return Ok();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail(Error::Text("raw server: stopped"));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Text("raw server: socket failed"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, shell::SystemListenBacklog()) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Fail(Error::Text("raw server: cannot listen on 127.0.0.1"));
  }
  // These fields are set before the acceptor thread starts, so it can read them without a lock.
  serve_ = std::move(serve);
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  // The socket listens already: connections made from here on are queued.
  acceptor_ = std::thread([this] { Accept(); });
  return Ok();
}

void RawServer::Stop() {
  std::lock_guard start(start_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown wakes threads blocked on a socket but leaves the close to the worker, so the
    // descriptor stays valid while it is in use.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (!acceptor_.joinable()) return;
  // With the acceptor gone no worker can be added, so the swap below catches the rest.
  acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without mu_, which a worker needs to close its descriptor.
  for (auto& w : workers) w.thread.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string RawServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool RawServer::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

uint64_t RawServer::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void RawServer::Release() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool RawServer::WaitForRelease(uint64_t generation) const {
  std::unique_lock lock(mu_);
  // Comparing counters means a release is not lost if it comes before the wait: a caller that read
  // 3 passes at once when the counter is already 4.
  cv_.wait(lock, [&] { return stopping_ || generation_ != generation; });
  return stopping_;
}

bool RawServer::WaitForStop(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stopping_; });
}

void RawServer::Accept() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, kAcceptPollMs);
    if (stopping()) return;
    if (r <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu_);
      // Stop may have shut down the open descriptors since the check above; one added now would
      // miss that and could block its worker.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Collects workers that have ended, so their threads don't pile up until Stop.
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      open_fds_.insert(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      const int remote_port = ntohs(peer.sin_port);
      workers_.push_back(Worker{std::thread([this, fd, remote_port, done] {
                                  serve_(fd, remote_port);
                                  {
                                    // Erase and close share one lock, so Stop cannot shut down a
                                    // number the system has already given to another socket.
                                    std::lock_guard lock(mu_);
                                    open_fds_.erase(fd);
                                    ::close(fd);
                                  }
                                  done->store(true);
                                }),
                                done});
    }
    for (auto& t : finished) t.join();
  }
}

}  // namespace zentora::fakes

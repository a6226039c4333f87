#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/json.h"
#include "base/paths.h"
#include "internal/logger/logger.h"
#include "shell/panic.h"

namespace zentora::shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 5000;

struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
  std::string data;
  ZJSON_FIELDS(LaunchMessage, args, cwd, data)
};

Result<sockaddr_un> SocketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return Fail(Error::Text("socket path too long: " + p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Whether the other end of a connected Unix socket runs as this user.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Waits until fd is ready for `events` or the time-out passes.
bool WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!WaitFd(fd, POLLOUT, kIoTimeoutMs)) return Fail(Error::Text("single instance: write timed out"));
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::Text(std::string("single instance: write: ") + std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Reads until the peer shuts its side down, at most `limit` bytes, all of
// them within `timeout_ms`.
Result<std::string> ReadAll(int fd, size_t limit, int timeout_ms = kIoTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !WaitFd(fd, POLLIN, static_cast<int>(left))) {
      return Fail(Error::Text("single instance: read timed out"));
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::Text(std::string("single instance: read: ") + std::strerror(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(Error::Text("single instance: message too large"));
  }
}

}  // namespace

Result<fs::path> SingleInstance::DefaultDir(const fs::path& fallback) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    fs::path p(run);
    std::error_code ec;
    if (p.is_absolute() && fs::is_directory(p, ec)) return p;
  }
  TRY(paths::MakePrivateDirs(fallback));
  return fallback;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id, const fs::path& dir) {
  const fs::path lock_path = dir / (id + ".lock");
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Fail(paths::SystemError("open", lock_path, errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return Fail(paths::SystemError("lock", lock_path, err));
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = dir / (id + ".sock");
  auto addr = TRY(SocketAddress(self->socket_path_));

  // We hold the lock, so any socket file left here belongs to a dead instance.
  ::unlink(self->socket_path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Text(std::string("single instance: socket: ") + std::strerror(errno)));
  self->listen_fd_ = fd;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Fail(paths::SystemError("bind", self->socket_path_, errno));
  }
  if (::chmod(self->socket_path_.c_str(), 0600) != 0)
    return Fail(paths::SystemError("chmod", self->socket_path_, errno));
  if (::listen(fd, 8) != 0) return Fail(paths::SystemError("listen", self->socket_path_, errno));
  self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->wake_fd_ < 0) return Fail(Error::Text(std::string("single instance: eventfd: ") + std::strerror(errno)));
  return self;
}

Result<void> SingleInstance::HandOver(const std::string& id, const fs::path& dir, const SecondLaunch& launch,
                                      std::chrono::milliseconds wait) {
  const fs::path socket_path = dir / (id + ".sock");
  auto addr = TRY(SocketAddress(socket_path));
  LaunchMessage msg{launch.args, launch.working_dir, launch.data};
  auto text = TRY(json::Encode(msg));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  int fd = -1;
  int last_err = 0;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::Text(std::string("single instance: socket: ") + std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    last_err = errno;
    ::close(fd);
    fd = -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(paths::SystemError("connect", socket_path, last_err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!PeerIsSameUser(fd)) return Fail(Error::Text("single instance: the running instance belongs to another user"));
  TRY(WriteAll(fd, text));
  ::shutdown(fd, SHUT_WR);
  auto reply = TRY(ReadAll(fd, 64));
  if (reply != "ok\n") return Fail(Error::Text("single instance: the running instance did not take the hand-over"));
  return Ok();
}

SingleInstance::~SingleInstance() {
  Stop();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

void SingleInstance::Listen(std::function<void(SecondLaunch)> on_launch) {
  on_launch_ = std::move(on_launch);
  acceptor_ = std::thread([this] { Serve(); });
}

void SingleInstance::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  }
  if (acceptor_.joinable()) acceptor_.join();
  // Later launches fail to connect at once instead of waiting for an answer.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    listen_fd_ = -1;
  }
  std::list<Handler> handlers;
  {
    std::lock_guard lock(mu_);
    handlers.swap(handlers_);
  }
  for (auto& h : handlers) {
    // Stop called from a handler (its last reference to the owner dropped
    // there) must not wait for itself.
    if (h.thread.get_id() == std::this_thread::get_id()) {
      h.thread.detach();
    } else {
      h.thread.join();
    }
  }
}

void SingleInstance::ReapLocked(std::vector<std::thread>& out) {
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    if (it->done->load()) {
      out.push_back(std::move(it->thread));
      it = handlers_.erase(it);
    } else {
      ++it;
    }
  }
}

void SingleInstance::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      logger::Error("single_instance_poll_failed", {{"error", std::strerror(errno)}});
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu_);
      ReapLocked(finished);
      if (stopping_ || handlers_.size() >= kMaxConcurrent) {
        logger::Warn("second_launch_rejected", {{"reason", stopping_ ? "shutting down" : "too many hand-overs"}});
        ::close(fd);
      } else {
        open_fds_.insert(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        handlers_.push_back(Handler{std::thread([this, fd, done] {
                                      HandleClient(fd);
                                      done->store(true);
                                    }),
                                    done});
      }
    }
    for (auto& t : finished) t.join();
  }
}

// Reads and acknowledges one hand-over; nothing when it was refused.
std::optional<SecondLaunch> SingleInstance::ReadLaunch(int fd) {
  if (!PeerIsSameUser(fd)) {
    logger::Warn("second_launch_rejected", {{"reason", "peer is another user"}});
    return std::nullopt;
  }
  auto text = ReadAll(fd, kMaxMessage, static_cast<int>(kReadLimit.count()));
  if (!text) {
    logger::Warn("second_launch_rejected", {{"error", text.error().Text()}});
    return std::nullopt;
  }
  auto msg = json::Decode<LaunchMessage>(*text);
  if (!msg) {
    logger::Warn("second_launch_rejected", {{"error", msg.error().Text()}});
    return std::nullopt;
  }
  (void)WriteAll(fd, "ok\n");
  return SecondLaunch{std::move(msg->args), std::move(msg->cwd), std::move(msg->data)};
}

void SingleInstance::HandleClient(int fd) {
  auto launch = ReadLaunch(fd);
  {
    // The second launch has its answer and may exit.
    std::lock_guard lock(mu_);
    open_fds_.erase(fd);
    ::close(fd);
  }
  if (!launch || !on_launch_) return;
  try {
    on_launch_(std::move(*launch));
  } catch (...) {
    logger::Error("second_launch_handler_failed", {{"error", CurrentExceptionText()}});
  }
}

}  // namespace zentora::shell

/*
 * Makes one process the running instance for an ID and directory by locking a file, and lets later
 * launches pass their arguments to it over a Unix socket. Acquire takes the lock and prepares the
 * socket; Listen starts the thread that runs Serve, a poll loop that gathers messages through
 * Receive, which passes complete ones to Dispatch for the handler. HandOver is the sending side:
 * it writes one JSON message, closes its write direction and waits for "ok". Stop wakes the loop,
 * joins it, removes the socket and then waits for handlers.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include "base/json.h"
#include "base/paths.h"
#include "internal/logger/logger.h"
#include "shell/http_server.h"
#include "shell/panic.h"

namespace zentora::shell {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr int kIoTimeoutMs = 5000;

// The form on the wire: HandOver encodes it and Receive decodes it, so both must agree on the
// fields.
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
  // The path must leave room for its terminating zero: with Linux's 108-byte sun_path, 107 bytes
  // is the longest that fits.
  if (p.size() >= sizeof(addr.sun_path)) return Fail(Error::Text("socket path too long: " + p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Whether the other end of a connected Unix socket runs as this user.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // A failed query counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Waits until fd is ready for `events` or the time-out passes.
bool WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    // Errors and hang-ups also count as ready; the send or recv that follows reports them.
    return rc > 0;
  }
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // The time-out starts afresh for each wait, so it bounds a stall and not the whole write.
    if (!WaitFd(fd, POLLOUT, kIoTimeoutMs)) return Fail(Error::Text("single instance: write timed out"));
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE that would
    // end the process.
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
    // Recomputed for each read, so a slow trickle cannot stretch the limit: 4900 ms into 5000, the
    // next wait gets at most 100.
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
    // The error code overload keeps a missing or unreadable directory from throwing; it leads to
    // the fallback, which is created only then.
    if (p.is_absolute() && fs::is_directory(p, ec)) return p;
  }
  TRY(paths::MakePrivateDirs(fallback));
  return fallback;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& id, const fs::path& dir) {
  const fs::path lock_path = dir / (id + ".lock");
  // Without O_CLOEXEC a program started from here would inherit the descriptor and keep the lock
  // after this process ends. The file's existence means nothing; only the lock does.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Fail(paths::SystemError("open", lock_path, errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(lock_fd);
    // A held lock is no error: success with a null pointer says that another instance is running.
    if (err == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    return Fail(paths::SystemError("lock", lock_path, err));
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  // From here the object owns the descriptors, so an early return releases them through the
  // destructor.
  self->lock_fd_ = lock_fd;
  self->socket_path_ = dir / (id + ".sock");
  auto addr = TRY(SocketAddress(self->socket_path_));

  // We hold the lock, so any socket file left here belongs to a dead instance.
  ::unlink(self->socket_path_.c_str());
  // Non-blocking: the acceptor takes every waiting connection, then polls.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Text(std::string("single instance: socket: ") + std::strerror(errno)));
  self->listen_fd_ = fd;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Fail(paths::SystemError("bind", self->socket_path_, errno));
  }
  // Done before listen, while no connection can succeed yet, so the mode is in place when the
  // first one does.
  if (::chmod(self->socket_path_.c_str(), 0600) != 0)
    return Fail(paths::SystemError("chmod", self->socket_path_, errno));
  if (::listen(fd, SystemListenBacklog()) != 0) return Fail(paths::SystemError("listen", self->socket_path_, errno));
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
    // The running instance may hold the lock but not listen yet, so a failed connect is retried
    // every 50 ms on a new socket. The deadline is checked after the attempt, so even a zero wait
    // tries once.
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
  // Checked before anything is written, so the arguments do not reach another user's process.
  if (!PeerIsSameUser(fd)) return Fail(Error::Text("single instance: the running instance belongs to another user"));
  // The receiver takes end of input as the end of the message, so the write side must be shut
  // before the reply is awaited.
  TRY(WriteAll(fd, text));
  ::shutdown(fd, SHUT_WR);
  auto reply = TRY(ReadAll(fd, 64));
  // A rejected message gets a close and no reply, which arrives here as empty text.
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
  // Comes last: once the lock is free, a new instance may bind the same path, and an unlink after
  // that would remove its socket.
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

void SingleInstance::Listen(std::function<void(SecondLaunch)> on_launch) {
  // Set before the thread starts, as Dispatch reads it there without a lock.
  on_launch_ = std::move(on_launch);
  acceptor_ = std::thread([this] { Serve(); });
}

void SingleInstance::Stop() {
  {
    // Released before the join below: the acceptor takes mu_ in Dispatch, and joining it with the
    // lock held could deadlock.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // Nothing reads the eventfd back, so it stays readable and Serve sees it even if it was not
    // polling at this moment.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  }
  // Serve uses listen_fd_, so its thread must end before the descriptor is closed.
  if (acceptor_.joinable()) acceptor_.join();
  // Later launches fail to connect at once instead of waiting for an answer.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    // Keeps a second Stop, or the destructor, from closing a number that may have been given out
    // again.
    listen_fd_ = -1;
  }
  // Stop called from a handler (its last reference to the owner dropped
  // there) does not wait for itself.
  handlers_.JoinAll();
}

void SingleInstance::Serve() {
  // Hand-overs being read, by descriptor; all read here, none holds a thread.
  struct Pending {
    std::string in;
    std::chrono::steady_clock::time_point deadline;
    // Number of arrival; the smallest belongs to the oldest connection.
    uint64_t order = 0;
  };
  std::map<int, Pending> pending;
  uint64_t accepted = 0;
  auto drop = [&](int fd) {
    pending.erase(fd);
    ::close(fd);
  };
  for (;;) {
    // Rebuilt each round: the listener and the wake descriptor hold places 0 and 1, and pending
    // connections start at 2.
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::seconds(1);
    for (const auto& [fd, p] : pending) {
      fds.push_back({fd, POLLIN, 0});
      next = std::min(next, p.deadline);
    }
    // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline; never
    // negative, which poll takes as no time-out.
    const int wait_ms =
        static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    const int rc = ::poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      logger::Error("single_instance_poll_failed", {{"error", std::strerror(errno)}});
      break;
    }
    if (fds[1].revents) break;
    // Read before accepting: a new connection may push out a pending one and get its descriptor
    // number, and fds would then no longer match.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const int fd = fds[i].fd;
      if (Receive(fd, pending[fd].in)) drop(fd);
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (!PeerIsSameUser(fd)) {
          logger::Warn("second_launch_rejected", {{"reason", "peer is another user"}});
          ::close(fd);
          continue;
        }
        if (pending.size() >= kMaxPending) {
          // The oldest silent connection makes way: a launch sends at once.
          auto oldest = std::min_element(pending.begin(), pending.end(),
                                         [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
          logger::Warn("second_launch_rejected", {{"reason", "too many hand-overs"}});
          drop(oldest->first);
        }
        // The deadline is fixed on arrival and not moved by incoming data.
        pending[fd] = Pending{{}, std::chrono::steady_clock::now() + kReadLimit, ++accepted};
      }
    }
    now = std::chrono::steady_clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.deadline <= now) {
        logger::Warn("second_launch_rejected", {{"error", "single instance: read timed out"}});
        ::close(it->first);
        // Erase yields the next iterator, which the loop needs and drop would not give.
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed without an "ok", so the launches still waiting see their hand-over fail.
  for (const auto& [fd, p] : pending) ::close(fd);
}

// Returns true when the connection is finished, whether taken or rejected, and the caller must
// then close it; false means more input is to come, with the bytes so far kept in `in`.
bool SingleInstance::Receive(int fd, std::string& in) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      // Exactly 1 MiB still passes; one byte more is refused.
      if (in.size() > kMaxMessage) {
        logger::Warn("second_launch_rejected", {{"error", "single instance: message too large"}});
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n < 0) {
      logger::Warn("second_launch_rejected",
                   {{"error", std::string("single instance: read: ") + std::strerror(errno)}});
      return true;
    }
    break;  // the whole message is here
  }
  auto msg = json::Decode<LaunchMessage>(in);
  if (!msg) {
    logger::Warn("second_launch_rejected", {{"error", msg.error().Text()}});
    return true;
  }
  // The acknowledgement fits any socket buffer; the second launch may exit
  // once it has it.
  [[maybe_unused]] auto sent = ::send(fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
  // The reply confirms receipt alone; Dispatch may still turn the launch away.
  Dispatch(SecondLaunch{std::move(msg->args), std::move(msg->cwd), std::move(msg->data)});
  return true;
}

void SingleInstance::Dispatch(SecondLaunch launch) {
  if (!on_launch_) return;
  handlers_.Reap();
  // Held across the check and the spawn, so no handler starts once Stop has set stopping_.
  std::lock_guard lock(mu_);
  if (stopping_ || handlers_.Running() >= kMaxConcurrent) {
    logger::Warn("second_launch_rejected", {{"reason", stopping_ ? "shutting down" : "too many hand-overs"}});
    return;
  }
  auto started = handlers_.Spawn([this, launch = std::move(launch)]() mutable {
    // An exception leaving a thread's function would end the process, so it is logged here
    // instead.
    try {
      on_launch_(std::move(launch));
    } catch (...) {
      logger::Error("second_launch_handler_failed", {{"error", CurrentExceptionText()}});
    }
  });
  if (!started) logger::Error("second_launch_handler_failed", {{"error", started.error().Text()}});
}

}  // namespace zentora::shell

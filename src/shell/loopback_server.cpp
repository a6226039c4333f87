/*
 * An epoll loop accepts connections, collects request heads, has them judged and submits admitted
 * requests to the worker pool. A connection travels as a unique_ptr: it waits in idle_, is moved
 * out by whoever acts on it, goes into a worker's task, and comes back through GiveBack, either
 * straight into idle_ or by way of returned_ and a wake-up. mu_ guards open_, busy_ and returned_,
 * while idle_mu_ guards idle_; neither is taken while the other is held. Stop ends the loop first,
 * then waits for the workers, and last closes what they left in returned_.
 */
#include "shell/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <variant>

#include "base/strings.h"
#include "internal/logger/logger.h"
#include "shell/http_server.h"
#include "shell/loopback_connection.h"
#include "shell/worker_pool.h"

namespace zentora::shell {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a refused connection stays open, unread, so the peer can read the
// refusal before the close resets the connection.
constexpr auto kLinger = std::chrono::seconds(1);
// How long the listener stays out of the epoll set after descriptors or socket memory run out.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kWorkerIdle = std::chrono::seconds(30);

}  // namespace

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Bind(Options options, Guard guard, Handler handler) {
  // A peer that goes mid-reply must not end the process: every write here
  // passes MSG_NOSIGNAL, but the process's other writers to sockets and pipes
  // relied on the former server library ignoring SIGPIPE process-wide.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<LoopbackServer> self(new LoopbackServer());
  self->options_ = std::move(options);
  self->guard_ = std::move(guard);
  self->handler_ = std::move(handler);
  // Created before the first return that can fail: destroying `self` runs Stop, which uses
  // workers_ unconditionally.
  self->workers_ = std::make_unique<WorkerPool>(self->options_.max_workers, kWorkerIdle, [](const std::string& what) {
    logger::Error("loopback_server_handler_failed", {{"error", what}});
  });
  const std::string where = self->options_.host + ":" + std::to_string(self->options_.port);

  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, self->options_.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(self->options_.port);
    addr_len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, self->options_.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(self->options_.port);
    addr_len = sizeof *v6;
  } else {
    return Fail(Error::Text("listen tcp " + where + ": not a numeric address"));
  }
  // Reads errno when called, so it must directly follow the call that failed.
  auto failure = [&](const char* step) {
    return Fail(Error::Text(std::string(step) + " tcp " + where + ": " + std::strerror(errno)));
  };
  self->listen_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return failure("socket");
  // SO_REUSEADDR only: SO_REUSEPORT would let another process share the port.
  int one = 1;
  ::setsockopt(self->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) return failure("listen");
  if (::listen(self->listen_fd_, SystemListenBacklog()) != 0) return failure("listen");
  // With port 0 the kernel picks the port at bind, so the real one is read back from the socket.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(self->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  self->port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

  self->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (self->epoll_fd_ < 0) return failure("epoll");
  self->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->wake_fd_ < 0) return failure("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = self->wake_fd_;
  ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, self->wake_fd_, &ev);
  // Level-triggered, unlike the connections: clients that queue up between Bind and Start are
  // still reported by the loop's first wait.
  ev.data.fd = self->listen_fd_;
  ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, self->listen_fd_, &ev);
  return self;
}

LoopbackServer::~LoopbackServer() {
  (void)Stop(Context::Background());
  // Once the loop has run, it has closed the listener and left -1 here; a server that was never
  // started still has it open.
  for (int fd : {listen_fd_, epoll_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<void> LoopbackServer::Start(std::function<void()> on_failure) {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return Fail(Error::Text("server stopped"));
  if (loop_.joinable()) return Ok();
  // Stored before the thread exists, so the loop reads it without a lock. The callback must not
  // call Stop, which joins the very thread it runs on. A second Start while the loop's thread is
  // held returns Ok and ignores its callback.
  on_failure_ = std::move(on_failure);
  try {
    loop_ = std::thread([this] { Loop(); });
  } catch (const std::exception& e) {
    return Fail(Error::Text(std::string("cannot start the server's thread: ") + e.what()));
  }
  return Ok();
}

size_t LoopbackServer::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

void LoopbackServer::Wake() {
  // The eventfd adds up its writes, so several wakes before the loop reads it become one event;
  // TakeReturned therefore empties the whole list.
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

Result<void> LoopbackServer::Stop(const Context& ctx, const std::function<void()>& on_deadline) {
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return Ok();
  stopped_ = true;
  // Set before Wake, so the loop finds it true when it comes out of epoll_wait.
  stopping_ = true;
  if (loop_.joinable()) {
    Wake();
    loop_.join();
  }
  Result<void> result;
  std::unique_lock lock(mu_);
  while (!busy_.empty()) {
    if (ctx.Done()) {
      result = ctx.Err();
      // Released for the callback, because workers that end meanwhile need mu_ to hand back their
      // connections.
      lock.unlock();
      if (on_deadline) on_deadline();
      lock.lock();
      break;
    }
    // The end of `ctx` does not notify cv_, so the wait is cut into short steps to look at it
    // again.
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  // What the workers still hold (a stream, a request past the deadline)
  // wakes from its blocking read or write and ends.
  for (int fd : busy_) ::shutdown(fd, SHUT_RDWR);
  lock.unlock();
  workers_->Shutdown();
  lock.lock();
  // The loop is gone, so connections that workers returned for lingering after its last
  // TakeReturned have no other taker.
  for (auto& [conn, linger] : returned_) ::close(conn->fd);
  open_ -= returned_.size();
  returned_.clear();
  return result;
}

void LoopbackServer::Loop() {
  epoll_event events[64];
  bool failed = false;
  while (!stopping_) {
    const auto now = SteadyClock::now();
    // A worker that re-arms a connection does not wake the loop, so its deadline may be missing
    // from this minimum. The one-second cap bounds how late such a deadline is noticed.
    auto next = now + std::chrono::seconds(1);
    {
      std::lock_guard lock(idle_mu_);
      for (const auto& [fd, conn] : idle_) next = std::min(next, conn->deadline);
    }
    if (!listening_) next = std::min(next, accept_again_);
    // Rounded up: with 0.4 ms left, truncation would give 0 and the loop would spin until the
    // deadline, while ceil waits 1 ms. A time already past is clamped to 0, since a negative
    // timeout would wait forever.
    const int wait_ms =
        static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    const int n = ::epoll_wait(epoll_fd_, events, 64, wait_ms);
    if (n < 0 && errno != EINTR) {
      logger::Error("loopback_server_wait_failed", {{"error", std::strerror(errno)}});
      failed = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t count = 0;
        // Resets the counter; left unread, the eventfd would stay readable and end every wait at
        // once.
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
        TakeReturned();
      } else if (fd == listen_fd_) {
        Accept();
      } else if (auto conn = Unwatch(fd)) {
        if (conn->lingering) {
          Close(std::move(conn));  // the peer has gone
        } else {
          Read(std::move(conn));
        }
      }
    }
    const auto later = SteadyClock::now();
    // Collected first and closed after the lock is released, because Unwatch takes idle_mu_ itself
    // and erases from the map being walked.
    std::vector<int> expired;
    {
      std::lock_guard lock(idle_mu_);
      for (const auto& [fd, conn] : idle_) {
        if (conn->deadline <= later) expired.push_back(fd);
      }
    }
    for (int fd : expired) Close(Unwatch(fd));
    if (!listening_ && later >= accept_again_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listen_fd_;
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
      listening_ = true;
    }
  }
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  ::close(listen_fd_);
  listen_fd_ = -1;
  std::unordered_map<int, std::unique_ptr<Conn>> all;
  {
    // Workers see stopping_ under this lock and close what they hold.
    std::lock_guard lock(idle_mu_);
    all.swap(idle_);
  }
  // Closed outside idle_mu_; a worker calling Watch from now on during a stop sees stopping_ and
  // closes its connection itself.
  for (auto& [fd, conn] : all) Close(std::move(conn));
  TakeReturned();
  if (failed && on_failure_) on_failure_();
}

void LoopbackServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting for a moment instead of spinning.
        logger::Warn("loopback_server_accept_paused", {{"error", std::strerror(errno)}});
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        listening_ = false;
        accept_again_ = SteadyClock::now() + kAcceptPause;
      }
      // Also the normal way out: EAGAIN means the queue of pending connections is empty.
      return;
    }
    // The check and the later increment take the lock separately, which holds the cap because only
    // the loop thread raises open_. At a cap of 256, evicting one gives 255 and the newcomer makes
    // it 256 again.
    bool full = false;
    {
      std::lock_guard lock(mu_);
      full = open_ >= options_.max_connections;
    }
    if (full) {
      // Make room by closing the oldest connection that never passed the
      // guard; when every one has, the newcomer goes.
      int oldest = -1;
      uint64_t order = UINT64_MAX;
      {
        std::lock_guard lock(idle_mu_);
        // Refused connections that linger count as candidates too, since Linger clears `trusted`.
        // Those held by workers are not in idle_ and cannot be evicted.
        for (const auto& [cfd, conn] : idle_) {
          if (!conn->trusted && conn->order < order) {
            order = conn->order;
            oldest = cfd;
          }
        }
      }
      if (oldest < 0) {
        ::close(fd);
        continue;
      }
      Close(Unwatch(oldest));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->order = ++accepted_;
    // Fixed at accept and not moved by Read, so a peer sending its head byte by byte gains no
    // time.
    conn->deadline = SteadyClock::now() + options_.head_timeout;
    {
      std::lock_guard lock(mu_);
      ++open_;
    }
    Watch(std::move(conn), EPOLLIN);
  }
}

void LoopbackServer::Watch(std::unique_ptr<Conn> conn, uint32_t events) {
  // One-shot: the loop hears of a connection once per arming, so whoever
  // takes it out of idle_ owns it until it is armed again.
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.fd = conn->fd;
  const int fd = conn->fd;
  const int op = conn->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  {
    // Held across both the insertion and the arming: an event may fire at once, and the loop's
    // Unwatch must then wait until the entry is complete.
    std::lock_guard lock(idle_mu_);
    if (!stopping_) {
      Conn* c = conn.get();
      idle_[fd] = std::move(conn);
      if (::epoll_ctl(epoll_fd_, op, fd, &ev) == 0) {
        c->registered = true;
        return;
      }
      // Arming failed, so no event would ever come for this connection; it is taken back out and
      // closed.
      conn = std::move(idle_[fd]);
      idle_.erase(fd);
    }
  }
  Close(std::move(conn));
}

// Leaves the epoll set alone: the caller either had an event, which disarmed the one-shot entry,
// or closes the descriptor, which removes it.
std::unique_ptr<LoopbackServer::Conn> LoopbackServer::Unwatch(int fd) {
  std::lock_guard lock(idle_mu_);
  auto it = idle_.find(fd);
  if (it == idle_.end()) return nullptr;
  auto conn = std::move(it->second);
  idle_.erase(it);
  return conn;
}

void LoopbackServer::Close(std::unique_ptr<Conn> conn) {
  if (!conn) return;
  ::close(conn->fd);
  // Erasing is harmless for a connection no worker held. The notification lets a waiting Stop look
  // at busy_ again.
  std::lock_guard lock(mu_);
  busy_.erase(conn->fd);
  --open_;
  cv_.notify_all();
}

void LoopbackServer::Read(std::unique_ptr<Conn> conn) {
  char buf[16 << 10];
  for (;;) {
    const ssize_t n = ::recv(conn->fd, buf, sizeof buf, 0);
    if (n > 0) {
      conn->in.append(buf, static_cast<size_t>(n));
      // Searches the whole buffer, since the terminator may be split over two receives. Bytes
      // after it stay in `in` as the start of the body or of the next request.
      if (conn->in.find(kHeadEnd) != std::string::npos || conn->in.size() > options_.max_head) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Watch(std::move(conn), EPOLLIN);
    return Close(std::move(conn));  // the peer has gone, or the connection failed
  }
  Judge(std::move(conn));
}

void LoopbackServer::Judge(std::unique_ptr<Conn> conn) {
  const size_t end = conn->in.find(kHeadEnd);
  // The terminator counts towards the limit. With max_head at 16384, 16384 bytes without a
  // terminator wait for more under the old deadline, and 16385 are refused with 431.
  if (end == std::string::npos || end + kHeadEnd.size() > options_.max_head) {
    if (conn->in.size() > options_.max_head) return Refuse(std::move(conn), Refusal(431, "request head too large"));
    return Watch(std::move(conn), EPOLLIN);  // not whole yet
  }
  auto req = Admit(conn);
  if (!req) return;
  const int fd = conn->fd;
  {
    std::lock_guard lock(mu_);
    // Inserted before Submit: a worker could finish first, and an entry added after its erase
    // would keep Stop waiting.
    busy_.insert(fd);
  }
  // The task owns the connection; a task that never runs (the pool is
  // shutting down or cannot start a thread) closes it unanswered.
  auto task = std::make_shared<std::pair<std::unique_ptr<Conn>, HttpRequest>>(std::move(conn), std::move(*req));
  // Raised before Submit, so a worker that starts at once cannot take the unsigned counter below
  // zero.
  queued_.fetch_add(1);
  if (!workers_->Submit([this, task] {
        queued_.fetch_sub(1);
        working_.fetch_add(1);
        Work(std::move(task->first), std::move(task->second));
        working_.fetch_sub(1);
      })) {
    queued_.fetch_sub(1);
    logger::Warn("loopback_server_busy", {});
    // The lambda did not run, so the shared task still owns the connection and it can be answered
    // from here.
    auto refused = std::move(task->first);
    Refuse(std::move(refused), Refusal(503, "server busy"));
  }
}

std::optional<HttpRequest> LoopbackServer::Admit(std::unique_ptr<Conn>& conn) {
  const size_t end = conn->in.find(kHeadEnd);
  HttpRequest req;
  // Set before the guard, which gets the request by reference and may change the limit; the length
  // check below uses the value it leaves.
  req.body_limit = options_.max_body;
  const std::string head = conn->in.substr(0, end);
  conn->in.erase(0, end + kHeadEnd.size());
  std::optional<HttpResponse> refusal;
  if (auto status = ParseRequestHead(head, req)) {
    refusal = Refusal(*status, "bad request");
  } else if (auto guarded = guard_(req)) {
    refusal = std::move(guarded);
  } else if (const auto framing = BodyFraming(req); const int* status = std::get_if<int>(&framing)) {
    // Framing is looked at only after the guard has let the request through, so a request failing
    // both gets the guard's reply.
    refusal = Refusal(*status, "bad request");
  } else if (const size_t length = std::get<size_t>(framing); length != kChunkedBody && length > req.body_limit) {
    refusal = Refusal(413, "request body too large");
  }
  if (refusal) {
    // Moves the caller's pointer away, so after an empty result `conn` must not be used.
    Refuse(std::move(conn), *refusal);
    return std::nullopt;
  }
  conn->trusted = true;
  return req;
}

HttpResponse LoopbackServer::Refusal(int status, std::string_view text) const {
  if (options_.refusal) return options_.refusal(status, text);
  return HttpResponse::Text(status, std::string(text) + "\n");
}

void LoopbackServer::Refuse(std::unique_ptr<Conn> conn, const HttpResponse& reply) {
  HttpResponse r = reply;
  const std::string_view body = r.static_body.empty() ? std::string_view(r.body) : r.static_body;
  const std::string text = ResponseHead(r, body.size(), false, true) + std::string(body);
  // A fresh connection's send buffer holds a refusal whole; what does not fit
  // is not waited for.
  [[maybe_unused]] auto n = ::send(conn->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Linger(std::move(conn));
}

void LoopbackServer::Linger(std::unique_ptr<Conn> conn) {
  ::shutdown(conn->fd, SHUT_WR);
  conn->lingering = true;
  conn->trusted = false;
  conn->in.clear();
  conn->deadline = SteadyClock::now() + kLinger;
  {
    std::lock_guard lock(mu_);
    // A request the pool turned away is still marked busy here; without this Stop would wait for a
    // connection no worker holds.
    busy_.erase(conn->fd);
  }
  // Not EPOLLIN: unread body bytes would fire at once and be taken for the peer's leaving. If the
  // peer stays, the deadline closes the connection.
  Watch(std::move(conn), EPOLLRDHUP);
}

void LoopbackServer::GiveBack(std::unique_ptr<Conn> conn, bool linger) {
  if (!linger && !stopping_ && conn->in.empty()) {
    // Kept alive with nothing more sent yet: armed again from here, so the
    // loop is not woken for it.
    conn->deadline = SteadyClock::now() + options_.idle_timeout;
    const int fd = conn->fd;
    {
      std::lock_guard lock(mu_);
      // Must come before Watch: once armed, the loop may pass the connection to another worker,
      // and a late erase would remove that worker's entry.
      busy_.erase(fd);
      cv_.notify_all();
    }
    return Watch(std::move(conn), EPOLLIN);
  }
  std::lock_guard lock(mu_);
  // The loop may already have ended, so the connection is closed here. Close would lock mu_ a
  // second time and deadlock, hence its steps are repeated.
  if (stopping_ && !linger) {
    busy_.erase(conn->fd);
    ::close(conn->fd);
    --open_;
    cv_.notify_all();
    return;
  }
  busy_.erase(conn->fd);
  // Lingering and already buffered bytes are left to the loop thread, which Wake sends to
  // TakeReturned.
  returned_.emplace_back(std::move(conn), linger);
  cv_.notify_all();
  Wake();
}

void LoopbackServer::TakeReturned() {
  std::vector<std::pair<std::unique_ptr<Conn>, bool>> back;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that Close, Linger and Judge below can take mu_ themselves.
    back.swap(returned_);
  }
  for (auto& [conn, linger] : back) {
    if (stopping_) {
      Close(std::move(conn));
    } else if (linger) {
      Linger(std::move(conn));
    } else {
      conn->deadline = SteadyClock::now() + options_.idle_timeout;
      // A pipelined head (or a part of one) may already be here.
      if (!conn->in.empty()) {
        // These bytes have left the socket, so epoll would not report them; arming alone would
        // leave a complete pipelined request waiting.
        Judge(std::move(conn));
      } else {
        Watch(std::move(conn), EPOLLIN);
      }
    }
  }
}

}  // namespace zentora::shell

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
#include "shell/worker_pool.h"

namespace zentora::shell {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr size_t kChunkLineLimit = 1024;
constexpr size_t kTrailerLimit = 8 << 10;
// How long a refused connection stays open, unread, so the peer can read the
// refusal before the close resets the connection.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// How long a worker that just answered waits on its connection for the next
// request before handing the connection back to the loop, when no other
// request waits for a worker: a client's next call then costs no hand-over.
constexpr int kKeepServingMs = 5;

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

bool IsTokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    } else if (plus_is_space && in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<int> ParseRequestHead(std::string_view head, HttpRequest& req) {
  while (head.starts_with("\r\n")) head.remove_prefix(2);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);

  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  if (req.method.empty() ||
      !std::all_of(req.method.begin(), req.method.end(), [](unsigned char c) { return IsTokenChar(c); })) {
    return 400;
  }
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return req.version.starts_with("HTTP/") ? 505 : 400;
  if (req.target.empty() || req.target.front() != '/') return 400;
  for (unsigned char c : req.target) {
    if (c <= 0x20 || c == 0x7f) return 400;
  }
  const size_t q = req.target.find('?');
  req.path = Decode(std::string_view(req.target).substr(0, q), false);
  if (q != std::string::npos) {
    for (const auto& part : strings::Split(std::string_view(req.target).substr(q + 1), "&")) {
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      req.params.emplace_back(
          Decode(std::string_view(part).substr(0, eq), true),
          eq == std::string::npos ? std::string() : Decode(std::string_view(part).substr(eq + 1), true));
    }
  }

  while (!head.empty()) {
    eol = head.find("\r\n");
    line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return 400;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); })) return 400;
    const std::string_view raw = line.substr(colon + 1);
    for (unsigned char c : raw) {
      if (c == 0 || c == '\r' || c == '\n') return 400;
    }
    req.headers.push_back(HttpHeader{std::string(name), std::string(TrimBlanks(raw)), std::string(raw)});
  }
  return std::nullopt;
}

namespace {

// The body's length from the head: a length, kChunked, or a failure status.
constexpr size_t kChunked = SIZE_MAX;
std::variant<size_t, int> BodyFraming(const HttpRequest& req) {
  std::optional<size_t> length;
  bool chunked = false;
  for (const auto& h : req.headers) {
    if (strings::EqualFold(h.name, "Transfer-Encoding")) {
      if (!strings::EqualFold(h.value, "chunked") || chunked) return 501;
      chunked = true;
    } else if (strings::EqualFold(h.name, "Content-Length")) {
      if (h.value.empty() || h.value.size() > 18 ||
          !std::all_of(h.value.begin(), h.value.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return 400;
      }
      const size_t n = std::stoull(h.value);
      if (length && *length != n) return 400;
      length = n;
    }
  }
  if (chunked && length) return 400;
  if (chunked) return kChunked;
  return length.value_or(0);
}

bool WantsClose(const HttpRequest& req) {
  if (req.version != "HTTP/1.1") return true;
  for (const auto& h : req.headers) {
    if (!strings::EqualFold(h.name, "Connection")) continue;
    for (const auto& token : strings::Split(h.value, ",")) {
      if (strings::EqualFold(strings::TrimSpace(token), "close")) return true;
    }
  }
  return false;
}

std::string HeadText(const HttpResponse& r, size_t length, bool chunked, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  return out + "\r\n";
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  const HttpHeader* h = Find(name);
  return h ? h->value : std::string();
}

bool HttpRequest::HasHeader(std::string_view name) const { return Find(name) != nullptr; }

const HttpHeader* HttpRequest::Find(std::string_view name) const {
  for (const auto& h : headers) {
    if (strings::EqualFold(h.name, name)) return &h;
  }
  return nullptr;
}

std::string HttpRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool HttpRequest::HasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

HttpResponse HttpResponse::Text(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

struct LoopbackServer::Conn {
  int fd = -1;
  std::string in;  // received, not yet consumed
  SteadyClock::time_point deadline;
  bool trusted = false;     // a request of it passed the guard
  bool lingering = false;   // refused: waits unread for the peer to go
  bool registered = false;  // in the epoll set (armed or not) since its accept
  uint64_t order = 0;

  // Blocking I/O for a worker, each step within `timeout`.
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char buf[16 << 10];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
  }
  bool Send(std::string_view data, std::chrono::milliseconds timeout) {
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
  // Takes `n` bytes of the body into `out`.
  bool Take(size_t n, std::string& out, std::chrono::milliseconds timeout) {
    while (in.size() < n) {
      if (!Fill(timeout)) return false;
    }
    out.append(in, 0, n);
    in.erase(0, n);
    return true;
  }
  // One line of a chunked body, without its CRLF; false when longer than `limit`.
  bool Line(std::string& line, size_t limit, std::chrono::milliseconds timeout) {
    for (;;) {
      const size_t eol = in.find("\r\n");
      if (eol != std::string::npos) {
        if (eol > limit) return false;
        line.assign(in, 0, eol);
        in.erase(0, eol + 2);
        return true;
      }
      if (in.size() > limit || !Fill(timeout)) return false;
    }
  }
};

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Bind(Options options, Guard guard, Handler handler) {
  // A peer that goes mid-reply must not end the process: every write here
  // passes MSG_NOSIGNAL, but the process's other writers to sockets and pipes
  // relied on the former server library ignoring SIGPIPE process-wide.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<LoopbackServer> self(new LoopbackServer());
  self->options_ = std::move(options);
  self->guard_ = std::move(guard);
  self->handler_ = std::move(handler);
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
  ev.data.fd = self->listen_fd_;
  ::epoll_ctl(self->epoll_fd_, EPOLL_CTL_ADD, self->listen_fd_, &ev);
  return self;
}

LoopbackServer::~LoopbackServer() {
  (void)Stop(Context::Background());
  for (int fd : {listen_fd_, epoll_fd_, wake_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<void> LoopbackServer::Start(std::function<void()> on_failure) {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return Fail(Error::Text("server stopped"));
  if (loop_.joinable()) return Ok();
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
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

Result<void> LoopbackServer::Stop(const Context& ctx, const std::function<void()>& on_deadline) {
  std::lock_guard stop_lock(stop_mu_);
  if (stopped_) return Ok();
  stopped_ = true;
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
      lock.unlock();
      if (on_deadline) on_deadline();
      lock.lock();
      break;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  // What the workers still hold (a stream, a request past the deadline)
  // wakes from its blocking read or write and ends.
  for (int fd : busy_) ::shutdown(fd, SHUT_RDWR);
  lock.unlock();
  workers_->Shutdown();
  lock.lock();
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
    auto next = now + std::chrono::seconds(1);
    {
      std::lock_guard lock(idle_mu_);
      for (const auto& [fd, conn] : idle_) next = std::min(next, conn->deadline);
    }
    if (!listening_) next = std::min(next, accept_again_);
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
      return;
    }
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
    std::lock_guard lock(idle_mu_);
    if (!stopping_) {
      Conn* c = conn.get();
      idle_[fd] = std::move(conn);
      if (::epoll_ctl(epoll_fd_, op, fd, &ev) == 0) {
        c->registered = true;
        return;
      }
      conn = std::move(idle_[fd]);
      idle_.erase(fd);
    }
  }
  Close(std::move(conn));
}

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
  if (end == std::string::npos || end + kHeadEnd.size() > options_.max_head) {
    if (conn->in.size() > options_.max_head) return Refuse(std::move(conn), Refusal(431, "request head too large"));
    return Watch(std::move(conn), EPOLLIN);  // not whole yet
  }
  auto req = Admit(conn);
  if (!req) return;
  const int fd = conn->fd;
  {
    std::lock_guard lock(mu_);
    busy_.insert(fd);
  }
  // The task owns the connection; a task that never runs (the pool is
  // shutting down or cannot start a thread) closes it unanswered.
  auto task = std::make_shared<std::pair<std::unique_ptr<Conn>, HttpRequest>>(std::move(conn), std::move(*req));
  queued_.fetch_add(1);
  if (!workers_->Submit([this, task] {
        queued_.fetch_sub(1);
        working_.fetch_add(1);
        Work(std::move(task->first), std::move(task->second));
        working_.fetch_sub(1);
      })) {
    queued_.fetch_sub(1);
    logger::Warn("loopback_server_busy", {});
    auto refused = std::move(task->first);
    Refuse(std::move(refused), Refusal(503, "server busy"));
  }
}

std::optional<HttpRequest> LoopbackServer::Admit(std::unique_ptr<Conn>& conn) {
  const size_t end = conn->in.find(kHeadEnd);
  HttpRequest req;
  req.body_limit = options_.max_body;
  const std::string head = conn->in.substr(0, end);
  conn->in.erase(0, end + kHeadEnd.size());
  std::optional<HttpResponse> refusal;
  if (auto status = ParseRequestHead(head, req)) {
    refusal = Refusal(*status, "bad request");
  } else if (auto guarded = guard_(req)) {
    refusal = std::move(guarded);
  } else if (const auto framing = BodyFraming(req); const int* status = std::get_if<int>(&framing)) {
    refusal = Refusal(*status, "bad request");
  } else if (const size_t length = std::get<size_t>(framing); length != kChunked && length > req.body_limit) {
    refusal = Refusal(413, "request body too large");
  }
  if (refusal) {
    Refuse(std::move(conn), *refusal);
    return std::nullopt;
  }
  conn->trusted = true;
  return req;
}

void LoopbackServer::Work(std::unique_ptr<Conn> conn, HttpRequest req) {
  for (;;) {
    conn = Serve(std::move(conn), std::move(req));
    if (!conn) return;
    switch (NextHead(*conn)) {
      case Next::kGone:
        return Close(std::move(conn));
      case Next::kIdle:
        return GiveBack(std::move(conn), false);
      case Next::kHead:
        break;
    }
    auto next = Admit(conn);
    if (!next) return;
    req = std::move(*next);
  }
}

LoopbackServer::Next LoopbackServer::NextHead(Conn& conn) {
  if (conn.in.find(kHeadEnd) != std::string::npos) return Next::kHead;  // pipelined
  if (!conn.in.empty()) return Next::kIdle;
  char buf[16 << 10];
  // A request waits for this worker only when every worker is taken.
  while (!stopping_ && (queued_.load() == 0 || working_.load() < options_.max_workers)) {
    pollfd p{conn.fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, kKeepServingMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Next::kIdle;
    const ssize_t n = ::recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Next::kGone;
    conn.in.append(buf, static_cast<size_t>(n));
    // Anything but a whole head goes back to the loop, which bounds it.
    return conn.in.find(kHeadEnd) != std::string::npos && conn.in.size() <= options_.max_head ? Next::kHead
                                                                                              : Next::kIdle;
  }
  return Next::kIdle;
}

HttpResponse LoopbackServer::Refusal(int status, std::string_view text) const {
  if (options_.refusal) return options_.refusal(status, text);
  return HttpResponse::Text(status, std::string(text) + "\n");
}

void LoopbackServer::Refuse(std::unique_ptr<Conn> conn, const HttpResponse& reply) {
  HttpResponse r = reply;
  const std::string_view body = r.static_body.empty() ? std::string_view(r.body) : r.static_body;
  const std::string text = HeadText(r, body.size(), false, true) + std::string(body);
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
    busy_.erase(conn->fd);
  }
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
      busy_.erase(fd);
      cv_.notify_all();
    }
    return Watch(std::move(conn), EPOLLIN);
  }
  std::lock_guard lock(mu_);
  if (stopping_ && !linger) {
    busy_.erase(conn->fd);
    ::close(conn->fd);
    --open_;
    cv_.notify_all();
    return;
  }
  busy_.erase(conn->fd);
  returned_.emplace_back(std::move(conn), linger);
  cv_.notify_all();
  Wake();
}

void LoopbackServer::TakeReturned() {
  std::vector<std::pair<std::unique_ptr<Conn>, bool>> back;
  {
    std::lock_guard lock(mu_);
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
        Judge(std::move(conn));
      } else {
        Watch(std::move(conn), EPOLLIN);
      }
    }
  }
}

std::unique_ptr<LoopbackServer::Conn> LoopbackServer::Serve(std::unique_ptr<Conn> conn, HttpRequest req) {
  const auto io = options_.io_timeout;
  auto end = [&](bool keep) -> std::unique_ptr<Conn> {
    if (keep) return std::move(conn);
    Close(std::move(conn));
    return nullptr;
  };
  auto refuse = [&](int status, std::string_view text) -> std::unique_ptr<Conn> {
    const HttpResponse r = Refusal(status, text);
    (void)conn->Send(HeadText(r, r.body.size(), false, true) + r.body, io);
    GiveBack(std::move(conn), true);
    return nullptr;
  };

  const size_t length = std::get<size_t>(BodyFraming(req));
  if (length > 0 && strings::EqualFold(req.Header("Expect"), "100-continue")) {
    if (!conn->Send("HTTP/1.1 100 Continue\r\n\r\n", io)) return end(false);
  }
  if (length == kChunked) {
    std::string line;
    for (;;) {
      if (!conn->Line(line, kChunkLineLimit, io)) return end(false);
      const std::string_view size_text = TrimBlanks(std::string_view(line).substr(0, line.find(';')));
      if (size_text.empty() || size_text.size() > 15) return refuse(400, "bad request");
      size_t size = 0;
      for (char c : size_text) {
        const int v = HexValue(c);
        if (v < 0) return refuse(400, "bad request");
        size = size * 16 + static_cast<size_t>(v);
      }
      if (size == 0) break;
      if (req.body.size() + size > req.body_limit) return refuse(413, "request body too large");
      std::string crlf;
      if (!conn->Take(size, req.body, io) || !conn->Take(2, crlf, io)) return end(false);
      if (crlf != "\r\n") return refuse(400, "bad request");
    }
    size_t trailers = 0;
    for (;;) {
      if (!conn->Line(line, kChunkLineLimit, io)) return end(false);
      if (line.empty()) break;
      trailers += line.size();
      if (trailers > kTrailerLimit) return refuse(400, "bad request");
    }
  } else if (length > 0) {
    req.body.reserve(length);
    if (!conn->Take(length, req.body, io)) return end(false);
  }

  HttpResponse reply;
  try {
    reply = handler_(req);
  } catch (const std::exception& e) {
    logger::Error("loopback_server_handler_failed", {{"error", e.what()}, {"path", req.path}});
    reply = HttpResponse::Text(500, "internal error\n");
  }
  const bool head_only = req.method == "HEAD";
  if (reply.stream) {
    bool ok = conn->Send(HeadText(reply, 0, true, true), io);
    if (ok && reply.stream_opened) {
      reply.stream_opened([fd = conn->fd] {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      });
    }
    auto write = [&](std::string_view data) {
      if (data.empty()) return ok;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      ok = ok && conn->Send(std::string(size) + std::string(data) + "\r\n", io);
      return ok;
    };
    while (ok && !stopping_ && reply.stream(write)) {
    }
    if (ok) (void)conn->Send("0\r\n\r\n", io);
    if (reply.stream_done) reply.stream_done();
    return end(false);
  }
  const bool close = WantsClose(req) || stopping_;
  const std::string_view body = reply.static_body.empty() ? std::string_view(reply.body) : reply.static_body;
  std::string text = HeadText(reply, body.size(), false, close);
  bool sent;
  if (head_only) {
    sent = conn->Send(text, io);
  } else if (body.size() <= (64 << 10)) {
    text.append(body);
    sent = conn->Send(text, io);
  } else {
    sent = conn->Send(text, io) && conn->Send(body, io);
  }
  return end(sent && !close);
}

}  // namespace zentora::shell

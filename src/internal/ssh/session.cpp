/*
 * Opens an SSH connection and keeps it interruptible from other threads. Dial connects a socket
 * with ConnectTCP, hands libssh a duplicate, runs the handshake, judges the host key, logs in
 * through Authenticate and, for a host not yet known, records the key. Two locks split the state:
 * mu_ covers the libssh handle and can be held through a long blocking call, while fd_mu_ covers
 * the socket number, so Abort can cut such a call off without waiting for it. The stall watch
 * compares the start time left by a CallGuard with its limit and calls Abort; Close joins the
 * watch, frees the handle, then closes the sockets.
 */
#include "internal/ssh/session.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace zentora::ssh {
namespace {

// AES-GCM first: with OpenSSL it is the fastest cipher libssh offers.
constexpr const char* kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes128-ctr,aes192-ctr,aes256-ctr,aes256-cbc,aes192-cbc,aes128-cbc";

// Steady clock ticks, so a change of the wall clock cannot fake or hide a stall. WatchStalls
// converts its limit to the same unit before comparing.
int64_t NowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Fills in an unknown match and an empty key; the host-key failures in Dial overwrite those fields
// afterwards.
DialError Failed(DialStage stage, Error e) { return DialError{stage, std::move(e), HostKeyMatch::kUnknown, {}}; }

// An eventfd that becomes readable when a context ends.
class Waker {
 public:
  // If eventfd fails, fd() stays negative and nothing is registered; ConnectTCP then polls the
  // socket alone and notices the context between its poll slices.
  explicit Waker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      reg_.emplace(ctx.OnDone([fd = fd_] {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      }));
    }
  }
  ~Waker() {
    // The registration goes before the descriptor, or a late callback could write to a number that
    // is closed or reused.
    reg_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<DoneRegistration> reg_;
};

// A connected TCP socket to the endpoint, or the failure. Ends early when
// ctx ends.
Result<int> ConnectTCP(const Context& ctx, const Endpoint& ep, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string port = std::to_string(ep.port);
  int gai = ::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return Fail(Error::Text("dial tcp " + ep.String() + ": lookup " + ep.host + ": " + gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  Waker waker(ctx);
  // One deadline for all addresses, started after the name lookup. With 15 s, a first address
  // refused after 10 s leaves 5 s for the second.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ctx.Done()) break;
    // Non-blocking, so that connect returns at once and the wait happens in poll, where the
    // deadline and the context can end it.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // rc stays non-zero while the connect is pending; only a clean SO_ERROR sets it to 0. Each
    // break leaves it non-zero, so the socket is closed below.
    while (rc != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        last = "i/o timeout";
        break;
      }
      pollfd fds[2] = {{fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
      // Slices of at most one second: with 15000 ms left it waits 1000, with 400 left it waits
      // 400. The context is thus checked regularly even without a waker.
      int n = ::poll(fds, waker.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) {
        last = std::strerror(errno);
        break;
      }
      if (ctx.Done()) break;
      // A ready socket only means that the connect finished, well or badly; SO_ERROR tells which.
      if (n > 0 && fds[0].revents) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          last = std::strerror(err);
          break;
        }
        rc = 0;
      }
    }
    if (rc == 0 && !ctx.Done()) {
      // The connected socket goes back to blocking mode. The flag belongs to the open socket
      // rather than to the number, so the duplicate Dial makes shares it.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    // The shared deadline has passed, so no further address is tried. Other errors, including the
    // system's own connect timeout with its different text, go on to the next address.
    if (last == "i/o timeout") break;
  }
  // An ended context takes precedence over the last socket error, so callers see their own
  // cancellation or deadline.
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return Fail(Error::Text("dial tcp " + ep.String() + ": " + last));
}

// Copies the key out as base64 and type name, so the result does not depend on libssh's key
// object, which the guard frees on every return. Must run after ssh_connect, when the key is
// known.
Result<HostKey> ServerKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) {
    return Fail(Error::Text(std::string("ssh: no host key: ") + ssh_get_error(s)));
  }
  std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)> guard(key, ssh_key_free);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) return Fail(Error::Text("ssh: unreadable host key"));
  HostKey out;
  out.base64 = b64;
  ssh_string_free_char(b64);
  auto type = ssh_key_type(key);
  // For ECDSA the name has to include the curve, as in ecdsa-sha2-nistp256, so it is taken from
  // the key itself.
  const char* name =
      (type == SSH_KEYTYPE_ECDSA_P256 || type == SSH_KEYTYPE_ECDSA_P384 || type == SSH_KEYTYPE_ECDSA_P521)
          ? ssh_pki_key_ecdsa_name(key)
          : ssh_key_type_to_char(type);
  out.type = name ? name : "unknown";
  return out;
}

// Answers a keyboard-interactive challenge: hidden prompts get the
// password, echoed ones an empty answer.
int KeyboardInteractive(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  // A server may ask in several rounds, and may repeat the question after a wrong password; 16
  // answered rounds are the limit. A server still asking then counts as a denial, so Authenticate
  // goes on to its next method instead of reporting a broken connection.
  for (int round = 0; rc == SSH_AUTH_INFO && round < 16; ++round) {
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      char echo = 0;
      ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), echo ? "" : password.c_str()) < 0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

// The list is libssh's bit mask of the methods the server accepts.
bool Offered(int list, AuthKind kind) {
  switch (kind) {
    case AuthKind::kPublicKey:
      return list & SSH_AUTH_METHOD_PUBLICKEY;
    case AuthKind::kPassword:
      return list & SSH_AUTH_METHOD_PASSWORD;
    case AuthKind::kKeyboardInteractive:
      return list & SSH_AUTH_METHOD_INTERACTIVE;
  }
  return false;
}

// Runs the methods in order. A failure is kAuthenticate with a text in the
// usual form ("unable to authenticate ... no supported methods remain"), or
// kHandshake when the connection broke.
std::optional<DialError> Authenticate(ssh_session s, const AuthMethods& auth) {
  // The "none" request has to come first: the server's reply to it carries the method list that
  // ssh_userauth_list returns. Some servers accept it as a complete login.
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return std::nullopt;
  if (rc == SSH_AUTH_ERROR) return Failed(DialStage::kHandshake, Error::Text(std::string("ssh: ") + ssh_get_error(s)));
  std::vector<std::string> attempted{"none"};
  for (const auto& m : auth.methods()) {
    // Read anew for each method, because the server can send a different list after an attempt,
    // such as after a partial success. Methods not on the list are skipped and stay out of the
    // error text.
    int list = ssh_userauth_list(s, nullptr);
    if (!Offered(list, m.kind)) continue;
    attempted.emplace_back(AuthKindName(m.kind));
    switch (m.kind) {
      case AuthKind::kPublicKey:
        rc = ssh_userauth_publickey(s, nullptr, m.key.raw());
        break;
      case AuthKind::kPassword:
        rc = ssh_userauth_password(s, nullptr, m.password.c_str());
        break;
      case AuthKind::kKeyboardInteractive:
        rc = KeyboardInteractive(s, m.password);
        break;
    }
    if (rc == SSH_AUTH_SUCCESS) return std::nullopt;
    // Only an error ends the loop early; a denial or a partial success moves on to the next
    // method.
    if (rc == SSH_AUTH_ERROR) {
      return Failed(DialStage::kHandshake, Error::Text(std::string("ssh: ") + ssh_get_error(s)));
    }
  }
  std::string names;
  // Joins with single spaces: after a refused password the text reads "[none password]".
  for (const auto& a : attempted) names += (names.empty() ? "" : " ") + a;
  return Failed(DialStage::kAuthenticate,
                Error::Text("ssh: handshake failed: ssh: unable to authenticate, attempted methods [" + names +
                            "], no supported methods remain"));
}

}  // namespace

std::expected<std::shared_ptr<Session>, DialError> Session::Dial(const Context& ctx, const DialOptions& o) {
  if (!o.known_hosts) return std::unexpected(Failed(DialStage::kHostKey, Error::Text("ssh: no known-hosts file")));

  auto fd = ConnectTCP(ctx, o.endpoint, o.connect_timeout);
  if (!fd) return std::unexpected(Failed(DialStage::kConnect, fd.error()));

  // Plain new, since the constructor is private and make_shared cannot reach it. From here the
  // session owns the socket, and Close releases it on each failure path.
  std::shared_ptr<Session> self(new Session());
  self->endpoint_ = o.endpoint;
  self->fd_ = *fd;
  self->session_ = ssh_new();
  if (!self->session_) {
    self->Close();
    return std::unexpected(Failed(DialStage::kHandshake, Error::Text("ssh: cannot create a session")));
  }
  ssh_session s = self->session_;
  bool no = false;
  // libssh counts this limit in whole seconds, so it is rounded up and kept at 1 or more: 1500 ms
  // gives 2, 15000 gives 15 and 0 gives 1.
  long timeout_s = std::max<long>(1, static_cast<long>((o.handshake_timeout.count() + 999) / 1000));
  // libssh works on a duplicate of the socket, closed after the session is
  // freed; the session's own number stays valid for Abort and WaitEnded
  // until Close.
  socket_t sock = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
  self->lib_fd_ = sock;
  if (sock < 0) {
    self->Close();
    return std::unexpected(Failed(DialStage::kHandshake, Error::Text("ssh: cannot duplicate the socket")));
  }
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_HOST, o.endpoint.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &o.endpoint.port);
  ssh_options_set(s, SSH_OPTIONS_USER, o.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);

  // The handshake limit and the caller's context both end the set-up by
  // shutting the socket down.
  const auto watch_scope = ctx.ChildWithTimeout(o.handshake_timeout);
  const Context& watch = watch_scope;
  std::optional<DoneRegistration> reg;
  // The raw pointer holds because reg is declared after self and so is destroyed before it. Abort
  // does not take mu_, which this function holds during the handshake.
  reg.emplace(watch.OnDone([raw = self.get()] { raw->Abort(); }));
  // The watch ends with the caller's context or with the handshake limit. The caller's own error
  // is looked at first; only if there is none was it the limit.
  auto ended = [&]() -> std::optional<DialError> {
    if (!watch.Done()) return std::nullopt;
    if (auto err = ctx.Err(); !err) return Failed(DialStage::kHandshake, err.error());
    return Failed(DialStage::kHandshake, Error::Text("ssh: handshake timed out"));
  };
  std::unique_lock lock(self->mu_);
  // The order matters: Close locks mu_, which is not recursive, so the lock is released first, and
  // the registration is dropped before Cancel so that cancelling does not trigger Abort.
  auto fail = [&](DialError e) -> std::unexpected<DialError> {
    if (lock.owns_lock()) lock.unlock();
    reg.reset();
    if (auto end = ended()) e = *end;  // the watch's end explains the broken connection
    watch_scope.Cancel();
    self->Close();
    return std::unexpected(std::move(e));
  };

  if (ssh_connect(s) != SSH_OK) {
    return fail(Failed(DialStage::kHandshake, Error::Text(std::string("ssh: handshake failed: ") + ssh_get_error(s))));
  }
  auto key = ServerKey(s);
  if (!key) return fail(Failed(DialStage::kHandshake, key.error()));
  self->host_key_ = *key;
  auto match = o.known_hosts->Check(o.endpoint.host, o.endpoint.port, *key);
  if (!match) return fail(Failed(DialStage::kHostKey, match.error()));
  // Trust matters only for an unknown key. A changed key is refused below even with
  // trust_unknown_hosts set or a matching fingerprint.
  const bool trusted =
      o.trust_unknown_hosts || (!o.trusted_fingerprint.empty() && Fingerprint(*key) == o.trusted_fingerprint);
  if (*match == HostKeyMatch::kChanged || (*match == HostKeyMatch::kUnknown && !trusted)) {
    DialError e = Failed(DialStage::kHostKey, Error::Text("ssh: host key refused"));
    e.host_key = *match;
    e.presented = *key;
    return fail(std::move(e));
  }
  if (auto auth_failed = Authenticate(s, o.auth)) return fail(std::move(*auth_failed));
  if (*match == HostKeyMatch::kUnknown) {
    auto recorded = o.known_hosts->Record(o.endpoint.host, o.endpoint.port, *key);
    if (!recorded) return fail(Failed(DialStage::kRecordHostKey, recorded.error()));
    if (*recorded == HostKeyMatch::kChanged) {
      // Another connection recorded a different key for this host meanwhile.
      DialError e = Failed(DialStage::kHostKey, Error::Text("ssh: host key refused"));
      e.host_key = HostKeyMatch::kChanged;
      return fail(std::move(e));
    }
  }
  reg.reset();
  // Read before Cancel, which would itself make the watch look ended. It catches a context that
  // ended after the last libssh call, when the socket may already be shut down although the login
  // succeeded.
  const bool ended_meanwhile = watch.Done() || self->Aborted();
  watch_scope.Cancel();
  if (ended_meanwhile) {
    lock.unlock();
    auto err = ctx.Err();
    self->Close();
    return std::unexpected(Failed(DialStage::kHandshake, err ? Error::Cancelled() : err.error()));
  }
  return self;
}

void Session::Abort() {
  // Set before the shutdown, so a caller woken by the failing call already finds Aborted() true.
  // The shutdown acts on the connection itself and therefore reaches libssh's duplicate too.
  aborted_ = true;
  std::lock_guard lock(fd_mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Session::WaitEnded(std::chrono::milliseconds wait) {
  int fd = -1;
  {
    std::lock_guard lock(fd_mu_);
    if (fd_ < 0 || aborted_.load()) return true;
    // A duplicate, so that a Close meanwhile cannot hand the number to
    // another file while this poll waits on it.
    fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  }
  // Without a duplicate nothing can be said about the connection, so it is not reported as ended.
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  // A negative wait is raised to 0, because poll would take it as no limit at all. Plain unread
  // data does not end the wait, since POLLIN is not requested.
  int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
  ::close(fd);
  if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return true;
  return aborted_.load();
}

void Session::WatchStalls(std::chrono::milliseconds limit) {
  if (watch_.joinable() || limit.count() <= 0) return;
  {
    // libssh's own limit on a blocking call stays behind the watch, so that
    // a silent server is reported as a stall.
    std::lock_guard lock(mu_);
    // A limit of 20000 ms gives libssh 25 seconds.
    long seconds = static_cast<long>(limit.count() / 1000) + 5;
    if (session_) ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
  }
  watch_life_ = Context::Background().Child();
  watch_ = std::thread([this, limit, life = watch_life_.ctx()] {
    const int64_t ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count();
    // Eight checks per limit: with 8000 ms the watch looks every 1000 ms, so a stall is cut off
    // roughly 8 to 9 seconds after it began. Limits under 8 ms would divide to 0, hence the
    // minimum.
    const auto step = std::max<std::chrono::milliseconds>(limit / 8, 1ms);
    while (!life.WaitFor(step)) {
      int64_t since = call_since_.load();
      if (since != 0 && NowTicks() - since > ticks) {
        // Set before Abort, so the woken caller can already tell a stall from another abort. The
        // thread then ends but stays joinable until Close.
        stalled_ = true;
        Abort();
        return;
      }
    }
  });
}

// There is one start time per session, so a guard must be created after locking mutex() and
// destroyed before unlocking; otherwise one caller would clear or overwrite another's time.
Session::CallGuard::CallGuard(Session& s) : s_(s) { s_.call_since_.store(NowTicks()); }
Session::CallGuard::~CallGuard() { s_.call_since_.store(0); }

void Session::Close() {
  // Joined before either lock is taken: the watch may be inside Abort waiting for fd_mu_. Close
  // must therefore not run on the watch thread, nor with mutex() held by the caller.
  if (watch_.joinable()) {
    watch_life_.Cancel(Error::Text("ssh session closed"));
    watch_.join();
  }
  {
    std::lock_guard lock(mu_);
    if (session_) {
      // libssh closes its socket when it sees the connection end, and only
      // then; a socket it still holds is closed here after the free.
      if (ssh_get_fd(session_) == SSH_INVALID_SOCKET) lib_fd_ = -1;
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    }
    if (lib_fd_ >= 0) {
      ::close(lib_fd_);
      lib_fd_ = -1;
    }
  }
  std::lock_guard lock(fd_mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Session::LibraryUse::LibraryUse() { ssh_init(); }
Session::LibraryUse::~LibraryUse() { ssh_finalize(); }

// Close also joins the watch thread, as destroying a joinable std::thread would terminate the
// process.
Session::~Session() { Close(); }

std::string Session::LastError() { return session_ ? ssh_get_error(session_) : "ssh: session closed"; }

}  // namespace zentora::ssh

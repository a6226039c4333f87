// One SSH connection on libssh 0.10, for every SSH connection the client
// makes (instance files, SSH imports, terminals).
//
// What the layer offers:
// - Dial: a TCP connection on a socket of our own (connect limit, 15 s by
//   default), the SSH handshake and login within a handshake limit (15 s),
//   both ended promptly when the caller's context ends (the socket is shut
//   down, which wakes libssh's blocking calls).
// - The server's host key is checked against a KnownHosts file right after
//   the key exchange, before any password or key is offered; an unknown key
//   is recorded after a successful login when the caller trusts new hosts.
// - libssh reads none of the user's OpenSSH files: no ~/.ssh/config, no
//   ~/.ssh/known_hosts, no system known-hosts file, no default identities.
// - Session::mutex() guards every libssh call on the session; Abort() may be
//   called from any thread at any time; WatchStalls() aborts a call that
//   waits on the server longer than a limit.
// - sftp.h adds the SFTP session, its files and folder helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "internal/ssh/address.h"
#include "internal/ssh/auth.h"
#include "internal/ssh/known_hosts.h"

struct ssh_session_struct;

namespace zentora::ssh {

using namespace std::chrono_literals;

struct DialOptions {
  Endpoint endpoint;
  std::string user;
  AuthMethods auth;
  // Where host keys are checked and recorded; required.
  std::shared_ptr<KnownHosts> known_hosts;
  // Accept a host with no recorded key, and record it after the login.
  bool trust_unknown_hosts = false;
  // Also accept (and record) a host with no recorded key when the key's
  // Fingerprint equals this text byte for byte; empty trusts nothing.
  std::string trusted_fingerprint;
  std::chrono::milliseconds connect_timeout = 15s;
  // From the end of the TCP connect to the end of the login.
  std::chrono::milliseconds handshake_timeout = 15s;
};

// Where a dial failed.
enum class DialStage {
  kConnect,        // TCP connect (or name lookup)
  kHandshake,      // key exchange, or the connection broke during set-up
  kHostKey,        // the host key is changed, or unknown and not trusted
  kAuthenticate,   // no offered method was accepted
  kRecordHostKey,  // the trusted key could not be written
};

struct DialError {
  DialStage stage;
  // The failure; the caller's cancellation or passed deadline as it is
  // when the caller's context ended.
  Error error;
  // kHostKey: how the server's key stood.
  HostKeyMatch host_key = HostKeyMatch::kUnknown;
  // kHostKey: the key the server presented (empty when none was read).
  HostKey presented;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Connects, checks the host key and logs in.
  static std::expected<std::shared_ptr<Session>, DialError> Dial(const Context& ctx, const DialOptions& options);

  // Held around every libssh call on this session and its SFTP sessions.
  std::mutex& mutex() { return mu_; }
  // The libssh handle; use only under mutex().
  ssh_session_struct* raw() { return session_; }

  // Shuts the socket down: every blocking call on the session fails soon
  // after. Thread-safe; the session must still be closed.
  void Abort();
  // Whether the session was aborted (by Abort, a context or the stall watch).
  bool Aborted() const { return aborted_.load(); }
  // Whether the stall watch aborted it.
  bool Stalled() const { return stalled_.load(); }
  // Waits up to `wait` for the connection to end (the peer hung up, the
  // socket failed, or it was aborted or closed) without reading from it;
  // true when it has ended. Thread-safe.
  bool WaitEnded(std::chrono::milliseconds wait);

  // Aborts any call that stays inside a CallGuard longer than `limit`.
  // Starts one watch thread, stopped by Close. Without a watch, a blocking
  // call gives up after libssh's own limit (the handshake limit).
  void WatchStalls(std::chrono::milliseconds limit);

  // Marks a call that waits on the server, for the stall watch.
  class CallGuard {
   public:
    explicit CallGuard(Session& s);
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

   private:
    Session& s_;
  };

  // Disconnects and frees the session; idempotent. The SFTP sessions on it
  // must be closed first (sftp.h does so through its shared ownership).
  void Close();

  const HostKey& host_key() const { return host_key_; }
  const Endpoint& endpoint() const { return endpoint_; }
  // libssh's last error text; use under mutex().
  std::string LastError();

 private:
  Session() = default;

  // One use of libssh's process-wide state, taken before the session's first
  // libssh call and given back after its last (the first member, so it goes
  // last). libssh counts the uses under a lock of its own and cleans up after
  // the last one, so no flag of ours has to say whether it was set up.
  struct LibraryUse {
    LibraryUse();
    ~LibraryUse();
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
  } library_;

  std::mutex mu_;
  ssh_session_struct* session_ = nullptr;
  std::mutex fd_mu_;  // guards fd_ against Abort racing Close
  int fd_ = -1;       // the socket: ours, closed by Close after libssh let go
  int lib_fd_ = -1;   // libssh's duplicate of it, closed by Close after the free
  std::atomic<bool> aborted_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<int64_t> call_since_{0};  // steady ticks; 0 when no call runs
  ScopedContext watch_life_;            // the stall watch's; Close cancels it
  std::thread watch_;
  HostKey host_key_;
  Endpoint endpoint_;
};

}  // namespace zentora::ssh

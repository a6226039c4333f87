// One pooled SFTP connection to a running instance, and the pieces of
// instance file access that need no service: path rules, the connection's
// key and the copy loop of transfers.
//
// An entry is shared (shared_ptr) by the pool and the operations running on
// it, and owns its monitor thread. Closing it aborts the SSH connection at
// once; libssh's structures are freed when the last holder lets go, so an
// operation still inside a call never touches freed memory. The monitor
// holds no reference to the entry: the entry's destruction ends and joins
// it, so it never outlives what it watches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/instance/selector.h"
#include "internal/ssh/session.h"
#include "internal/ssh/sftp.h"
#include "services/fs/types.h"

namespace zentora::fs {

// The key of a selector's endpoint and credentials: SHA-256 of the SSH URL,
// a zero byte, the user name, a zero byte and the password, as 64 lower-case
// hex digits. Kept in memory only.
std::string instanceSFTPFingerprint(const instance::Selector& s);

// An instance path: trimmed, "/" in front, cleaned lexically; blank, "."
// and anything that cleans to nothing give "/". Never ends in "/" except
// the root.
std::string normalizeInstancePath(std::string_view path);

// The path of the entry `name` of `folder`, or none when the joined path
// would not lie below the folder (a name holding "/" or "..").
std::optional<std::string> instanceChildPath(std::string_view folder, std::string_view name);

// A sibling name for a file being written, in the same folder, so that the
// finished file can be renamed into place.
std::string instanceTempPath(std::string_view path);

struct InstanceSftpEntry {
  // An entry whose monitor runs under a child of `pool_life` (the pool's):
  // when that ends, or close() cancels the child, the monitor ends.
  explicit InstanceSftpEntry(const Context& pool_life) : life_(pool_life.Child()) {}
  // Closes the connection and joins the monitor.
  ~InstanceSftpEntry();
  InstanceSftpEntry(const InstanceSftpEntry&) = delete;
  InstanceSftpEntry& operator=(const InstanceSftpEntry&) = delete;

  std::shared_ptr<ssh::Session> sshClient;
  std::shared_ptr<ssh::Sftp> client;
  std::string owner;        // the login token it was opened for
  std::string selectorKey;  // instanceSFTPFingerprint of its selector

  // Guarded by the service's sftpMu.
  std::chrono::steady_clock::time_point lastUsed{};
  int64_t inFlight = 0;
  bool retired = false;

  // Starts the monitor, once: it marks the entry dead as soon as the SSH
  // connection ends, and every `interval` probes the session with a stat of
  // "/"; a probe with no answer within `probe_timeout` (the connection is
  // aborted at that limit, which ends the call), or a broken connection,
  // closes the entry. The monitor and its probes run under the entry's
  // context: when it ends, the entry is closed. Called before the entry is
  // shared.
  void startMonitor(std::chrono::milliseconds interval, std::chrono::milliseconds probe_timeout);

  // Aborts the SSH connection (every call on it fails soon after), marks the
  // entry dead and cancels the monitor's context; idempotent and
  // thread-safe.
  void close();
  // Whether the session has ended; never waits.
  bool isDead() const { return dead_.load(); }

 private:
  void monitor(std::chrono::milliseconds interval, std::chrono::milliseconds probe_timeout);
  // One stat of "/" within `limit`; true when the server answered.
  bool probe(std::chrono::milliseconds limit);

  std::atomic<bool> dead_{false};
  std::once_flag close_once_;
  ScopedContext life_;   // the monitor's; cancelled by close()
  std::thread monitor_;  // joined by the destructor, before the members it reads go
};

// The source and target of one transfer's copy loop.
struct CopyEnds {
  // Reads up to n bytes into buf; 0 at the end.
  std::function<Result<size_t>(char* buf, size_t n)> read;
  std::function<Result<void>(std::string_view data)> write;
};

// Copies in pieces of 256 KiB until the source ends, checking `ctx` before
// each piece. After a read, once `interval` has passed since the last report
// (or the start), reports the total and the speed since the last report;
// at the end reports the total with speed 0. Times come from `clock`.
Result<int64_t> copyInstanceFile(const Context& ctx, const CopyEnds& ends, ProgressReporter* reporter,
                                 const Clock& clock, std::chrono::milliseconds interval);

}  // namespace zentora::fs

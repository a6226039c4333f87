// The pool of SFTP connections to running instances: one per instance and
// login, shared by every operation on that instance's files, with its own
// lock and its own reaper thread.
//
// A connection is dialled outside the lock; two operations that find no
// usable connection may both dial, and the later one keeps the pooled
// connection and closes its own. A connection handed out is counted in
// flight until released; one taken out of service while in flight (its
// selector changed, it died) is retired and closed by its last release.
// Every close runs after the lock is released. A login change (DropAll)
// closes every connection at once and fails dials in flight with 1002
// "登录状态已变化，请重试".
//
// Every method is thread-safe. The lock is never held across the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_group.h"
#include "internal/instance/selector.h"
#include "internal/ssh/known_hosts.h"
#include "internal/ssh/sftp.h"
#include "services/fs/instance_sftp.h"

namespace zentora::fs {

// What the pool of instance connections holds, for tests and diagnostics.
struct InstanceSftpStats {
  size_t pooled = 0;
  size_t retired = 0;
  // Pooled connections whose session has ended.
  size_t dead = 0;
  // Connections dialled so far (each one that reached the SSH handshake).
  uint64_t dials = 0;
};

// What the pool is given by its owner.
struct InstanceSftpPoolSetup {
  const Clock* clock = &Clock::System();
  // A pooled connection idle longer than `idle_limit` is closed by the
  // reaper, which looks every `reap_interval`; each connection's monitor
  // probes it every `probe_interval` and closes it when a probe gets no
  // answer within `probe_timeout`.
  std::chrono::milliseconds idle_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds reap_interval{std::chrono::seconds(60)};
  std::chrono::milliseconds probe_interval{std::chrono::seconds(10)};
  std::chrono::milliseconds probe_timeout{std::chrono::seconds(15)};
  // The TCP connect and SSH handshake limits of a dial.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(15)};
  // The known-hosts file the host keys are checked against.
  std::function<Result<std::shared_ptr<ssh::KnownHosts>>()> known_hosts;
  // Whether a host with no recorded key is trusted (and recorded).
  std::function<bool()> trust_new_hosts;
  // The login token now, read after a dial: a connection dialled for
  // another login is closed unused.
  std::function<Result<std::string>(const Context&)> current_login;
};

class InstanceSftpPool {
 public:
  explicit InstanceSftpPool(InstanceSftpPoolSetup setup);
  // Stops the reaper, ends the monitors and closes every connection.
  ~InstanceSftpPool();
  InstanceSftpPool(const InstanceSftpPool&) = delete;
  InstanceSftpPool& operator=(const InstanceSftpPool&) = delete;

  using Operation = std::function<Result<void>(ssh::Sftp& sftp)>;

  // Runs `op` on the instance's pooled connection for `login` and
  // `selector`, dialling one when there is none that is usable. The
  // context's end after `op` is the result.
  Result<void> With(const Context& ctx, int64_t instanceID, const std::string& login,
                    const instance::Selector& selector, const Operation& op);

  // Starts the reaper thread, once.
  void StartReaper();
  // Closes every connection (the login changed).
  void DropAll();
  // Closes pooled connections that are dead or idle past the limit.
  void ReapIdle();
  InstanceSftpStats Stats() const;

 private:
  struct Request {
    std::string owner;
    std::string selectorKey;
    uint64_t version = 0;
  };

  Result<std::shared_ptr<InstanceSftpEntry>> acquire(const Context& ctx, int64_t instanceID, const std::string& login,
                                                     const instance::Selector& selector);
  void release(const std::shared_ptr<InstanceSftpEntry>& entry);
  Result<std::shared_ptr<InstanceSftpEntry>> dial(const Context& ctx, const instance::Selector& selector);
  // Under mu_: takes `entry` out of service; returns it when it must be
  // closed now (after the lock is released).
  std::shared_ptr<InstanceSftpEntry> retireLocked(const std::shared_ptr<InstanceSftpEntry>& entry,
                                                  const std::string& login);

  const InstanceSftpPoolSetup setup_;

  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<InstanceSftpEntry>> pooled_;
  std::set<std::shared_ptr<InstanceSftpEntry>> retired_;
  uint64_t generation_ = 0;
  std::map<int64_t, Request> requests_;
  uint64_t request_sequence_ = 0;
  uint64_t dials_ = 0;

  // Ends with the pool: the context of the monitors and the reaper.
  ScopedContext life_ = Context::Background().Child();
  std::once_flag reaper_once_;
  ThreadGroup reaper_;
};

}  // namespace zentora::fs

/*
 * Runs each file operation in three steps: acquire hands out the instance's pooled connection or
 * dials one, the operation runs, and release gives the use back. Because mu_ is free during a
 * dial, acquire notes generation_ and the request version beforehand and compares both afterwards,
 * so a dial overtaken by DropAll or by a newer login or selector is closed instead of pooled.
 * Connections leave the pool by retirement, by the idle sweep or by DropAll; each picks its
 * entries under mu_ and closes them after unlocking.
 */
#include "services/fs/instance_sftp_pool.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/apperr/apperr.h"
#include "services/fs/ssh_shared.h"
#include "services/fs/stream.h"

namespace zentora::fs {
namespace {

constexpr std::string_view kMsgIntentChanged = "实例连接信息已变化，请重试";

}  // namespace

InstanceSftpPool::InstanceSftpPool(InstanceSftpPoolSetup setup) : setup_(std::move(setup)) {}

InstanceSftpPool::~InstanceSftpPool() {
  // The reaper loop ends only when life_ does, so the cancel must come before the join, which
  // would otherwise wait forever. DropAll runs last, when no sweep can be running beside it.
  life_.Cancel();
  reaper_.JoinAll();
  DropAll();
}

void InstanceSftpPool::StartReaper() {
  // A failed Spawn still uses up the flag, so later calls do not try again.
  std::call_once(reaper_once_, [this] {
    // Without a thread for it, idle connections stay open until a login
    // change or the pool's end closes them.
    (void)reaper_.Spawn([this] {
      while (!life_.ctx().WaitFor(setup_.reap_interval)) ReapIdle();
    });
  });
}

Result<void> InstanceSftpPool::With(const Context& ctx, int64_t instanceID, const std::string& login,
                                    const instance::Selector& selector, const Operation& op) {
  auto entry = TRY(acquire(ctx, instanceID, login, selector));
  // Gives the use back on every way out, an exception from `op` included. A use left counted would
  // keep the entry from ever being reaped.
  struct Release {
    InstanceSftpPool* pool;
    const std::shared_ptr<InstanceSftpEntry>& entry;
    ~Release() { pool->release(entry); }
  } release{this, entry};
  auto result = op(*entry->client);
  // Err() fails once the context has ended, so `!err` means "ended"; that error replaces even a
  // successful result.
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  return result;
}

Result<std::shared_ptr<InstanceSftpEntry>> InstanceSftpPool::dial(const Context& ctx,
                                                                  const instance::Selector& selector) {
  auto endpoint = TRY(resolveSSHAddress(selector.SSHURL));
  auto known = setup_.known_hosts();
  if (!known) return Fail(codedError(apperr::kBadData, "无法保存 SSH 主机密钥"));
  ssh::DialOptions d;
  d.endpoint = endpoint;
  d.user = selector.Username;
  d.auth.Password(selector.Password);
  d.known_hosts = *known;
  d.trust_unknown_hosts = setup_.trust_new_hosts();
  d.connect_timeout = setup_.connect_timeout;
  d.handshake_timeout = setup_.handshake_timeout;
  {
    std::lock_guard lock(mu_);
    // Counted before the connect, so a dial that then fails is included, but one stopped by a bad
    // address or known-hosts file is not.
    ++dials_;
  }
  auto session = ssh::Session::Dial(ctx, d);
  if (!session) {
    return Fail(dialFailure(ctx, session.error(), "实例连接失败，请稍后重试", wrapInstanceError,
                            "实例连接失败，请检查账号密码"));
  }
  // The SFTP start runs under the set-up limit and ends with the context.
  auto watch = ctx.ChildWithTimeout(setup_.handshake_timeout);
  std::optional<DoneRegistration> abort_on_end;
  // The callback holds a raw pointer, so the registration is dropped below while `session` is
  // still alive.
  abort_on_end.emplace(watch.ctx().OnDone([s = session->get()] { s->Abort(); }));
  auto sftp = ssh::Sftp::Open(*session);
  abort_on_end.reset();
  // Read before watch.Cancel(), which ends the same context and would make every start look timed
  // out.
  const bool ended = watch.ctx().Done();
  watch.Cancel();
  if (!sftp) {
    (*session)->Close();
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    return Fail(wrapInstanceError(sftp.error(), "实例文件服务不可用"));
  }
  // Open may have succeeded just as the abort hit the session, so the connection is not handed
  // out. If the caller's context is still live, the set-up limit ran out and the result is
  // Cancelled.
  if (ended || ctx.Done()) {
    (*sftp)->Close();
    (*session)->Close();
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    return Fail(Error::Cancelled());
  }
  // Tied to the pool's context, not the caller's, because the connection outlives the operation
  // that dialled it.
  auto entry = std::make_shared<InstanceSftpEntry>(life_.ctx());
  entry->sshClient = *session;
  entry->client = *sftp;
  entry->lastUsed = setup_.clock->Steady();
  return entry;
}

// Only an entry in use by the same login is left to finish: it moves to retired_ and null is
// returned. With inFlight at 2, the second release closes it. An idle entry, or one of another
// login even if in use, is returned for closing at once. The caller takes it out of pooled_.
std::shared_ptr<InstanceSftpEntry> InstanceSftpPool::retireLocked(const std::shared_ptr<InstanceSftpEntry>& entry,
                                                                  const std::string& login) {
  entry->retired = true;
  if (entry->inFlight > 0 && entry->owner == login) {
    retired_.insert(entry);
    return nullptr;
  }
  return entry;
}

Result<std::shared_ptr<InstanceSftpEntry>> InstanceSftpPool::acquire(const Context& ctx, int64_t instanceID,
                                                                     const std::string& login,
                                                                     const instance::Selector& selector) {
  const std::string key = instanceSFTPFingerprint(selector);
  // Reads fields that change under mu_, so it is called only with the lock held.
  auto usable = [&](const std::shared_ptr<InstanceSftpEntry>& e) {
    return e->owner == login && e->selectorKey == key && !e->isDead();
  };
  uint64_t generation = 0;
  uint64_t version = 0;
  std::shared_ptr<InstanceSftpEntry> stale;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
    auto& request = requests_[instanceID];
    // Version 0 marks a request just created by the lookup, as the sequence starts at 1. Parallel
    // calls with the same login and selector share a version. If the selector goes from A to B and
    // back to A, the versions are 1, 2, 3, and a dial begun under 1 is still refused.
    if (request.version == 0 || request.owner != login || request.selectorKey != key) {
      request = Request{login, key, ++request_sequence_};
    }
    version = request.version;
    if (auto it = pooled_.find(instanceID); it != pooled_.end()) {
      auto e = it->second;
      if (usable(e)) {
        e->lastUsed = setup_.clock->Steady();
        // Counted under the same lock as the lookup, so the reaper cannot close the entry in
        // between.
        ++e->inFlight;
        return e;
      }
      pooled_.erase(it);
      stale = retireLocked(e, login);
    }
  }
  if (stale) stale->close();

  auto fresh = TRY(dial(ctx, selector));
  fresh->owner = login;
  fresh->selectorKey = key;
  auto current = setup_.current_login(ctx);
  // A login that cannot be read counts as changed.
  if (!current || *current != login) {
    fresh->close();
    return Fail(codedError(apperr::kUnauthorized, kMsgLoginChanged));
  }
  fresh->startMonitor(setup_.probe_interval, setup_.probe_timeout);

  std::shared_ptr<InstanceSftpEntry> to_close;
  std::shared_ptr<InstanceSftpEntry> chosen;
  // A starting value only: each branch below that leaves `chosen` empty sets its own error.
  Error failure = Error::Cancelled();
  {
    std::lock_guard lock(mu_);
    auto request = requests_.find(instanceID);
    // Checked before the request, because DropAll also clears requests_ and the caller would
    // otherwise be told that the instance changed, not the login.
    if (generation_ != generation) {
      failure = codedError(apperr::kUnauthorized, kMsgLoginChanged);
      to_close = fresh;
    } else if (request == requests_.end() || request->second.version != version) {
      failure = codedError(apperr::kUnauthorized, kMsgIntentChanged);
      to_close = fresh;
    } else if (auto it = pooled_.find(instanceID); it != pooled_.end() && usable(it->second)) {
      // Another caller's equal dial was pooled first; its connection is shared and this one
      // closed.
      chosen = it->second;
      chosen->lastUsed = setup_.clock->Steady();
      ++chosen->inFlight;
      to_close = fresh;
    } else {
      if (it != pooled_.end()) {
        stale = retireLocked(it->second, login);
        pooled_.erase(it);
      }
      fresh->lastUsed = setup_.clock->Steady();
      fresh->inFlight = 1;
      pooled_[instanceID] = fresh;
      chosen = fresh;
    }
  }
  if (stale) stale->close();
  if (to_close) to_close->close();
  if (!chosen) return Fail(failure);
  return chosen;
}

void InstanceSftpPool::release(const std::shared_ptr<InstanceSftpEntry>& entry) {
  std::shared_ptr<InstanceSftpEntry> to_close;
  {
    std::lock_guard lock(mu_);
    if (entry->inFlight > 0) {
      --entry->inFlight;
      // Idle time runs from the end of an operation, not its start.
      entry->lastUsed = setup_.clock->Steady();
      if (entry->retired && entry->inFlight == 0) {
        retired_.erase(entry);
        // An entry that DropAll closed while in use also arrives here, so close() can be called on
        // it twice.
        to_close = entry;
      }
    }
  }
  if (to_close) to_close->close();
}

// Does not wait for operations in flight. Raising generation_ is what makes dials still under way
// fail when they return to acquire.
void InstanceSftpPool::DropAll() {
  std::vector<std::shared_ptr<InstanceSftpEntry>> to_close;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    requests_.clear();
    for (const auto& e : retired_) to_close.push_back(e);
    retired_.clear();
    for (auto& [id, e] : pooled_) {
      e->retired = true;
      to_close.push_back(e);
    }
    pooled_.clear();
  }
  for (const auto& e : to_close) e->close();
}

void InstanceSftpPool::ReapIdle() {
  const auto now = setup_.clock->Steady();
  std::vector<std::shared_ptr<InstanceSftpEntry>> to_close;
  {
    std::lock_guard lock(mu_);
    for (auto it = pooled_.begin(); it != pooled_.end();) {
      auto& e = it->second;
      // An entry in use is kept even when dead. The limit itself still passes: with 10 minutes and
      // a sweep each minute, an entry idle for exactly 10 minutes goes at the next sweep.
      if (e->inFlight <= 0 && (e->isDead() || now - e->lastUsed > setup_.idle_limit)) {
        e->retired = true;
        to_close.push_back(e);
        // `e` and `it->first` live in the map node, so both are used before the erase destroys it.
        requests_.erase(it->first);
        it = pooled_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& e : to_close) e->close();
}

InstanceSftpStats InstanceSftpPool::Stats() const {
  std::lock_guard lock(mu_);
  InstanceSftpStats out{pooled_.size(), retired_.size(), 0, dials_};
  // Dead connections are counted in `pooled` as well.
  for (const auto& [id, e] : pooled_) out.dead += e->isDead() ? 1 : 0;
  return out;
}

}  // namespace zentora::fs

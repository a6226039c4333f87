/*
 * Runs SSH shells that callers work by polling. OpenTerminal dials, registers the session in the
 * table and starts two threads: the pump moves shell output into a bounded queue that Read
 * empties, and the other probes the connection. Closing and joining are separate steps, because a
 * session's own threads may close it but cannot join themselves. A session therefore leaves
 * `terminals` first and stays in `started` until Reap or the table's destructor joins it. The
 * table's lock is let go before sessions are closed or joined, since the pump's callback takes it
 * too.
 */
#include "services/instance/terminal.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

#include "base/encoding.h"
#include "base/strings.h"
#include "internal/appconfig/settings.h"
#include "internal/apperr/apperr.h"
#include "internal/instance/selector.h"
#include "services/instance/service.h"
#include "services/instance/values.h"

namespace zentora::services::instance {
namespace {

Error Coded(apperr::Code code, std::string_view message) { return Error::Coded(code, std::string(message)); }

// The text spells out the number while the check uses kMaxTerminals, so the two must be changed
// together.
constexpr std::string_view kTooMany = "最多同时打开 12 个终端，请先关闭不使用的会话";
constexpr std::string_view kNoSSH = "当前实例没有可用的 SSH 连接";
constexpr std::string_view kBadAddress = "实例 SSH 地址无效";
constexpr std::string_view kBadPort = "实例 SSH 端口无效";
constexpr std::string_view kDialFailed = "实例 SSH 连接失败，请检查网络后重试";
constexpr std::string_view kHandshakeFailed = "SSH 连接失败，请检查实例状态、认证信息或主机密钥";
constexpr std::string_view kSaveKeyFailed = "无法保存 SSH 主机密钥";
constexpr std::string_view kNoChannel = "无法创建远程终端";
constexpr std::string_view kNoShell = "远程 Shell 启动失败";
constexpr std::string_view kLoginChanged = "登录状态已变化，请重新连接";
constexpr std::string_view kSessionGone = "终端会话已关闭，请重新连接";
constexpr std::string_view kInputTooLong = "单次终端输入过长，请分段粘贴";

// How long the pump waits on the socket before it looks at the channel
// again (libssh may have taken data in during another call).
constexpr std::chrono::milliseconds kPumpPoll{50};

}  // namespace

// Counts the bytes at the end that begin a character whose rest has not arrived, so Read can hold
// them back. It walks back over continuation bytes to the lead byte and compares the length that
// byte announces with what is there. For E4 BD the lead is 2 bytes from the end and needs 3, so
// the answer is 2; with a third byte it is 0.
size_t IncompleteUTF8Tail(std::string_view bytes) {
  const size_t n = bytes.size();
  if (n == 0 || static_cast<unsigned char>(bytes.back()) < 0x80) return 0;
  for (size_t i = 0; i < std::min<size_t>(4, n); ++i) {
    const auto b = static_cast<unsigned char>(bytes[n - 1 - i]);
    if (b >= 0x80 && b <= 0xBF) continue;
    const size_t k = i + 1;
    size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF)
      need = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      need = 3;
    else if (b >= 0xF0)
      need = 4;
    // A byte that cannot lead a sequence leaves `need` at 0, so such a tail is passed on rather
    // than held.
    return k < need ? k : 0;
  }
  // Four continuation bytes in a row cannot be an unfinished character, so there is nothing to
  // wait for.
  return 0;
}

// Brings any request into 2 to 500 columns and 1 to 200 rows before narrowing to int: 0 by 0
// becomes 2 by 1, and 1000 by 300 becomes 500 by 200.
TerminalSize TerminalDimensions(int64_t cols, int64_t rows) {
  return {static_cast<int>(std::clamp<int64_t>(cols, 2, 500)), static_cast<int>(std::clamp<int64_t>(rows, 1, 200))};
}

// ---- one session ----

TerminalSession::TerminalSession(std::string owner, std::shared_ptr<ssh::Session> client,
                                 std::unique_ptr<ssh::Channel> channel)
    : owner_(std::move(owner)), client_(std::move(client)), channel_(std::move(channel)) {}

// Both threads use this object, so they must have ended before its members go. For the same reason
// the last reference must not be dropped on one of those threads, which would then join itself.
TerminalSession::~TerminalSession() {
  Close("");
  Join();
}

// Runs once; the first caller's reason is the one Read reports, and later calls change nothing. It
// does not join, because the pump and the keep-alive thread call it themselves.
void TerminalSession::Close(std::string_view reason) {
  std::call_once(once_, [&] {
    {
      std::lock_guard lock(state_mu_);
      reason_ = std::string(reason);
      // Set before the connection is touched, so threads woken by the shutdown already find the
      // session ended.
      done_ = true;
    }
    state_cv_.notify_all();
    life_.Cancel(Error::Text(reason.empty() ? std::string("terminal closed") : std::string(reason)));
    // Comes before the orderly closes: it cuts off calls still waiting on a silent server, which
    // could otherwise hold up the channel's close.
    client_->Abort();
    channel_->Close();
    client_->Close();
  });
}

bool TerminalSession::Ended() {
  std::lock_guard lock(state_mu_);
  return done_;
}

// Tells the pump that the table no longer lists this session, so it need not stay around for a
// late reader. It does not close anything; callers pair it with Close.
void TerminalSession::Removed() {
  {
    std::lock_guard lock(state_mu_);
    removed_ = true;
  }
  state_cv_.notify_all();
}

void TerminalSession::Join() { threads_.JoinAll(); }

Result<void> TerminalSession::Start(const TerminalTimes& times, std::function<void()> on_ended_kept) {
  // The pump starts first. If the second thread cannot be started, the Close below ends the pump,
  // so a failed Start leaves a closed session that still has to be joined.
  auto started =
      threads_.Spawn([this, kept = times.ended_kept, cb = std::move(on_ended_kept)]() mutable { pump(kept, cb); });
  if (started) started = threads_.Spawn([this, times] { keepAlive(times); });
  if (!started) Close("");
  return started;
}

// Cuts the bytes into chunks and waits while the queue is full. As the pump then stops reading the
// channel, a slow reader holds the shell back instead of letting memory grow. Returns false once
// the session is closed; the bytes not yet queued are dropped.
bool TerminalSession::push(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kTerminalChunk);
    {
      std::unique_lock lock(state_mu_);
      state_cv_.wait(lock, [&] { return done_ || output_.size() < kTerminalQueueChunks; });
      if (done_) return false;
      output_.emplace_back(bytes.substr(0, n));
    }
    state_cv_.notify_all();
    bytes.remove_prefix(n);
  }
  return true;
}

void TerminalSession::pump(std::chrono::milliseconds ended_kept, std::function<void()> on_ended_kept) {
  bool got_last = false;
  ssh::ChannelOutput last;
  for (;;) {
    // A channel closed here has nothing more to report.
    if (!channel_->Wait(got_last ? 0ms : kPumpPoll)) return;
    auto got = channel_->ReadAvailable(kTerminalChunk);
    if (!got) return;
    got_last = !got->data.empty();
    // Data that arrives together with the end is queued before the session is marked closed, so
    // the shell's last output can still be read.
    if (got_last && !push(got->data)) return;
    if (got->ended) {
      last = std::move(*got);
      break;
    }
  }
  // The server ended the shell (with any exit status, or by a signal, which
  // leaves none): an ordinary end. The connection going away under the
  // shell is not.
  Close(last.exit_status >= 0 || last.connected ? "" : kReasonDisconnected);
  std::unique_lock lock(state_mu_);
  // An ended session stays in the table for `ended_kept`, so that a poll can still fetch the last
  // output and the reason. If it is taken out earlier, the thread leaves without the callback.
  if (state_cv_.wait_for(lock, ended_kept, [&] { return removed_; })) return;
  // The callback takes the table's lock, while Reap asks for this session's lock with the table's
  // held; calling it with this lock still held could deadlock.
  lock.unlock();
  if (on_ended_kept) on_ended_kept();
}

Result<void> TerminalSession::Probe() { return channel_->SendKeepAlive(); }

// Sends a probe after each interval and waits a limited time for the answer. Only misses in a row
// count: with a limit of 3, two misses, an answer and another miss leave the count at 1. Reaching
// the limit closes the session with the heartbeat reason.
void TerminalSession::keepAlive(TerminalTimes times) {
  struct Outcome {
    bool set = false;
    bool ok = false;
  };
  // A probe that outlasts its answer limit keeps its thread until libssh
  // returns; the group joins the finished ones at the next probe.
  ThreadGroup probes;
  int misses = 0;
  const Context& life = life_.ctx();
  while (!life.WaitFor(times.keepalive_interval)) {
    // Shared with the probe's thread, which may finish long after this round has given up on it
    // and the next has begun.
    auto outcome = std::make_shared<Outcome>();
    auto spawned = probes.Spawn([this, outcome] {
      const bool ok = Probe().has_value();
      {
        std::lock_guard lock(state_mu_);
        outcome->set = true;
        outcome->ok = ok;
      }
      state_cv_.notify_all();
    });
    bool answered = false;
    // A probe whose thread could not be started counts as a miss, like one that failed or came too
    // late.
    if (spawned) {
      std::unique_lock lock(state_mu_);
      state_cv_.wait_for(lock, times.keepalive_answer, [&] { return done_ || outcome->set; });
      if (done_) break;
      answered = outcome->set && outcome->ok;
    }
    misses = answered ? 0 : misses + 1;
    if (misses >= times.keepalive_misses) {
      Close(kReasonHeartbeat);
      break;
    }
  }
  // The close shut the socket down, so probes still waiting return now.
  probes.JoinAll();
}

// Waits for output up to `wait`, then returns what is queued as Base64. A timeout is not an error:
// it gives empty data with `closed` false, and the caller polls again. After the end, queued
// output is still delivered, and `closed` with its reason comes only when the queue is empty.
Result<TerminalReadResult> TerminalSession::Read(const Context& ctx, std::chrono::milliseconds wait) {
  // Lets one reader in at a time; two would split the stream between them and mix up `pending_`,
  // which this lock guards.
  std::lock_guard read_lock(read_mu_);
  // Takes the lock before notifying, so a cancellation cannot slip in between the waiter's check
  // and its sleep and be missed. It is registered before this method takes the lock itself.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(state_mu_);
    state_cv_.notify_all();
  });
  std::string bytes;
  TerminalReadResult out;
  {
    std::unique_lock lock(state_mu_);
    if (output_.empty()) {
      state_cv_.wait_for(lock, wait, [&] { return !output_.empty() || done_ || ctx.Done(); });
      // Cancellation only matters when there is nothing to deliver; output that is there or an
      // ended session is reported instead.
      if (output_.empty() && !done_ && ctx.Done()) {
        lock.unlock();
        if (auto err = ctx.Err(); !err) return Fail(err.error());
        return Fail(Error::Cancelled());
      }
    }
    bool took = false;
    // The size is checked before each chunk is added, so the result can pass the limit by part of
    // a chunk. Chunks are not split here.
    while (!output_.empty() && bytes.size() < kTerminalReadGather) {
      bytes += output_.front();
      output_.pop_front();
      took = true;
    }
    out.closed = done_ && output_.empty();
    if (out.closed) out.reason = reason_;
    // Wakes a pump that is waiting in `push` for room in the queue.
    if (took) state_cv_.notify_all();
  }
  // Puts the bytes held back last time in front, so a character split between two reads comes out
  // whole.
  bytes.insert(0, pending_);
  pending_.clear();
  // On the closing read the tail stays in: no further bytes can complete it, and holding it back
  // would lose it.
  if (!out.closed) {
    const size_t tail = IncompleteUTF8Tail(bytes);
    pending_ = bytes.substr(bytes.size() - tail);
    bytes.resize(bytes.size() - tail);
  }
  out.data = bytes.empty() ? std::string() : encoding::Base64Encode(bytes);
  return out;
}

Result<void> TerminalSession::Write(std::string_view data) {
  // Keeps the input of two callers from mixing; it is separate from the reader's lock, so typing
  // does not wait for a poll.
  std::lock_guard write_lock(write_mu_);
  return channel_->Write(data);
}

Result<void> TerminalSession::Resize(TerminalSize size) { return channel_->ChangePtySize(size.cols, size.rows); }

// ---- the table ----

TerminalTable::~TerminalTable() {
  {
    std::lock_guard lock(janitor_mu);
    janitor_life.Cancel(Error::Text("terminal table closed"));
  }
  // The janitor goes first, since its sweep uses the table. It is joined with `janitor_mu`
  // released.
  if (janitor.joinable()) janitor.join();
  std::map<std::string, std::shared_ptr<TerminalSession>> old;
  std::vector<std::shared_ptr<TerminalSession>> all;
  {
    std::lock_guard lock(mu);
    old.swap(terminals);
    all.swap(started);
  }
  for (auto& [id, s] : old) {
    s->Removed();
    s->Close("");
  }
  // `started` also holds sessions that were closed earlier but not yet joined. Their pump
  // callbacks refer to this table, so they must be finished before it is gone.
  for (auto& s : all) {
    s->Removed();
    s->Close("");
    s->Join();
  }
}

// Joins the threads of sessions that are out of `terminals` and have ended. They are picked under
// the lock but joined after it: a pump may be waiting for that lock in its callback, and a join
// would then never return.
void TerminalTable::Reap() {
  std::vector<std::shared_ptr<TerminalSession>> done;
  {
    std::lock_guard lock(mu);
    std::erase_if(started, [&](const std::shared_ptr<TerminalSession>& s) {
      for (auto& [id, t] : terminals) {
        if (t == s) return false;
      }
      if (!s->Ended()) return false;
      done.push_back(s);
      return true;
    });
  }
  for (auto& s : done) {
    s->Removed();
    s->Join();
  }
}

// Drops sessions of another login and those unused for longer than the idle limit. CurrentToken
// gives an empty text when no one is logged in or the token cannot be loaded; that matches no
// logged-in owner, so the sessions then go.
void TerminalTable::Sweep(const std::string& current_token) {
  std::vector<std::shared_ptr<TerminalSession>> expired;
  {
    std::lock_guard lock(mu);
    const auto now = times.clock->Steady();
    std::erase_if(terminals, [&](const auto& entry) {
      const auto& s = entry.second;
      if (s->owner() == current_token && now - s->last_used <= times.idle_limit) return false;
      expired.push_back(s);
      return true;
    });
  }
  for (auto& s : expired) {
    s->Removed();
    s->Close("");
  }
  Reap();
}

void TerminalTable::StartJanitor(const Context& ctx, std::function<std::string(const Context&)> token) {
  std::lock_guard lock(janitor_mu);
  // A second start-up call changes nothing; one janitor serves the table.
  if (janitor.joinable()) return;
  janitor_life = ctx.Child();
  janitor = std::thread([this, life = janitor_life.ctx(), token = std::move(token)] {
    while (!life.WaitFor(times.janitor_interval)) Sweep(token(life));
  });
}

// ---- the service's operations ----

std::string CurrentToken(auth::TokenStore* store, const Context& ctx) {
  if (!store) return {};
  auto loaded = store->Load(ctx);
  return loaded ? std::string(strings::TrimSpace(*loaded)) : std::string();
}

void InstanceService::WatchLoginForTerminals() {
  auto* notifier = dynamic_cast<auth::TokenChangeNotifier*>(store_.get());
  if (!notifier) return;
  // Holds weak pointers, because the listener is kept by the store: a strong one would make the
  // store own itself and keep the table alive past the service. A store that cannot notify leaves
  // token changes to the janitor's sweep.
  notifier->RegisterTokenChangeListener(
      [table = std::weak_ptr<TerminalTable>(terminals_), store = std::weak_ptr<auth::TokenStore>(store_)] {
        auto t = table.lock();
        auto s = store.lock();
        if (t && s) t->Sweep(CurrentToken(s.get(), Context::Background()));
      });
}

bool InstanceService::TrustUnknownHostKey() { return appconfig::Read(config_.get(), appconfig::kAutoTrustHostKey); }

// Has three outcomes: an error, an open session with its ID, or, for a host key not seen before, a
// result with address and fingerprint but no session ID. In the last case the caller can call
// again with that fingerprint as `trusted_fingerprint`.
Result<TerminalOpenResult> InstanceService::OpenTerminal(const Context& ctx, int64_t id, int64_t cols, int64_t rows,
                                                         std::string trusted_fingerprint) {
  auto owner = TRY(Token(ctx));
  TerminalTable& table = *terminals_;
  table.Reap();
  uint64_t generation = 0;
  {
    std::lock_guard lock(table.mu);
    // Opens still in progress count too, or several at once could pass the check together. With a
    // limit of 12, 11 open and 1 pending refuse the next.
    if (table.terminals.size() + table.pending >= kMaxTerminals) {
      return Fail(Coded(apperr::kInvalidInput, kTooMany));
    }
    ++table.pending;
    // Noted now and compared at registration, to detect a CloseAllTerminals that ran in between.
    generation = table.generation;
  }
  bool counted = true;
  auto leave = [&] {
    if (!counted) return;
    counted = false;
    std::lock_guard lock(table.mu);
    --table.pending;
  };
  // Gives the reserved slot back on every return below, the TRY exits included, unless
  // registration has already done so.
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{leave};

  // Needs the raw record, since the password for the dial is in it.
  auto record = TRY(FetchInstance(ctx, id));
  if (Integer(Member(&record, "status")) != 2) return Fail(InvalidOperation());
  auto node = TRY(json::Decode<zentora::instance::UserNodeRaw>(json::Dump(record)));
  zentora::instance::Selector selector;
  if (!zentora::instance::FindSelectorByNodeID({node}, id, selector)) {
    return Fail(Coded(apperr::kInvalidInput, kNoSSH));
  }
  auto target = ssh::ResolveTarget(selector.SSHURL, {.scheme = "ssh", .path_as_host = false});
  if (!target) {
    return Fail(Coded(apperr::kInvalidInput, target.error() == ssh::TargetFailure::kPort ? kBadPort : kBadAddress));
  }
  TerminalOpenResult result;
  result.address = target->endpoint.String();

  ssh::DialOptions dial;
  dial.endpoint = target->endpoint;
  dial.user = selector.Username;
  dial.auth.Password(selector.Password);
  dial.known_hosts = known_hosts_;
  dial.trust_unknown_hosts = TrustUnknownHostKey();
  dial.trusted_fingerprint = trusted_fingerprint;
  dial.connect_timeout = table.times.connect_limit;
  dial.handshake_timeout = table.times.connect_limit;
  // The dial, the handshake and everything up to the shell's start share
  // one connection limit.
  const auto setup_deadline = Context::Clock::now() + table.times.connect_limit;
  auto client = ssh::Session::Dial(ctx.ChildWithDeadline(setup_deadline), dial);
  if (!client) {
    const auto& e = client.error();
    switch (e.stage) {
      case ssh::DialStage::kConnect:
        return Fail(Coded(apperr::kNetwork, kDialFailed));
      case ssh::DialStage::kHostKey:
        // Only an unknown key that the server actually presented is offered for confirmation; any
        // other host-key failure ends as an error.
        if (e.host_key == ssh::HostKeyMatch::kUnknown && !e.presented.base64.empty()) {
          result.fingerprint = ssh::Fingerprint(e.presented);
          return result;
        }
        return Fail(Coded(apperr::kNetwork, kHandshakeFailed));
      case ssh::DialStage::kRecordHostKey:
        return Fail(Coded(apperr::kBadData, kSaveKeyFailed));
      default:
        return Fail(Coded(apperr::kNetwork, kHandshakeFailed));
    }
  }
  std::shared_ptr<ssh::Session> conn = *client;
  // From here to the shell's start only the limit ends the set-up (the
  // caller's end is looked at when the session registers): a server that
  // falls silent has its connection shut down.
  const auto setup_scope = Context::Background().ChildWithDeadline(setup_deadline);
  std::optional<DoneRegistration> setup_watch;
  setup_watch.emplace(setup_scope.ctx().OnDone([conn] { conn->Abort(); }));

  auto channel = ssh::Channel::OpenSession(conn);
  if (!channel) {
    setup_watch.reset();
    setup_scope.Cancel();
    conn->Close();
    return Fail(Coded(apperr::kNetwork, kNoChannel));
  }
  // Taken before the channel moves into the session, which owns it from the next line on; the
  // pointer stays valid while `session` lives.
  auto* shell_channel = channel->get();
  auto session = std::make_shared<TerminalSession>(owner, conn, std::move(*channel));
  // libssh 0.10 sends the pseudo-terminal request with its own mode list;
  // it cannot be given explicit modes.
  const auto size = TerminalDimensions(cols, rows);
  const bool shell = shell_channel->RequestPty("xterm-256color", size.cols, size.rows) && shell_channel->RequestShell();
  setup_watch.reset();
  setup_scope.Cancel();
  // The limit may have cut the connection just after both requests succeeded, so success alone is
  // not enough. The watch is taken off first, so the limit no longer applies to the running shell.
  if (!shell || conn->Aborted()) {
    session->Close("");
    return Fail(Coded(apperr::kNetwork, kNoShell));
  }
  auto random = encoding::RandomBytes(16);
  if (!random) {
    session->Close("");
    return Fail(random.error());
  }
  result.sessionId = encoding::HexEncode(*random);
  // The login may have changed during the set-up. The session would then belong to a token that
  // FindTerminal no longer accepts, so it is closed instead of registered.
  auto now_token = Token(ctx);
  if (!now_token || *now_token != owner) {
    session->Close("");
    return Fail(Coded(apperr::kUnauthorized, kLoginChanged));
  }
  {
    std::lock_guard lock(table.mu);
    // If CloseAllTerminals raised the generation from 4 to 5 since this open began, the session
    // must not appear after that clean-up.
    if (table.generation != generation || ctx.Done()) {
      // falls through to the close below, outside the lock
    } else {
      session->last_used = table.times.clock->Steady();
      table.terminals[result.sessionId] = session;
      table.started.push_back(session);
      // The slot passes from `pending` to `terminals` under one lock, so the total stays right for
      // other opens. Clearing `counted` keeps the guard from giving it back a second time.
      --table.pending;
      counted = false;
      // All ones marks the session as registered, so the check below can close a refused one
      // outside the lock.
      generation = ~uint64_t{0};
    }
  }
  if (generation != ~uint64_t{0}) {
    session->Close("");
    return Fail(Error::Cancelled());
  }
  // Starts after registration, so the callback has an entry to remove. It captures a plain
  // pointer, used only for comparison: a shared one would make the session own itself through its
  // pump.
  auto started = session->Start(table.times, [&table, id = result.sessionId, raw = session.get()] {
    std::shared_ptr<TerminalSession> gone;
    {
      std::lock_guard lock(table.mu);
      auto it = table.terminals.find(id);
      if (it != table.terminals.end() && it->second.get() == raw) {
        gone = it->second;
        table.terminals.erase(it);
      }
    }
    if (gone) gone->Close("");
  });
  if (!started) {
    // The closed session leaves the table; the janitor's reap joins it.
    std::lock_guard lock(table.mu);
    table.terminals.erase(result.sessionId);
    return Fail(started.error());
  }
  return result;
}

// A session of another login gets the same answer as an unknown ID. Each successful lookup renews
// `last_used`, so a terminal that is being polled does not go idle.
Result<std::shared_ptr<TerminalSession>> InstanceService::FindTerminal(const Context& ctx, const std::string& id) {
  auto token = TRY(Token(ctx));
  std::lock_guard lock(terminals_->mu);
  auto it = terminals_->terminals.find(id);
  if (it == terminals_->terminals.end() || it->second->owner() != token) {
    return Fail(Coded(apperr::kInvalidInput, kSessionGone));
  }
  it->second->last_used = terminals_->times.clock->Steady();
  // Hands out a shared reference, so the session outlives the lock even if it is removed from the
  // table meanwhile.
  return it->second;
}

Result<TerminalReadResult> InstanceService::ReadTerminal(const Context& ctx, std::string id) {
  auto session = TRY(FindTerminal(ctx, id));
  return session->Read(ctx, terminals_->times.read_wait);
}

Result<void> InstanceService::WriteTerminal(const Context& ctx, std::string id, std::string data) {
  // Measured in bytes and checked before the lookup, so refused input neither reaches the shell
  // nor renews the session.
  if (data.size() > kTerminalWriteLimit) return Fail(Coded(apperr::kInvalidInput, kInputTooLong));
  auto session = TRY(FindTerminal(ctx, id));
  return session->Write(data);
}

Result<void> InstanceService::ResizeTerminal(const Context& ctx, std::string id, int64_t cols, int64_t rows) {
  auto session = TRY(FindTerminal(ctx, id));
  return session->Resize(TerminalDimensions(cols, rows));
}

Result<void> InstanceService::CloseTerminal(const Context& ctx, std::string id) {
  auto session = TRY(FindTerminal(ctx, id));
  {
    std::lock_guard lock(terminals_->mu);
    auto it = terminals_->terminals.find(id);
    // The lock was released after the lookup, so the entry is checked again and removed only if it
    // is still this session. The threads are joined later, by Reap.
    if (it != terminals_->terminals.end() && it->second == session) terminals_->terminals.erase(it);
  }
  session->Removed();
  session->Close("");
  return {};
}

void InstanceService::CloseAllTerminals() {
  std::map<std::string, std::shared_ptr<TerminalSession>> old;
  {
    std::lock_guard lock(terminals_->mu);
    // Raised under the same lock as the swap: an open in progress has either registered and is
    // swapped out here, or finds the new generation and gives up.
    ++terminals_->generation;
    old.swap(terminals_->terminals);
  }
  for (auto& [id, s] : old) {
    s->Removed();
    s->Close("");
  }
}

Result<void> InstanceService::ServiceStartup(const Context& ctx) {
  // The janitor reads the token anew for each sweep, so it notices a changed login even when the
  // store sends no notice.
  terminals_->StartJanitor(ctx, [store = store_](const Context& c) { return CurrentToken(store.get(), c); });
  return {};
}

Result<void> InstanceService::ServiceShutdown() {
  // Closes the sessions without joining their threads; that is left to the table, whose destructor
  // also stops the janitor.
  CloseAllTerminals();
  return {};
}

}  // namespace zentora::services::instance

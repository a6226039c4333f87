// Interactive SSH shells on running instances, kept in the back end and
// worked by polling: open, write keystrokes, read output in long polls,
// resize, close.
//
// Each session is one SSH connection with one shell on a pseudo-terminal.
// One pump thread per session moves the shell's output into a bounded
// queue of chunks; when the queue is full the pump waits, so libssh stops
// taking output from the connection until a read drains it. The pump also
// sees the shell end: an exit status from the server (any status) is an
// ordinary end, a connection that breaks without one ends the session with
// "SSH 连接已断开". A keep-alive thread sends a global request with a reply
// asked for and counts the probes that stay unanswered; the third miss in a
// row ends the session. A janitor closes sessions of another login and idle
// ones; the same sweep runs at once whenever the login token changes, so a
// logout (or an expired login, which logs out) closes every session.
//
// Locks: TerminalTable::mu guards the table, the count of opens in progress
// and the generation, and is held only for table work. Per session, the
// channel (ssh::Channel) takes the SSH session's lock for each of its calls;
// state_mu guards the queue, the end flag and the reason; read_mu and
// write_mu admit one read and one write at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_group.h"
#include "internal/ssh/channel.h"
#include "internal/ssh/session.h"

namespace zentora::auth {
class TokenStore;
}

namespace zentora::services::instance {

using namespace std::chrono_literals;

struct TerminalOpenResult {
  std::string sessionId{};
  std::string fingerprint{};
  std::string address{};
  ZJSON_FIELDS(TerminalOpenResult, sessionId, fingerprint, address)
};

struct TerminalReadResult {
  std::string data{};
  bool closed = false;
  std::string reason{};
  using T = TerminalReadResult;
  ZJSON_NAMED(json::F("data", &T::data), json::F("closed", &T::closed), json::F("reason", &T::reason, true))
};

// The times of the sessions; tests shorten them and set the clock.
struct TerminalTimes {
  std::chrono::milliseconds read_wait = 10s;
  std::chrono::milliseconds keepalive_interval = 30s;
  std::chrono::milliseconds keepalive_answer = 10s;
  int keepalive_misses = 3;
  std::chrono::milliseconds ended_kept = 120s;
  std::chrono::milliseconds janitor_interval = 30s;
  std::chrono::milliseconds idle_limit = 30min;
  std::chrono::milliseconds connect_limit = 15s;
  // What idle time is measured on; must outlive the service.
  const Clock* clock = &Clock::System();
};

inline constexpr size_t kMaxTerminals = 12;
inline constexpr size_t kTerminalChunk = 8192;
inline constexpr size_t kTerminalQueueChunks = 32;
inline constexpr size_t kTerminalReadGather = 65536;
inline constexpr size_t kTerminalWriteLimit = 65536;

inline constexpr std::string_view kReasonDisconnected = "SSH 连接已断开";
inline constexpr std::string_view kReasonHeartbeat = "网络连接已断开（SSH 心跳无响应）";

// The number of bytes at the end of `bytes` that begin an incomplete UTF-8
// sequence (0 to 3): those a read holds back for the next one.
size_t IncompleteUTF8Tail(std::string_view bytes);

// The store's login token trimmed; empty when there is none or it cannot be
// read. `store` may be null.
std::string CurrentToken(auth::TokenStore* store, const Context& ctx);

// Columns clamped to 2..500 and rows to 1..200.
struct TerminalSize {
  int cols;
  int rows;
};
TerminalSize TerminalDimensions(int64_t cols, int64_t rows);

// One open session.
class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  TerminalSession(std::string owner, std::shared_ptr<ssh::Session> client, std::unique_ptr<ssh::Channel> channel);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  const std::string& owner() const { return owner_; }

  // Ends the session once; later calls do nothing, so the first reason stands.
  void Close(std::string_view reason);
  bool Ended();

  // Takes output: waits up to `wait` for a chunk, then gathers without
  // waiting up to the read limit. Fails with the context's error when it
  // ends during the wait.
  Result<TerminalReadResult> Read(const Context& ctx, std::chrono::milliseconds wait);
  Result<void> Write(std::string_view data);
  Result<void> Resize(TerminalSize size);

  // Starts the pump (and with it the waiter) and the keep-alive loop, both
  // under the session's context, which Close cancels with its reason.
  // `on_ended` runs on the pump thread `ended_kept` after the session ended
  // by itself, unless the session was removed before. Fails, with the
  // session closed, when the system gives no thread.
  Result<void> Start(const TerminalTimes& times, std::function<void()> on_ended_kept);
  // Marks the session as taken out of the table (wakes the waiter).
  void Removed();
  // Joins the session's threads (from one of them, detaches that one).
  void Join();

  // Sends one keep-alive probe and waits for the server's reply (the
  // reply's kind does not matter); a failure only when it could not be sent.
  Result<void> Probe();

  std::chrono::steady_clock::time_point last_used;  // under the table's lock

 private:
  void pump(std::chrono::milliseconds ended_kept, std::function<void()> on_ended_kept);
  void keepAlive(TerminalTimes times);
  // Puts output into the queue, waiting while it is full; false when the
  // session ended meanwhile.
  bool push(std::string_view bytes);

  const std::string owner_;
  std::shared_ptr<ssh::Session> client_;
  const std::unique_ptr<ssh::Channel> channel_;

  std::mutex state_mu_;
  std::condition_variable state_cv_;
  std::deque<std::string> output_;
  bool done_ = false;
  bool removed_ = false;
  std::string reason_;

  std::mutex read_mu_;
  std::mutex write_mu_;
  std::string pending_;  // under read_mu_

  std::once_flag once_;
  // The session's life: cancelled by Close with its reason as the cause.
  ScopedContext life_ = Context::Background().Child();
  ThreadGroup threads_;  // the pump and the keep-alive loop
};

// The sessions of the process and the janitor. Shared with the token
// store's change listener, which holds it only while it sweeps.
struct TerminalTable {
  TerminalTimes times;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TerminalSession>> terminals;
  size_t pending = 0;
  uint64_t generation = 0;
  // Every session that has threads, joined once ended and out of the table.
  std::vector<std::shared_ptr<TerminalSession>> started;

  std::mutex janitor_mu;       // guards the next two
  ScopedContext janitor_life;  // a child of StartJanitor's context
  std::thread janitor;

  ~TerminalTable();
  // Joins the threads of sessions that ended and left the table.
  void Reap();
  // One janitor round: takes out and closes every session whose owner is
  // not `current_token` or that was not used for longer than the idle limit.
  void Sweep(const std::string& current_token);
  // Starts the janitor: a sweep every janitor interval, with the token that
  // `token` reads, until `ctx` ends or the table goes. Once per table.
  void StartJanitor(const Context& ctx, std::function<std::string(const Context&)> token);
};

}  // namespace zentora::services::instance

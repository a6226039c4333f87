// The runtime endpoint's call and cancel, independent of how requests arrive
// (the window's custom scheme or browser mode's loopback HTTP server).
//
//   POST /__runtime/call    {"callId":"<id>","methodId":<uint32>,"args":[...]}
//                           -> 200 {"result":<json>} or {"error":"<error text>"}
//   POST /__runtime/cancel  {"callId":"<id>"} -> 200 {}
//
// Each call runs on the worker pool under a context derived from the
// application's; cancelling the call ID cancels that context. A cancel that
// arrives before its call (the two travel on separate requests) is kept for
// a while and cancels the call as soon as it arrives.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "shell/panic.h"
#include "shell/registry.h"
#include "shell/worker_pool.h"

namespace zentora::shell {

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string_view static_body;  // used instead of body when set: bytes that live as long as the process

  static HttpReply Json(int status, std::string body) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // {"error":"<text>"} with the given status.
  static HttpReply Error(int status, std::string_view text);
};

// The largest body a request to `path` of the page's origin may carry: a
// call's arguments, a batch of scripted dialog answers, a small control
// message; nothing for the file tree. Both transports refuse a larger one
// with 413 before reading it.
size_t RequestBodyLimit(std::string_view path);

class Runtime {
 public:
  Runtime(const Registry& registry, WorkerPool& pool, Context app_ctx, PanicHandler on_panic);
  ~Runtime();

  // Where a call runs: on the worker pool (the caller must not block, as the
  // window's UI thread), or on the calling thread, which waits for the reply
  // anyway (a connection thread of browser mode's server).
  enum class Run { kOnPool, kHere };

  // Starts a call; `done` receives the reply exactly once: on a pool thread,
  // or on this thread with Run::kHere or when the request is malformed.
  void Call(std::string_view body, std::function<void(HttpReply)> done, Run where = Run::kOnPool);

  // Cancels the call with that ID (or remembers the ID for a call yet to come).
  HttpReply Cancel(std::string_view body);

  // Runs once, on the thread that delivers the page's first well-formed call
  // (bound or not); it must be quick.
  void SetFirstCallHook(std::function<void()> hook) { first_call_hook_ = std::move(hook); }

  // Calls started and not yet answered.
  size_t in_flight() const;

 private:
  bool TakeEarlyCancel(const std::string& call_id);

  const Registry& registry_;
  WorkerPool& pool_;
  Context app_ctx_;
  PanicHandler on_panic_;
  std::function<void()> first_call_hook_;
  std::atomic<bool> first_call_done_{false};

  mutable std::mutex mu_;
  std::map<std::string, Context::CancelFunc> running_;
  std::set<std::string> early_cancels_;
  std::deque<std::string> early_order_;
  uint64_t anonymous_ = 0;
};

}  // namespace zentora::shell

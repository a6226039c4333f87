/*
 * Parses call and cancel requests and tracks running calls by key, so that a cancel can reach a
 * call's context. Call checks the body, finds the method, registers a canceller in running_ and
 * runs the task on the pool or in place. Cancel fires that canceller or, when no such call is
 * running, keeps the ID in early_cancels_ for a later Call to consume. mu_ guards this state and
 * is not held while a bound method runs.
 */
#include "shell/runtime.h"

#include <limits>

#include "base/json.h"

namespace zentora::shell {

namespace {
constexpr size_t kMaxEarlyCancels = 1024;
constexpr size_t kMaxCallBody = 8 << 20;
constexpr size_t kMaxDialogAnswersBody = 1 << 20;
constexpr size_t kMaxControlBody = 64 << 10;
}  // namespace

size_t RequestBodyLimit(std::string_view path) {
  if (path == "/__runtime/call") return kMaxCallBody;
  if (path == "/__runtime/dialog-answers") return kMaxDialogAnswersBody;
  // Tested after the exact paths, since the prefix matches those too and would cut a call's limit
  // from 8 MiB to 64 KiB.
  if (path.starts_with("/__runtime/")) return kMaxControlBody;
  return 0;
}

HttpReply HttpReply::Error(int status, std::string_view text) {
  return Json(status, "{\"error\":" + json::QuoteString(text) + "}");
}

Runtime::Runtime(const Registry& registry, WorkerPool& pool, Context app_ctx, PanicHandler on_panic)
    : registry_(registry), pool_(pool), app_ctx_(std::move(app_ctx)), on_panic_(std::move(on_panic)) {}

Runtime::~Runtime() {
  std::lock_guard lock(mu_);
  for (auto& [id, cancel] : running_) cancel();
}

size_t Runtime::in_flight() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

bool Runtime::TakeEarlyCancel(const std::string& call_id) {
  if (call_id.empty()) return false;
  // Needs mu_, which Call holds. Erasing the ID makes a remembered cancel count for one call, not
  // for a later one that reuses the ID.
  return early_cancels_.erase(call_id) > 0;
}

void Runtime::Call(std::string_view body, std::function<void(HttpReply)> done, Run where) {
  auto parsed = json::Parse(body);
  if (!parsed) {
    done(HttpReply::Error(400, "invalid call: " + parsed.error().Text()));
    return;
  }
  if (!parsed->is_object()) {
    done(HttpReply::Error(400, "invalid call: the body must be a JSON object"));
    return;
  }
  const json::Value& v = *parsed;

  std::string call_id;
  if (auto it = v.find("callId"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) {
      done(HttpReply::Error(400, "invalid call: callId must be a string"));
      return;
    }
    call_id = it->get<std::string>();
  }

  auto mid = v.find("methodId");
  // The range is checked in 64 bits before narrowing: 4294967295 passes, while 4294967296 is
  // refused instead of wrapping to ID 0.
  if (mid == v.end() || !mid->is_number_integer() || mid->get<int64_t>() < 0 ||
      mid->get<int64_t>() > std::numeric_limits<uint32_t>::max()) {
    done(HttpReply::Error(400, "invalid call: methodId must be an unsigned 32-bit integer"));
    return;
  }
  const auto method_id = static_cast<uint32_t>(mid->get<int64_t>());

  json::Value args = json::Value::array();
  if (auto it = v.find("args"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) {
      done(HttpReply::Error(400, "invalid call: args must be an array"));
      return;
    }
    args = *it;
  }

  // The exchange lets one thread through even when first calls arrive together; malformed bodies
  // have returned by now and do not use the hook up.
  if (!first_call_done_.exchange(true) && first_call_hook_) first_call_hook_();

  const BoundMethod* method = registry_.Find(method_id);
  if (!method) {
    done(HttpReply::Error(200, "unknown bound method ID " + std::to_string(method_id)));
    return;
  }

  // Shared by the task's copies; the call ends when the task has answered.
  auto call = std::make_shared<ScopedContext>(app_ctx_.Child());
  std::string key;
  {
    std::lock_guard lock(mu_);
    // A call without an ID still needs a key to be counted and cancelled at shutdown; the leading
    // control byte keeps it apart from ordinary IDs such as "1".
    key = call_id.empty() ? "\x01" + std::to_string(++anonymous_) : call_id;
    if (running_.contains(key)) {
      done(HttpReply::Error(400, "invalid call: callId " + call_id + " is already running"));
      return;
    }
    // Registering and looking for an early cancel happen under one lock, so a concurrent Cancel
    // either finds the entry or has already left its ID for the check.
    running_.emplace(key, call->Canceller());
    if (TakeEarlyCancel(call_id)) call->Cancel();
  }

  auto task = [this, method, call, key, args = std::move(args), done]() mutable {
    Result<std::string> result;
    try {
      result = method->invoke(call->ctx(), args);
    } catch (...) {
      auto details = CapturePanic(CurrentExceptionText());
      if (on_panic_) on_panic_(details);
      result = Fail(Error::Text("panic: " + details.error));
    }
    {
      std::lock_guard lock(mu_);
      // Removed before the reply goes out, so the page can reuse the ID as soon as it has the
      // answer.
      running_.erase(key);
    }
    call->Cancel();
    if (result) {
      // The result is already JSON and goes in unquoted: 3 becomes {"result":3}.
      done(HttpReply::Json(200, "{\"result\":" + *result + "}"));
    } else {
      done(HttpReply::Json(200, FailureReply(result.error())));
    }
  };
  if (where == Run::kHere) {
    task();
    return;
  }
  // A refused task never runs, so its clean-up is repeated here; done was copied into the task and
  // can still answer.
  if (!pool_.Submit(std::move(task))) {
    {
      std::lock_guard lock(mu_);
      running_.erase(key);
    }
    call->Cancel();
    done(HttpReply::Error(503, "the application is shutting down"));
  }
}

HttpReply Runtime::Cancel(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return HttpReply::Error(400, "invalid cancel: the body must be a JSON object");
  auto it = parsed->find("callId");
  if (it == parsed->end() || !it->is_string() || it->get<std::string>().empty()) {
    return HttpReply::Error(400, "invalid cancel: callId must be a non-empty string");
  }
  const std::string call_id = it->get<std::string>();
  Context::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto r = running_.find(call_id); r != running_.end()) {
      cancel = r->second;
    } else if (early_cancels_.insert(call_id).second) {
      early_order_.push_back(call_id);
      // A repeated ID adds no second entry here; the 1025th waiting entry pushes out the oldest.
      while (early_order_.size() > kMaxEarlyCancels) {
        early_cancels_.erase(early_order_.front());
        early_order_.pop_front();
      }
    }
  }
  // Called on a copy after mu_ is released, so that whatever it wakes can take the lock.
  if (cancel) cancel();
  return HttpReply::Json(200, "{}");
}

}  // namespace zentora::shell

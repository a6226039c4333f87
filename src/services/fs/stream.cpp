#include "services/fs/stream.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "internal/apperr/apperr.h"
#include "internal/httpclient/client.h"
#include "internal/logger/logger.h"

namespace zentora::fs {
namespace {

// Quotes and backslashes escaped, as form field values are written.
// The file name as it stands between the quotes of the part's header: a
// backslash or a quote is escaped with a backslash, and a line break is
// written as %0D or %0A, so no name can end the header line.
std::string EscapeFileName(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "%0D";
      continue;
    }
    if (c == '\n') {
      out += "%0A";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<MultipartForm> newMultipartForm(std::string_view filename) {
  auto random = encoding::RandomBytes(30);
  if (!random) return Fail(random.error());
  MultipartForm f;
  f.boundary = encoding::HexEncode(*random);
  f.head = "--" + f.boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
           EscapeFileName(filename) + "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
  f.tail = "\r\n--" + f.boundary + "--\r\n";
  f.content_type = "multipart/form-data; boundary=" + f.boundary;
  return f;
}

// The watcher's thread: watches wait in order of the moment they could
// first be stalled (last touch + limit);
// when that moment comes, a watch touched since is put back at its new
// moment, and one that was not fires.
class StallWatcher::Impl {
 public:
  void Add(const std::shared_ptr<StallWatch::Slot>& slot) {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      slot->cancel();
      return;
    }
    slot->due = slot->last.load(std::memory_order_relaxed) + slot->limit;
    const bool first = queue_.empty() || slot->due < queue_.begin()->first;
    queue_.emplace(slot->due, slot);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(life_.ctx()); });
    if (first) cv_.notify_all();
  }

  void Remove(const std::shared_ptr<StallWatch::Slot>& slot) {
    std::lock_guard lock(mu_);
    queue_.erase({slot->due, slot});
  }

  void Stop() {
    std::set<Entry> left;
    std::thread thread;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      left.swap(queue_);
      thread = std::move(thread_);
    }
    life_.Cancel(Error::Text("stall watcher stopped"));
    if (thread.joinable()) thread.join();
    for (const auto& entry : left) entry.second->cancel();
  }

  bool Running() const {
    std::lock_guard lock(mu_);
    return thread_.joinable();
  }

 private:
  using Entry = std::pair<int64_t, std::shared_ptr<StallWatch::Slot>>;

  void Run(const Context& life) {
    // The end of `life` wakes the waits below through a flag read under
    // mu_, so it cannot fall between a check and a wait.
    bool ended = false;
    auto wake = life.OnDone([&] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (!ended) {
      if (queue_.empty()) {
        cv_.wait(lock, [&] { return ended || !queue_.empty(); });
        continue;
      }
      const int64_t due = queue_.begin()->first;
      const int64_t now = StallWatch::Now();
      if (now < due) {
        const auto at = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(due));
        cv_.wait_until(lock, at, [&] { return ended || (!queue_.empty() && queue_.begin()->first < due); });
        continue;
      }
      auto slot = queue_.begin()->second;
      queue_.erase(queue_.begin());
      const int64_t next = slot->last.load(std::memory_order_relaxed) + slot->limit;
      if (next > now) {
        slot->due = next;
        queue_.emplace(next, std::move(slot));
        continue;
      }
      slot->fired = true;
      lock.unlock();
      slot->cancel();
      slot.reset();
      lock.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<Entry> queue_;
  bool stopped_ = false;
  ScopedContext life_ = Context::Background().Child();  // the thread's; Stop cancels it
  std::thread thread_;
};

StallWatcher::StallWatcher() : impl_(std::make_unique<Impl>()) {}
StallWatcher::~StallWatcher() { Stop(); }
void StallWatcher::Stop() { impl_->Stop(); }
bool StallWatcher::Running() const { return impl_->Running(); }

StallWatch::StallWatch(std::shared_ptr<StallWatcher> watcher, const Context& parent, std::chrono::milliseconds limit)
    : watcher_(std::move(watcher)), ctx_(parent.Child()), slot_(std::make_shared<Slot>()) {
  slot_->last.store(Now(), std::memory_order_relaxed);
  slot_->limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count();
  slot_->cancel = ctx_.Canceller();
  watcher_->impl_->Add(slot_);
}

StallWatch::~StallWatch() {
  watcher_->impl_->Remove(slot_);
  ctx_.Cancel();
}

Error codedError(int64_t code, std::string_view message) { return Error::Coded(code, std::string(message)); }

Error transportFailure(const Context& caller, const StallWatch& watch, const Error& failure) {
  if (caller.Done()) {
    if (caller.Err().error().Is(ErrorKind::kCancelled)) return Error::Cancelled();
    return codedError(apperr::kNetwork, kMsgTimeout);
  }
  if (watch.Fired() || failure.Is(ErrorKind::kDeadlineExceeded)) return codedError(apperr::kNetwork, kMsgTimeout);
  if (auto reason = httpclient::RefusedCertificate(failure)) {
    return codedError(apperr::kNetwork, std::string(kMsgCertificate) + ": " + *reason);
  }
  return codedError(apperr::kNetwork, kMsgNetwork);
}

Error namingRefusedCertificate(const Error& failure, const Error& cause) {
  auto coded = failure.AsCoded();
  auto refusal = cause.AsCoded();
  if (!coded || !refusal || !refusal->message.starts_with(kMsgCertificate)) return failure;
  return codedError(coded->code, coded->message + ": " + refusal->message);
}

void logInterfaceError(std::string_view method, std::string_view url, int status, const std::optional<Error>& error,
                       const json::Value& body) {
  if (!error) return;
  auto log = logger::Default();
  if (!log) return;
  json::Value fields = json::Value::object();
  fields["method"] = std::string(method);
  fields["url"] = std::string(url);
  fields["status"] = status;
  fields["error"] = error->Text();
  if (!body.is_null()) fields["body"] = body;
  log->Log(logger::Source::kBackend, httpclient::FailureLevel(error, status), "http_error", fields);
}

}  // namespace zentora::fs

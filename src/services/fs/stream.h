// The pieces of a streamed exchange with a file server: the multipart form
// of uploads and folder creation, the stall watch that ends a stream whose
// bytes stop moving, and the failure log entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zentora::fs {

// A multipart form with one file part named "file": the bytes before the
// part's content, the bytes after it, and the request's Content-Type.
struct MultipartForm {
  std::string boundary;
  std::string head;
  std::string tail;
  std::string content_type;
  size_t size(size_t content_bytes) const { return head.size() + content_bytes + tail.size(); }
};

// A form with a random boundary whose one part carries the file name
// `filename` (quotes and backslashes escaped, CR and LF written as %0D and
// %0A) and the type "application/octet-stream". Fails only when no random
// boundary can be made.
Result<MultipartForm> newMultipartForm(std::string_view filename);

class StallWatcher;

// Watches one exchange: ctx() is a child of the caller's context that ends
// when no byte has moved (Touch) for `limit`. Fired() tells that ending
// from the caller's own cancel or deadline. Every watch is checked by its
// watcher's one thread, so a watch costs no thread of its own; Touch is a
// relaxed store and never takes a lock. The watch keeps its watcher alive.
class StallWatch {
 public:
  StallWatch(std::shared_ptr<StallWatcher> watcher, const Context& parent, std::chrono::milliseconds limit);
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  const Context& ctx() const { return ctx_.ctx(); }
  void Touch() { slot_->last.store(Now(), std::memory_order_relaxed); }
  bool Fired() const { return slot_->fired.load(); }

  // What the watcher knows of one watch.
  struct Slot {
    std::atomic<int64_t> last;
    int64_t limit = 0;  // steady_clock ticks
    int64_t due = 0;    // when the watcher looks next; guarded by the watcher's lock
    std::atomic<bool> fired{false};
    Context::CancelFunc cancel;
  };

  static int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

 private:
  std::shared_ptr<StallWatcher> watcher_;
  ScopedContext ctx_;
  std::shared_ptr<Slot> slot_;
};

// The thread that checks the stall watches of the transfers. It starts with
// the first watch. Stop ends every watch still held (as cancelled, not
// fired) and joins the thread; a watch made after Stop ends at once the same
// way, so nothing waits on a watcher that has stopped. Thread-safe; the
// destructor runs Stop.
class StallWatcher {
 public:
  StallWatcher();
  ~StallWatcher();
  StallWatcher(const StallWatcher&) = delete;
  StallWatcher& operator=(const StallWatcher&) = delete;

  // Returns once the thread has ended; later calls do nothing. Not to be
  // called from a watch's own cancel.
  void Stop();
  // Whether the thread is running (started and not yet stopped).
  bool Running() const;

 private:
  friend class StallWatch;
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// `options` with a watcher of its own when it names none.
template <typename Options>
Options WithStallWatcher(Options options) {
  if (!options.stall_watcher) options.stall_watcher = std::make_shared<StallWatcher>();
  return options;
}

// What a transport failure (no reply) of a transfer request means: the
// caller's cancellation as it is; a stall, a passed deadline or a time-out
// 1003 "请求超时，请稍后再试"; a refused server certificate 1003
// "服务器证书校验失败: <curl's reason>"; anything else 1003 "网络异常，请稍后再试".
Error transportFailure(const Context& caller, const StallWatch& watch, const Error& failure);

// `failure` with the refused certificate named after its message (": " and
// the message of `cause`) when `cause` is one; else `failure` as it is.
Error namingRefusedCertificate(const Error& failure, const Error& cause);

// The "http_error" log entry of a failed streamed exchange, at the level
// FailureLevel gives; nothing without an error or without a logger. `body`
// is the request-body summary, left out when null.
void logInterfaceError(std::string_view method, std::string_view url, int status, const std::optional<Error>& error,
                       const json::Value& body = nullptr);

// The coded errors the transfers share.
Error codedError(int64_t code, std::string_view message);
inline constexpr std::string_view kMsgBadURL = "请求地址异常，请稍后再试";
inline constexpr std::string_view kMsgBadResponse = "服务响应异常，请稍后再试";
inline constexpr std::string_view kMsgNetwork = "网络异常，请稍后再试";
inline constexpr std::string_view kMsgTimeout = "请求超时，请稍后再试";
inline constexpr std::string_view kMsgCertificate = "服务器证书校验失败";
inline constexpr std::string_view kMsgBadUpload = "上传数据异常，请稍后再试";
inline constexpr std::string_view kMsgProbeFailed = "网络连接不可用，请检查网络后重试";
inline constexpr std::string_view kMsgBusy = "请求过于频繁，请稍后再试";
inline constexpr std::string_view kMsgNoLogin = "未登录，请重新登录";
inline constexpr std::string_view kMsgLoginChanged = "登录状态已变化，请重试";
inline constexpr std::string_view kMsgPickLine = "请先选择区域和线路";
inline constexpr std::string_view kMsgEmptyPath = "路径不能为空";
// A rename or move onto a name its target folder already holds.
inline constexpr std::string_view kMsgNameTaken = "已存在同名文件或文件夹";

}  // namespace zentora::fs

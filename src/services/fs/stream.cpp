#include "services/fs/stream.h"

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

Result<multipartForm> newMultipartForm(std::string_view filename) {
  auto random = encoding::RandomBytes(30);
  if (!random) return Fail(random.error());
  multipartForm f;
  f.boundary = encoding::HexEncode(*random);
  f.head = "--" + f.boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
           EscapeFileName(filename) + "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
  f.tail = "\r\n--" + f.boundary + "--\r\n";
  f.content_type = "multipart/form-data; boundary=" + f.boundary;
  return f;
}

stallWatch::stallWatch(const Context& parent, std::chrono::milliseconds limit)
    : ctx_(Context::Background()), last_(Now()) {
  std::tie(ctx_, cancel_) = parent.WithCancel();
  thread_ = std::jthread([this, limit](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    const int64_t limit_ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit).count();
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      int64_t idle = Now() - last_.load(std::memory_order_relaxed);
      if (idle >= limit_ticks) {
        fired_ = true;
        cancel_();
        return;
      }
      auto left = std::chrono::steady_clock::duration(limit_ticks - idle);
      cv.wait_for(lock, st, left, [] { return false; });
    }
  });
}

stallWatch::~stallWatch() {
  thread_.request_stop();
  thread_.join();
  cancel_();
}

Error codedError(int64_t code, std::string_view message) { return Error::Coded(code, std::string(message)); }

Error transportFailure(const Context& caller, const stallWatch& watch, const Error& failure) {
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

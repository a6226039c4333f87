// A GET whose reply body is pulled by its reader instead of pushed into a
// callback: the bytes of an import source flow from the source's server
// straight into the upload, through a small bounded buffer, so nothing is
// staged on disk and memory stays within a buffer's worth per stream.
//
// Redirects are followed by this module itself, so that each hop is
// checked: only to http and https, at most `max_redirects`, and headers
// that carry credentials (Authorization, Cookie) are dropped when a hop
// leaves the origin (scheme, host and port) of the request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "internal/httpclient/transport.h"
#include "services/fs/import_source.h"
#include "services/fs/stream.h"

namespace zentora::fs {

struct HttpStreamOptions {
  // A stream with no byte moving for this long ends with 1003
  // "请求超时，请稍后再试" (the wait while the reader does not ask for bytes
  // does not count).
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  // What checks that limit; a reader made without one has a watcher of its own.
  std::shared_ptr<StallWatcher> stall_watcher;
  // Bytes held between the server and the reader.
  size_t buffer_limit = 1 << 20;
  // Redirects followed; 0: a redirect is the reply.
  int max_redirects = 10;
};

// The body of one reply. Read and Close are called from one thread at a
// time; the exchange itself runs on a thread of the reader's own, which
// Close ends.
class HttpBodyReader final : public ImportReader {
 public:
  HttpBodyReader(const Context& caller, httpclient::HttpClient client, httpclient::HttpRequest request,
                 const HttpStreamOptions& options);
  ~HttpBodyReader() override;

  // Up to `max` bytes; 0 at the end of the body. A failure is the caller's
  // cancellation as it is, or 1003 (a stall or a time-out: "请求超时，请稍后再试";
  // a broken connection: "网络异常，请稍后再试").
  Result<size_t> Read(char* buf, size_t max) override;
  // Stops the exchange and joins its thread; idempotent.
  Result<void> Close() override;

  // Waits for the reply's status and headers; the mapped transport failure
  // when the exchange ended without them.
  Result<void> WaitForHeaders();
  int status() const { return status_; }
  const httpclient::HeaderList& headers() const { return headers_; }
  std::optional<std::string> Header(std::string_view name) const { return httpclient::FindHeader(headers_, name); }
  // The raw failure of the exchange, for the log.
  std::optional<Error> failure() const;

 private:
  void Run();
  Error Mapped(const Error& raw) const;

  Context caller_;
  ScopedContext own_;
  httpclient::HttpClient client_;
  httpclient::HttpRequest request_;
  const HttpStreamOptions options_;
  std::unique_ptr<StallWatch> watch_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t pos_ = 0;
  bool have_headers_ = false;
  bool done_ = false;
  bool closing_ = false;
  std::optional<Error> failure_;
  int status_ = 0;
  httpclient::HeaderList headers_;

  std::thread thread_;
  bool closed_ = false;
};

// An opened reply: the URL that answered, and its body (status and headers
// on the reader).
struct HttpReply {
  std::string url;
  std::unique_ptr<HttpBodyReader> body;
};

// Sends GET `url` with `headers` and follows redirects as described above.
// A failure to reach a server (or a refused redirect) is mapped like a
// transport failure: the caller's cancellation as it is; a stall, the
// caller's deadline or a time-out 1003 "请求超时，请稍后再试"; anything else
// 1003 "网络异常，请稍后再试". Each failure is logged as "http_error".
Result<HttpReply> openHTTPStream(const Context& ctx, const httpclient::HttpClient& client, std::string url,
                                 httpclient::HeaderList headers, const HttpStreamOptions& options);

// The URL a redirect's Location names, read against the URL that answered.
Result<std::string> resolveRedirect(std::string_view base, std::string_view location);
// Whether two URLs share scheme, host and port (the default port counts).
bool sameOrigin(std::string_view a, std::string_view b);

// Reads at most `limit` bytes of a body, then closes it; a read failure
// ends the reading early.
std::string readCapped(ImportReader& reader, size_t limit);

// The most of an error body read and of a message made from one.
inline constexpr size_t kMaxErrorBody = 64 * 1024;
inline constexpr size_t kMaxErrorMessage = 512;

// A remote text fit to show: invalid UTF-8 becomes U+FFFD, control
// characters become blanks, the whole is trimmed and cut to at most
// `kMaxErrorMessage` bytes on a character boundary.
std::string sanitizeRemoteMessage(std::string_view text);

}  // namespace zentora::fs

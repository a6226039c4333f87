// The S3 client of import sources: static Signature Version 4 credentials
// (with an optional session token) or anonymous requests, path-style or
// automatic bucket addressing, plain HTTP or TLS per endpoint; ListObjectsV2
// with paging, and GetObject as a pulled stream. Each browse or import makes
// a client of its own; a client holds no connection between calls and is
// safe to use from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/httpclient/transport.h"
#include "services/fs/http_stream.h"
#include "services/fs/import_options.h"
#include "services/fs/import_source.h"
#include "services/fs/types.h"

namespace zentora::fs {

// What the options name, checked and trimmed.
struct S3Settings {
  bool tls = true;
  std::string host;  // host[:port] of the endpoint
  std::string region;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  bool path_style = false;
  bool anonymous() const { return access_key.empty(); }
};

// The endpoint, bucket and credential rules: 1001 "S3 Endpoint 不能为空",
// "S3 Endpoint 无效", "S3 Bucket 不能为空", "S3 AK/SK 不能为空"; 1002
// "S3 客户端初始化失败" for an endpoint that is no host[:port] (a path, a
// user, a query).
Result<S3Settings> readS3Settings(const ImportSourceOptions& options);

// One object of a listing.
struct S3Object {
  std::string key;
  int64_t size = 0;
  Timestamp modified;
};

// One page of ListObjectsV2.
struct S3ListPage {
  std::vector<S3Object> objects;
  bool truncated = false;
  std::string next_token;
};

// Reads a ListObjectsV2 reply; a body that is not one fails.
Result<S3ListPage> parseS3ListPage(std::string_view xml);

// "2024-05-01T10:20:30.123Z" as seconds and nanoseconds; zero when it is
// not such a time.
Timestamp parseS3Time(std::string_view text);

// The most pages one listing reads: a listing that goes on past them (a
// hostile or broken server) ends with 1002 "S3 文件列表超过 1000 页，已停止读取".
inline constexpr int kS3MaxListPages = 1000;
// Whether a listing failure is that limit (the one failure that says what
// went wrong in its own words).
bool isS3ListTooLong(const Error& e);

class S3Client {
 public:
  S3Client(S3Settings settings, httpclient::HttpClient http, HttpStreamOptions stream, int page_size,
           int max_pages = kS3MaxListPages);

  // Every object under the prefix, page by page (`page_size` keys a page,
  // at most `max_pages` pages), handed to `each` in the listing's order.
  // Any failure (a refused request, a body that is not a listing, a page
  // that does not move on, too many pages) fails the whole listing; the
  // page limit is the one coded failure; the caller's cancellation is
  // returned as it is.
  Result<void> ListAll(const Context& ctx, std::string_view prefix,
                       const std::function<void(const S3Object&)>& each) const;

  // The object as a stream, its size from the reply. A refusal or a
  // failure to reach the server: `open_failure`; a reply without a usable
  // length: `stat_failure`; the caller's cancellation as it is.
  struct GetFailures {
    Error open_failure;
    Error stat_failure;
  };
  Result<ImportSourceStream> GetObject(const Context& ctx, std::string_view key, const GetFailures& failures) const;

  // The URL and signed headers of a request (exposed for tests).
  struct SignedRequest {
    std::string url;
    httpclient::HeaderList headers;
  };
  SignedRequest Sign(std::string_view key, std::vector<std::pair<std::string, std::string>> query,
                     std::time_t now) const;

  const S3Settings& settings() const { return settings_; }
  // Whether requests name the bucket in the path (else in the host).
  bool pathStyle() const { return path_style_; }

 private:
  S3Settings settings_;
  httpclient::HttpClient http_;
  HttpStreamOptions stream_;
  int page_size_;
  int max_pages_;
  bool path_style_;
};

}  // namespace zentora::fs

// The JSON client of the service's main API and of every base URL that
// answers the same way (region file servers, the monitor and content APIs).
//
// A Client is bound to one base URL, never changes after it is built and is
// used from many threads at once. A call sends one request, reads the whole
// reply, unwraps the {code, msg} envelope, decodes the reply into the
// caller's record and turns every failure into a coded Error:
//
//   httpclient::Request req{.Path = "/user/info"};
//   req.Headers["Authorization"] = "Bearer " + token;
//   UserInfo info;
//   TRY(client.Get(ctx, req, info));
//
// Every call writes one exchange entry to the application log (failures
// always, successes in development mode).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/httpclient/transport.h"
#include "internal/logger/logger.h"

namespace zentora::httpclient {

// The overall time-out of one exchange of a Client.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(15);

// The base URL of the main API when QUORREL_BASE_URL does not name one.
inline constexpr std::string_view kBuiltInBaseURL = "https://api.quorrel.com/api";

// A request body: none, bytes or text sent unchanged, or any other value
// sent as its compact JSON encoding (encoded when the body is made; a value
// with no JSON form fails the call that sends it).
class RequestBody {
 public:
  RequestBody() = default;
  RequestBody(std::string bytes) : present_(true), data_(std::move(bytes)) {}  // NOLINT: implicit on purpose
  RequestBody(std::string_view bytes) : present_(true), data_(std::string(bytes)) {}
  RequestBody(const char* text) : present_(true), data_(std::string(text)) {}
  RequestBody(const json::Value& value);
  template <typename T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, json::Value> &&
           !std::is_same_v<T, RequestBody>) RequestBody(const T& value)
      : present_(true), data_(json::Encode(value)) {}

  bool has_value() const { return present_; }
  // The bytes to send, or the encoding failure.
  const Result<std::string>& bytes() const { return data_; }

 private:
  bool present_ = false;
  Result<std::string> data_;
};

// One call, passed by value.
struct Request {
  // The path under the base URL; a leading "/" is optional; it may carry a
  // query of its own after "?".
  std::string Path{};
  // Query parameters; each replaces every value of a parameter of its name.
  std::map<std::string, std::string> Query{};
  // Headers, set after Accept and Content-Type so that they replace them.
  std::map<std::string, std::string> Headers{};
  RequestBody Body{};
  // When above zero, a deadline for this call on top of the client's own.
  std::chrono::milliseconds Timeout{0};
  // Take the reply without the envelope: no code test, no auth-expired handler.
  bool Raw = false;
};

// Decodes the whole reply body (already parsed) into the caller's
// destination.
using Destination = std::function<Result<void>(const json::Value&)>;

template <typename T>
Destination Into(T& out) {
  return [&out](const json::Value& v) { return json::FromValue(v, out); };
}

// Called on the failing call's thread when a reply carries server code 176.
using AuthExpiredHandler = std::function<void(int64_t code, const std::string& message)>;

// Where the clients of one process report an expired login: main owns one,
// hands it to every service that calls the service's APIs, sets the handler
// once the application exists and removes it before the services stop.
// Thread-safe; a handler may itself set or remove the handler.
class AuthExpiry {
 public:
  // Installs the handler, or removes it when given none.
  void Set(AuthExpiredHandler handler);
  // Runs the handler of this moment, if any, outside the lock.
  void Notify(int64_t code, const std::string& message) const;

 private:
  mutable std::shared_mutex mu_;
  AuthExpiredHandler handler_;
};

// The base URL of the main API: QUORREL_BASE_URL trimmed of blanks and of
// every trailing "/", when that leaves something; else kBuiltInBaseURL.
std::string BaseURL();

// The log level of a failed exchange (no envelope): "debug" for no failure
// or a cancellation, "warn" for a server code, then by status (>= 500
// error, 400-499 warn, 1-399 error), and with no reply "warn" for network
// failures, deadlines and ends of stream, "error" for anything else.
logger::Level FailureLevel(const std::optional<Error>& failure, int status);

// The user's message of a reply refused by its status: the body, trimmed,
// when it is one short line of plain text, or the text member "msg" or
// "message" of a JSON object; else "http <status>". An HTML page, a stack
// trace or any long body never becomes the message.
std::string StatusMessage(int status, std::string_view body, std::string_view content_type = "");

class Client {
 public:
  struct Options {
    // Overall time-out of each exchange.
    std::chrono::milliseconds timeout = kDefaultTimeout;
    // Null: a transport of the client's own, shared by its copies.
    std::shared_ptr<Transport> transport{};
    // Told of a reply with the auth-expired code; null: no one is.
    std::shared_ptr<AuthExpiry> auth_expiry{};
  };

  // A client on BaseURL().
  static Client New();
  // A client on `base_url` trimmed of blanks and every trailing "/"; an
  // empty result means BaseURL(). Takes the process-wide default logger of
  // this moment.
  static Client NewWithBaseURL(std::string_view base_url);
  static Client NewWithBaseURL(std::string_view base_url, Options options);

  const std::string& baseURL() const { return base_url_; }

  // The full URL of `path` with `query` set on it (sorted, form-encoded).
  // Fails with "baseURL is empty" or the URL parser's failure.
  Result<std::string> BuildURL(std::string_view path, const std::map<std::string, std::string>& query = {}) const;

  // The client's HTTP client: the overall time-out on its transport.
  const HttpClient& HTTPClient() const { return http_; }

  // The five verbs. Without a destination the reply's content is ignored;
  // with one, the whole reply body is decoded into it (a record, a map or a
  // json::Value). An empty 2xx body leaves the destination untouched.
  Result<void> Get(const Context& ctx, Request req) const { return Do(ctx, "GET", std::move(req), nullptr); }
  Result<void> Post(const Context& ctx, Request req) const { return Do(ctx, "POST", std::move(req), nullptr); }
  Result<void> Put(const Context& ctx, Request req) const { return Do(ctx, "PUT", std::move(req), nullptr); }
  Result<void> Patch(const Context& ctx, Request req) const { return Do(ctx, "PATCH", std::move(req), nullptr); }
  Result<void> Delete(const Context& ctx, Request req) const { return Do(ctx, "DELETE", std::move(req), nullptr); }

  template <typename T>
  Result<void> Get(const Context& ctx, Request req, T& out) const {
    return Do(ctx, "GET", std::move(req), Into(out));
  }
  template <typename T>
  Result<void> Post(const Context& ctx, Request req, T& out) const {
    return Do(ctx, "POST", std::move(req), Into(out));
  }
  template <typename T>
  Result<void> Put(const Context& ctx, Request req, T& out) const {
    return Do(ctx, "PUT", std::move(req), Into(out));
  }
  template <typename T>
  Result<void> Patch(const Context& ctx, Request req, T& out) const {
    return Do(ctx, "PATCH", std::move(req), Into(out));
  }
  template <typename T>
  Result<void> Delete(const Context& ctx, Request req, T& out) const {
    return Do(ctx, "DELETE", std::move(req), Into(out));
  }

  // The same calls giving the whole reply as a JSON value (null for an
  // empty body).
  Result<json::Value> GetValue(const Context& ctx, Request req) const { return DoValue(ctx, "GET", std::move(req)); }
  Result<json::Value> PostValue(const Context& ctx, Request req) const { return DoValue(ctx, "POST", std::move(req)); }
  Result<json::Value> PutValue(const Context& ctx, Request req) const { return DoValue(ctx, "PUT", std::move(req)); }
  Result<json::Value> PatchValue(const Context& ctx, Request req) const {
    return DoValue(ctx, "PATCH", std::move(req));
  }
  Result<json::Value> DeleteValue(const Context& ctx, Request req) const {
    return DoValue(ctx, "DELETE", std::move(req));
  }

  // One call with any method.
  Result<void> Do(const Context& ctx, std::string_view method, Request req, const Destination& dest) const;
  Result<json::Value> DoValue(const Context& ctx, std::string_view method, Request req) const;

 private:
  Client(std::string base_url, Options options);

  std::string base_url_;
  HttpClient http_;
  std::shared_ptr<AuthExpiry> auth_expiry_;
  std::shared_ptr<logger::Logger> logger_;
  bool log_enabled_ = false;
};

}  // namespace zentora::httpclient

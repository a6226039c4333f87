/*
 * Sends JSON requests to a service and turns each outcome into either a filled destination or a
 * coded failure with a short message. A client is built around one base address; each call joins
 * its path to that base, sends the request, reads the whole reply, then checks the HTTP status
 * before the code inside the reply's envelope. Every outcome passes through one closing step that
 * picks a log level and writes the entry, so the log gets the underlying cause while the caller
 * gets the coded failure. An expired login is also reported to a handler that can be replaced
 * while calls run.
 */
#include "internal/httpclient/client.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "internal/apperr/apperr.h"

namespace zentora::httpclient {
namespace {

// These texts go to the caller in place of the technical cause, which only the log entry receives.
constexpr std::string_view kBadURL = "请求地址异常，请稍后再试";
constexpr std::string_view kBadRequestData = "请求数据异常，请稍后再试";
constexpr std::string_view kBadResponse = "服务响应异常，请稍后再试";
constexpr std::string_view kNetwork = "网络异常，请稍后再试";
constexpr std::string_view kTimeout = "请求超时，请稍后再试";

// The part of a reply read here: a code of 0 means success, anything else is a refusal explained
// by `msg`. The rest of the object is left to the call's destination.
struct Envelope {
  int64_t code = 0;
  std::string msg;
  ZJSON_FIELDS(Envelope, code, msg)
};

std::string TrimBase(std::string_view s) { return std::string(strings::TrimRight(strings::TrimSpace(s), "/")); }

// Header names as the service expects to see them: "content-type" is sent
// as "Content-Type".
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    // A name with a space or a non-ASCII byte goes back exactly as given, dropping any case
    // changes already made to the copy. Otherwise "x-request-ID" becomes "X-Request-Id".
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Replaces instead of adding: earlier entries with the same name in any letter case are removed
// first, so the last call for a name wins.
void SetHeader(HeaderList& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return strings::EqualFold(h.first, name); });
  headers.emplace_back(CanonicalHeaderName(name), std::move(value));
}

Error Coded(apperr::Code code, std::string_view message) { return Error::Coded(code, std::string(message)); }

// The order of the checks decides the level. A cancelled call is debug whatever else is known, and
// a refusal by the service's own code is a warning even though its HTTP status was 200.
logger::Level LevelOf(const std::optional<Error>& failure, int status, const std::optional<Envelope>& envelope) {
  using logger::Level;
  if (!failure || failure->Is(ErrorKind::kCancelled)) return Level::kDebug;
  if (envelope && envelope->code != 0) return Level::kWarn;
  if (auto coded = failure->AsCoded(); coded && coded->code >= apperr::kRemoteBase) return Level::kWarn;
  if (status >= 500) return Level::kError;
  if (status >= 400) return Level::kWarn;
  // A reply did arrive with a status below 400 and the call still failed, for instance a 200 whose
  // body could not be parsed.
  if (status >= 1) return Level::kError;
  // A refused certificate is no passing network trouble: it stays until the
  // server or the client's trust changes.
  if (RefusedCertificate(*failure)) return Level::kError;
  if (IsNetworkFailure(*failure) || failure->Is(ErrorKind::kDeadlineExceeded) || IsEndOfStream(*failure)) {
    return Level::kWarn;
  }
  return Level::kError;
}

// The longest body, in bytes, that is shown as a message.
constexpr size_t kMaxStatusMessage = 256;

// The limit counts bytes, so 256 leaves room for 85 three-byte characters. Control characters are
// refused too, which rules out text with line breaks or tabs.
bool ShortPlainLine(std::string_view text) {
  if (text.empty() || text.size() > kMaxStatusMessage || !strings::ValidUTF8(text)) return false;
  if (text.front() == '<') return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// The kind an HTTP refusal gives its failure.
ErrorKind StatusKind(int status) {
  switch (status) {
    case 403:
      return ErrorKind::kPermissionDenied;
    case 404:
      return ErrorKind::kNotFound;
    default:
      return ErrorKind::kText;
  }
}

// Picks what the user reads for a refused request: text from the body if it is fit to show, else
// "http " and the number. An HTML page sent with 502 gives "http 502"; the body
// {"msg":"","message":"quota used"} gives "quota used", because the empty `msg` is passed over.
std::string StatusMessage(int status, std::string_view body, std::string_view content_type) {
  const std::string fallback = "http " + std::to_string(status);
  auto text = strings::TrimSpace(body);
  if (text.empty()) return fallback;
  auto type = strings::ToLower(strings::TrimSpace(content_type));
  if (type.find("html") != std::string::npos || type.find("xml") != std::string::npos) return fallback;
  // Text that starts like JSON is never shown raw: an array, or an object that fails to parse,
  // ends in the fallback.
  if (text.front() == '{' || text.front() == '[') {
    auto v = json::Parse(text);
    if (!v || !v->is_object()) return fallback;
    for (const char* key : {"msg", "message"}) {
      auto it = v->find(key);
      if (it == v->end() || !it->is_string()) continue;
      auto message = std::string(strings::TrimSpace(it->get<std::string>()));
      if (ShortPlainLine(message)) return message;
    }
    return fallback;
  }
  return ShortPlainLine(text) ? std::string(text) : fallback;
}

// A constructor has no result to return, so a value JSON cannot express is kept as a failure in
// `data_`; `Client::Do` finds it there and stops before sending.
RequestBody::RequestBody(const json::Value& value) : present_(true) {
  if (json::HasNonFinite(value)) {
    data_ = Fail(Error::Text("json: unsupported value: NaN or infinity"));
  } else {
    data_ = json::Dump(value);
  }
}

void AuthExpiry::Set(AuthExpiredHandler handler) {
  std::unique_lock lock(mu_);
  handler_ = std::move(handler);
}

// The handler is copied under the lock and called after its release, so it may call `Set` itself
// without deadlocking.
void AuthExpiry::Notify(int64_t code, const std::string& message) const {
  AuthExpiredHandler handler;
  {
    std::shared_lock lock(mu_);
    handler = handler_;
  }
  if (handler) handler(code, message);
}

std::string BaseURL() {
  const char* env = std::getenv("QUORREL_BASE_URL");
  if (env) {
    // A variable holding only spaces or slashes trims to nothing and counts as unset.
    auto base = TrimBase(env);
    if (!base.empty()) return base;
  }
  return std::string(kBuiltInBaseURL);
}

// For callers with no envelope at hand; a status of 0 means that no reply came.
logger::Level FailureLevel(const std::optional<Error>& failure, int status) {
  return LevelOf(failure, status, std::nullopt);
}

Client::Client(std::string base_url, Options options)
    : base_url_(std::move(base_url)),
      http_(options.transport ? options.transport : std::make_shared<Transport>(), options.timeout),
      auth_expiry_(std::move(options.auth_expiry)),
      logger_(logger::Default()) {
  // Governs entries for successful calls only, and is fixed at construction; failures are logged
  // whenever a logger exists.
  log_enabled_ = logger_ && logger::DevelopmentMode();
}

Client Client::New() { return NewWithBaseURL(""); }

Client Client::NewWithBaseURL(std::string_view base_url) { return NewWithBaseURL(base_url, Options{}); }

Client Client::NewWithBaseURL(std::string_view base_url, Options options) {
  auto base = TrimBase(base_url);
  if (base.empty()) base = BaseURL();
  return Client(std::move(base), std::move(options));
}

// Exactly one slash joins base and path, however many either side has. Entries in `query` replace
// same-named ones already in the path: "a?x=1&y=2" with x=3 keeps y=2 and sends x=3. With an empty
// `query` the path's own query string is not re-encoded.
Result<std::string> Client::BuildURL(std::string_view path, const std::map<std::string, std::string>& query) const {
  auto base = strings::TrimRight(base_url_, "/");
  if (base.empty()) return Fail(Error::Text("baseURL is empty"));
  std::string joined(base);
  joined += '/';
  joined += strings::TrimLeft(path, "/");
  auto u = TRY(url::Parse(joined));
  if (!query.empty()) {
    auto values = u.Query();
    for (const auto& [k, v] : query) values[k] = {v};
    u.raw_query = url::EncodeQuery(values);
  }
  return u.String();
}

// A successful reply with an empty body never reaches the destination, so the value returned is
// then a default-constructed one.
Result<json::Value> Client::DoValue(const Context& ctx, std::string_view method, Request req) const {
  json::Value out;
  TRY(Do(ctx, method, std::move(req), Into(out)));
  return out;
}

Result<void> Client::Do(const Context& ctx, std::string_view method, Request req, const Destination& dest) const {
  // Holds the bare path until the full address is built, so a failure to build it still logs
  // something recognisable.
  std::string url_text = req.Path;
  int status = 0;
  std::optional<Envelope> envelope;
  std::optional<std::string> body;

  // Writes the exchange entry; `cause` is the failure behind the coded one.
  auto finish = [&](Result<void> result, std::optional<Error> cause = std::nullopt) -> Result<void> {
    std::optional<Error> failure;
    if (!result) failure = cause ? *cause : result.error();
    auto log = logger_ ? logger_ : logger::Default();
    if (!log || (!failure && !log_enabled_)) return result;
    json::Value fields = json::Value::object();
    fields["method"] = std::string(method);
    fields["url"] = url_text;
    fields["status"] = status;
    // This is the request's body, logged as structured JSON where it parses and as a plain string
    // otherwise.
    if (body) {
      auto parsed = json::Parse(*body);
      fields["body"] = parsed ? std::move(*parsed) : json::Value(*body);
    }
    if (envelope) {
      fields["code"] = envelope->code;
      fields["message"] = envelope->msg;
    }
    if (failure) fields["error"] = failure->Text();
    if (failure) {
      log->Log(logger::Source::kBackend, LevelOf(failure, status, envelope), "http_error", fields);
    } else {
      log->Log(logger::Source::kBackend, logger::Level::kDebug, "http", fields);
    }
    return result;
  };

  // 1. The URL.
  auto built = BuildURL(req.Path, req.Query);
  if (!built) return finish(Fail(Coded(apperr::kBadData, kBadURL)), built.error());
  url_text = *built;

  // 2. The call's own deadline, released when the call returns.
  ScopedContext deadline;
  if (req.Timeout.count() > 0) deadline = ctx.ChildWithTimeout(req.Timeout);
  // `deadline` is declared outside the condition because this reference may point into it and must
  // stay valid until the reply has been read.
  const Context& call_ctx = req.Timeout.count() > 0 ? deadline.ctx() : ctx;

  // 3. The body.
  if (req.Body.has_value()) {
    const auto& bytes = req.Body.bytes();
    if (!bytes) return finish(Fail(Coded(apperr::kBadData, kBadRequestData)), bytes.error());
    body = *bytes;
  }

  // 4 and 5. The request and its headers.
  HttpRequest hreq;
  hreq.method = std::string(method);
  hreq.url = url_text;
  hreq.body = body;
  SetHeader(hreq.headers, "Accept", "application/json");
  if (body) SetHeader(hreq.headers, "Content-Type", "application/json");
  // The caller's headers come last, so they override the two defaults above.
  for (const auto& [k, v] : req.Headers) SetHeader(hreq.headers, k, v);

  // 6 and 7. Send it and read the whole reply.
  auto resp = http_.Do(call_ctx, hreq);
  if (!resp) {
    const Error& e = resp.error();
    // A cancelled call also returns the general network message; the log still sees the original
    // error and so files it under debug.
    return finish(Fail(Coded(apperr::kNetwork, e.Is(ErrorKind::kDeadlineExceeded) ? kTimeout : kNetwork)), e);
  }
  // Set before the body is checked, so that a reply broken off midway is logged with its real
  // status.
  status = resp->status;
  if (resp->body_error) return finish(Fail(Coded(apperr::kBadData, kBadResponse)), *resp->body_error);
  const std::string& text = resp->body;

  // 8. A refusal by status.
  if (status < 200 || status > 299) {
    auto message = StatusMessage(status, text, resp->Header("Content-Type").value_or(""));
    // Every refused status carries the same code; only the kind sets 403 and 404 apart from the
    // rest.
    return finish(Fail(Coded(apperr::kUnauthorized, message).WithKind(StatusKind(status))));
  }

  // 9. Nothing to read.
  if (text.empty()) return finish(Ok());

  // 10. Raw replies.
  if (req.Raw) {
    // Without a destination a raw reply is not even parsed, so malformed text still counts as
    // success.
    if (!dest) return finish(Ok());
    auto v = json::Parse(text);
    if (!v) return finish(Fail(Coded(apperr::kBadData, kBadResponse)), v.error());
    if (auto r = dest(*v); !r) return finish(Fail(Coded(apperr::kBadData, kBadResponse)), r.error());
    return finish(Ok());
  }

  // 11. The envelope.
  auto v = json::Parse(text);
  if (!v) return finish(Fail(Coded(apperr::kBadData, kBadResponse)), v.error());
  Envelope env;
  if (!v->is_object()) {
    return finish(Fail(Coded(apperr::kBadData, kBadResponse)), json::TypeError(*v, "", "envelope object"));
  }
  if (auto r = json::FromValue(*v, env); !r) return finish(Fail(Coded(apperr::kBadData, kBadResponse)), r.error());
  // Filled only once decoding has worked; from here on the log entry includes the service's code
  // and message.
  envelope = env;
  if (env.code != 0) {
    // The handler runs on the calling thread, before the failure is logged and returned.
    if (auth_expiry_ && apperr::IsRemoteAuthTokenExpired(env.code)) auth_expiry_->Notify(env.code, env.msg);
    return finish(Fail(apperr::RemoteFailure(env.code, env.msg)));
  }

  // 12. The result.
  if (!dest) return finish(Ok());
  // The destination is handed the whole object, `code` and `msg` included, and must pick out the
  // part it wants.
  if (auto r = dest(*v); !r) return finish(Fail(Coded(apperr::kBadData, kBadResponse)), r.error());
  return finish(Ok());
}

}  // namespace zentora::httpclient

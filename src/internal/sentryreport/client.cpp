/*
 * Turns messages, errors and panics into Sentry events and posts them from one background thread.
 * Each capture call builds its payload and passes it to Capture, which adds the scope's data,
 * writes the envelope and puts it on a bounded queue; the sender takes envelopes off one at a
 * time. The queue and the in-flight flag share one mutex and condition variable, which Flush also
 * waits on, while the process-wide scope has a mutex of its own. Destruction cancels the sender's
 * context and then joins the thread.
 */
#include "internal/sentryreport/client.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/version.h"

namespace zentora::sentryreport {
namespace {

constexpr std::string_view kSdkName = "zentora.native";

std::string SdkVersion() { return std::string(AppVersion()); }

// 16 random bytes as 32 hex digits. If the first source fails, std::random_device fills in, so an
// event still gets an ID.
std::string NewEventID() {
  if (auto bytes = encoding::RandomBytes(16)) return encoding::HexEncode(*bytes);
  std::random_device rd;
  std::string raw(16, '\0');
  for (auto& c : raw) c = static_cast<char>(rd());
  return encoding::HexEncode(raw);
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  // Rounded down rather than toward zero, so the milliseconds stay within 0 to 999 even before
  // 1970. A time 1.5 seconds after the epoch gives "1970-01-01T00:00:01.500Z".
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(millis));
  return std::string(buf, n) + frac;
}

// The frames of the calling thread, oldest first, without the capture's own.
json::Value StackTrace(int skip) {
  void* addrs[64];
  int n = ::backtrace(addrs, 64);
  char** symbols = ::backtrace_symbols(addrs, n);
  json::Value frames = json::Value::array();
  // backtrace lists the innermost call first, so walking down from the end puts the oldest frame
  // first. Stopping at skip leaves out the innermost frames, which belong to the capture code.
  for (int i = n - 1; i >= skip; --i) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%zx", reinterpret_cast<size_t>(addrs[i]));
    json::Value frame = {{"instruction_addr", addr}};
    if (symbols) {
      // "binary(symbol+0x1a) [0x...]"
      std::string_view s = symbols[i];
      auto open = s.find('(');
      // For "app(_Z3foov+0x1a)" open is 3 and plus is 11, so the 7 characters between them are
      // demangled to "foo()". With nothing between the two, as in "app(+0x1a)", the frame gets no
      // function. A name that cannot be demangled, such as a C function's, is kept as it stands.
      auto plus = s.find('+', open == std::string_view::npos ? 0 : open);
      if (open != std::string_view::npos) frame["package"] = std::string(s.substr(0, open));
      if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
        std::string mangled(s.substr(open + 1, plus - open - 1));
        int status = 0;
        char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        frame["function"] = status == 0 && demangled ? std::string(demangled) : mangled;
        std::free(demangled);
      }
    }
    frames.push_back(std::move(frame));
  }
  // backtrace_symbols returns one block holding all the strings, so a single free is enough; on
  // null it does nothing.
  std::free(symbols);
  return json::Value{{"frames", frames}};
}

}  // namespace

Result<Dsn> Dsn::Parse(std::string_view address) {
  auto u = url::Parse(strings::TrimSpace(address));
  if (!u) return Fail(u.error().Wrap("sentry: dsn: invalid url"));
  if (u->scheme != "http" && u->scheme != "https") return Fail(Error::Text("sentry: dsn: invalid scheme"));
  if (u->Hostname().empty()) return Fail(Error::Text("sentry: dsn: empty host"));
  if (!u->user || u->user->username.empty()) return Fail(Error::Text("sentry: dsn: empty username"));
  Dsn d;
  d.scheme = u->scheme;
  d.public_key = u->user->username;
  d.secret_key = u->user->password;
  d.host = u->host;
  auto port = u->Port();
  if (!port.empty()) {
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (*end != '\0' || p <= 0 || p > 65535) return Fail(Error::Text("sentry: dsn: invalid port"));
    // The scheme's default port is dropped, so the host comes out the same whether or not the
    // address spells it out.
    if ((d.scheme == "http" && p == 80) || (d.scheme == "https" && p == 443)) d.host = u->Hostname();
  }
  std::string_view path = u->path;
  // One trailing slash is ignored, then the last segment is the project and the rest the prefix:
  // "/a/b/42/" gives project "42" and path "/a/b", while "/42" gives project "42" and an empty
  // path.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  d.project_id = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (d.project_id.empty()) return Fail(Error::Text("sentry: dsn: empty project id"));
  d.path = slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
  return d;
}

std::string Dsn::EnvelopeURL() const { return scheme + "://" + host + path + "/api/" + project_id + "/envelope/"; }

std::string Dsn::AuthHeader() const {
  std::string out = "Sentry sentry_version=7, sentry_client=" + std::string(kSdkName) + "/" + SdkVersion() +
                    ", sentry_key=" + public_key;
  if (!secret_key.empty()) out += ", sentry_secret=" + secret_key;
  return out;
}

struct Client::Impl {
  // Must stay declared before http, which is constructed from it; members are initialized in order
  // of declaration.
  std::shared_ptr<httpclient::Transport> transport = std::make_shared<httpclient::Transport>();
  httpclient::HttpClient http;
  // Guards global alone. Being separate from mu, it lets a scope be copied or changed without
  // holding up the queue.
  mutable std::mutex scope_mu;
  Scope global;

  // Guards queue and in_flight; cv signals changes to either.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  // True from the moment an envelope leaves the queue until its send has ended. Without it Flush
  // would report success while the last envelope was still on its way.
  bool in_flight = false;

  // The sender's: ends the sends in flight and, once the queue is empty, the
  // sender itself.
  ScopedContext life = Context::Background().Child();
  std::thread sender;

  explicit Impl(std::chrono::milliseconds send_timeout) : http(transport, send_timeout) {}
};

// The address is parsed before the client exists, so a bad one starts no thread. It is stored
// trimmed because Capture also writes it into each envelope's header.
Result<std::shared_ptr<Client>> Client::Create(ClientOptions options) {
  auto dsn = TRY(Dsn::Parse(options.address));
  options.address = std::string(strings::TrimSpace(options.address));
  return std::shared_ptr<Client>(new Client(std::move(options), std::move(dsn)));
}

Client::Client(ClientOptions options, Dsn dsn)
    : options_(std::move(options)), dsn_(std::move(dsn)), impl_(std::make_unique<Impl>(options_.send_timeout)) {
  // Started in the constructor's body, when all the members it reads through this are ready.
  impl_->sender = std::thread([this] {
    const std::string url = dsn_.EnvelopeURL();
    const std::string auth = dsn_.AuthHeader();
    // The end of the client's life wakes the wait below through a flag read
    // under mu.
    bool ended = false;
    auto wake = impl_->life.ctx().OnDone([&] {
      std::lock_guard lock(impl_->mu);
      ended = true;
      impl_->cv.notify_all();
    });
    while (true) {
      std::string envelope;
      {
        std::unique_lock lock(impl_->mu);
        impl_->cv.wait(lock, [&] { return ended || !impl_->queue.empty(); });
        // Checked by the queue and not by ended: envelopes still waiting when the client ends are
        // taken out and passed to Do with the cancelled context before the thread returns.
        if (impl_->queue.empty()) return;
        envelope = std::move(impl_->queue.front());
        impl_->queue.pop_front();
        // Set under the same lock as the pop, so Flush never finds the queue empty and the flag
        // still false in between. The lock is then released for the send, and captures can go on
        // queueing.
        impl_->in_flight = true;
      }
      httpclient::HttpRequest req;
      req.method = "POST";
      req.url = url;
      req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}};
      req.body = std::move(envelope);
      (void)impl_->http.Do(impl_->life, req);  // a failed send is dropped
      {
        std::lock_guard lock(impl_->mu);
        impl_->in_flight = false;
      }
      impl_->cv.notify_all();
    }
  });
}

Client::~Client() {
  // Cancelling has to come before the join, as a sender waiting on an empty queue would otherwise
  // never wake.
  impl_->life.Cancel(Error::Text("error reports stopped"));
  impl_->sender.join();
}

Scope Client::NewScope() const {
  std::lock_guard lock(impl_->scope_mu);
  return impl_->global;
}

// The callback runs with scope_mu held, so it must not call NewScope or ConfigureScope on this
// client: the mutex is not recursive and the thread would deadlock.
void Client::ConfigureScope(const std::function<void(Scope&)>& change) {
  std::lock_guard lock(impl_->scope_mu);
  change(impl_->global);
}

std::string Client::CaptureMessage(const Scope& scope, std::string_view message) {
  json::Value payload = {{"message", {{"formatted", std::string(message)}}}};
  return Capture(scope, "info", std::move(payload), options_.attach_stacktrace);
}

// Carries no stack, even when attach_stacktrace is set; that option covers messages.
std::string Client::CaptureError(const Scope& scope, std::string_view text) {
  json::Value exception = {{"type", "error"}, {"value", std::string(text)}};
  json::Value payload = {{"exception", {{"values", json::Value::array({exception})}}}};
  return Capture(scope, "error", std::move(payload), false);
}

// The skip of 2 stands for StackTrace and this method, so it must change if another call is put
// between them. The level is set on a copy, which overrides the caller's level and leaves the
// caller's scope alone.
std::string Client::CapturePanic(const Scope& scope, std::string_view value) {
  json::Value exception = {{"type", "panic"},
                           {"value", std::string(value)},
                           {"mechanism", {{"type", "panic"}, {"handled", false}}},
                           {"stacktrace", StackTrace(2)}};
  json::Value payload = {{"exception", {{"values", json::Value::array({exception})}}}};
  Scope fatal = scope;
  fatal.SetLevel("fatal");
  return Capture(fatal, "fatal", std::move(payload), false);
}

std::string Client::Capture(const Scope& scope, std::string_view default_level, json::Value payload, bool stacktrace) {
  const std::string id = NewEventID();
  const std::string now = Timestamp(options_.clock->Now());
  json::Value sdk = {{"name", kSdkName}, {"version", SdkVersion()}};

  json::Value event = std::move(payload);
  event["event_id"] = id;
  event["timestamp"] = now;
  event["platform"] = "native";
  event["level"] = scope.level().empty() ? std::string(default_level) : scope.level();
  event["sdk"] = sdk;
  event["contexts"] = {{"os", {{"name", "Linux"}}}};
  if (!options_.environment.empty()) event["environment"] = options_.environment;
  if (!options_.release.empty()) event["release"] = options_.release;
  if (!scope.tags().empty()) event["tags"] = scope.tags();
  if (!scope.extras().empty()) event["extra"] = scope.extras();
  if (const auto& user = scope.user()) {
    json::Value u = json::Value::object();
    if (!user->id.empty()) u["id"] = user->id;
    if (!user->email.empty()) u["email"] = user->email;
    if (!user->username.empty()) u["username"] = user->username;
    event["user"] = u;
  }
  if (stacktrace) {
    // The skip of 3 stands for StackTrace, Capture and CaptureMessage, the one caller that can ask
    // for a stack here.
    event["threads"] = {{"values", json::Value::array({{{"current", true}, {"stacktrace", StackTrace(3)}}})}};
  }

  std::string body = json::Dump(event);
  // An envelope is a header line, then for each item a header line and its payload. Lengths are in
  // bytes, not characters, and let a reader find an item's end even when attachment data contains
  // newlines.
  std::string envelope =
      json::Dump(json::Value{{"event_id", id}, {"sent_at", now}, {"dsn", options_.address}, {"sdk", sdk}});
  envelope += '\n';
  envelope += json::Dump(json::Value{{"type", "event"}, {"length", body.size()}, {"content_type", "application/json"}});
  envelope += '\n';
  envelope += body;
  envelope += '\n';
  for (const auto& a : scope.attachments()) {
    envelope += json::Dump(json::Value{
        {"type", "attachment"}, {"length", a.data.size()}, {"filename", a.filename}, {"content_type", a.content_type}});
    envelope += '\n';
    envelope += a.data;
    envelope += '\n';
  }

  {
    std::lock_guard lock(impl_->mu);
    // When the queue is full the new event is dropped and the older ones stay. The envelope being
    // sent is no longer counted: a capacity of 64 allows 64 waiting plus one in flight.
    if (impl_->queue.size() >= options_.queue_capacity) return "";
    impl_->queue.push_back(std::move(envelope));
  }
  // Wakes all waiters because the sender and Flush share cv; notify_one could wake a Flush and
  // leave the sender asleep.
  impl_->cv.notify_all();
  return id;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->queue.empty() && !impl_->in_flight; });
}

bool Client::Flush(const Context& ctx) {
  // Taking mu in the callback keeps the signal from falling between the check of ctx and the start
  // of the wait, where it would be lost. For the same reason the callback is registered before
  // this thread locks mu.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return (impl_->queue.empty() && !impl_->in_flight) || ctx.Done(); });
  // Checked again, as the wait may have ended through the context with events still left.
  return impl_->queue.empty() && !impl_->in_flight;
}

}  // namespace zentora::sentryreport

/*
 * Runs HTTP exchanges on a pool of curl handles. RoundTrip checks the request, takes a handle for
 * its scheme and host, sets every option afresh, drives the transfer in its own loop so that
 * limits and cancellation are noticed, gives the handle back and then sorts the outcome into one
 * Error. Impl keeps the idle handles and counters under one mutex, and a janitor thread closes
 * handles that have been idle too long. The failure texts built here are matched again by
 * IsNetworkFailure, RefusedCertificate and IsEndOfStream, so wording and matchers must change
 * together.
 */
#include "internal/httpclient/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/url.h"
#include "internal/httpclient/exchange.h"

namespace zentora::httpclient {
namespace {

using detail::Exchange;
using detail::kCertificateRefused;
using detail::SteadyClock;

// The Transport constructor calls this before it builds Impl, whose Share already uses curl.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// DNS answers and TLS sessions shared by every handle of one transport.
class Share {
 public:
  // Exchanges on several threads use the share at once, so curl needs the lock functions. It keeps
  // `this` as their argument, which is why a Share must stay at one address.
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // curl refuses to free a share that a handle still uses, so the pooled handles must be destroyed
  // first; ~Impl does that in its body, before its members go.
  ~Share() { curl_share_cleanup(sh_); }
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->MutexFor(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->MutexFor(data).unlock(); }
  // One mutex per kind of data, so that a DNS lookup does not wait for a TLS session; the last one
  // covers the rest, such as curl's lock on the share itself.
  std::mutex& MutexFor(curl_lock_data data) {
    switch (data) {
      case CURL_LOCK_DATA_DNS:
        return dns_;
      case CURL_LOCK_DATA_SSL_SESSION:
        return ssl_;
      default:
        return other_;
    }
  }
  CURLSH* sh_;
  std::mutex dns_, ssl_, other_;
};

// One pooled handle: an easy handle and the multi handle that runs it and
// keeps its connection between exchanges.
struct Conn {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string host_key;
  SteadyClock::time_point idle_since;
  bool peer_checked = false;  // its connection passed a request's before_send
};

// Takes a handle that is in no pool and runs no transfer. Closing the connection can take time, so
// callers do this without holding the pool's mutex.
void Destroy(Conn* c) {
  if (!c) return;
  curl_multi_cleanup(c->multi);
  curl_easy_cleanup(c->easy);
  delete c;
}

// The closing quote followed by ": " is what IsNetworkFailure looks for, and the escaping turns
// a"b into "a\"b".
std::string QuoteURL(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The method goes into the request line as written, where a blank or a line break would change the
// line's meaning. Control characters, separators and bytes outside ASCII are refused, and so is an
// empty method.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// The first match wins, whatever its case. A header present without a value gives an empty string,
// an absent one gives nullopt.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// "DELETE" gives "Delete". An empty method reads as "Get" here, but only to label a failure:
// RoundTrip refuses it.
std::string OperationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += strings::ToLower(method.substr(1));
  return out;
}

bool IsNetworkFailure(const Error& failure) {
  static constexpr std::string_view kOps[] = {"Get \"",  "Post \"",    "Put \"",     "Patch \"", "Delete \"",
                                              "Head \"", "Options \"", "Connect \"", "Trace \"", "parse \""};
  std::string text = failure.Text();
  std::string_view t = text;
  size_t pos = 0;
  while (pos <= t.size()) {
    auto rest = t.substr(pos);
    for (auto op : kOps) {
      if (rest.starts_with(op) && rest.find("\": ", op.size()) != std::string_view::npos) return true;
    }
    auto next = t.find(": ", pos);
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  return false;
}

std::optional<std::string> RefusedCertificate(const Error& failure) {
  std::string text = failure.Text();
  auto at = text.find(kCertificateRefused);
  if (at == std::string::npos) return std::nullopt;
  return text.substr(at + kCertificateRefused.size());
}

// Matches the two texts RoundTrip makes: "EOF" when the server closed without a reply and
// "unexpected EOF" when the reply broke off.
bool IsEndOfStream(const Error& failure) {
  std::string text = failure.Text();
  std::string_view t = text;
  return t == "EOF" || t.ends_with(": EOF") || t.find("unexpected EOF") != std::string_view::npos;
}

struct Transport::Impl {
  TransportOptions options;
  Share share;
  mutable std::mutex mu;
  std::deque<Conn*> idle;  // oldest first
  uint64_t exchanges = 0;
  uint64_t connections_opened = 0;
  std::condition_variable janitor_cv;
  bool janitor_waits_for_work = false;                         // under mu: the janitor sleeps until a handle turns idle
  ScopedContext janitor_life = Context::Background().Child();  // cancelled when the transport goes
  std::thread janitor;

  // Started in the body, when all members the thread uses have been built.
  explicit Impl(TransportOptions o) : options(std::move(o)) {
    janitor = std::thread([this] { RunJanitor(janitor_life.ctx()); });
  }

  // The join comes before the loop: after it no other thread of the pool touches `idle`, so no
  // lock is needed.
  ~Impl() {
    janitor_life.Cancel(Error::Text("transport closed"));
    janitor.join();
    for (auto* c : idle) Destroy(c);
  }

  // Takes the idle handles past their time, under mu.
  std::vector<Conn*> TakeExpiredLocked(SteadyClock::time_point now) {
    // Handles join at the back, so the search can stop at the first one still within its time.
    std::vector<Conn*> out;
    while (!idle.empty() && now - idle.front()->idle_since >= options.idle_timeout) {
      out.push_back(idle.front());
      idle.pop_front();
    }
    return out;
  }

  void RunJanitor(const Context& life) {
    // The end of `life` wakes the waits below; the flag it sets is read
    // under mu, so the wake-up cannot fall between a check and a wait.
    bool stopping = false;
    auto wake = life.OnDone([&] {
      std::lock_guard lock(mu);
      stopping = true;
      janitor_cv.notify_all();
    });
    // Declared after `wake`, so on return the mutex is let go first and a callback waiting for it
    // can finish.
    std::unique_lock lock(mu);
    while (!stopping) {
      if (idle.empty()) {
        janitor_waits_for_work = true;
        janitor_cv.wait(lock, [&] { return stopping || !idle.empty(); });
        janitor_waits_for_work = false;
        continue;
      }
      auto when = idle.front()->idle_since + options.idle_timeout;
      if (SteadyClock::now() < when) {
        // Only stopping ends this wait early. A new handle goes to the back and does not bring the
        // time forward; if the front one was taken meanwhile, the janitor wakes, finds nothing due
        // and works out the time again.
        janitor_cv.wait_until(lock, when, [&] { return stopping; });
        continue;
      }
      auto expired = TakeExpiredLocked(SteadyClock::now());
      // The expired handles have left `idle`, so no one else can reach them, and other exchanges
      // need not wait while their connections close.
      lock.unlock();
      for (auto* c : expired) Destroy(c);
      lock.lock();
    }
  }

  // Gives the caller sole use of a handle until Release. Idle handles past their time, whatever
  // their host, are taken out first so that none of them is reused.
  Conn* Acquire(const std::string& host_key) {
    std::vector<Conn*> expired;
    Conn* found = nullptr;
    {
      std::lock_guard lock(mu);
      expired = TakeExpiredLocked(SteadyClock::now());
      // Searches from the newest, whose connection is the likeliest to be still open, and lets the
      // older ones age out.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->host_key == host_key) {
          found = *it;
          // erase needs a forward iterator, and base() points one element past the reverse one;
          // stepping on first makes it name the found handle.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    for (auto* c : expired) Destroy(c);
    if (found) return found;
    auto* c = new Conn;
    c->easy = curl_easy_init();
    c->multi = curl_multi_init();
    // One connection per handle, so the pool's limits on idle handles are limits on idle
    // connections as well.
    curl_multi_setopt(c->multi, CURLMOPT_MAXCONNECTS, 1L);
    return c;
  }

  void Release(Conn* c, const std::string& host_key) {
    c->host_key = host_key;
    c->idle_since = SteadyClock::now();
    std::vector<Conn*> evicted;
    bool wake_janitor = false;
    {
      std::lock_guard lock(mu);
      // A janitor that waits for the oldest handle's time wakes by itself;
      // only one that found nothing idle waits for this.
      wake_janitor = janitor_waits_for_work;
      janitor_waits_for_work = false;
      idle.push_back(c);
      // Counts the handle just added. With a limit of 2 and three idle handles for the host, the
      // one nearest the front goes; the new one stands last and would go only under a limit of 0.
      size_t same = 0;
      for (auto* x : idle) same += x->host_key == host_key;
      for (auto it = idle.begin(); same > options.max_idle_per_host && it != idle.end();) {
        if ((*it)->host_key == host_key) {
          evicted.push_back(*it);
          it = idle.erase(it);
          --same;
        } else {
          ++it;
        }
      }
      // The limit over all hosts drops the oldest handle, even when it belongs to another host.
      while (idle.size() > options.max_idle_connections) {
        evicted.push_back(idle.front());
        idle.pop_front();
      }
    }
    if (wake_janitor) janitor_cv.notify_all();
    for (auto* x : evicted) Destroy(x);
  }
};

Transport::Transport(TransportOptions options) {
  GlobalInit();
  impl_ = std::make_unique<Impl>(std::move(options));
}

Transport::~Transport() = default;

// One lock for all three numbers, so that they belong to the same moment.
Transport::Stats Transport::stats() const {
  std::lock_guard lock(impl_->mu);
  return Stats{impl_->exchanges, impl_->connections_opened, impl_->idle.size()};
}

// Handles in use are not in `idle`: they finish their exchange and return to the pool.
void Transport::CloseIdle() {
  std::deque<Conn*> all;
  {
    std::lock_guard lock(impl_->mu);
    all.swap(impl_->idle);
  }
  for (auto* c : all) Destroy(c);
}

Result<HttpResponse> Transport::RoundTrip(const Context& ctx, const HttpRequest& req,
                                          std::optional<SteadyClock::time_point> deadline) {
  // Without a "?" find gives npos and substr keeps the whole URL. Failures show this text, while
  // the request uses the full one.
  const std::string shown_url = req.hide_query_in_failures ? req.url.substr(0, req.url.find('?')) : req.url;
  const std::string prefix = OperationName(req.method) + " " + QuoteURL(shown_url);
  // Checked before a handle is taken, so a context that has already ended costs no connection.
  if (ctx.Done()) return Fail(ctx.Err().error().Wrap(prefix));
  if (!IsToken(req.method)) return Fail(Error::Text("net/http: invalid method " + QuoteURL(req.method)));

  auto parsed = url::Parse(req.url);
  // Replaces the parser's failure, so that no part of the query can come through in its text.
  if (!parsed && req.hide_query_in_failures) return Fail(Error::Text("parse " + QuoteURL(shown_url) + ": invalid URL"));
  if (!parsed) return Fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail(Error::Text("unsupported protocol scheme " + QuoteURL(parsed->scheme)).Wrap(prefix));
  }
  if (parsed->host.empty()) return Fail(Error::Text("http: no Host in request URL").Wrap(prefix));
  std::string host_key = parsed->scheme + "://" + parsed->host;

  Conn* conn = impl_->Acquire(host_key);
  CURL* e = conn->easy;
  // Clears the options of the previous exchange, among them pointers to its Exchange, which no
  // longer exists. Live connections survive a reset, and peer_checked sits in the Conn, so both
  // carry over.
  curl_easy_reset(e);

  Exchange ex;
  ex.req = &req;
  ex.ctx = &ctx;
  ex.follow_redirects = impl_->options.follow_redirects;
  ex.peer_checked = &conn->peer_checked;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as written: an S3 key may hold "." and ".." segments,
  // and the request was signed over them.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Keeps curl from using signals for its time-outs, which does not work in a process with many
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share.get());
  if (!impl_->options.use_environment_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (impl_->options.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Without this the header lines of a proxy's answer to CONNECT would reach OnHeader, which would
  // take its 200 for the final reply.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(impl_->options.expect_continue_timeout.count()));
  // Keeps curl from reusing a connection older than the pool would keep. curl counts whole seconds
  // here: 1500 ms gives 1, and 200 ms would give 0 and is raised to 1.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::max<int64_t>(
                       1, std::chrono::duration_cast<std::chrono::seconds>(impl_->options.idle_timeout).count())));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (req.transfer_buffer > 0) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(req.transfer_buffer));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(req.transfer_buffer));
  }

  // The earlier of the overall deadline and the context's becomes curl's
  // own time-out too, so that a passed deadline is reported as a time-out.
  auto limit = deadline;
  if (auto d = ctx.Deadline(); d && (!limit || *d < *limit)) limit = d;
  if (limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - SteadyClock::now()).count();
    // To curl 0 means no time-out at all, so a deadline that has just passed becomes 1 ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left)));
  }

  const bool has_body = req.body.has_value() || static_cast<bool>(req.body_source);
  // A POST without a body still goes this way and announces a length of 0; a DELETE without one
  // sends no body, and HEAD never does.
  const bool upload = req.method != "HEAD" && (has_body || req.method == "POST");
  detail::InstallCallbacks(e, ex, upload);
  if (req.method == "HEAD") {
    // Tells curl that no body follows; with the method name alone it would wait for the bytes that
    // Content-Length announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_off_t size = req.body ? static_cast<curl_off_t>(req.body->size()) : req.body_source ? req.body_length : 0;
    // The explicit size lets a body hold zero bytes; from a bare pointer curl would stop at the
    // first. curl does not copy these bytes, so req.body must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
    // A whole body goes out from memory, with the head when it fits one
    // write, instead of through the read callback after it.
    if (req.body && !req.body_source) curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    // Replaces just the method word, so that a PUT or PATCH sends its body by the same path as a
    // POST.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : req.headers) {
    if (strings::EqualFold(k, "Content-Type")) has_content_type = true;
    std::string line = k;
    // "Name;" is curl's way to send a header without a value, whereas "Name:" would remove the
    // header.
    line += v.empty() ? ";" : ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl would label a POST body as a form; a request says its own type.
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

  CURLM* m = conn->multi;
  curl_multi_add_handle(m, e);
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> multi_error;
  std::optional<Error> limit_error;
  {
    // curl_multi_wakeup may be called from another thread, unlike the other multi functions, and
    // ends the poll below at once. The guard lives only in this block, which closes before the
    // handle goes back to the pool.
    auto wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    // Wake often enough to notice the shortest limit within a quarter of it.
    auto poll = std::chrono::milliseconds(1000);
    const auto trickle_window = req.body_sink ? req.trickle_window : std::chrono::milliseconds(0);
    detail::TrickleWindow trickle;
    // A limit of 400 ms gives a poll of 100 ms, 20 s stays at the 1000 ms cap and 12 ms is raised
    // to 5 ms. Limits of zero are off and do not count.
    for (auto limit : {req.first_byte_timeout, req.stall_timeout, trickle_window}) {
      if (limit.count() > 0) poll = std::min(poll, std::max(std::chrono::milliseconds(5), limit / 4));
    }
    const auto start = SteadyClock::now();
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multi_error = Error::Text(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) break;
      if (ctx.Done()) break;
      auto now = SteadyClock::now();
      // Measured from the start of the loop, so connecting and sending the request use up this
      // time too.
      if (!ex.any_byte && req.first_byte_timeout.count() > 0 && now - start >= req.first_byte_timeout) {
        limit_error = Error::Text("no reply within " + detail::FormatDuration(req.first_byte_timeout));
        break;
      }
      // last_byte has no meaning before the first byte, hence the test of any_byte.
      if (ex.any_byte && req.stall_timeout.count() > 0 && now - ex.last_byte >= req.stall_timeout) {
        limit_error = Error::Text("no data received for " + detail::FormatDuration(req.stall_timeout));
        break;
      }
      // Catches a server that sends a few bytes now and then, which would keep resetting the stall
      // limit.
      if (auto slow = trickle.Check(req, ex, now)) {
        limit_error = std::move(slow);
        break;
      }
      mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(poll.count()), nullptr);
      if (mc != CURLM_OK) {
        multi_error = Error::Text(curl_multi_strerror(mc));
        break;
      }
    }
  }
  // After an early break there is normally no DONE message for this handle, so `finished` stays
  // false and the reason comes from the other variables.
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      finished = true;
      result = msg->data.result;
    }
  }
  long new_connections = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &new_connections);
  // Taking out an unfinished transfer makes curl close its HTTP/1 connection, so the next exchange
  // does not start in the middle of an old reply.
  curl_multi_remove_handle(m, e);
  curl_slist_free_all(headers);
  // The buffer is on this call's stack and the handle outlives it. The text already written stays
  // readable for the failures below.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->exchanges;
    impl_->connections_opened += static_cast<uint64_t>(new_connections);
  }
  // From here another thread may own the handle, so the rest uses only locals.
  impl_->Release(conn, host_key);

  std::optional<Error> failure;
  // The order matters: a hook's failure, a limit and a cancelled context are the real causes,
  // while curl would report at best a general abort code for them.
  if (finished && result == CURLE_OK) {
    // done
  } else if (ex.callback_error) {
    failure = *ex.callback_error;
  } else if (limit_error) {
    failure = *limit_error;
  } else if (ctx.Done()) {
    failure = ctx.Err().error();
  } else if (multi_error) {
    failure = *multi_error;
  } else if (result == CURLE_OPERATION_TIMEDOUT) {
    // curl gives the same code when connect_timeout runs out, so that too is reported as a passed
    // deadline.
    failure = Error::DeadlineExceeded();
  } else if (result == CURLE_GOT_NOTHING) {
    failure = Error::Text("EOF");
  } else if (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR) {
    failure = Error::Text(std::string(errbuf[0] ? errbuf : curl_easy_strerror(result)) + ": unexpected EOF");
  } else if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_ISSUER_ERROR ||
             result == CURLE_SSL_PINNEDPUBKEYNOTMATCH || result == CURLE_SSL_INVALIDCERTSTATUS) {
    failure = Error::Text(std::string(kCertificateRefused) + (errbuf[0] ? errbuf : curl_easy_strerror(result)));
  } else {
    failure = Error::Text(errbuf[0] ? errbuf : curl_easy_strerror(result));
  }

  if (!failure) return std::move(ex.resp);
  // Once the final headers are in, the call succeeds and carries the failure in body_error, next
  // to the status and whatever body arrived. A caller must look there before it trusts the body.
  if (ex.headers_done) {
    ex.resp.body_error = failure->Wrap("reading body of " + prefix);
    return std::move(ex.resp);
  }
  return Fail(failure->Wrap(prefix));
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Fixed before the exchange starts, so connecting, redirects and reading the body share one
  // allowance. A time-out of zero or less sets no deadline here.
  if (timeout_.count() > 0) deadline = std::chrono::steady_clock::now() + timeout_;
  return transport_->RoundTrip(ctx, req, deadline);
}

}  // namespace zentora::httpclient

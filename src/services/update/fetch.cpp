/*
 * Runs one GET through libcurl's multi interface on the calling thread and streams the reply into
 * a ReplySink. Fetch sets up the handles, then loops over perform, the limit checks and a poll;
 * libcurl calls OnHeader and OnBody from inside perform, so Transfer needs no lock. The callbacks
 * record when bytes arrive, and the loop reads those marks for its first-byte and stall limits.
 * Once the loop ends, a limit or cancellation is reported first, then a refusal by the sink, then
 * libcurl's own result.
 */
#include "services/update/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

namespace zentora::update {

namespace {

using SteadyClock = std::chrono::steady_clock;

// call_once makes concurrent first fetches wait until libcurl's process-wide setup has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* easy = nullptr;
  ReplySink* sink = nullptr;
  bool began = false;
  bool sink_failed = false;
  SteadyClock::time_point last_byte;
  bool any_byte = false;

  // Status and length are read only at the first body piece or at the end of the transfer; libcurl
  // does not pass on the bodies of redirects it follows, so the values belong to the final reply.
  // Setting `began` first keeps a failed Begin from being repeated.
  Result<void> BeginOnce() {
    if (began) return Ok();
    began = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return sink->Begin(status, static_cast<int64_t>(length));
  }
};

void MarkByte(Transfer* t) {
  t->any_byte = true;
  t->last_byte = SteadyClock::now();
}

// Header lines count as reply bytes, those of a redirect too; from then on the stall limit applies
// instead of the first-byte limit.
size_t OnHeader(char*, size_t size, size_t n, void* user) {
  MarkByte(static_cast<Transfer*>(user));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  MarkByte(t);
  size_t len = size * n;
  // Returning 0 for a non-empty piece makes libcurl abort with a write error; sink_failed lets
  // Fetch tell that refusal from a network failure.
  if (!t->BeginOnce() || !t->sink->Write(std::string_view(data, len))) {
    t->sink_failed = true;
    return 0;
  }
  return len;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

Error CurlFailure(CURLcode code, const char* errbuf) {
  std::string text = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  return Error::Text(std::move(text));
}

}  // namespace

// Only whole seconds are shortened: 20000 ms gives "20s", while 1500 ms stays "1500ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

Result<void> Fetch(const Context& ctx, const std::string& url, const FetchLimits& limits, ReplySink& sink) {
  GlobalInit();
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Error::Text("cannot create an HTTP request"));

  Transfer t;
  t.easy = easy.get();
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  if (curl_easy_setopt(e, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return Fail(Error::Text("parse \"" + url + "\": invalid URL"));
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kMaxPiece));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (limits.total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.first_byte.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.first_byte.count()));
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return Fail(Error::Text("cannot start the HTTP request"));
  // A cancel wakes the poll below at once.
  CURLM* m = multi.get();
  auto wake = ctx.OnDone([m] { curl_multi_wakeup(m); });

  // Poll often enough to notice the shortest limit within about a quarter of it.
  auto poll = std::chrono::milliseconds(250);
  // A limit of 200 ms gives a poll of 50 ms; one of 20 s would give 5 s, so the 250 ms cap holds.
  // The 5 ms floor keeps a tiny limit from turning the loop into a busy wait.
  for (auto limit : {limits.first_byte, limits.stall}) {
    if (limit.count() > 0) poll = std::min(poll, std::max(std::chrono::milliseconds(5), limit / 4));
  }

  const auto start = SteadyClock::now();
  std::optional<Error> failure;
  int running = 1;
  while (true) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      failure = Error::Text("HTTP transfer failed");
      break;
    }
    // Completion is tested before the limits, so a reply that finished in this very pass is not
    // failed as late.
    if (running == 0) break;
    if (ctx.Done()) {
      failure = ctx.Err().error();
      break;
    }
    auto now = SteadyClock::now();
    if (!t.any_byte && limits.first_byte.count() > 0 && now - start >= limits.first_byte) {
      failure = Error::Text("no reply within " + FormatDuration(limits.first_byte));
      break;
    }
    if (t.any_byte && limits.stall.count() > 0 && now - t.last_byte >= limits.stall) {
      failure = Error::Text("no data received for " + FormatDuration(limits.stall));
      break;
    }
    curl_multi_poll(m, nullptr, 0, static_cast<int>(poll.count()), nullptr);
  }

  CURLcode code = CURLE_OK;
  if (!failure) {
    int left = 0;
    // The result has to be read before the handle is removed, because removal drops its pending
    // message.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, e);
  if (failure) return Fail(*failure);
  if (t.sink_failed) return Fail(Error::Text("the reply was refused"));
  if (code != CURLE_OK) return Fail(CurlFailure(code, errbuf));
  // An empty body never reaches OnBody, so Begin runs here; after a body this call just returns
  // Ok.
  if (!t.BeginOnce()) return Fail(Error::Text("the reply was refused"));
  return Ok();
}

}  // namespace zentora::update

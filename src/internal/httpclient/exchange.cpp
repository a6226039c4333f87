/*
 * Turns curl's callbacks for one transfer into the state of an Exchange: the reply, the byte
 * counts, the times and the failure of a caller's hook. InstallCallbacks gives curl the address of
 * the Exchange, and curl calls back while RoundTrip drives the transfer. A callback cannot pass an
 * Error through curl, so it stores it in callback_error and returns the value that aborts the
 * transfer; RoundTrip picks it up afterwards. TrickleWindow is asked from RoundTrip's loop and
 * judges the same counters.
 */
#include "internal/httpclient/exchange.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/strings.h"

namespace zentora::httpclient::detail {
namespace {

// Feeds the first-byte and stall limits of RoundTrip; header lines of interim replies and
// redirects count too.
void MarkByte(Exchange* ex) {
  ex->any_byte = true;
  ex->last_byte = SteadyClock::now();
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status line "HTTP/1.1 200 OK": its code and its reason phrase.
void ReadStatusLine(std::string_view line, int& status, std::string& reason) {
  // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; a line without a blank leaves status 0 and
  // no reason.
  status = 0;
  reason.clear();
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  size_t i = sp + 1;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) status = status * 10 + (line[i] - '0');
  if (i < line.size() && line[i] == ' ') reason = std::string(strings::Trim(line.substr(i + 1), " \t"));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  MarkByte(ex);
  if (ex->headers_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // One transfer may bring several header blocks, say a 100, a redirect and the final reply. A
  // status line starts over, so that headers of an earlier block do not mix with the next.
  if (line.starts_with("HTTP/")) {
    ReadStatusLine(line, ex->pending_status, ex->pending_reason);
    ex->pending_headers.clear();
    return len;
  }
  if (line.empty()) {
    // A redirect that curl follows is not the final reply.
    bool followed = ex->follow_redirects && IsRedirect(ex->pending_status) &&
                    FindHeader(ex->pending_headers, "Location").has_value();
    // A 100 stays pending, while 101 is final though below 200. A 302 without a Location is final
    // even when redirects are followed, since curl has nowhere to go.
    if ((ex->pending_status >= 200 || ex->pending_status == 101) && !followed) {
      ex->headers_done = true;
      ex->resp.status = ex->pending_status;
      ex->resp.reason = std::move(ex->pending_reason);
      ex->resp.headers = std::move(ex->pending_headers);
      // Runs after headers_done is set, so a refusal here still gives RoundTrip's caller the
      // status and headers, with the failure in body_error. Returning 0 for a line that has bytes
      // makes curl abort.
      if (ex->req->on_headers) {
        if (auto r = ex->req->on_headers(ex->resp); !r) {
          ex->callback_error = r.error();
          return 0;
        }
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->pending_headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(strings::Trim(line.substr(colon + 1), " \t")));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  MarkByte(ex);
  ex->body_bytes += static_cast<int64_t>(len);
  if (ex->req->body_sink) {
    const auto entered = SteadyClock::now();
    auto r = ex->req->body_sink(std::string_view(data, len));
    // Kept apart so that a slow sink, such as a busy disk, is not charged to the network by
    // TrickleWindow.
    ex->in_sink += SteadyClock::now() - entered;
    if (!r) {
      ex->callback_error = r.error();
      return 0;
    }
  } else {
    ex->resp.body.append(data, len);
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t max = size * n;
  if (ex->req->body_source) {
    auto r = ex->req->body_source(buf, max);
    if (!r) {
      ex->callback_error = r.error();
      return CURL_READFUNC_ABORT;
    }
    return std::min(*r, max);
  }
  if (!ex->req->body) return 0;
  const std::string& body = *ex->req->body;
  // With room for 4 bytes, a body of 10 leaves as 4, 4 and 2; a further call would copy nothing
  // and return 0, which curl takes as the end.
  size_t k = std::min(max, body.size() - ex->upload_offset);
  std::memcpy(buf, body.data() + ex->upload_offset, k);
  ex->upload_offset += k;
  return k;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // A nonzero result aborts the transfer; RoundTrip then reports the context's own error instead
  // of curl's abort code.
  return ex->ctx->Done() ? 1 : 0;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  // curl seeks when it must send the body again, for example after a redirect that keeps the
  // method. Only a body held in memory can be rewound; one from body_source has already been
  // consumed.
  if (origin != SEEK_SET || !ex->req->body || offset < 0 || static_cast<size_t>(offset) > ex->req->body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ex->upload_offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A new socket: its connection has passed no check yet.
int OnSocket(void* user, curl_socket_t, curlsocktype) {
  *static_cast<Exchange*>(user)->peer_checked = false;
  return CURL_SOCKOPT_OK;
}

// Runs once the connection stands (new or reused) and before any byte of
// the request leaves on it.
int OnConnected(void* user, char* server_ip, char* local_ip, int server_port, int local_port) {
  auto* ex = static_cast<Exchange*>(user);
  // A connection that passed keeps its mark across exchanges, so before_send runs once per socket.
  // A refusal leaves the mark unset and the next request asks again.
  if (ex->req->before_send && !*ex->peer_checked) {
    const ConnectionEnds ends{server_ip ? server_ip : "", static_cast<uint16_t>(server_port), local_ip ? local_ip : "",
                              static_cast<uint16_t>(local_port)};
    if (auto checked = ex->req->before_send(ends); !checked) {
      ex->callback_error = checked.error();
      return CURL_PREREQFUNC_ABORT;
    }
    *ex->peer_checked = true;
  }
  // Reached only after the check has passed. With followed redirects curl comes here for each hop,
  // so on_sending may run more than once.
  ex->request_started = true;
  if (ex->req->on_sending) ex->req->on_sending();
  return CURL_PREREQFUNC_OK;
}

}  // namespace

std::string FormatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  // 20000 gives "20s", 1500 gives "1500ms" and 0 gives "0s".
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

std::optional<Error> TrickleWindow::Check(const HttpRequest& req, const Exchange& ex, SteadyClock::time_point now) {
  if (req.trickle_window.count() <= 0 || !req.body_sink || !ex.headers_done) return std::nullopt;
  if (!open_) {
    Reopen(ex, now);
    return std::nullopt;
  }
  // With a window of 20 s, 25 s on the clock and 8 s of them in the sink, 17 s count and there is
  // no verdict yet.
  if (now - start_ - (ex.in_sink - sink_at_start_) < req.trickle_window) return std::nullopt;
  if (ex.body_bytes - bytes_at_start_ < req.trickle_min_bytes) {
    return Error::Text("less than " + std::to_string(req.trickle_min_bytes) + " bytes received in " +
                       FormatDuration(req.trickle_window));
  }
  // Each window is judged alone: a burst in one does not make up for silence in the next.
  Reopen(ex, now);
  return std::nullopt;
}

void TrickleWindow::Reopen(const Exchange& ex, SteadyClock::time_point now) {
  open_ = true;
  start_ = now;
  bytes_at_start_ = ex.body_bytes;
  sink_at_start_ = ex.in_sink;
}

void InstallCallbacks(CURL* e, Exchange& ex, bool upload) {
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  // curl calls the progress function only when this is off; without it a cancelled context would
  // not abort from inside curl.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &ex);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
  if (upload) {
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
  }
}

}  // namespace zentora::httpclient::detail

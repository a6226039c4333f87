/*
 * Reads requests off a connection, matches them against faults and tokens, and runs them one after
 * another until Serve returns false. ReadHead leaves the bytes after the head in the connection's
 * buffer, and Drain or StreamPart then takes the body from there. The body must be consumed to its
 * exact length before a connection is kept, because the next head starts at the following byte. A
 * request enters the journal once its body is read and before its final reply is sent. Faults,
 * tokens and the journal are shared between connections under `mu`.
 */
#include "fakes/region_file_server_impl.h"

#include <algorithm>
#include <charconv>

#include "base/url.h"

namespace zentora::fakes {

namespace region {

std::optional<int64_t> ToInt(std::string_view s) {
  s = strings::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole string: " 12 " gives 12 and "-5" gives -5, while "12a", "+5"
  // and a value too large for 64 bits give nothing.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that hung up into an error return; without it SIGPIPE could end
    // the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Envelope(int64_t code, std::string_view msg, const json::Value& members) {
  json::OrderedValue v = json::OrderedValue::object();
  v["code"] = code;
  v["msg"] = std::string(msg);
  // Members cross from one JSON type to the other as text. They come after code and msg because
  // the ordered type keeps insertion order.
  for (const auto& [k, m] : members.items()) v[k] = json::OrderedValue::parse(json::Dump(m));
  return json::Dump(v);
}

// A file's times as the file server writes them.
json::Value Stamp(const struct timespec& ts) { return {{"seconds", ts.tv_sec}, {"nanos", ts.tv_nsec}}; }

}  // namespace region

using namespace region;

bool RegionFileServer::Impl::ReadHead(Conn& c, Head& h) {
  size_t end;
  // Each round searches again from `c.pos`, since the blank line may be split between two receives
  // and Fill may reset the buffer.
  while ((end = c.buf.find("\r\n\r\n", c.pos)) == std::string::npos) {
    if (!c.Fill()) return false;
  }
  auto lines = strings::Split(std::string_view(c.buf).substr(c.pos, end - c.pos), "\r\n");
  c.pos = end + 4;
  if (lines.empty()) return false;
  auto parts = strings::Split(lines[0], " ");
  if (parts.size() < 3) return false;
  h.method = parts[0];
  h.target = parts[1];
  auto q = h.target.find('?');
  std::string raw_path = h.target.substr(0, q);
  if (q != std::string::npos) h.raw_query = h.target.substr(q + 1);
  // A path with a malformed escape is kept as it was sent.
  h.path = url::PathUnescape(raw_path).value_or(raw_path);
  for (const auto& [k, v] : url::ParseQueryLenient(h.raw_query)) {
    // A repeated name keeps only its first value.
    if (!v.empty()) h.query.emplace(k, v.front());
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    h.headers.emplace_back(lines[i].substr(0, colon),
                           std::string(strings::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
  }
  // A missing or unreadable length counts as no body.
  h.content_length = ToInt(h.Header("Content-Length").value_or("0")).value_or(0);
  h.close = strings::EqualFold(h.Header("Connection").value_or(""), "close");
  return true;
}

bool RegionFileServer::Impl::Reply(Conn& c, int status, std::string_view body, std::string_view type,
                                   const HeaderList& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  head += "Content-Type: " + std::string(type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
  head += "\r\n";
  return SendAll(c.fd, head) && SendAll(c.fd, body);
}

std::optional<FileFault> RegionFileServer::Impl::MatchFault(const Head& h) {
  std::lock_guard lock(mu);
  // Searched from the back, so the last matching fault in the list wins; once its `times` reach 0,
  // an earlier one can match again.
  for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
    if (it->times == 0) continue;
    if (!it->method.empty() && it->method != h.method) continue;
    if (!it->path.empty() && it->path != h.path) continue;
    bool all = true;
    // Named members must be present with equal values; other members of the query do not matter.
    for (const auto& [k, v] : it->query) {
      auto f = h.query.find(k);
      if (f == h.query.end() || f->second != v) all = false;
    }
    if (!all) continue;
    // A match is itself a use, so this is called once per request. A negative count is never
    // lowered and lasts until cleared.
    if (it->times > 0) --it->times;
    return *it;
  }
  return std::nullopt;
}

std::optional<DownloadFault> RegionFileServer::Impl::MatchDownload(const std::string& path) {
  std::lock_guard lock(mu);
  for (auto it = download_faults.rbegin(); it != download_faults.rend(); ++it) {
    if (it->times == 0) continue;
    // Compared as plain text, so "/a.txt" and "a.txt" are different paths.
    if (!it->path.empty() && it->path != path) continue;
    if (it->times > 0) --it->times;
    return *it;
  }
  return std::nullopt;
}

// The space of a valid token, or nothing.
std::optional<std::string> RegionFileServer::Impl::Authorize(const Head& h) {
  auto auth = h.Header("Authorization").value_or("");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(mu);
  auto it = tokens.find(auth.substr(7));
  if (it == tokens.end() || it->second.revoked) return std::nullopt;
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // An `exp` of 0 means no expiry. Otherwise the token is refused from that second on: with 100 it
  // works at 99 and no longer at 100.
  if (it->second.exp > 0 && now >= it->second.exp) return std::nullopt;
  return it->second.space;
}

// Reads and drops the rest of the body, keeping its first bytes.
bool RegionFileServer::Impl::Drain(Conn& c, int64_t left, std::string& kept) {
  char tmp[kRecvChunk];
  while (left > 0) {
    // Never asks for more than `left`, so the start of a following request stays in the buffer.
    size_t n = c.Read(tmp, static_cast<size_t>(std::min<int64_t>(left, sizeof tmp)));
    if (n == 0) return false;
    if (kept.size() < kJournalBodyLimit) kept.append(tmp, std::min(n, kJournalBodyLimit - kept.size()));
    left -= static_cast<int64_t>(n);
  }
  return true;
}

// Streams the content of a one-part multipart body to `sink`: the part's
// head is parsed off the front, the closing boundary held back from the
// end. Returns the content's length, or nothing when the body is not such
// a form.
std::optional<int64_t> RegionFileServer::Impl::StreamPart(Conn& c, int64_t length, const std::string& boundary,
                                                          const std::function<bool(const char*, size_t)>& sink,
                                                          std::string& kept) {
  const std::string close_mark = "\r\n--" + boundary;
  // The last bytes are held back because they may belong to the closing boundary, which ends in
  // "--" and a line break. With boundary "xyz" the mark has 7 bytes and `hold` is 15: for 1000
  // content bytes and an 11-byte ending read at once, 996 go out in the loop, the mark is found at
  // 4, and the result is 1000.
  const size_t hold = close_mark.size() + 8;
  std::string pending;
  bool in_content = false;
  int64_t left = length;
  int64_t written = 0;
  bool ok = true;
  char tmp[kRecvChunk];
  while (left > 0) {
    size_t n = c.Read(tmp, static_cast<size_t>(std::min<int64_t>(left, sizeof tmp)));
    if (n == 0) return std::nullopt;
    left -= static_cast<int64_t>(n);
    if (kept.size() < kJournalBodyLimit) kept.append(tmp, std::min(n, kJournalBodyLimit - kept.size()));
    pending.append(tmp, n);
    if (!in_content) {
      auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // A wrong opening line only clears `ok`; the body is still read to its end.
      if (!pending.starts_with("--" + boundary + "\r\n")) ok = false;
      pending.erase(0, end + 4);
      in_content = true;
    }
    if (pending.size() > hold) {
      size_t out = pending.size() - hold;
      // After one failure the sink is not called again, but reading goes on.
      if (ok && !sink(pending.data(), out)) ok = false;
      written += static_cast<int64_t>(out);
      pending.erase(0, out);
    }
  }
  if (!in_content || !ok) return std::nullopt;
  auto mark = pending.rfind(close_mark);
  if (mark == std::string::npos) return std::nullopt;
  // Empty content puts the mark at 0: the sink is not called and the result is 0, which is a valid
  // length and not a failure.
  if (mark > 0 && !sink(pending.data(), mark)) return std::nullopt;
  return written + static_cast<int64_t>(mark);
}

std::optional<std::string> RegionFileServer::Impl::BoundaryOf(const Head& h) {
  auto type = h.Header("Content-Type").value_or("");
  auto at = type.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  // Takes the value up to the next parameter and without its quotes: boundary="xyz"; charset=utf-8
  // gives xyz.
  std::string b = type.substr(at + 9);
  if (auto semi = b.find(';'); semi != std::string::npos) b = b.substr(0, semi);
  return std::string(strings::Trim(strings::TrimSpace(b), "\""));
}

void RegionFileServer::Impl::Record(const Head& h, std::string body, int remote_port) {
  RecordedRequest r;
  r.method = h.method;
  r.path = h.path;
  r.target = h.target;
  r.raw_query = h.raw_query;
  r.query = h.query;
  r.headers = h.headers;
  r.body = std::move(body);
  r.remote_port = remote_port;
  std::lock_guard lock(mu);
  journal.push_back(std::move(r));
  cv.notify_all();
}

// Serves one request; false ends the connection.
bool RegionFileServer::Impl::Serve(Conn& c, int remote_port) {
  Head h;
  if (!ReadHead(c, h)) return false;
  // Taken before the fault is matched and the body read, so a Release() that comes meanwhile still
  // frees a held reply.
  const uint64_t gen = server.generation();
  auto fault = MatchFault(h);
  // A client that sent Expect may wait for this before sending its body, so it must go out before
  // any body is read.
  if (strings::EqualFold(h.Header("Expect").value_or(""), "100-continue")) {
    if (!SendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  // A fault that only holds does not replace the reply; the request is carried out and answered as
  // usual after the release.
  const bool replaced = fault && (fault->status || fault->code);
  if (h.method == "GET" && h.path.starts_with("/public/") && !replaced) {
    std::string kept_public;
    if (!Drain(c, h.content_length, kept_public)) return false;
    Record(h, std::move(kept_public), remote_port);
    // Cuts "/public" but keeps the slash: "/public/a.txt" becomes "/a.txt".
    auto file = Resolve("public", h.path.substr(7));
    struct stat st {};
    if (!file || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return Reply(c, 404, "", "text/plain") && !h.close;
    }
    return SendFile(c, h, *file, static_cast<int64_t>(st.st_size)) && !h.close;
  }
  auto space = Authorize(h);
  std::string kept;
  std::function<bool()> answer;

  // Upload reads the body itself; in all other cases it is dropped here, exactly once.
  if (replaced || !space || h.method != "POST") {
    if (!Drain(c, h.content_length, kept)) return false;
  }
  if (!replaced && space && h.method == "POST") {
    auto body = Upload(c, h, *space, kept);
    if (!body) return false;
    // The upload is already carried out at this point; only its reply waits, so a held upload has
    // taken effect while the client still waits.
    answer = [&, b = *body] { return Reply(c, 200, b); };
  }
  Record(h, std::move(kept), remote_port);

  // Comes after Record, so a test can see the request in the journal while its reply is held.
  if (fault && fault->hold && WaitForRelease(gen)) return false;
  if (replaced) {
    // With both set, `code` wins over `status`.
    if (fault->code) return Reply(c, 200, Envelope(*fault->code, fault->msg)) && !h.close;
    return Reply(c, *fault->status, fault->body, "text/plain; charset=utf-8") && !h.close;
  }
  // A refused token is reported inside the envelope, with HTTP status 200.
  if (!space) return Reply(c, 200, Envelope(kCodeTokenRefused, "无操作权限，请联系客服")) && !h.close;
  if (answer) return answer() && !h.close;
  if (h.path == "/fs" && h.method == "GET") return Get(c, h, *space) && !h.close;
  if (h.path == "/fs" && h.method == "PATCH") return Reply(c, 200, Rename(h, *space)) && !h.close;
  if (h.path == "/fs" && h.method == "DELETE") return Reply(c, 200, Delete(h, *space)) && !h.close;
  if (h.path == "/fs/stat" && h.method == "GET" && file_status) return Reply(c, 200, Stat(h, *space)) && !h.close;
  return Reply(c, 404, "404 page not found", "text/plain") && !h.close;
}

void RegionFileServer::Impl::ServeConnection(int fd, int remote_port) {
  Conn c{this, fd, {}, 0};
  // One Conn serves all requests of the connection, so bytes received ahead of the next request
  // are not lost.
  while (Serve(c, remote_port)) {
  }
}

}  // namespace zentora::fakes

#include "fakes/region_file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "fakes/raw_server.h"

namespace zentora::fakes {
namespace {

namespace stdfs = std::filesystem;

constexpr size_t kJournalBodyLimit = 64 * 1024;
constexpr size_t kRecvChunk = 256 * 1024;
constexpr int64_t kCodeTokenRefused = 7;
constexpr int64_t kCodeNotFound = 15;

std::string Base64URL(std::string_view data) {
  std::string s = encoding::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::optional<int64_t> ToInt(std::string_view s) {
  s = strings::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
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
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Envelope(int64_t code, std::string_view msg, const json::Value& members = json::Value::object()) {
  json::OrderedValue v = json::OrderedValue::object();
  v["code"] = code;
  v["msg"] = std::string(msg);
  for (const auto& [k, m] : members.items()) v[k] = json::OrderedValue::parse(json::Dump(m));
  return json::Dump(v);
}

// A file's times as the file server writes them.
json::Value Stamp(const struct timespec& ts) { return {{"seconds", ts.tv_sec}, {"nanos", ts.tv_nsec}}; }

}  // namespace

struct RegionFileServer::Impl {
  stdfs::path root;
  RawServer server;  // connections, and the hold switch of faults

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> journal;
  std::vector<FileFault> faults;
  std::vector<DownloadFault> download_faults;
  std::atomic<int64_t> download_pace{0};  // body bytes a second; 0: unpaced
  std::atomic<bool> file_status{false};   // GET /fs/stat answered
  struct TokenInfo {
    std::string space;
    int64_t exp = 0;
    bool revoked = false;
  };
  std::map<std::string, TokenInfo> tokens;
  // Rewrites of a file by PutFile, part of its validator.
  std::map<std::string, uint64_t> versions;
  std::vector<std::string> token_order;
  uint64_t token_serial = 0;
  struct PendingUpload {
    std::string space;
    std::string file_name;
    int64_t file_size = 0;
    int64_t block_size = 0;
    stdfs::path data;
    std::set<int64_t> held;
  };
  std::map<std::string, PendingUpload> uploads;
  // Made-up listing entries by folder file.
  std::map<std::string, std::vector<json::Value>> extra_entries;
  uint64_t temp_serial = 0;

  // ------------------------------------------------------------ files

  // The file of a space for a remote path; nothing when the path climbs out.
  std::optional<stdfs::path> Resolve(const std::string& space, std::string_view remote) const {
    stdfs::path base = root / "spaces" / space;
    stdfs::path out = base;
    for (auto& part : strings::Split(remote, "/")) {
      if (part.empty() || part == ".") continue;
      if (part == "..") return std::nullopt;
      out /= part;
    }
    return out;
  }

  stdfs::path TempPath() {
    std::lock_guard lock(mu);
    return root / "tmp" / ("t" + std::to_string(++temp_serial));
  }

  // ------------------------------------------------------------ connections

  struct Conn {
    Impl* impl;
    int fd;
    std::string buf;
    size_t pos = 0;

    bool Fill() {
      if (pos > 0 && pos == buf.size()) {
        buf.clear();
        pos = 0;
      }
      char tmp[kRecvChunk];
      while (true) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
      }
    }
    // Up to `max` bytes of the body: buffered ones first.
    size_t Read(char* out, size_t max) {
      if (pos == buf.size() && !Fill()) return 0;
      size_t k = std::min(max, buf.size() - pos);
      std::memcpy(out, buf.data() + pos, k);
      pos += k;
      if (pos == buf.size()) {
        buf.clear();
        pos = 0;
      }
      return k;
    }
  };

  struct Head {
    std::string method;
    std::string target;
    std::string path;
    std::string raw_query;
    std::map<std::string, std::string> query;
    HeaderList headers;
    int64_t content_length = 0;
    bool close = false;
    std::optional<std::string> Header(std::string_view name) const {
      for (const auto& [k, v] : headers) {
        if (strings::EqualFold(k, name)) return v;
      }
      return std::nullopt;
    }
  };

  bool ReadHead(Conn& c, Head& h) {
    size_t end;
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
    h.path = url::PathUnescape(raw_path).value_or(raw_path);
    for (const auto& [k, v] : url::ParseQueryLenient(h.raw_query)) {
      if (!v.empty()) h.query.emplace(k, v.front());
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      h.headers.emplace_back(lines[i].substr(0, colon),
                             std::string(strings::TrimSpace(std::string_view(lines[i]).substr(colon + 1))));
    }
    h.content_length = ToInt(h.Header("Content-Length").value_or("0")).value_or(0);
    h.close = strings::EqualFold(h.Header("Connection").value_or(""), "close");
    return true;
  }

  bool Reply(Conn& c, int status, std::string_view body, std::string_view type = "application/json",
             const HeaderList& extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    head += "Content-Type: " + std::string(type) + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
    head += "\r\n";
    return SendAll(c.fd, head) && SendAll(c.fd, body);
  }

  // Waits until Release() after `gen`, or Stop(); true when stopping.
  bool WaitForRelease(uint64_t gen) { return server.WaitForRelease(gen); }

  std::optional<FileFault> MatchFault(const Head& h) {
    std::lock_guard lock(mu);
    for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
      if (it->times == 0) continue;
      if (!it->method.empty() && it->method != h.method) continue;
      if (!it->path.empty() && it->path != h.path) continue;
      bool all = true;
      for (const auto& [k, v] : it->query) {
        auto f = h.query.find(k);
        if (f == h.query.end() || f->second != v) all = false;
      }
      if (!all) continue;
      if (it->times > 0) --it->times;
      return *it;
    }
    return std::nullopt;
  }

  std::optional<DownloadFault> MatchDownload(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = download_faults.rbegin(); it != download_faults.rend(); ++it) {
      if (it->times == 0) continue;
      if (!it->path.empty() && it->path != path) continue;
      if (it->times > 0) --it->times;
      return *it;
    }
    return std::nullopt;
  }

  // The space of a valid token, or nothing.
  std::optional<std::string> Authorize(const Head& h) {
    auto auth = h.Header("Authorization").value_or("");
    if (!auth.starts_with("Bearer ")) return std::nullopt;
    std::lock_guard lock(mu);
    auto it = tokens.find(auth.substr(7));
    if (it == tokens.end() || it->second.revoked) return std::nullopt;
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (it->second.exp > 0 && now >= it->second.exp) return std::nullopt;
    return it->second.space;
  }

  // Reads and drops the rest of the body, keeping its first bytes.
  bool Drain(Conn& c, int64_t left, std::string& kept) {
    char tmp[kRecvChunk];
    while (left > 0) {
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
  std::optional<int64_t> StreamPart(Conn& c, int64_t length, const std::string& boundary,
                                    const std::function<bool(const char*, size_t)>& sink, std::string& kept) {
    const std::string close_mark = "\r\n--" + boundary;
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
        if (!pending.starts_with("--" + boundary + "\r\n")) ok = false;
        pending.erase(0, end + 4);
        in_content = true;
      }
      if (pending.size() > hold) {
        size_t out = pending.size() - hold;
        if (ok && !sink(pending.data(), out)) ok = false;
        written += static_cast<int64_t>(out);
        pending.erase(0, out);
      }
    }
    if (!in_content || !ok) return std::nullopt;
    auto mark = pending.rfind(close_mark);
    if (mark == std::string::npos) return std::nullopt;
    if (mark > 0 && !sink(pending.data(), mark)) return std::nullopt;
    return written + static_cast<int64_t>(mark);
  }

  std::optional<std::string> BoundaryOf(const Head& h) {
    auto type = h.Header("Content-Type").value_or("");
    auto at = type.find("boundary=");
    if (at == std::string::npos) return std::nullopt;
    std::string b = type.substr(at + 9);
    if (auto semi = b.find(';'); semi != std::string::npos) b = b.substr(0, semi);
    return std::string(strings::Trim(strings::TrimSpace(b), "\""));
  }

  // ------------------------------------------------------------ routes

  void Record(const Head& h, std::string body, int remote_port) {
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
  bool Serve(Conn& c, int remote_port) {
    Head h;
    if (!ReadHead(c, h)) return false;
    const uint64_t gen = server.generation();
    auto fault = MatchFault(h);
    if (strings::EqualFold(h.Header("Expect").value_or(""), "100-continue")) {
      if (!SendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    const bool replaced = fault && (fault->status || fault->code);
    if (h.method == "GET" && h.path.starts_with("/public/") && !replaced) {
      std::string kept_public;
      if (!Drain(c, h.content_length, kept_public)) return false;
      Record(h, std::move(kept_public), remote_port);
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

    if (replaced || !space || h.method != "POST") {
      if (!Drain(c, h.content_length, kept)) return false;
    }
    if (!replaced && space && h.method == "POST") {
      auto body = Upload(c, h, *space, kept);
      if (!body) return false;
      answer = [&, b = *body] { return Reply(c, 200, b); };
    }
    Record(h, std::move(kept), remote_port);

    if (fault && fault->hold && WaitForRelease(gen)) return false;
    if (replaced) {
      if (fault->code) return Reply(c, 200, Envelope(*fault->code, fault->msg)) && !h.close;
      return Reply(c, *fault->status, fault->body, "text/plain; charset=utf-8") && !h.close;
    }
    if (!space) return Reply(c, 200, Envelope(kCodeTokenRefused, "无操作权限，请联系客服")) && !h.close;
    if (answer) return answer() && !h.close;
    if (h.path == "/fs" && h.method == "GET") return Get(c, h, *space) && !h.close;
    if (h.path == "/fs" && h.method == "PATCH") return Reply(c, 200, Rename(h, *space)) && !h.close;
    if (h.path == "/fs" && h.method == "DELETE") return Reply(c, 200, Delete(h, *space)) && !h.close;
    if (h.path == "/fs/stat" && h.method == "GET" && file_status) return Reply(c, 200, Stat(h, *space)) && !h.close;
    return Reply(c, 404, "404 page not found", "text/plain") && !h.close;
  }

  // POST /fs (folder creation or single upload) and POST /fs/block_file.
  // The reply body, or nothing when the connection broke.
  std::optional<std::string> Upload(Conn& c, const Head& h, const std::string& space, std::string& kept) {
    auto boundary = BoundaryOf(h);
    auto drop = [&](std::string reply) -> std::optional<std::string> {
      if (!Drain(c, h.content_length, kept)) return std::nullopt;
      return reply;
    };
    if (!boundary) return drop(Envelope(4, "bad form"));
    if (h.path == "/fs") {
      auto path = h.query.count("path") ? h.query.at("path") : "";
      auto file = Resolve(space, path);
      if (!file || path.empty()) return drop(Envelope(4, "bad path"));
      if (path.ends_with('/')) {
        auto n = StreamPart(
            c, h.content_length, *boundary, [](const char*, size_t) { return true; }, kept);
        if (!n) return std::nullopt;
        std::error_code ec;
        stdfs::create_directories(*file, ec);
        return Envelope(0, "success");
      }
      auto tmp = TempPath();
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return drop(Envelope(5, "cannot store"));
      auto n = StreamPart(
          c, h.content_length, *boundary,
          [fd](const char* d, size_t k) { return ::write(fd, d, k) == static_cast<ssize_t>(k); }, kept);
      ::close(fd);
      if (!n) {
        ::unlink(tmp.c_str());
        return std::nullopt;
      }
      std::error_code ec;
      stdfs::create_directories(file->parent_path(), ec);
      stdfs::rename(tmp, *file, ec);
      return Envelope(ec ? 5 : 0, ec ? "cannot store" : "success");
    }
    if (h.path == "/fs/block_file") return Block(c, h, space, *boundary, kept);
    return drop(Envelope(4, "unknown route"));
  }

  std::optional<std::string> Block(Conn& c, const Head& h, const std::string& space, const std::string& boundary,
                                   std::string& kept) {
    auto q = [&](const char* k) { return h.query.count(k) ? h.query.at(k) : std::string(); };
    auto index = ToInt(q("block_index"));
    auto block_size = ToInt(q("block_size"));
    auto file_size = ToInt(q("file_size"));
    const std::string checksum = q("checksum");
    const std::string file_name = q("file_name");
    auto drop = [&](std::string reply) -> std::optional<std::string> {
      if (!Drain(c, h.content_length, kept)) return std::nullopt;
      return reply;
    };
    if (!index || !block_size || !file_size || *block_size <= 0 || *file_size < 0 || checksum.empty() ||
        q("checksum_alg") != "1" || !Resolve(space, file_name)) {
      return drop(Envelope(4, "bad block query"));
    }
    const int64_t blocks = *file_size / *block_size + (*file_size % *block_size ? 1 : 0);
    if (*index < 0 || *index >= blocks) return drop(Envelope(4, "block index out of range"));
    const int64_t offset = *index * *block_size;
    const int64_t want = std::min(*block_size, *file_size - offset);

    stdfs::path data;
    {
      std::lock_guard lock(mu);
      auto& up = uploads[checksum];
      if (up.data.empty()) {
        up.space = space;
        up.file_name = file_name;
        up.file_size = *file_size;
        up.block_size = *block_size;
        up.data = root / "tmp" / ("upload-" + checksum);
      }
      if (up.file_size != *file_size || up.block_size != *block_size || up.file_name != file_name) {
        data.clear();
      } else {
        data = up.data;
      }
    }
    if (data.empty()) return drop(Envelope(4, "checksum names another upload"));
    int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return drop(Envelope(5, "cannot store"));
    int64_t at = offset;
    auto n = StreamPart(
        c, h.content_length, boundary,
        [&](const char* d, size_t k) {
          bool ok = ::pwrite(fd, d, k, at) == static_cast<ssize_t>(k);
          at += static_cast<int64_t>(k);
          return ok;
        },
        kept);
    ::close(fd);
    if (!n) return std::nullopt;
    if (*n != want) return Envelope(4, "block length " + std::to_string(*n) + " != " + std::to_string(want));

    json::Value written = json::Value::object();
    std::optional<PendingUpload> finished;
    {
      std::lock_guard lock(mu);
      auto& up = uploads[checksum];
      up.held.insert(*index);
      for (auto i : up.held) written[std::to_string(i)] = true;
      if (static_cast<int64_t>(up.held.size()) == blocks) {
        finished = up;
        uploads.erase(checksum);
      }
    }
    if (finished) {
      auto file = *Resolve(finished->space, finished->file_name);
      std::error_code ec;
      stdfs::create_directories(file.parent_path(), ec);
      if (::truncate(finished->data.c_str(), finished->file_size) != 0)
        ec = std::error_code(errno, std::generic_category());
      if (!ec) stdfs::rename(finished->data, file, ec);
      if (ec) return Envelope(5, "cannot assemble");
    }
    return Envelope(0, "success", {{"info", {{"blkWritten", written}}}});
  }

  std::string Rename(const Head& h, const std::string& space) {
    auto from = Resolve(space, h.query.count("path") ? h.query.at("path") : "");
    auto to = Resolve(space, h.query.count("target") ? h.query.at("target") : "");
    if (!from || !to) return Envelope(4, "bad path");
    std::error_code ec;
    if (!stdfs::exists(*from, ec)) return Envelope(kCodeNotFound, "文件不存在");
    stdfs::create_directories(to->parent_path(), ec);
    stdfs::rename(*from, *to, ec);
    return ec ? Envelope(5, ec.message()) : Envelope(0, "success");
  }

  std::string Delete(const Head& h, const std::string& space) {
    auto path = Resolve(space, h.query.count("path") ? h.query.at("path") : "");
    if (!path) return Envelope(4, "bad path");
    std::error_code ec;
    if (!stdfs::exists(*path, ec)) return Envelope(kCodeNotFound, "文件不存在");
    stdfs::remove_all(*path, ec);
    return ec ? Envelope(5, ec.message()) : Envelope(0, "success");
  }

  // GET /fs/stat: a file's name and size, or code 15 when there is none.
  std::string Stat(const Head& h, const std::string& space) {
    auto path = Resolve(space, h.query.count("path") ? h.query.at("path") : "");
    if (!path) return Envelope(4, "bad path");
    std::error_code ec;
    if (!stdfs::is_regular_file(*path, ec)) return Envelope(kCodeNotFound, "文件不存在");
    const auto size = static_cast<int64_t>(stdfs::file_size(*path, ec));
    return Envelope(0, "success", {{"stat", {{"name", path->filename().string()}, {"size", size}}}});
  }

  bool Get(Conn& c, const Head& h, const std::string& space) {
    const std::string path = h.query.count("path") ? h.query.at("path") : "";
    auto file = Resolve(space, path);
    if (!file) return Reply(c, 200, Envelope(4, "bad path"));
    struct stat st {};
    bool found = ::stat(file->c_str(), &st) == 0;
    if (path.ends_with('/') || (found && S_ISDIR(st.st_mode))) {
      if (!found) {
        if (path == "/" || path.empty())
          return Reply(c, 200, Envelope(0, "success", {{"infos", json::Value::array()}}));
        return Reply(c, 200, Envelope(kCodeNotFound, "文件不存在"));
      }
      json::Value infos = json::Value::array();
      std::vector<stdfs::directory_entry> entries;
      std::error_code ec;
      for (const auto& e : stdfs::directory_iterator(*file, ec)) entries.push_back(e);
      std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path() < b.path(); });
      for (const auto& e : entries) {
        struct stat es {};
        if (::stat(e.path().c_str(), &es) != 0) continue;
        infos.push_back({{"name", e.path().filename().string()},
                         {"size", S_ISDIR(es.st_mode) ? 0 : static_cast<int64_t>(es.st_size)},
                         {"createTime", Stamp(es.st_ctim)},
                         {"modTime", Stamp(es.st_mtim)},
                         {"ownerId", 0},
                         {"isDir", S_ISDIR(es.st_mode)}});
      }
      {
        std::lock_guard lock(mu);
        if (auto it = extra_entries.find(file->string()); it != extra_entries.end()) {
          for (const auto& e : it->second) infos.push_back(e);
        }
      }
      return Reply(c, 200, Envelope(0, "success", {{"infos", infos}}));
    }
    if (!found) return Reply(c, 200, Envelope(kCodeNotFound, "文件不存在"));
    return SendFile(c, h, *file, static_cast<int64_t>(st.st_size));
  }

  // A strong validator of the file as it is now: its inode, size,
  // modification time and PutFile rewrites.
  std::string ETag(const stdfs::path& file) const {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "";
    uint64_t version = 0;
    {
      std::lock_guard lock(mu);
      if (auto it = versions.find(file.string()); it != versions.end()) version = it->second;
    }
    char buf[128];
    std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx.%lx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                  static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(version));
    return buf;
  }

  // The file's modification time as an HTTP date.
  static std::string LastModified(const stdfs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "";
    struct tm tm {};
    ::gmtime_r(&st.st_mtim.tv_sec, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  bool SendFile(Conn& c, const Head& h, const stdfs::path& file, int64_t size) {
    auto fault = MatchDownload(h.query.count("path") ? h.query.at("path") : "");
    // The name percent-encoded (RFC 5987): a name may hold anything a file
    // system allows, a newline included, and must never break the head.
    const std::string disposition = "attachment; filename*=UTF-8''" + url::PathEscape(file.filename().string());
    if (fault && fault->json_body) {
      HeaderList extra;
      if (fault->disposition) extra.emplace_back("Content-Disposition", disposition);
      return Reply(c, 200, *fault->json_body, "application/json; charset=utf-8", extra);
    }
    int status = 200;
    int64_t start = 0;
    int64_t length = size;
    const std::string etag = ETag(file);
    const std::string modified = LastModified(file);
    HeaderList extra{
        {"Accept-Ranges", "bytes"}, {"Content-Disposition", disposition}, {"ETag", etag}, {"Last-Modified", modified}};
    // If-Range: the range applies only to the version it names.
    auto if_range = h.Header("If-Range");
    const bool same_version = !if_range || (fault && fault->ignore_if_range) ||
                              (if_range->starts_with('"') ? *if_range == etag : *if_range == modified);
    if (auto range = h.Header("Range"); same_version && range && range->starts_with("bytes=")) {
      auto wanted = range->substr(6);
      auto asked = ToInt(wanted.substr(0, wanted.find('-'))).value_or(0);
      RangeReply mode = fault ? fault->range : RangeReply::kHonour;
      if (mode == RangeReply::kHonour && asked >= size) {
        return Reply(
            c, 416, "", "text/plain",
            {{"Content-Range", "bytes */" + std::to_string(size)}, {"ETag", etag}, {"Last-Modified", modified}});
      }
      if (mode != RangeReply::kIgnore) {
        status = 206;
        start = asked;
        if (mode == RangeReply::kWrongStart) start = std::max<int64_t>(0, asked - fault->wrong_start_shift);
        start = std::min(start, size);
        length = size - start;
        extra.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" +
                                                std::to_string(size));
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    head += "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
    head += "\r\n";
    if (!SendAll(c.fd, head)) return false;

    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const uint64_t gen = server.generation();
    off_t at = start;
    int64_t sent = 0;
    // Paced: a tenth of the pace, then a tenth of a second's wait (cut
    // short by Stop()).
    const int64_t pace = download_pace.load();
    const int64_t slice = pace > 0 ? std::max<int64_t>(pace / 10, 1) : int64_t{1} << 22;
    auto send_until = [&](int64_t limit) {
      while (sent < limit) {
        ssize_t n = ::sendfile(c.fd, fd, &at, static_cast<size_t>(std::min<int64_t>(limit - sent, slice)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += n;
        if (pace > 0 && sent < limit && server.WaitForStop(std::chrono::milliseconds(100))) return false;
      }
      return true;
    };
    if (fault && fault->cut_after) {
      send_until(std::min(*fault->cut_after, length));
      return false;
    }
    if (fault && fault->stall_after) {
      if (!send_until(std::min(*fault->stall_after, length))) return false;
      if (WaitForRelease(gen)) return false;
    }
    return send_until(length);
  }

  void ServeConnection(int fd, int remote_port) {
    Conn c{this, fd, {}, 0};
    while (Serve(c, remote_port)) {
    }
  }
};

RegionFileServer::RegionFileServer() : impl_(std::make_unique<Impl>()) {
  std::string tmpl = (stdfs::temp_directory_path() / "zentora-region-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) impl_->root = tmpl;
  std::error_code ec;
  stdfs::create_directories(impl_->root / "tmp", ec);
  stdfs::create_directories(impl_->root / "spaces", ec);
}

RegionFileServer::~RegionFileServer() {
  Stop();
  std::error_code ec;
  if (!impl_->root.empty()) stdfs::remove_all(impl_->root, ec);
}

Result<void> RegionFileServer::Start() {
  return impl_->server.Start([impl = impl_.get()](int fd, int remote_port) { impl->ServeConnection(fd, remote_port); });
}

void RegionFileServer::Stop() { impl_->server.Stop(); }

int RegionFileServer::port() const { return impl_->server.port(); }

std::string RegionFileServer::URL() const { return impl_->server.URL(); }

std::string RegionFileServer::IssueToken(const std::string& space, int64_t exp_unix, bool jwt) {
  std::lock_guard lock(impl_->mu);
  auto serial = ++impl_->token_serial;
  std::string token;
  if (jwt) {
    json::OrderedValue claims = json::OrderedValue::object();
    if (exp_unix > 0) claims["exp"] = exp_unix;
    claims["space"] = space;
    claims["jti"] = serial;
    token = Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URL(json::Dump(claims)) + "." +
            Base64URL("signature-" + std::to_string(serial));
  } else {
    token = "opaque-" + std::to_string(serial) + "-" + space;
  }
  impl_->tokens[token] = Impl::TokenInfo{space, exp_unix, false};
  impl_->token_order.push_back(token);
  return token;
}

void RegionFileServer::AcceptToken(const std::string& token, const std::string& space, int64_t exp_unix) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens[token] = Impl::TokenInfo{space, exp_unix, false};
  impl_->token_order.push_back(token);
}

void RegionFileServer::RevokeToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->tokens.find(token); it != impl_->tokens.end()) it->second.revoked = true;
}

std::vector<std::string> RegionFileServer::IssuedTokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->token_order;
}

std::filesystem::path RegionFileServer::SpaceRoot(const std::string& space) const {
  return impl_->root / "spaces" / space;
}

void RegionFileServer::PutFile(const std::string& space, std::string_view path, std::string_view bytes) {
  auto file = impl_->Resolve(space, path);
  if (!file) return;
  std::error_code ec;
  stdfs::create_directories(file->parent_path(), ec);
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->versions[file->string()];
  }
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string RegionFileServer::ETagOf(const std::string& space, std::string_view path) const {
  auto file = impl_->Resolve(space, path);
  return file ? impl_->ETag(*file) : std::string();
}

std::optional<std::string> RegionFileServer::ReadFile(const std::string& space, std::string_view path) const {
  auto file = impl_->Resolve(space, path);
  if (!file) return std::nullopt;
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

bool RegionFileServer::Exists(const std::string& space, std::string_view path) const {
  auto file = impl_->Resolve(space, path);
  std::error_code ec;
  return file && stdfs::exists(*file, ec);
}

std::vector<int64_t> RegionFileServer::HeldBlocks(const std::string& checksum) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->uploads.find(checksum);
  if (it == impl_->uploads.end()) return {};
  return {it->second.held.begin(), it->second.held.end()};
}

void RegionFileServer::AddListingEntry(const std::string& space, std::string_view folder, std::string name, bool is_dir,
                                       int64_t size) {
  auto dir = impl_->Resolve(space, folder);
  if (!dir) return;
  json::Value stamp = {{"seconds", 0}, {"nanos", 0}};
  std::lock_guard lock(impl_->mu);
  impl_->extra_entries[dir->string()].push_back({{"name", std::move(name)},
                                                 {"size", size},
                                                 {"createTime", stamp},
                                                 {"modTime", stamp},
                                                 {"ownerId", 0},
                                                 {"isDir", is_dir}});
}

std::string RegionFileServer::PublicURL(std::string_view path) const {
  std::string p(path);
  if (!p.starts_with('/')) p = "/" + p;
  return URL() + "/public" + p;
}

void RegionFileServer::SetDownloadFault(DownloadFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->download_faults.push_back(std::move(fault));
}

void RegionFileServer::SetDownloadPace(int64_t bytes_per_second) {
  impl_->download_pace.store(std::max<int64_t>(bytes_per_second, 0));
}

void RegionFileServer::SetFault(FileFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void RegionFileServer::AnswerFileStatus(bool on) { impl_->file_status = on; }

void RegionFileServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
  impl_->download_faults.clear();
}

void RegionFileServer::Release() { impl_->server.Release(); }

std::vector<RecordedRequest> RegionFileServer::Journal() const {
  std::lock_guard lock(impl_->mu);
  return impl_->journal;
}

std::vector<RecordedRequest> RegionFileServer::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->journal) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void RegionFileServer::ClearJournal() {
  std::lock_guard lock(impl_->mu);
  impl_->journal.clear();
}

bool RegionFileServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->journal.size() >= n; });
}

size_t RegionFileServer::ConnectionsAccepted() const { return impl_->server.accepted(); }

}  // namespace zentora::fakes

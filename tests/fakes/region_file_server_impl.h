// The inside of the region file server stand-in, shared by its three
// sources: region_file_server.cpp (what a test sets and reads: tokens,
// files, faults, the journal), region_file_server_wire.cpp (reading a
// request, matching faults and tokens, serving a connection) and
// region_file_server_routes.cpp (what each route answers).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "fakes/raw_server.h"
#include "fakes/region_file_server.h"

namespace zentora::fakes {

namespace stdfs = std::filesystem;

namespace region {

inline constexpr size_t kJournalBodyLimit = 64 * 1024;
inline constexpr size_t kRecvChunk = 256 * 1024;
inline constexpr int64_t kCodeTokenRefused = 7;
inline constexpr int64_t kCodeNotFound = 15;

// A whole decimal number (blanks around it allowed), or nothing.
std::optional<int64_t> ToInt(std::string_view s);
// The reason phrase of a status the server sends.
std::string Reason(int status);
bool SendAll(int fd, std::string_view data);
// The service's envelope {code, msg, ...members} in that order.
std::string Envelope(int64_t code, std::string_view msg, const json::Value& members = json::Value::object());
// A file's times as the file server writes them.
json::Value Stamp(const struct timespec& ts);

}  // namespace region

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
  std::optional<stdfs::path> Resolve(const std::string& space, std::string_view remote) const;
  stdfs::path TempPath();

  // A strong validator of the file as it is now: its inode, size,
  // modification time and PutFile rewrites.
  std::string ETag(const stdfs::path& file) const;

  // The file's modification time as an HTTP date.
  static std::string LastModified(const stdfs::path& file);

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
      char tmp[region::kRecvChunk];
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

  bool ReadHead(Conn& c, Head& h);
  bool Reply(Conn& c, int status, std::string_view body, std::string_view type = "application/json",
             const HeaderList& extra = {});

  // Waits until Release() after `gen`, or Stop(); true when stopping.
  bool WaitForRelease(uint64_t gen) { return server.WaitForRelease(gen); }

  std::optional<FileFault> MatchFault(const Head& h);
  std::optional<DownloadFault> MatchDownload(const std::string& path);

  // The space of a valid token, or nothing.
  std::optional<std::string> Authorize(const Head& h);

  // Reads and drops the rest of the body, keeping its first bytes.
  bool Drain(Conn& c, int64_t left, std::string& kept);

  // Streams the content of a one-part multipart body to `sink`: the part's
  // head is parsed off the front, the closing boundary held back from the
  // end. Returns the content's length, or nothing when the body is not such
  // a form.
  std::optional<int64_t> StreamPart(Conn& c, int64_t length, const std::string& boundary,
                                    const std::function<bool(const char*, size_t)>& sink, std::string& kept);
  std::optional<std::string> BoundaryOf(const Head& h);
  void Record(const Head& h, std::string body, int remote_port);

  // Serves one request; false ends the connection.
  bool Serve(Conn& c, int remote_port);
  void ServeConnection(int fd, int remote_port);

  // ------------------------------------------------------------ routes

  // POST /fs (folder creation or single upload) and POST /fs/block_file.
  // The reply body, or nothing when the connection broke.
  std::optional<std::string> Upload(Conn& c, const Head& h, const std::string& space, std::string& kept);
  std::optional<std::string> Block(Conn& c, const Head& h, const std::string& space, const std::string& boundary,
                                   std::string& kept);
  std::string Rename(const Head& h, const std::string& space);
  std::string Delete(const Head& h, const std::string& space);

  // GET /fs/stat: a file's name and size, or code 15 when there is none.
  std::string Stat(const Head& h, const std::string& space);
  bool Get(Conn& c, const Head& h, const std::string& space);
  bool SendFile(Conn& c, const Head& h, const stdfs::path& file, int64_t size);
};

}  // namespace zentora::fakes

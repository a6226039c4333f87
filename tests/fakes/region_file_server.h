// The stand-in of a region's file server (the `line` of a scope) on
// 127.0.0.1: folder listing, rename and move, delete, folder creation,
// single-request and 4 MiB block uploads that assemble the real file on
// disk, and ranged downloads. Every request needs a file-access token that
// this server issued (JWT-shaped, with a chosen expiry); any other token,
// a revoked or an expired one is refused with server code 7.
//
// It is a small HTTP/1.1 server of its own rather than a FakeService: the
// byte route must be able to answer a Range request wrongly on purpose
// (ignore it, start elsewhere), and cut or stall a body at any byte, which
// an HTTP library that rewrites range replies by itself will not do; and
// downloads are sent with sendfile so that a 1 GiB benchmark measures the
// client rather than the stand-in.
//
//   fakes::RegionFileServer files;
//   ASSERT_TRUE(files.Start());
//   auto token = files.IssueToken("personal", 0);
//   files.PutFile("personal", "/a/b.txt", "hello");
//
// Spaces are folders under the server's root: "personal", "team-<n>",
// "course-<n>". Thread-safe; each connection is served on its own thread of
// the stand-ins' socket layer (RawServer), whose hold switch the held and
// stalled faults use.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fakes/fake_service.h"

namespace zentora::fakes {

// How the byte route answers a request that carries a Range.
enum class RangeReply {
  kHonour,      // 206 from the asked byte; 416 "bytes */<size>" past the end
  kIgnore,      // 200 with the whole file
  kWrongStart,  // 206 whose range (and bytes) start `wrong_start_shift` bytes before the asked one
};

// A switch for downloads (GET /fs of a file).
struct DownloadFault {
  std::string path{};  // remote path it applies to; empty: every file
  int times = -1;      // downloads it applies to; -1: until cleared
  RangeReply range = RangeReply::kHonour;
  int64_t wrong_start_shift = 1;
  std::optional<int64_t> cut_after{};    // close the connection after this many body bytes
  std::optional<int64_t> stall_after{};  // stop after this many body bytes until Release() or Stop()
  // Answer with this body and Content-Type "application/json" instead of
  // the file; with a Content-Disposition when `disposition` is set.
  std::optional<std::string> json_body{};
  bool disposition = false;
  // Serve the range even when If-Range names another version of the file.
  bool ignore_if_range = false;
};

// A switch for any route, matched by method, path ("/fs", "/fs/block_file")
// and the query members it names.
struct FileFault {
  std::string method{};  // empty: any
  std::string path{};    // empty: any
  std::map<std::string, std::string> query{};
  int times = -1;
  std::optional<int> status{};  // this HTTP status with `body`
  std::string body{};
  std::optional<int64_t> code{};  // the envelope {code, msg} with status 200
  std::string msg{};
  bool hold = false;  // answer only after Release() or Stop()
};

class RegionFileServer {
 public:
  RegionFileServer();
  ~RegionFileServer();
  RegionFileServer(const RegionFileServer&) = delete;
  RegionFileServer& operator=(const RegionFileServer&) = delete;

  Result<void> Start();
  // Releases held and stalled replies, closes every connection, joins all threads.
  void Stop();

  int port() const;
  // "http://127.0.0.1:<port>": the line of the region.
  std::string URL() const;

  // A token for the space: "<header>.<payload>.<signature>" whose payload
  // carries "exp" (left out when `exp_unix` is 0) and the space; with
  // `jwt` false an opaque token without dots.
  std::string IssueToken(const std::string& space, int64_t exp_unix, bool jwt = true);
  // Accepts a token another server issued, for the space, as if issued here.
  void AcceptToken(const std::string& token, const std::string& space, int64_t exp_unix);
  void RevokeToken(const std::string& token);
  std::vector<std::string> IssuedTokens() const;

  std::filesystem::path SpaceRoot(const std::string& space) const;
  void PutFile(const std::string& space, std::string_view path, std::string_view bytes);
  std::optional<std::string> ReadFile(const std::string& space, std::string_view path) const;
  bool Exists(const std::string& space, std::string_view path) const;
  // The strong validator the byte route sends for the file as it is now
  // (empty when there is no such file). It changes whenever PutFile
  // rewrites the file.
  std::string ETagOf(const std::string& space, std::string_view path) const;
  // Blocks held for an unfinished block upload of that checksum.
  std::vector<int64_t> HeldBlocks(const std::string& checksum) const;

  // Lists an entry no real file could make (a name such as "..", "a/b" or
  // one holding NUL) in the listing of `folder` of the space, after the
  // real ones.
  void AddListingEntry(const std::string& space, std::string_view folder, std::string name, bool is_dir,
                       int64_t size = 0);

  // Files of the space "public" are also served without a token at
  // "/public/<path>" (a plain HTTP link, as a web server would offer
  // them); the URL of one.
  std::string PublicURL(std::string_view path) const;

  void SetDownloadFault(DownloadFault fault);
  // Sends the body of every download at about `bytes_per_second` from now
  // on (0, the default: as fast as the connection takes it), so that a
  // download of a few megabytes lasts long enough to be paused by hand.
  void SetDownloadPace(int64_t bytes_per_second);
  // Answers GET /fs/stat (a file's name and size; code 15 when there is
  // none) from now on. Off by default: the demo holds no environment
  // archives, which a status check would show as deleted.
  void AnswerFileStatus(bool on);

  void SetFault(FileFault fault);
  void ClearFaults();
  void Release();

  // Every request; bodies are kept up to their first 64 KiB.
  std::vector<RecordedRequest> Journal() const;
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  void ClearJournal();
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted since Start().
  size_t ConnectionsAccepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentora::fakes

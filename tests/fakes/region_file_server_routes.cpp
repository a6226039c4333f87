/*
 * Carries out authorized requests on the files of a space and builds their replies. Upload and
 * Block consume the form body and return the JSON to send, or nothing when the connection has to
 * end; Rename, Delete and Stat only return JSON, while Get and SendFile write to the connection
 * themselves. Uploaded bytes go to a separate file that is renamed to the target once complete, so
 * a broken upload leaves the target as it was. Block shares its table of unfinished uploads
 * between connections under `mu`, which it lets go before any disk or socket work.
 */
#include "fakes/region_file_server_impl.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/url.h"

namespace zentora::fakes {

using namespace region;

// POST /fs (folder creation or single upload) and POST /fs/block_file.
// The reply body, or nothing when the connection broke.
std::optional<std::string> RegionFileServer::Impl::Upload(Conn& c, const Head& h, const std::string& space,
                                                          std::string& kept) {
  auto boundary = BoundaryOf(h);
  // A refusal still has to consume the body, or its bytes would be read as the next request's head
  // on a kept connection. It drains the full content length, so it may be used only before any of
  // the body was read.
  auto drop = [&](std::string reply) -> std::optional<std::string> {
    if (!Drain(c, h.content_length, kept)) return std::nullopt;
    return reply;
  };
  if (!boundary) return drop(Envelope(4, "bad form"));
  if (h.path == "/fs") {
    auto path = h.query.count("path") ? h.query.at("path") : "";
    auto file = Resolve(space, path);
    if (!file || path.empty()) return drop(Envelope(4, "bad path"));
    // A trailing slash asks for a folder. The form's content is thrown away, yet it must still be
    // a proper one-part form, or the connection ends without a reply.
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
    // Nothing comes back alike for a lost connection, a malformed form and a short write to disk;
    // each drops the temporary file and ends the connection.
    if (!n) {
      ::unlink(tmp.c_str());
      return std::nullopt;
    }
    std::error_code ec;
    stdfs::create_directories(file->parent_path(), ec);
    // The result of create_directories needs no check of its own: rename sets `ec` anew and fails
    // when the parent folder is missing.
    stdfs::rename(tmp, *file, ec);
    return Envelope(ec ? 5 : 0, ec ? "cannot store" : "success");
  }
  if (h.path == "/fs/block_file") return Block(c, h, space, *boundary, kept);
  return drop(Envelope(4, "unknown route"));
}

std::optional<std::string> RegionFileServer::Impl::Block(Conn& c, const Head& h, const std::string& space,
                                                         const std::string& boundary, std::string& kept) {
  // A missing member reads as an empty string, which ToInt turns into nothing, so the check below
  // covers absent and malformed numbers together.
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
  // Everything is checked before the first body byte is read, as drop() requires, and a block size
  // of zero is refused before it is used as a divisor.
  if (!index || !block_size || !file_size || *block_size <= 0 || *file_size < 0 || checksum.empty() ||
      q("checksum_alg") != "1" || !Resolve(space, file_name)) {
    return drop(Envelope(4, "bad block query"));
  }
  // Rounded up: a 10 MiB file in 4 MiB blocks has 3 blocks, of which index 2 starts at 8 MiB and
  // wants 2 MiB. An empty file has 0 blocks, so every index is out of range.
  const int64_t blocks = *file_size / *block_size + (*file_size % *block_size ? 1 : 0);
  if (*index < 0 || *index >= blocks) return drop(Envelope(4, "block index out of range"));
  const int64_t offset = *index * *block_size;
  const int64_t want = std::min(*block_size, *file_size - offset);

  stdfs::path data;
  {
    std::lock_guard lock(mu);
    auto& up = uploads[checksum];
    // The first block of a checksum fixes the name, the sizes and the data file; later blocks must
    // agree with them. An empty `data` marks an entry that was just created.
    if (up.data.empty()) {
      up.space = space;
      up.file_name = file_name;
      up.file_size = *file_size;
      up.block_size = *block_size;
      up.data = root / "tmp" / ("upload-" + checksum);
    }
    // A mismatch is only noted here, as an empty path, and answered after the lock is gone,
    // because draining the body waits on the client.
    if (up.file_size != *file_size || up.block_size != *block_size || up.file_name != file_name) {
      data.clear();
    } else {
      data = up.data;
    }
  }
  if (data.empty()) return drop(Envelope(4, "checksum names another upload"));
  // Opened without O_TRUNC: the blocks of an upload share this file and come in any order, so
  // truncating would wipe those already written.
  int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return drop(Envelope(5, "cannot store"));
  int64_t at = offset;
  auto n = StreamPart(
      c, h.content_length, boundary,
      [&](const char* d, size_t k) {
        // Writing at an explicit position lets blocks arrive on several connections at once.
        // Advancing `at` after a failed write does no harm, since StreamPart does not call the
        // sink again after a false.
        bool ok = ::pwrite(fd, d, k, at) == static_cast<ssize_t>(k);
        at += static_cast<int64_t>(k);
        return ok;
      },
      kept);
  ::close(fd);
  if (!n) return std::nullopt;
  // The body is fully read by now, so no drain is needed. The index is not marked as held, so the
  // client may send the block again.
  if (*n != want) return Envelope(4, "block length " + std::to_string(*n) + " != " + std::to_string(want));

  json::Value written = json::Value::object();
  std::optional<PendingUpload> finished;
  {
    std::lock_guard lock(mu);
    auto& up = uploads[checksum];
    up.held.insert(*index);
    // The reply lists all blocks held so far, not just this one: with 0 and 2 held it is {"0":
    // true, "2": true}.
    for (auto i : up.held) written[std::to_string(i)] = true;
    // Indexes are range-checked and the set ignores repeats, so this count is reached only when
    // each block is there. Copying and erasing the entry under the lock leaves the assembly to one
    // request.
    if (static_cast<int64_t>(up.held.size()) == blocks) {
      finished = up;
      uploads.erase(checksum);
    }
  }
  if (finished) {
    auto file = *Resolve(finished->space, finished->file_name);
    std::error_code ec;
    stdfs::create_directories(file.parent_path(), ec);
    // Trims what an overlong last block, refused and then sent again, may have left past the
    // declared end.
    if (::truncate(finished->data.c_str(), finished->file_size) != 0)
      ec = std::error_code(errno, std::generic_category());
    if (!ec) stdfs::rename(finished->data, file, ec);
    if (ec) return Envelope(5, "cannot assemble");
  }
  return Envelope(0, "success", {{"info", {{"blkWritten", written}}}});
}

std::string RegionFileServer::Impl::Rename(const Head& h, const std::string& space) {
  auto from = Resolve(space, h.query.count("path") ? h.query.at("path") : "");
  auto to = Resolve(space, h.query.count("target") ? h.query.at("target") : "");
  if (!from || !to) return Envelope(4, "bad path");
  std::error_code ec;
  if (!stdfs::exists(*from, ec)) return Envelope(kCodeNotFound, "文件不存在");
  stdfs::create_directories(to->parent_path(), ec);
  // The target is a whole path, so this moves as well as renames, and an existing target file is
  // replaced.
  stdfs::rename(*from, *to, ec);
  return ec ? Envelope(5, ec.message()) : Envelope(0, "success");
}

std::string RegionFileServer::Impl::Delete(const Head& h, const std::string& space) {
  auto path = Resolve(space, h.query.count("path") ? h.query.at("path") : "");
  if (!path) return Envelope(4, "bad path");
  std::error_code ec;
  // Checked first because remove_all reports no error for a missing path. A folder goes with all
  // it holds.
  if (!stdfs::exists(*path, ec)) return Envelope(kCodeNotFound, "文件不存在");
  stdfs::remove_all(*path, ec);
  return ec ? Envelope(5, ec.message()) : Envelope(0, "success");
}

// GET /fs/stat: a file's name and size, or code 15 when there is none.
std::string RegionFileServer::Impl::Stat(const Head& h, const std::string& space) {
  auto path = Resolve(space, h.query.count("path") ? h.query.at("path") : "");
  if (!path) return Envelope(4, "bad path");
  std::error_code ec;
  // A folder is answered as not found too.
  if (!stdfs::is_regular_file(*path, ec)) return Envelope(kCodeNotFound, "文件不存在");
  const auto size = static_cast<int64_t>(stdfs::file_size(*path, ec));
  return Envelope(0, "success", {{"stat", {{"name", path->filename().string()}, {"size", size}}}});
}

bool RegionFileServer::Impl::Get(Conn& c, const Head& h, const std::string& space) {
  const std::string path = h.query.count("path") ? h.query.at("path") : "";
  auto file = Resolve(space, path);
  if (!file) return Reply(c, 200, Envelope(4, "bad path"));
  struct stat st {};
  bool found = ::stat(file->c_str(), &st) == 0;
  // A folder is listed with or without the trailing slash; a missing path counts as a folder only
  // with it. A missing root lists as empty instead of failing.
  if (path.ends_with('/') || (found && S_ISDIR(st.st_mode))) {
    if (!found) {
      if (path == "/" || path.empty()) return Reply(c, 200, Envelope(0, "success", {{"infos", json::Value::array()}}));
      return Reply(c, 200, Envelope(kCodeNotFound, "文件不存在"));
    }
    json::Value infos = json::Value::array();
    std::vector<stdfs::directory_entry> entries;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(*file, ec)) entries.push_back(e);
    // Directory iteration has no set order; sorting makes listings repeatable.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path() < b.path(); });
    for (const auto& e : entries) {
      struct stat es {};
      // Skips an entry that vanished since the folder was read.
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

bool RegionFileServer::Impl::SendFile(Conn& c, const Head& h, const stdfs::path& file, int64_t size) {
  // A request under /public/ normally has no `path` member, so only faults without a path match
  // it. The lookup uses up one of the fault's `times`.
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
  // A quoted value is compared with the validator, anything else with the date, both as exact
  // text. On a mismatch the Range is ignored and the whole file goes out with 200.
  const bool same_version = !if_range || (fault && fault->ignore_if_range) ||
                            (if_range->starts_with('"') ? *if_range == etag : *if_range == modified);
  if (auto range = h.Header("Range"); same_version && range && range->starts_with("bytes=")) {
    auto wanted = range->substr(6);
    auto asked = ToInt(wanted.substr(0, wanted.find('-'))).value_or(0);
    RangeReply mode = fault ? fault->range : RangeReply::kHonour;
    // Only an honoured range can get 416; a wrong start past the end is clamped to the size below.
    if (mode == RangeReply::kHonour && asked >= size) {
      return Reply(c, 416, "", "text/plain",
                   {{"Content-Range", "bytes */" + std::to_string(size)}, {"ETag", etag}, {"Last-Modified", modified}});
    }
    if (mode != RangeReply::kIgnore) {
      status = 206;
      start = asked;
      // `fault` is set here, as the mode is kHonour without one. For "bytes=100-" on 1000 bytes
      // with a shift of 1, start is 99, length 901 and the header "bytes 99-999/1000", so header
      // and bytes agree.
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
  // Taken before the body goes out, so a Release() during the bytes ahead of a stall already ends
  // that stall.
  const uint64_t gen = server.generation();
  off_t at = start;
  int64_t sent = 0;
  // Paced: a tenth of the pace, then a tenth of a second's wait (cut
  // short by Stop()).
  const int64_t pace = download_pace.load();
  // A pace of 50000 sends 5000 bytes per round; the minimum of 1 keeps a pace below 10 moving.
  // Unpaced, one call takes up to 4 MiB.
  const int64_t slice = pace > 0 ? std::max<int64_t>(pace / 10, 1) : int64_t{1} << 22;
  auto send_until = [&](int64_t limit) {
    while (sent < limit) {
      // sendfile advances `at` itself, so a partial send goes on where it stopped.
      ssize_t n = ::sendfile(c.fd, fd, &at, static_cast<size_t>(std::min<int64_t>(limit - sent, slice)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += n;
      if (pace > 0 && sent < limit && server.WaitForStop(std::chrono::milliseconds(100))) return false;
    }
    return true;
  };
  if (fault && fault->cut_after) {
    // The head has already promised the full length, so the client sees a body cut short. The
    // result is ignored because the connection ends either way.
    send_until(std::min(*fault->cut_after, length));
    return false;
  }
  if (fault && fault->stall_after) {
    if (!send_until(std::min(*fault->stall_after, length))) return false;
    if (WaitForRelease(gen)) return false;
  }
  // After a stall this sends only the remainder, as `sent` and `at` carry over from the earlier
  // call.
  return send_until(length);
}

}  // namespace zentora::fakes

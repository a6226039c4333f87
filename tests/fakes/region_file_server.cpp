/*
 * Keeps a region's files in a temporary directory, one folder per space, and lets a test arrange
 * and inspect what the server works with. The public methods are a front to Impl: they turn remote
 * paths into local ones through Resolve, and change tokens, faults, extra listing entries and the
 * journal under Impl's mu, because connections are served on other threads. File contents are read
 * and written outside that lock. RawServer supplies the sockets and the hold switch behind
 * Release.
 */
#include "fakes/region_file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/encoding.h"
#include "fakes/region_file_server_impl.h"

namespace zentora::fakes {
namespace {

// Turns plain Base64 into the URL alphabet and drops the padding, as the parts of a JWT require:
// the byte "a" gives "YQ==" and then "YQ".
std::string Base64URL(std::string_view data) {
  std::string s = encoding::Base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

}  // namespace

using namespace region;

// The file of a space for a remote path; nothing when the path climbs out.
std::optional<stdfs::path> RegionFileServer::Impl::Resolve(const std::string& space, std::string_view remote) const {
  stdfs::path base = root / "spaces" / space;
  stdfs::path out = base;
  for (auto& part : strings::Split(remote, "/")) {
    // Dropping empty parts makes "/a//b/./c" and "a/b/c" the same file, and an empty path the
    // space's own folder.
    if (part.empty() || part == ".") continue;
    // Refuses "..", even where the path would stay inside, as in "a/../b".
    if (part == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

stdfs::path RegionFileServer::Impl::TempPath() {
  std::lock_guard lock(mu);
  // Only a name is made here, not a file; the serial raised under mu keeps names distinct between
  // threads.
  return root / "tmp" / ("t" + std::to_string(++temp_serial));
}

// A strong validator of the file as it is now: its inode, size,
// modification time and PutFile rewrites.
std::string RegionFileServer::Impl::ETag(const stdfs::path& file) const {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "";
  // The rewrite count tells apart two versions that stat cannot: PutFile truncates in place, so
  // the inode stays, and a quick rewrite of equal length may keep the same time. Files never
  // written by PutFile count as 0.
  uint64_t version = 0;
  {
    std::lock_guard lock(mu);
    if (auto it = versions.find(file.string()); it != versions.end()) version = it->second;
  }
  char buf[128];
  // The fields are in hex inside quotes: inode 255, size 16, time 1 s and 0 ns, version 2 give
  // "ff-10-1.0-2".
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx.%lx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec), static_cast<unsigned long long>(version));
  return buf;
}

// The file's modification time as an HTTP date.
std::string RegionFileServer::Impl::LastModified(const stdfs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "";
  // gmtime_r fills a local struct, so threads don't share a buffer; the date has whole seconds
  // only, unlike the ETag.
  struct tm tm {};
  ::gmtime_r(&st.st_mtim.tv_sec, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

RegionFileServer::RegionFileServer() : impl_(std::make_unique<Impl>()) {
  std::string tmpl = (stdfs::temp_directory_path() / "zentora-region-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so tmpl holds the real directory name
  // afterwards.
  if (::mkdtemp(tmpl.data())) impl_->root = tmpl;
  std::error_code ec;
  stdfs::create_directories(impl_->root / "tmp", ec);
  stdfs::create_directories(impl_->root / "spaces", ec);
}

RegionFileServer::~RegionFileServer() {
  // Joins the connection threads before their files and Impl go away.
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
  // Both token forms draw on one serial, so two tokens for the same space and expiry still differ.
  auto serial = ++impl_->token_serial;
  std::string token;
  if (jwt) {
    json::OrderedValue claims = json::OrderedValue::object();
    // A zero or negative expiry leaves the claim out of the JWT, though the table below keeps the
    // value as given.
    if (exp_unix > 0) claims["exp"] = exp_unix;
    claims["space"] = space;
    claims["jti"] = serial;
    // The signature is just encoded text with the serial, not computed from the claims, so a
    // client can read this token but not verify it.
    token = Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URL(json::Dump(claims)) + "." +
            Base64URL("signature-" + std::to_string(serial));
  } else {
    // The third token issued, for space "s1", is "opaque-3-s1".
    token = "opaque-" + std::to_string(serial) + "-" + space;
  }
  impl_->tokens[token] = Impl::TokenInfo{space, exp_unix, false};
  impl_->token_order.push_back(token);
  return token;
}

void RegionFileServer::AcceptToken(const std::string& token, const std::string& space, int64_t exp_unix) {
  std::lock_guard lock(impl_->mu);
  // Accepting a known token again replaces its entry, which also lifts a revocation, and lists it
  // a second time in IssuedTokens.
  impl_->tokens[token] = Impl::TokenInfo{space, exp_unix, false};
  impl_->token_order.push_back(token);
}

void RegionFileServer::RevokeToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  // The entry stays, marked, so a revoked token remains distinct from an unknown one; unknown
  // tokens are ignored.
  if (auto it = impl_->tokens.find(token); it != impl_->tokens.end()) it->second.revoked = true;
}

std::vector<std::string> RegionFileServer::IssuedTokens() const {
  std::lock_guard lock(impl_->mu);
  // Holds issued and accepted tokens in the order they were added, revoked ones included.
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
    // Counted before the file is truncated, so new content never appears under the old version
    // number. The key is the resolved path, the same one ETag looks up.
    ++impl_->versions[file->string()];
  }
  int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from where it ended.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string RegionFileServer::ETagOf(const std::string& space, std::string_view path) const {
  auto file = impl_->Resolve(space, path);
  // Empty both for a refused path and for a missing file.
  return file ? impl_->ETag(*file) : std::string();
}

std::optional<std::string> RegionFileServer::ReadFile(const std::string& space, std::string_view path) const {
  auto file = impl_->Resolve(space, path);
  // Nothing means refused or not opened; an empty file gives an empty string instead.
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
  // The test of file comes first because a refused path has no value to look up, and the error
  // code form reports failure as false instead of throwing.
  return file && stdfs::exists(*file, ec);
}

std::vector<int64_t> RegionFileServer::HeldBlocks(const std::string& checksum) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->uploads.find(checksum);
  // An unknown checksum looks the same as an upload that holds no blocks yet.
  if (it == impl_->uploads.end()) return {};
  return {it->second.held.begin(), it->second.held.end()};
}

void RegionFileServer::AddListingEntry(const std::string& space, std::string_view folder, std::string name, bool is_dir,
                                       int64_t size) {
  auto dir = impl_->Resolve(space, folder);
  if (!dir) return;
  json::Value stamp = {{"seconds", 0}, {"nanos", 0}};
  std::lock_guard lock(impl_->mu);
  // Adds an entry to the table only, with nothing created on disk. Keying by the resolved folder
  // makes "/a/" and "a" share a list; repeated names are kept as separate entries.
  impl_->extra_entries[dir->string()].push_back({{"name", std::move(name)},
                                                 {"size", size},
                                                 {"createTime", stamp},
                                                 {"modTime", stamp},
                                                 {"ownerId", 0},
                                                 {"isDir", is_dir}});
}

std::string RegionFileServer::PublicURL(std::string_view path) const {
  std::string p(path);
  // Makes "a/b" and "/a/b" give the same URL. The port in it is known only after Start.
  if (!p.starts_with('/')) p = "/" + p;
  return URL() + "/public" + p;
}

void RegionFileServer::SetDownloadFault(DownloadFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->download_faults.push_back(std::move(fault));
}

void RegionFileServer::SetDownloadPace(int64_t bytes_per_second) {
  // Negative paces are stored as 0.
  impl_->download_pace.store(std::max<int64_t>(bytes_per_second, 0));
}

void RegionFileServer::SetFault(FileFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void RegionFileServer::AnswerFileStatus(bool on) { impl_->file_status = on; }

void RegionFileServer::ClearFaults() {
  // Drops queued faults only: the download pace and the file status switch keep their settings,
  // and held replies still need Release.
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
    // Both must match exactly; matches keep their journal order.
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
  // n is the size of the whole journal, not a number of new requests: with 3 recorded, waiting for
  // two more takes n = 5. ClearJournal starts the count over. False means the timeout passed
  // first.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->journal.size() >= n; });
}

size_t RegionFileServer::ConnectionsAccepted() const { return impl_->server.accepted(); }

}  // namespace zentora::fakes

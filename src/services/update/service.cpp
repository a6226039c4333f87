/*
 * Takes an update from the manifest to a started installer. Check stores the package it finds as
 * offer_; Download accepts only that offer, hashes the file and records it in verified_;
 * InstallDownloadedUpdate accepts only a recorded path whose offer is still current and whose
 * bytes still match. The calls therefore have to come in that order, and a check that finds
 * another package or none bars installing the earlier download. mu_ guards the offer, the verified
 * packages, the hooks and the updater's pid, and is not held during network or file work or while
 * a hook runs.
 */
#include "services/update/service.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "internal/appconfig/settings.h"
#include "services/update/updater.h"
#include "services/update/version.h"

namespace zentora::update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kSettingWriteTimeout = 3s;

std::string Trimmed(std::string_view s) { return std::string(strings::TrimSpace(s)); }

// ".tar" is not among FileExtByURL's fixed endings but can still come out of its last-dot rule.
bool IsArchive(std::string_view ext) { return ext == ".zip" || ext == ".tar" || ext == ".tar.gz"; }

Error NotAvailable(const Error& cause) { return cause.Wrap("update file is not available"); }

// The largest manifest read; a real one is a few kilobytes.
constexpr size_t kMaxManifestBytes = 4 * 1024 * 1024;
constexpr size_t kHashPiece = 64 * 1024;

Error DownloadRefused() { return Error::Text("download refused: not the package offered by the last update check"); }

// The announced length of a reply, 0 when it gave none.
int64_t ContentLength(const httpclient::HttpResponse& r) {
  auto text = r.Header("Content-Length");
  if (!text) return 0;
  int64_t n = 0;
  auto t = strings::TrimSpace(*text);
  // The whole text must be a positive number that fits: "1024" gives 1024, while "12ab", "-5" and
  // an overflowing value give 0, which the progress code takes as an unknown total.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  return ec == std::errc() && end == t.data() + t.size() && n > 0 ? n : 0;
}

}  // namespace

// Reads in 64 KiB pieces, so memory use does not grow with the package. The result is bare
// hexadecimal text, compared with NormalizeChecksum's output after a download and with the
// recorded digest before an install.
Result<std::string> HashFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(paths::SystemError("open", path, errno).Wrap("open update file failed"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(kHashPiece, '\0');
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is no failure of the file.
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return Fail(paths::SystemError("read", path, err).Wrap("hash update file failed"));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

namespace {
// The system's default transport: the environment's proxy settings, and
// redirects followed as any download would.
std::shared_ptr<httpclient::Transport> DefaultTransport() {
  httpclient::TransportOptions o;
  o.use_environment_proxy = true;
  o.follow_redirects = true;
  return std::make_shared<httpclient::Transport>(o);
}
}  // namespace

Service::Service(std::shared_ptr<appconfig::Store> store, Options options)
    : store_(std::move(store)), options_(std::move(options)), transport_(DefaultTransport()) {
  manifest_url_ = Trimmed(options_.manifest_url);
  // An address in the options wins over ZENTORA_UPDATE_URL, which wins over the built-in one. A
  // variable that is set but blank leaves manifest_url_ empty, and ResolveManifestURL then falls
  // back to the built-in address.
  if (manifest_url_.empty()) {
    const char* env = std::getenv("ZENTORA_UPDATE_URL");
    manifest_url_ = Trimmed(env ? std::string_view(env) : kBuiltinManifestURL);
  }
}

std::shared_ptr<Service> NewUpdateService(std::shared_ptr<appconfig::Store> store) {
  return std::make_shared<Service>(std::move(store));
}

void Service::SetShellHooks(ShellHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

pid_t Service::LastUpdaterPid() const {
  std::lock_guard lock(mu_);
  return last_updater_;
}

fs::path Service::TempDir() const {
  // A configured folder is used unchecked for existence; the system lookup can fail, for instance
  // when TMPDIR names no directory, and then /tmp is used.
  if (!options_.temp_dir.empty()) return options_.temp_dir;
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

void Service::Emit(std::string_view phase, double percent, int64_t downloaded, int64_t total,
                   std::string_view message) {
  // The hook is copied under the lock and called after its release, so it may call back into the
  // service without blocking on mu_.
  std::function<void(std::string_view, std::string)> emit;
  {
    std::lock_guard lock(mu_);
    emit = hooks_.emit;
  }
  if (!emit) return;
  ProgressEvent event{std::string(phase), percent, downloaded, total, std::string(message)};
  // An event that cannot be encoded is dropped: Emit returns nothing, so progress reports cannot
  // fail the work they describe.
  auto payload = json::Encode(event);
  if (payload) emit(kProgressEvent, std::move(*payload));
}

void Service::Quit() {
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    quit = hooks_.quit;
  }
  // Without a hook the process simply stays up, and the install methods still report success.
  if (quit) quit();
}

// ---------------------------------------------------------------- checks

std::string Service::ResolveManifestURL() const {
  std::string url = manifest_url_.empty() ? std::string(kBuiltinManifestURL) : manifest_url_;
  // The developer setting is read at each check, so switching it changes the manifest used by the
  // next one without a new Service.
  return appconfig::Read(store_.get(), appconfig::kDeveloperMode) ? ToTestManifestURL(url) : url;
}

Result<UpdateManifest> Service::FetchManifest(const Context& ctx, const std::string& url) {
  if (strings::TrimSpace(url).empty()) return Fail(Error::Text("update url is not configured"));
  httpclient::HttpRequest req;
  req.url = url;
  std::string body;
  req.body_sink = [&](std::string_view piece) -> Result<void> {
    // Tested before the append, so the body stays within 4 MiB even when the server announces no
    // length or a wrong one.
    if (body.size() + piece.size() > kMaxManifestBytes) {
      return Fail(Error::Text("manifest larger than " + std::to_string(kMaxManifestBytes) + " bytes"));
    }
    body.append(piece);
    return Ok();
  };
  httpclient::HttpClient client(transport_, options_.manifest_timeout);
  auto reply = client.Do(ctx, req);
  if (!reply) return Fail(reply.error().Wrap("request update manifest failed"));
  // Judged before the body error, so an error page that also broke off is reported by its status.
  if (reply->status != 200) {
    return Fail(Error::Text("request update manifest failed: status " + std::to_string(reply->status)));
  }
  if (reply->body_error) return Fail(reply->body_error->Wrap("request update manifest failed"));
  auto manifest = json::Decode<UpdateManifest>(body);
  if (!manifest) return Fail(manifest.error().Wrap("parse update manifest failed"));
  if (strings::TrimSpace(manifest->version).empty()) {
    return Fail(Error::Text("update manifest is invalid: version is empty"));
  }
  return std::move(*manifest);
}

// Both public checks end here; `manual` only decides whether an ignored version is hidden. Once
// the versions have been compared, or the platform has no entry, offer_ is replaced or cleared; a
// failure before that returns early and leaves the former offer in place.
Result<CheckResult> Service::Check(const Context& ctx, bool manual) {
  auto manifest = TRY(FetchManifest(ctx, ResolveManifestURL()));
  const std::string platform(PlatformKey());
  const std::string& current = options_.current_version;

  auto entry = manifest.platforms.find(platform);
  if (entry == manifest.platforms.end()) {
    std::lock_guard lock(mu_);
    // A manifest without an entry for this platform is a normal answer, not a failure;
    // latestVersion stays empty in it. Clearing the offer also stops an earlier download from
    // being installed.
    offer_.reset();
    CheckResult none;
    none.currentVersion = current;
    none.platform = platform;
    return none;
  }
  const PlatformManifest& pm = entry->second;
  if (strings::TrimSpace(pm.url).empty()) return Fail(Error::Text("update manifest is invalid: missing download url"));

  // The normalised forms serve only for comparing; the result carries both versions as they were
  // written.
  auto latest = NormalizeVersion(manifest.version);
  auto running = NormalizeVersion(current);
  if (latest.empty() || running.empty()) return Fail(Error::Text("update manifest is invalid: version is empty"));
  int cmp = TRY(CompareVersions(latest, running));

  CheckResult not_newer;
  not_newer.currentVersion = current;
  not_newer.latestVersion = manifest.version;
  not_newer.platform = platform;
  // An equal or older version withdraws the offer, so Download refuses its package.
  if (cmp <= 0) {
    std::lock_guard lock(mu_);
    offer_.reset();
    return not_newer;
  }
  {
    std::lock_guard lock(mu_);
    // Stored trimmed and normalised, the same form Download and DownloadAndInstall build, because
    // IsCurrentOffer compares exact text. It is set before the ignored-version test, so a version
    // the user chose to ignore can still be downloaded.
    offer_ = Offer{Trimmed(pm.url), NormalizeChecksum(pm.checksum)};
  }

  // Only an automatic check hides an ignored version, and never a mandatory one. The caller then
  // gets hasUpdate false, though latestVersion still names the hidden version.
  if (!manual && !manifest.mandatory && store_) {
    auto ignored = NormalizeVersion(appconfig::Stored(store_.get(), appconfig::kUpdateIgnoredVersion).value_or(""));
    if (!ignored.empty() && ignored == latest) return not_newer;
  }

  CheckResult result;
  result.hasUpdate = true;
  result.currentVersion = current;
  result.latestVersion = manifest.version;
  result.releaseDate = manifest.releaseDate;
  result.releaseNotes = manifest.releaseNotes;
  result.mandatory = manifest.mandatory;
  result.downloadUrl = pm.url;
  result.checksum = pm.checksum;
  result.platform = platform;
  return result;
}

Result<CheckResult> Service::CheckForUpdates(const Context& ctx) { return Check(ctx, false); }

Result<CheckResult> Service::CheckForUpdatesManual(const Context& ctx) { return Check(ctx, true); }

Result<void> Service::IgnoreVersion(const Context& caller, const std::string& version) {
  // Without a settings store there is nowhere to remember the choice, and that counts as success.
  if (!store_) return Ok();
  auto v = Trimmed(version);
  if (v.empty()) return Fail(Error::Text("version cannot be empty"));
  return appconfig::Write(caller.ChildWithTimeout(kSettingWriteTimeout), *store_, appconfig::kUpdateIgnoredVersion, v);
}

// ---------------------------------------------------------------- download

Result<void> Service::DownloadFile(const Context& ctx, const std::string& url, const fs::path& file) {
  // Progress events: on every new percentage, else at most one per interval.
  double last_percent = -1;
  std::chrono::steady_clock::time_point last_sent;
  // last_percent starts at -1, so the first call always sends. 512 of 2048 bytes gives 25; without
  // a total the percentage stays 0 and the interval alone decides when an event goes out. The cap
  // at 100 covers a body longer than announced.
  auto progress = [&](int64_t done, int64_t total) {
    double percent = 0;
    if (total > 0) percent = std::min(100.0, static_cast<double>(done) * 100.0 / static_cast<double>(total));
    auto now = std::chrono::steady_clock::now();
    if (last_percent >= 0 && percent == last_percent && now - last_sent < options_.progress_interval) return;
    last_percent = percent;
    last_sent = now;
    Emit("downloading", percent, done, total, "正在下载更新");
  };

  UniqueFd out;
  int64_t total = 0;
  int64_t written = 0;
  std::optional<Error> failure;  // the file's own failures, which win
  httpclient::HttpRequest req;
  req.url = url;
  req.first_byte_timeout = options_.first_byte_timeout;
  req.stall_timeout = options_.stall_timeout;
  req.on_headers = [&](const httpclient::HttpResponse& r) -> Result<void> {
    // Another status ends the exchange before its body.
    if (r.status != 200) return Fail(Error::Text("status " + std::to_string(r.status)));
    total = ContentLength(r);
    progress(0, total);
    // The file is created only after a 200 reply has arrived. O_NOFOLLOW makes the open fail when
    // the last part of the path is a symbolic link.
    out = UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.valid()) {
      // Kept outside the callback so that the caller gets this error and its text, not the
      // transport's account of a refused reply.
      failure = paths::SystemError("open", file, errno).Wrap("create local update file failed");
      return Fail(*failure);
    }
    return Ok();
  };
  req.body_sink = [&](std::string_view piece) -> Result<void> {
    while (!piece.empty()) {
      // A write may take only part of the piece: when 16 KiB of 64 KiB are taken, the remaining 48
      // KiB go round again.
      ssize_t n = ::write(out.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = paths::SystemError("write", file, errno).Wrap("save update file failed");
        return Fail(*failure);
      }
      piece.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    progress(written, total);
    return Ok();
  };

  httpclient::HttpClient client(transport_, std::chrono::milliseconds(0));
  auto reply = client.Do(ctx, req);
  // Closed before the outcome is judged, since a delayed write error may show only here; errno is
  // taken at once, before a later call can change it.
  bool closed = out.Close();
  int close_errno = errno;
  if (failure) return Fail(*failure);
  if (!reply) return Fail(reply.error().Wrap("download update failed"));
  if (reply->status != 200) {
    return Fail(Error::Text("download update failed: status " + std::to_string(reply->status)));
  }
  if (reply->body_error) return Fail(reply->body_error->Wrap("save update file failed"));
  // The close result is looked at last, because after a failed request the file may never have
  // been opened.
  if (!closed) return Fail(paths::SystemError("close", file, close_errno).Wrap("save update file failed"));
  return Ok();
}

Result<DownloadResult> Service::Download(const Context& ctx, const std::string& raw_url, const std::string& checksum) {
  auto url = Trimmed(raw_url);
  if (url.empty()) return Fail(Error::Text("download url cannot be empty"));
  Offer offer{url, NormalizeChecksum(checksum)};
  {
    // Only the package the last check offered, with its checksum, is
    // fetched at all.
    std::lock_guard lock(mu_);
    if (!IsCurrentOffer(offer)) return Fail(DownloadRefused());
  }
  // Sent only after the offer test, so a refused call produces no progress events.
  Emit("downloading", 0, 0, 0, "开始下载更新");

  auto ext = FileExtByURL(url);
  std::string pattern = (TempDir() / "zentora-update-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so `pattern` then names a new folder open to
  // this user alone, and the fixed file name inside it cannot clash with another download.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(paths::SystemError("mkdtemp", pattern, errno).Wrap("create temp dir failed"));
  }
  if (ext.empty()) ext = ".bin";
  auto file = fs::path(pattern) / ("update" + ext);

  if (auto done = DownloadFile(ctx, url, file); !done) {
    Emit("error", 0, 0, 0, "下载更新失败");
    return Fail(done.error());
  }
  Emit("downloading", 100, 0, 0, "下载完成");

  const std::string& expected = offer.checksum;
  auto digest = HashFile(file);
  // An empty checksum counts as a failure, so a package offered without one is fetched but not
  // kept.
  if (!digest || expected.empty() || *digest != expected) {
    // Nothing that failed its verification stays on disk.
    std::error_code ignored;
    // The parent is the folder made for this download alone, so removing it touches nothing else.
    fs::remove_all(file.parent_path(), ignored);
    Emit("error", 0, 0, 0, "更新包校验失败");
    if (!digest) return Fail(digest.error());
    return Fail(Error::Text("update checksum verification failed"));
  }

  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) return Fail(Error::Text(ec.message()).Wrap("inspect update file failed"));

  // Remember the package as installable, by the very path handed out, with
  // the type of the offered package, unless a newer check has meanwhile
  // offered another.
  {
    std::lock_guard lock(mu_);
    // mu_ was free during the download, so a check may have changed the offer meanwhile. In that
    // case the file is still returned to the caller, but InstallDownloadedUpdate will not find its
    // path here.
    if (IsCurrentOffer(offer)) verified_[file.lexically_normal().string()] = Verified{offer, *digest, ext};
  }

  Emit("ready", 100, 0, 0, "更新已下载");
  return DownloadResult{file.string(), ext, static_cast<int64_t>(size)};
}

Result<DownloadResult> Service::DownloadUpdate(const Context& ctx, const std::string& url,
                                               const std::string& checksum) {
  return Download(ctx, url, checksum);
}

// ---------------------------------------------------------------- install

bool Service::IsCurrentOffer(const Offer& offer) const {
  // The caller must hold mu_. Without an offer nothing matches.
  return offer_ && offer_->url == offer.url && offer_->checksum == offer.checksum;
}

Result<void> Service::InstallDownloadedUpdate(const std::string& raw_path) {
  auto trimmed = Trimmed(raw_path);
  if (trimmed.empty()) return Fail(Error::Text("update file path cannot be empty"));
  fs::path path(trimmed);
  std::error_code ec;
  // This look follows links and only sorts out missing files early; the strict test of the path
  // itself is the lstat below.
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) {
    return Fail(NotAvailable(paths::SystemError("stat", path, ec ? ec.value() : ENOENT)));
  }
  auto ext = FileExtByURL(trimmed);
  // An archive can pass Download and its verification, but it ends here because nothing in this
  // service unpacks it.
  if (IsArchive(ext)) return Fail(Error::Text("archive update requires manual installation"));

  // Only the very path this service handed out for a package it downloaded
  // and verified for the current offer is installed, never a link to it or
  // a copy, and only while its bytes still match. Its type is the offered
  // package's, not what the caller's file name says.
  std::optional<Verified> verified;
  {
    std::lock_guard lock(mu_);
    // The same normal form as Download's key, so "/tmp/a/./update.bin" finds "/tmp/a/update.bin".
    // The step works on the text alone and resolves no links.
    auto it = verified_.find(path.lexically_normal().string());
    // Copied out so that hashing runs without the lock. Entries of earlier offers remain in the
    // map, and the offer test is what keeps them from being installed.
    if (it != verified_.end() && IsCurrentOffer(it->second.offer)) verified = it->second;
  }
  if (!verified) return Fail(NotAvailable(Error::Text("not a package downloaded and verified by this update")));
  struct stat st {};
  // lstat describes the path itself, so a link that replaced the package is rejected instead of
  // followed.
  if (::lstat(path.c_str(), &st) != 0) return Fail(NotAvailable(paths::SystemError("stat", path, errno)));
  if (!S_ISREG(st.st_mode)) return Fail(NotAvailable(Error::Text("not a regular file: " + path.string())));
  // Hashed again because the file may have changed on disk since Download recorded its digest.
  auto digest = HashFile(path);
  if (!digest) return Fail(NotAvailable(digest.error()));
  if (*digest != verified->digest) return Fail(NotAvailable(Error::Text("update checksum verification failed")));

  // Packages of this type go to the updater helper first, and the shell's open hook is the
  // fallback. When both fail, the helper's error is returned, as it came first.
  if (verified->ext == kInstallerExt) {
    Emit("installing", 100, 0, 0, "正在安装更新");
    auto handed = HandOverToUpdater(path);
    if (handed) return Ok();
    if (!OpenInstaller(path)) {
      Emit("error", 0, 0, 0, "打开安装程序失败");
      return Fail(handed.error());
    }
    Emit("installing", 100, 0, 0, "正在打开安装程序");
    Quit();
    return Ok();
  }

  if (auto opened = OpenInstaller(path); !opened) {
    Emit("error", 0, 0, 0, "打开安装程序失败");
    return Fail(opened.error());
  }
  Emit("installing", 100, 0, 0, "正在打开安装程序");
  Quit();
  return Ok();
}

Result<void> Service::HandOverToUpdater(const fs::path& package) {
  auto script = WriteUpdaterScript(TempDir());
  // Failures here send their own "error" event, so a listener may see "error" followed by
  // "installing" when the fallback in InstallDownloadedUpdate succeeds.
  if (!script) {
    Emit("error", 0, 0, 0, "准备更新任务失败");
    return Fail(script.error().Wrap("prepare update script failed"));
  }
  UpdaterLaunch launch;
  launch.installer = package;
  // The options can name another process and program than the running ones; a relaunch_exe that is
  // set but empty is passed on as it is.
  launch.old_pid = options_.old_pid > 0 ? options_.old_pid : ::getpid();
  launch.target_exe = options_.relaunch_exe ? *options_.relaunch_exe : RunningExecutable();
  launch.temp_dir = TempDir();
  launch.wait_attempts = options_.updater_wait_attempts;
  launch.wait_interval = options_.updater_wait_interval;
  auto pid = StartUpdater(*script, launch);
  if (!pid) {
    Emit("error", 0, 0, 0, "启动安装任务失败");
    return Fail(pid.error().Wrap("launch updater helper failed"));
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before Quit, so LastUpdaterPid already answers when the quit hook runs.
    last_updater_ = *pid;
  }
  Emit("relaunching", 100, 0, 0, "安装完成，正在重启");
  // Comes last because the hook may end this process, and the helper has to be running by then.
  Quit();
  return Ok();
}

Result<void> Service::OpenInstaller(const fs::path& package) {
  std::function<Result<void>(const std::string&)> open;
  {
    std::lock_guard lock(mu_);
    open = hooks_.open_path;
  }
  // Unlike the event and quit hooks, a missing open hook is a failure, since no installer would
  // start.
  if (!open) return Fail(Error::Text("launch installer failed: no program to open the file with"));
  auto opened = open(package.string());
  if (!opened) return Fail(opened.error().Wrap("launch installer failed"));
  return Ok();
}

Result<void> Service::DownloadAndInstall(const Context& ctx, const std::string& url, const std::string& checksum) {
  // Refused before anything is fetched when it is not what the last check
  // offered: the install would refuse it anyway.
  if (!strings::TrimSpace(url).empty()) {
    // A blank address skips this test so that Download can report it as empty. The lock ends with
    // this block, before DownloadUpdate takes mu_ itself.
    std::lock_guard lock(mu_);
    if (!IsCurrentOffer(Offer{Trimmed(url), NormalizeChecksum(checksum)})) {
      return Fail(NotAvailable(Error::Text("not the package offered by the last update check")));
    }
  }
  auto downloaded = TRY(DownloadUpdate(ctx, url, checksum));
  // Passes on the path exactly as Download returned it, since that is the one recorded in
  // verified_; the offer is tested again there, so a check that changed it in between still stops
  // the install.
  return InstallDownloadedUpdate(downloaded.filePath);
}

}  // namespace zentora::update

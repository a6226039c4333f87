/*
 * Passes front-end entries to the application log and packs the log files into one zip archive. An
 * export starts from the logger's current path: the matching files are listed, opened and added to
 * a partial archive, which is then closed and renamed. One lock covers the whole export; the
 * revealer has its own, so showing an archive does not wait for an export. Showing one needs a
 * revealer set beforehand.
 */
#include "services/logging/log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/strings.h"
#include "internal/appconfig/settings.h"

namespace zentora::logging {

namespace fs = std::filesystem;

namespace {

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 09:05:07 on 31 January 2024 gives 20240131-090507, 15 characters, well within the buffer.
std::string LocalStamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Error ZipError(zip_t* za, std::string_view what) { return Error::Text(std::string(what) + ": " + zip_strerror(za)); }

struct ZipCloser {
  // zip_discard drops the archive without writing it, which suits the early returns of an export.
  void operator()(zip_t* za) const { zip_discard(za); }
};

// Adds one log file, opened now so that a file that cannot be read fails the
// export at once; its bytes are copied when the archive is finished.
Result<void> AddLogFile(zip_t* za, const fs::path& file, const std::string& name) {
  std::FILE* fp = std::fopen(file.c_str(), "rbe");
  if (!fp) return Fail(paths::SystemError("open", file, errno));
  struct stat st {};
  if (::fstat(fileno(fp), &st) != 0) {
    // fclose may change errno, so it is saved first.
    int err = errno;
    std::fclose(fp);
    return Fail(paths::SystemError("stat", file, err));
  }
  // The size as it was now: a file the log still appends to is copied up to
  // here, so its entry matches the size it was given.
  zip_source_t* src = zip_source_filep(za, fp, 0, st.st_size);
  // libzip owns fp only once the source exists; until then it must be closed here.
  if (!src) {
    std::fclose(fp);
    return Fail(ZipError(za, "add " + name));
  }
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  // A failed add leaves the source with the caller, and freeing it closes fp too. After a
  // successful add the archive owns both, so the next failure frees neither.
  if (idx < 0) {
    zip_source_free(src);
    return Fail(ZipError(za, "add " + name));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  // The Unix mode sits in the upper 16 bits of the external attributes: a regular file of mode
  // 0644 is octal 100644, or 0x81A4, passed as 0x81A40000.
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_mtime(za, i, st.st_mtime, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 07777)) << 16) != 0) {
    return Fail(ZipError(za, "add " + name));
  }
  return Ok();
}

}  // namespace

Result<std::vector<fs::path>> ListLogFiles(const fs::path& today) {
  fs::path dir = today.parent_path();
  std::string base = today.filename().string();
  std::string stem = base;
  if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);

  std::string prefix = stem;
  // For zentora-20240131.log the stem ends in a dash and eight digits, so the prefix becomes
  // "zentora-" and other days match. For app.log nothing is cut and the prefix is "app-". A dash
  // at position 0 is left alone, as nothing would remain before it.
  if (auto dash = stem.rfind('-'); dash != std::string::npos && dash > 0) {
    std::string_view date = std::string_view(stem).substr(dash + 1);
    if (date.size() == 8 && AllDigits(date)) prefix = stem.substr(0, dash);
  }
  prefix += '-';

  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return Fail(Error::Text("open " + dir.string() + ": " + ec.message()));
  for (const auto& entry : it) {
    // The error-code form does not throw; an entry whose type cannot be read is kept if its name
    // matches.
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    std::string name = entry.path().filename().string();
    if (name == base || (name.starts_with(prefix) && name.ends_with(".log"))) files.push_back(dir / name);
  }
  // Dates written year first sort by time as plain text.
  std::sort(files.begin(), files.end());
  return files;
}

LogService::LogService(std::shared_ptr<logger::FileLogger> logger, std::shared_ptr<appconfig::Store> config,
                       const Clock& clock)
    : logger_(std::move(logger)), config_(std::move(config)), clock_(clock) {}

std::shared_ptr<LogService> NewLogService(std::shared_ptr<logger::FileLogger> logger,
                                          std::shared_ptr<appconfig::Store> config) {
  return std::make_shared<LogService>(std::move(logger), std::move(config));
}

void LogService::SetRevealer(Revealer revealer) {
  std::lock_guard lock(reveal_mu_);
  reveal_ = std::move(revealer);
}

void LogService::Log(const std::string& level, const std::string& message,
                     const std::map<std::string, json::Value>& fields) {
  if (!logger_) return;
  json::Value object = json::Value::object();
  for (const auto& [key, value] : fields) object[key] = value;
  logger_->Log(logger::Source::kFrontend, logger::ParseLevel(level), message, object);
}

Result<fs::path> LogService::DownloadDir() const {
  if (auto dir = appconfig::ReadTrimmed(config_.get(), appconfig::kDownloadDir)) return fs::path(*dir);
  auto home = paths::HomeDir();
  if (!home || home->empty()) return Fail(Error::Text("download dir is empty"));
  return *home / "Downloads";
}

Result<std::string> LogService::ExportLogs() {
  if (!logger_) return Fail(Error::Text("logger not initialized"));
  std::lock_guard lock(export_mu_);
  fs::path today = logger_->Path();
  if (strings::TrimSpace(today.string()).empty()) return Fail(Error::Text("log path is empty"));

  fs::path dir = TRY(DownloadDir());
  TRY(paths::MakePrivateDirs(dir));

  auto now = clock_.Now();
  // The stamp counts whole seconds, so a second export within the same second takes the same name
  // and replaces the first archive.
  const std::string folder = "zentora-logs-" + LocalStamp(now);
  fs::path archive = dir / (folder + ".zip");

  auto files = TRY(ListLogFiles(today));
  if (files.empty()) return Fail(Error::Text("no log files found"));

  // The archive is written under a hidden temporary name and renamed into
  // place only once it is complete, so a failed export leaves nothing in the
  // user's folder (and an earlier archive of the same name stays whole).
  auto suffix = TRY(encoding::RandomBytes(6));
  fs::path partial = dir / ("." + folder + ".zip.part-" + encoding::HexEncode(suffix));
  struct RemovePartial {
    const fs::path& path;
    bool keep = false;
    ~RemovePartial() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{partial};

  int zerr = 0;
  // ZIP_EXCL refuses a file that already exists. za is declared after cleanup and so destroyed
  // first: the archive is discarded before its file is unlinked.
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(partial.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    auto failure = Error::Text("open " + archive.string() + ": " + zip_error_strerror(&e));
    zip_error_fini(&e);
    return Fail(failure);
  }

  zip_int64_t dir_idx = zip_dir_add(za.get(), (folder + "/").c_str(), ZIP_FL_ENC_UTF_8);
  if (dir_idx < 0) return Fail(ZipError(za.get(), "add " + folder + "/"));
  auto d = static_cast<zip_uint64_t>(dir_idx);
  if (zip_set_file_compression(za.get(), d, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_mtime(za.get(), d, std::chrono::system_clock::to_time_t(now), 0) != 0 ||
      zip_file_set_external_attributes(za.get(), d, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFDIR | 0755) << 16) != 0) {
    return Fail(ZipError(za.get(), "add " + folder + "/"));
  }
  for (const auto& file : files) TRY(AddLogFile(za.get(), file, folder + "/" + file.filename().string()));

  if (zip_close(za.get()) != 0) return Fail(ZipError(za.get(), "write " + archive.string()));
  // A successful zip_close has freed the archive, so the deleter must not see it again; after a
  // failed one it is still owned and gets discarded.
  za.release();
  if (::rename(partial.c_str(), archive.c_str()) != 0) return Fail(paths::SystemError("rename", archive, errno));
  cleanup.keep = true;
  return archive.string();
}

Result<void> LogService::OpenLogExport(const std::string& raw_path) {
  Revealer reveal;
  {
    std::lock_guard lock(reveal_mu_);
    // Copied under the lock and called outside it, so a slow file manager does not hold up
    // SetRevealer.
    reveal = reveal_;
  }
  if (!reveal) return Fail(Error::Text("application not ready"));
  std::string path(strings::TrimSpace(raw_path));
  if (path.empty()) return Fail(Error::Text("path is empty"));
  struct stat st {};
  // A missing path fails here, so the folder fallback is left for a file that exists but could not
  // be shown.
  if (::stat(path.c_str(), &st) != 0) return Fail(paths::SystemError("stat", path, errno));

  auto shown = reveal(path, true);
  if (shown) return Ok();
  auto folder = reveal(fs::path(path).parent_path().string(), false);
  if (folder) return Ok();
  return Fail(Error::Text("open log export failed: " + shown.error().Text() +
                          "; fallback open dir failed: " + folder.error().Text()));
}

}  // namespace zentora::logging

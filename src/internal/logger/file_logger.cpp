/*
 * Writes log entries as JSON lines into one file per local day, after redacting the message and
 * fields. Log builds the line under `mu_`, WriteLocked switches files when the date changes, and
 * OpenLocked also removes old files. The file is opened by the first entry written, not by Open.
 * After Close no more lines reach the file, while the echo and the error reporter go on working.
 */
#include "internal/logger/file_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "internal/redact/redact.h"

namespace zentora::logger {
namespace {

constexpr std::string_view kFileStem = "app";

std::tm LocalTm(std::chrono::system_clock::time_point t) {
  // Rounds down to the whole second first, so the result does not depend on how to_time_t treats
  // fractions.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string Format(const std::tm& tm, const char* fmt) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// RFC 3339 to the second, "Z" for a zero offset.
std::string RFC3339(const std::tm& tm) {
  std::string out = Format(tm, "%Y-%m-%dT%H:%M:%S");
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before the division, or both parts could come out negative. An offset of
  // -12600 seconds gives 12600 / 3600 = 3 and 1800 / 60 = 30, so "-03:30".
  off = off < 0 ? -off : off;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string FileName(const std::string& date) { return std::string(kFileStem) + "-" + date + ".log"; }

std::string_view EchoLevel(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[35mDBG\x1b[0m";
    case Level::kInfo:
      return "\x1b[32mINF\x1b[0m";
    case Level::kWarn:
      return "\x1b[33mWRN\x1b[0m";
    case Level::kError:
      return "\x1b[31mERR\x1b[0m";
    case Level::kFatal:
      return "\x1b[1;31mFTL\x1b[0m";
  }
  return "INF";
}

// The readable one-line form of development mode.
std::string EchoLine(const std::string& time, Level level, Source source, const std::string& message,
                     const json::Value& fields) {
  std::string out = "\x1b[90m" + time + "\x1b[0m ";
  out += EchoLevel(level);
  out += " \x1b[90m[";
  out += SourceName(source);
  out += "]\x1b[0m ";
  out += message;
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.items()) {
      out += " \x1b[36m" + k + "=\x1b[0m";
      // Strings are shown bare, without JSON quotes or escapes; other values keep their JSON form.
      out += v.is_string() ? v.get<std::string>() : json::Dump(v);
    }
  }
  out += '\n';
  return out;
}

}  // namespace

Result<std::shared_ptr<FileLogger>> FileLogger::Open(Options options) {
  TRY(paths::MakePrivateDirs(options.dir));
  // Creating a file in a directory needs both write and search permission, so a directory that
  // lacks either fails here and not at the first entry.
  if (::access(options.dir.c_str(), W_OK | X_OK) != 0) return Fail(paths::SystemError("open", options.dir, errno));
  return std::shared_ptr<FileLogger>(new FileLogger(std::move(options)));
}

FileLogger::~FileLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLogger::Log(Source source, Level level, std::string_view message, const Fields& fields) {
  // Redaction comes before the lock and the level check: the file, the echo and the reporter all
  // get the redacted forms, and other threads do not wait for this work.
  const json::Value redacted_fields = redact::Fields(fields);
  const std::string redacted_message = redact::Text(message);

  ErrorReporter reporter;
  json::Value fields_copy;
  {
    std::lock_guard lock(mu_);
    // Outside development mode only error and fatal entries are written.
    Level min = options_.development ? Level::kDebug : Level::kError;
    if (static_cast<int>(level) >= static_cast<int>(min)) {
      // One clock reading gives both the entry's time and its file's date, so an entry at midnight
      // lands in the file of the day it shows.
      auto now = options_.clock->Now();
      std::string time = RFC3339(LocalTm(now));
      std::string line = "{\"level\":" + json::QuoteString(LevelName(level));
      line += ",\"source\":" + json::QuoteString(SourceName(source));
      // Null fields leave the key out altogether.
      if (!redacted_fields.is_null()) line += ",\"fields\":" + json::Dump(redacted_fields);
      line += ",\"time\":" + json::QuoteString(time);
      line += ",\"message\":" + json::QuoteString(redacted_message);
      line += "}\n";
      WriteLocked(line, now);
      if (options_.development && options_.echo) {
        auto echo = EchoLine(time, level, source, redacted_message, redacted_fields);
        std::fwrite(echo.data(), 1, echo.size(), options_.echo);
        std::fflush(options_.echo);
      }
    }
    if (level == Level::kError || level == Level::kFatal) {
      // Copied under the lock but called after its release, so a reporter that calls back into
      // this logger does not block on `mu_`.
      reporter = reporter_;
      if (reporter) fields_copy = redacted_fields;
    }
  }
  if (reporter) reporter(source, level, redacted_message, fields_copy);
}

void FileLogger::WriteLocked(const std::string& line, std::chrono::system_clock::time_point now) {
  if (closed_) return;
  std::string date = Format(LocalTm(now), "%Y%m%d");
  // A failed open leaves `fd_` at -1: this line is dropped, and the next entry tries to open
  // again.
  if (fd_ < 0 || date != date_) OpenLocked(date);
  if (fd_ < 0) return;
  std::string_view rest = line;
  // A write may take only part of the line, so the loop sends what is left. An interrupted call is
  // repeated; another error gives up the rest of the line.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void FileLogger::OpenLocked(const std::string& date) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto path = options_.dir / FileName(date);
  // Appending lets a restart on the same day continue the file, and close-on-exec keeps the
  // descriptor out of programs this process starts.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // A file an earlier version left readable by others is made private too.
  ::fchmod(fd_, 0600);
  date_ = date;

  // Keep the files with the latest names.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(options_.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.starts_with(std::string(kFileStem) + "-") && name.ends_with(".log")) names.emplace_back(name);
    }
    ::closedir(d);
  }
  // The date in the name runs year, month, day, so descending text order puts the newest first.
  // With `keep_files` at 7 and nine names, those at indexes 7 and 8 are removed. The file just
  // opened counts too.
  std::sort(names.begin(), names.end(), std::greater<>());
  for (size_t i = options_.keep_files; i < names.size(); ++i) ::unlink((options_.dir / names[i]).c_str());
}

void FileLogger::SetErrorReporter(ErrorReporter reporter) {
  std::lock_guard lock(mu_);
  reporter_ = std::move(reporter);
}

Result<void> FileLogger::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Built before `date_` is cleared, since the failure below names the file.
  auto path = options_.dir / FileName(date_);
  // Reset before the close, so neither a second Close nor the destructor closes the same
  // descriptor number again, even when this close fails.
  fd_ = -1;
  date_.clear();
  if (::close(fd) != 0) return Fail(paths::SystemError("close", path, errno));
  return Ok();
}

std::filesystem::path FileLogger::Path() const {
  // Worked out from the clock and not from the open file: it names today's file even before an
  // entry has created it.
  return options_.dir / FileName(Format(LocalTm(options_.clock->Now()), "%Y%m%d"));
}

std::filesystem::path LogDir(std::string_view name) {
  std::string app(strings::TrimSpace(name));
  if (app.empty()) app = "zentora";
  auto config = paths::UserConfigDir();
  if (config && !config->empty()) return *config / app / "logs";
  // Without a configuration directory the logs go under the temporary directory, or under /tmp
  // when that lookup fails too.
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return (ec ? std::filesystem::path("/tmp") : tmp) / app / "logs";
}

Result<std::shared_ptr<FileLogger>> New(std::string_view name) {
  FileLogger::Options options;
  options.dir = LogDir(name);
  options.development = DevelopmentMode();
  return FileLogger::Open(std::move(options));
}

Result<std::shared_ptr<FileLogger>> Init(std::string_view name) {
  // A failure returns here, so the previous default logger stays in place.
  auto logger = TRY(New(name));
  SetDefault(logger);
  return logger;
}

}  // namespace zentora::logger

// The application log: one JSON object per line, one file per local day
// ("app-YYYYMMDD.log", created 0600), the five files with the latest names
// kept.
//
// Each line holds, in this order: level, source, fields (sorted, left out
// when empty), time (local, RFC 3339 with offset, to the second), message.
// Messages and fields are redacted before anything else happens. Production
// writes "error" and "fatal" only; development mode writes from "debug" up
// and echoes every entry to standard output. Error and fatal entries go to
// the error reporter, called on the logging thread after the log's lock is
// released, so a reporter may itself log.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "internal/logger/logger.h"

namespace zentora::logger {

// Receives error and fatal entries: the source, the level, the redacted
// message and a copy of the redacted fields (null when there were none).
using ErrorReporter = std::function<void(Source source, Level level, const std::string& message, const Fields& fields)>;

class FileLogger final : public Logger {
 public:
  struct Options {
    std::filesystem::path dir;  // the log folder, created 0700 with its parents
    bool development = false;
    const Clock* clock = &Clock::System();
    std::FILE* echo = stdout;  // where development mode echoes entries
    size_t keep_files = 5;
  };

  // Makes the folder and checks that files can be written there.
  static Result<std::shared_ptr<FileLogger>> Open(Options options);
  ~FileLogger() override;

  // Never fails towards the caller: a line that cannot be written is dropped.
  void Log(Source source, Level level, std::string_view message, const Fields& fields) override;

  void SetErrorReporter(ErrorReporter reporter);

  // Closes the current file for good: later entries are dropped (they still
  // reach the error reporter). Closing twice is harmless.
  Result<void> Close();

  // Today's file by the local date, whether or not it exists yet.
  std::filesystem::path Path() const;
  const std::filesystem::path& dir() const { return options_.dir; }

 private:
  explicit FileLogger(Options options) : options_(std::move(options)) {}
  void WriteLocked(const std::string& line, std::chrono::system_clock::time_point now);
  void OpenLocked(const std::string& date);

  const Options options_;
  std::mutex mu_;  // guards everything below
  int fd_ = -1;
  std::string date_;  // YYYYMMDD of the open file
  bool closed_ = false;
  ErrorReporter reporter_;
};

// The log folder for the application's short name: the user's
// configuration folder, then the name (trimmed; "zentora" when empty), then
// "logs"; the system's temporary folder stands in for a configuration
// folder the system does not name.
std::filesystem::path LogDir(std::string_view name);

// A logger in LogDir(name), development mode by DevelopmentMode().
Result<std::shared_ptr<FileLogger>> New(std::string_view name);

// New, made the process-wide default on success.
Result<std::shared_ptr<FileLogger>> Init(std::string_view name);

}  // namespace zentora::logger

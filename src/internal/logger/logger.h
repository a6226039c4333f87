// The application log's interface and the process-wide default logger.
//
// Start-up makes one Logger the default; the HTTP client, the cloud file
// service, the transfer engine, the keep-awake guard and the shell write to
// it through the free functions below, which do nothing until a default
// exists.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zentora::logger {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };
enum class Source { kBackend, kFrontend };

std::string_view LevelName(Level level);    // "debug", "info", "warn", "error", "fatal"
std::string_view SourceName(Source source);  // "backend", "frontend"

// A JSON object of extra values, e.g. {{"taskId", 12}, {"error", err.Text()}}.
using Fields = json::Value;

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one entry (redacted first); thread-safe.
  virtual void Log(Source source, Level level, std::string_view message, const Fields& fields) = 0;
};

// The process-wide logger, or null before start-up made one.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

// Back-end entries to the default logger; no-ops without one.
void Debug(std::string_view message, const Fields& fields = {});
void Info(std::string_view message, const Fields& fields = {});
void Warn(std::string_view message, const Fields& fields = {});
void Error(std::string_view message, const Fields& fields = {});

}  // namespace zentora::logger

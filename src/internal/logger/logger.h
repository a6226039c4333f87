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

std::string_view LevelName(Level level);     // "debug", "info", "warn", "error", "fatal"
std::string_view SourceName(Source source);  // "backend", "frontend"

// A JSON object of extra values, e.g. {{"taskId", 12}, {"error", err.Text()}}.
using Fields = json::Value;

// Exactly "debug", "info", "warn", "error" or "fatal" (lower case) name
// their level; any other text is "info".
Level LevelFromName(std::string_view name);

// A level name from outside (the front end's entries): trimmed and
// lower-cased, "warning" gives warn, anything unknown gives info.
Level ParseLevel(std::string_view name);

// Development mode: ZENTORA_ENV, trimmed and lower-cased, is "development"
// or "dev". The log, the API client and the error reports use this one test.
bool DevelopmentMode();

class Logger {
 public:
  virtual ~Logger() = default;
  // Writes one entry (redacted first); thread-safe.
  virtual void Log(Source source, Level level, std::string_view message, const Fields& fields) = 0;
  // The same with the level as text, mapped by LevelFromName.
  void LogText(Source source, std::string_view level, std::string_view message, const Fields& fields = {}) {
    Log(source, LevelFromName(level), message, fields);
  }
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

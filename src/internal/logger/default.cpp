#include <atomic>
#include <mutex>

#include "internal/logger/logger.h"

namespace zentora::logger {
namespace {
std::mutex g_mu;
std::shared_ptr<Logger> g_default;

void Write(Level level, std::string_view message, const Fields& fields) {
  if (auto l = Default()) l->Log(Source::kBackend, level, message, fields);
}
}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

std::string_view SourceName(Source source) { return source == Source::kFrontend ? "frontend" : "backend"; }

std::shared_ptr<Logger> Default() {
  std::lock_guard lock(g_mu);
  return g_default;
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(g_mu);
  g_default = std::move(logger);
}

void Debug(std::string_view message, const Fields& fields) { Write(Level::kDebug, message, fields); }
void Info(std::string_view message, const Fields& fields) { Write(Level::kInfo, message, fields); }
void Warn(std::string_view message, const Fields& fields) { Write(Level::kWarn, message, fields); }
void Error(std::string_view message, const Fields& fields) { Write(Level::kError, message, fields); }

}  // namespace zentora::logger

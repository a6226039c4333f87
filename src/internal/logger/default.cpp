/*
 * Holds the process-wide default logger behind a mutex and forwards the free logging functions to
 * it, marked as back-end messages. Until a default is set, those messages are dropped. The level
 * and source names, and the check for development mode, stand apart from that shared state.
 */
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "internal/logger/logger.h"

#include "base/strings.h"

namespace zentora::logger {
namespace {
std::mutex g_mu;
std::shared_ptr<Logger> g_default;

void Write(Level level, std::string_view message, const Fields& fields) {
  // `l` is a shared copy taken under the lock and used after its release, so the logger outlives
  // this call even if SetDefault replaces it meanwhile.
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

// Matches exact lower-case names only; an unknown name counts as info.
Level LevelFromName(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  return Level::kInfo;
}

Level ParseLevel(std::string_view name) {
  auto lower = strings::ToLower(strings::TrimSpace(name));
  // Only this parser knows the long form: " Warning " is trimmed and lowered to "warning", which
  // gives kWarn.
  if (lower == "warning") return Level::kWarn;
  return LevelFromName(lower);
}

bool DevelopmentMode() {
  // Read again at each call; an unset variable means no development mode.
  const char* env = std::getenv("ZENTORA_ENV");
  if (!env) return false;
  auto mode = strings::ToLower(strings::TrimSpace(env));
  return mode == "development" || mode == "dev";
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

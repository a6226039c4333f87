/*
 * Helpers for the start and end of the process: telling the launch mode, writing failures where no
 * log may exist, and reporting crashes. The two panic reporters share one path: pass the reporting
 * and client checks, prepare a "fatal" scope, capture, then flush before returning, so the event
 * can go out even if the process ends next. StdLogLine makes the text for standard error, which
 * PrintStdLogLine writes and LogCloseCheckWarning falls back on.
 */
#include "services/app/lifecycle.h"

#include <cstdio>
#include <ctime>

#include "binding/host.h"
#include "internal/logger/logger.h"
#include "internal/sentryreport/client.h"
#include "services/app/events.h"

namespace zentora::app {

bool IsStdioBridgeMode(const std::vector<std::string>& args) { return args.size() >= 2 && args[1] == "--mcp-stdio"; }

std::string StdLogLine(std::string_view text, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The format gives 19 characters for a four-digit year, so 32 bytes hold it with its terminator.
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::string line(stamp);
  line += ' ';
  line += text;
  return line;
}

void PrintStdLogLine(std::string_view text) {
  std::string line = StdLogLine(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogCloseCheckWarning(std::string_view message, const Error* failure) {
  if (!failure) return;
  if (auto log = logger::Default()) {
    log->Log(logger::Source::kBackend, logger::Level::kWarn, message, {{"error", failure->Text()}});
    return;
  }
  PrintStdLogLine(std::string(message) + ": " + failure->Text());
}

bool HandleAuthExpired(shell::Host* host, const AuthExpiredHooks& hooks, int64_t code, std::string_view) {
  // The event goes last, after both hooks have returned, so the front end hears of the expiry once
  // terminals and session have been dealt with.
  if (hooks.close_all_terminals) hooks.close_all_terminals();
  if (hooks.logout) (void)hooks.logout();
  return shell::Emit(host, kEventAuthExpired, AuthExpiredEventPayload{code, kAuthExpiredMessage});
}

bool ReportShellPanic(const sentryreport::Reporting& reporting, const ShellPanic& panic, const std::string& user_id) {
  if (!reporting.enabled || panic.error.empty()) return false;
  const auto& client = reporting.client;
  if (!client) return false;
  auto scope = client->NewScope();
  scope.SetLevel("fatal");
  scope.SetTag("panic_source", kPanicSource);
  if (!user_id.empty()) {
    scope.SetUser(sentryreport::User{user_id});
    scope.SetTag("user_id", user_id);
  }
  scope.SetExtra("stack_trace", panic.stack_trace);
  scope.SetExtra("full_stack_trace", panic.full_stack_trace);
  // A default time point is the epoch and stands for "unset"; without this test such a panic would
  // be dated 1970.
  if (panic.time != std::chrono::system_clock::time_point{}) scope.SetExtra("panic_time", PanicTime(panic.time));
  client->CaptureError(scope, panic.error);
  client->Flush(std::chrono::seconds(3));
  return true;
}

bool ReportMainPanic(const sentryreport::Reporting& reporting, const std::string& what, const std::string& user_id) {
  if (!reporting.enabled) return false;
  const auto& client = reporting.client;
  if (!client) return false;
  if (!user_id.empty()) {
    // Here the user goes on the client's own scope, not just on the event's as in
    // ReportShellPanic, and before the event's scope is made.
    client->ConfigureScope([&](sentryreport::Scope& scope) {
      scope.SetUser(sentryreport::User{user_id});
      scope.SetTag("user_id", user_id);
    });
  }
  auto scope = client->NewScope();
  scope.SetLevel("fatal");
  client->CapturePanic(scope, what);
  client->Flush(std::chrono::seconds(3));
  return true;
}

std::string PanicTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = time_point_cast<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  if (nanos < 0) nanos += 1'000'000'000;
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  char base[32];
  std::strftime(base, sizeof(base), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(base);
  if (nanos > 0) {
    char frac[16];
    std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(nanos));
    // 500000000 ns prints as ".500000000" and shrinks to ".5"; as nanos is above zero, the
    // trimming meets a non-zero digit before the point.
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char zone[32];
  // The sign is taken before the offset is made positive, as / and % would carry the minus into
  // both fields: -12600 gives "-03:30".
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + zone;
}

}  // namespace zentora::app

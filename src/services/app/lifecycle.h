// Pieces of the process's start-up and shut-down that are worth testing on
// their own: the mode choice, the standard-error line of fatal failures, the
// close-check warning, the auth-expired handler and the panic time stamp.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/sentryreport/report.h"

namespace zentora::shell {
class Host;
}

namespace zentora::app {

// Whether the command line asks for the tool server's stdio bridge: at least
// two arguments and the second exactly "--mcp-stdio".
bool IsStdioBridgeMode(const std::vector<std::string>& args);

// "2024/05/01 13:04:05 <text>": the local date and time, then the text.
std::string StdLogLine(std::string_view text,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes StdLogLine(text) and a line break to standard error.
void PrintStdLogLine(std::string_view text);

// Nothing without a failure; else a "warn" entry with the field `error`
// through the default log, or, without one, "<message>: <error>" as a
// standard log line on standard error.
void LogCloseCheckWarning(std::string_view message, const Error* failure);

// What the auth-expired handler reaches; each may be empty (not built yet).
struct AuthExpiredHooks {
  std::function<void()> close_all_terminals;
  std::function<Result<void>()> logout;
};

// The HTTP client's auth-expired handler: closes all terminals, logs out (a
// failure ignored) and, when there is an application (`host` not null),
// emits "auth:expired" {code, "登录已过期，请重新登录"}; the server's message is
// not used. Returns whether the event went out.
bool HandleAuthExpired(shell::Host* host, const AuthExpiredHooks& hooks, int64_t code, std::string_view server_message);

inline constexpr char kAuthExpiredMessage[] = "登录已过期，请重新登录";

// A failure the window shell caught in a bound method or its own threads.
struct ShellPanic {
  std::string error;
  std::string stack_trace;
  std::string full_stack_trace;
  std::chrono::system_clock::time_point time{};  // unset: no panic_time extra
};

// The window shell's panic handler: nothing unless reporting is on, a client
// exists and the panic carries an error. Otherwise, in a scope of its own,
// a "fatal" exception event tagged panic_source "window_shell" (and user_id
// with the user when `user_id` is not empty), with the extras stack_trace,
// full_stack_trace and panic_time; then a flush of up to 3 seconds. Returns
// whether an event was captured.
bool ReportShellPanic(const sentryreport::Reporting& reporting, const ShellPanic& panic, const std::string& user_id);

// The main thread's panic while the process goes down: when reporting is on,
// the user (when `user_id` is not empty) becomes the client's scope's user
// and tag user_id, the panic is captured as a "fatal" crash event and the
// reporter flushed for up to 3 seconds. Returns whether an event was captured.
bool ReportMainPanic(const sentryreport::Reporting& reporting, const std::string& what, const std::string& user_id);

inline constexpr char kPanicSource[] = "window_shell";

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
// local zone's offset: "2024-05-01T13:04:05.5+08:00".
std::string PanicTime(std::chrono::system_clock::time_point t);

}  // namespace zentora::app

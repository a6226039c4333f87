/*
 * Exercises the shell's start-up and window helpers one at a time, with fixed inputs and recorded
 * effects: picking the mode from the arguments, formatting times and log lines, ending an expired
 * login, sizing the window, forwarding dropped files and telling a cancelled dialog from a
 * failure. Events are read back from a ScopedHost and log entries from a ScopedLogger, which
 * replaces the process-wide default log while it lives. Local time also depends on process-wide
 * state, the TZ variable, so the tests that check exact times set it through ScopedTZ and take
 * their instants from At instead of the clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "app/recording_host.h"
#include "internal/dialogutil/dialogutil.h"
#include "services/app/lifecycle.h"
#include "services/app/main_window.h"

namespace zentora::app {
namespace {

using testing::ScopedHost;
using testing::ScopedLogger;

// Sets TZ for one test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // a change to the variable. had_ keeps a TZ that was set but empty apart from one that was not
    // set at all.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // tzset has to run again after the variable changes, or later local-time conversions could go on
  // using the test's zone.
  ~ScopedTZ() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The tick of system_clock depends on the library, so the cast cuts off whatever is finer than one
// tick. PanicTimeStamp's nine-digit case therefore needs a clock that counts nanoseconds.
std::chrono::system_clock::time_point At(int64_t unix_seconds, int64_t nanos = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

// The flag counts only at index 1 and must match byte for byte, so another case, a leading blank
// or a trailing "=" makes it an ordinary argument. What follows it is ignored.
TEST(ModeChoice, OnlyTheExactSecondArgumentRunsTheBridge) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"quorrel", "--mcp-stdio"}, true},
      {{"quorrel", "--mcp-stdio", "extra"}, true},
      {{"quorrel"}, false},
      {{"quorrel", "x", "--mcp-stdio"}, false},
      {{"quorrel", "--MCP-STDIO"}, false},
      {{"quorrel", " --mcp-stdio"}, false},
      {{"quorrel", "--mcp-stdio="}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets make stray blanks and argument borders visible in a failure message.
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(IsStdioBridgeMode(c.args), c.want) << joined;
  }
}

TEST(StandardLogLine, LocalDateAndTimeThenText) {
  // POSIX TZ offsets count westwards, so "CST-8" is eight hours east of UTC: 1704067205 is
  // 00:00:05 UTC and prints as 08:00:05.
  ScopedTZ tz("CST-8");
  EXPECT_EQ(StdLogLine("open database: disk I/O error", At(1704067205)),
            "2024/01/01 08:00:05 open database: disk I/O error");
  EXPECT_EQ(StdLogLine("x", At(0)), "1970/01/01 08:00:00 x");
}

TEST(CloseCheckWarning, GoesToTheLogWithTheErrorField) {
  ScopedLogger log;
  auto failure = Error::Text("boom");
  LogCloseCheckWarning("start local MCP endpoint failed", &failure);
  // A null error means there is nothing to warn about, so this call adds no entry and the count
  // below stays at one.
  LogCloseCheckWarning("stop local MCP endpoint failed", nullptr);
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::Level::kWarn);
  EXPECT_EQ(entries[0].message, "start local MCP endpoint failed");
  EXPECT_EQ(entries[0].fields, logger::Fields({{"error", "boom"}}));
}

TEST(CloseCheckWarning, WithoutALogPrintsOneStandardLine) {
  // Without a default log the warning goes to stderr, with the error's text appended after a colon
  // instead of in a field.
  logger::SetDefault(nullptr);
  auto failure = Error::Text("address already in use");
  ::testing::internal::CaptureStderr();
  LogCloseCheckWarning("start local MCP endpoint failed", &failure);
  std::string err = ::testing::internal::GetCapturedStderr();
  // regex_match must cover the whole capture, so a second line or a missing newline fails. The
  // time is matched by shape only, since the test does not set it.
  EXPECT_TRUE(std::regex_match(
      err,
      std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} start local MCP endpoint failed: address already in use\n)")))
      << err;
}

TEST(AuthExpired, ClosesTerminalsLogsOutAndEmitsTheFixedMessage) {
  ScopedHost host;
  std::vector<std::string> calls;
  AuthExpiredHooks hooks{[&] { calls.push_back("close terminals"); },
                         [&]() -> Result<void> {
                           calls.push_back("logout");
                           return Fail(Error::Text("logout failed"));  // ignored
                         }};
  // A failing logout does not stop the sequence: the event is still sent and the result is still
  // true.
  EXPECT_TRUE(HandleAuthExpired(host.get(), hooks, 200176, "token expired"));
  EXPECT_EQ(calls, (std::vector<std::string>{"close terminals", "logout"}));
  auto events = host->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth:expired");
  // The code is passed on as given, but the server's "token expired" is replaced by the fixed
  // text.
  EXPECT_EQ(events[0].payload, R"({"code":200176,"message":"登录已过期，请重新登录"})");
}

TEST(AuthExpired, BeforeTheApplicationExistsNoEventIsSent) {
  int closed = 0, logged_out = 0;
  AuthExpiredHooks hooks{[&] { ++closed; },
                         [&]() -> Result<void> {
                           ++logged_out;
                           return Ok();
                         }};
  // The result tells whether an event was sent, not whether the hooks ran. Both hooks run without
  // a host, so a login that expires this early is still ended.
  EXPECT_FALSE(HandleAuthExpired(nullptr, hooks, 200176, ""));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(logged_out, 1);
  // Services not built yet leave their hooks empty.
  EXPECT_FALSE(HandleAuthExpired(nullptr, AuthExpiredHooks{}, 200176, ""));
}

// Trailing zeros of the fraction are dropped, and a zero fraction loses its point too: 500,000,000
// ns prints as .5 and 1,000 ns as .000001. A zero offset prints as Z. EST5 lies five hours west,
// which moves the date back to 2023-12-31.
TEST(PanicTimeStamp, NanosecondsTrimmedAndZoneOffset) {
  struct Case {
    const char* tz;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "2024-01-01T00:00:05Z"},
      {"UTC0", 500'000'000, "2024-01-01T00:00:05.5Z"},
      {"CST-8", 123'456'789, "2024-01-01T08:00:05.123456789+08:00"},
      {"EST5", 1'000, "2023-12-31T19:00:05.000001-05:00"},
      {"IST-5:30", 0, "2024-01-01T05:30:05+05:30"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(PanicTime(At(1704067205, c.nanos)), c.want) << c.tz << " " << c.nanos;
  }
}

// The saved size counts only when its flag is true, so 800x600 with false gives the default
// 1120x720. Sides below 880 and 560 are raised to those values. Saved sides are 64-bit, so 2^40
// must be clamped to the largest int; plain narrowing would keep only its low 32 bits, which are
// zero.
TEST(MainWindow, SizeFromTheSavedSetting) {
  struct Case {
    const char* name;
    WindowSize saved;
    Size want;
  } cases[] = {
      {"saved_1400x900", {1400, 900, true}, {1400, 900}},
      {"no_saved_size", {0, 0, false}, {1120, 720}},
      {"not_reported_800x600", {800, 600, false}, {1120, 720}},
      {"sides_raised_to_minimum", {700, 500, true}, {880, 560}},
      {"exact_minimum", {880, 560, true}, {880, 560}},
      {"huge_values_clamped", {int64_t(1) << 40, 900, true}, {std::numeric_limits<int>::max(), 900}},
  };
  for (const auto& c : cases) EXPECT_EQ(MainWindowSize(c.saved), c.want) << c.name;
}

TEST(FilesDropped, TargetDetailsLeftOutWhenEmpty) {
  ScopedHost host;
  dialogutil::UserChosenPaths chosen;
  FilesDropped plain{{"/tmp/a.txt", "/tmp/b c.txt"}, std::nullopt};
  EXPECT_TRUE(ForwardDroppedFiles(host.get(), &chosen, &plain));
  FilesDropped targeted{
      {"/tmp/a.txt"}, DropTargetDetails{10, 20, "upload-zone", {"zone", "big"}, {{"data-file-drop-target", "files"}}}};
  EXPECT_TRUE(ForwardDroppedFiles(host.get(), &chosen, &targeted));
  // A target with no ID, classes or attributes yields the same payload as no target at all.
  FilesDropped empty_target{{"/tmp/a.txt"}, DropTargetDetails{1, 2, "", {}, {}}};
  EXPECT_TRUE(ForwardDroppedFiles(host.get(), &chosen, &empty_target));

  auto events = host->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "files:dropped");
  EXPECT_EQ(events[0].payload, R"({"files":["/tmp/a.txt","/tmp/b c.txt"]})");
  // The drop coordinates 10 and 20 are not part of the payload.
  EXPECT_EQ(events[1].payload, R"({"files":["/tmp/a.txt"],"targetId":"upload-zone","targetClassList":["zone","big"],)"
                               R"("targetAttributes":{"data-file-drop-target":"files"}})");
  EXPECT_EQ(events[2].payload, R"({"files":["/tmp/a.txt"]})");
  EXPECT_TRUE(chosen.WasChosen("/tmp/b c.txt")) << "a dropped file counts as handed over by the user";
}

TEST(FilesDropped, NothingWithoutFilesOrEvent) {
  ScopedHost host;
  dialogutil::UserChosenPaths chosen;
  // The file list decides: a target alone is not forwarded, and a null event is accepted as
  // nothing to do.
  FilesDropped none{{}, DropTargetDetails{}};
  EXPECT_FALSE(ForwardDroppedFiles(host.get(), &chosen, &none));
  EXPECT_FALSE(ForwardDroppedFiles(host.get(), &chosen, nullptr));
  EXPECT_TRUE(host->events().empty());
}

// A cancel word, spelt with one l or two, is not enough without the user being named, and naming
// the user is not enough without the cancel word. Letter case, outer blanks and surrounding text
// do not matter.
TEST(DialogCancelled, RecognisesTheUsersCancelOnly) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"Operation Canceled By The User.", true},
      {"  dialog cancelled by user  ", true},
      {"USER CANCELED", true},
      {"user cancelled the request", true},
      {"file chooser: cancelled by the user", true},
      {"canceled by user", true},
      {"canceled", false},
      {"cancelled", false},
      {"the user closed it", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dialogutil::IsCancelled(std::string_view(c.text)), c.want) << c.text;

  // A Result is judged by its error, so one that holds a value is no cancel. The text must still
  // be found after Wrap, and the shell's own cancel text has to be among those recognised.
  EXPECT_FALSE(dialogutil::IsCancelled(Result<int>(3)));
  EXPECT_TRUE(dialogutil::IsCancelled(Result<int>(Fail(Error::Text("Canceled by the user.")))));
  EXPECT_TRUE(dialogutil::IsCancelled(Error::Text("cancelled by user").Wrap("select folder")));
  EXPECT_TRUE(dialogutil::IsCancelled(Error::Text(std::string(shell::kDialogCancelled))));
}

}  // namespace
}  // namespace zentora::app

// Panic reports reach the error-report stand-in with the fields the shell sets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "fakes/error_receiver.h"
#include "internal/sentryreport/client.h"
#include "internal/sentryreport/report.h"
#include "services/app/lifecycle.h"

namespace zentora::app {
namespace {

using namespace std::chrono_literals;

// Points a real reporting client at a local receiver, so the tests check what arrives and not what
// was built. TZ is fixed because panic_time is written in local time.
class PanicReports : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    ASSERT_TRUE(receiver_.Start());
    sentryreport::ReportConfig config;
    config.Enabled = true;
    config.Address = receiver_.DSN();
    config.Environment = "test";
    config.Release = "zentora@3.1.2";
    auto on = sentryreport::NewReporting(config);
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can use
    // reporting_ without checking it again.
    ASSERT_TRUE(on && on->enabled);
    reporting_ = *on;
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  fakes::FakeErrorReceiver receiver_;
  sentryreport::Reporting reporting_;
};

TEST_F(PanicReports, ShellPanicIsAFatalExceptionInAScopeOfItsOwn) {
  // The two traces differ on purpose: each must arrive in its own extra field. The added 250 ms
  // show up as .25 in panic_time.
  ShellPanic panic{"std::runtime_error: boom", "frame 1\n", "frame 0\nframe 1\n",
                   std::chrono::system_clock::time_point(std::chrono::seconds(1704067205)) + 250ms};
  ASSERT_TRUE(ReportShellPanic(reporting_, panic, "10086"));
  // Events are awaited before they are read, since delivery may finish after the report call has
  // returned.
  ASSERT_TRUE(receiver_.WaitForEvents(1, 10s));
  auto event = receiver_.Events()[0];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "std::runtime_error: boom");
  EXPECT_EQ(event["tags"]["panic_source"], "window_shell");
  // The user ID is sent twice, as a searchable tag and as the event's user.
  EXPECT_EQ(event["tags"]["user_id"], "10086");
  EXPECT_EQ(event["user"]["id"], "10086");
  EXPECT_EQ(event["extra"]["stack_trace"], "frame 1\n");
  EXPECT_EQ(event["extra"]["full_stack_trace"], "frame 0\nframe 1\n");
  EXPECT_EQ(event["extra"]["panic_time"], "2024-01-01T08:00:05.25+08:00");

  // The user stayed in that report's scope.
  const auto& client = reporting_.client;
  client->CaptureMessage(client->NewScope(), "later");
  ASSERT_TRUE(receiver_.WaitForEvents(2, 10s));
  EXPECT_FALSE(receiver_.Events()[1].contains("user"));
}

TEST_F(PanicReports, NothingWhenReportingIsOffOrTheErrorIsMissing) {
  ShellPanic panic{"boom", "", "", {}};
  // This shares the live client, so only the flag can stop the report.
  const sentryreport::Reporting off{reporting_.client, false};
  EXPECT_FALSE(ReportShellPanic(off, panic, ""));
  // A panic without an error text is not reported, even with reporting on.
  EXPECT_FALSE(ReportShellPanic(reporting_, ShellPanic{}, ""));
  EXPECT_FALSE(ReportMainPanic(off, "boom", "1"));
  // The flag alone is not enough either: a missing client gives false instead of being used.
  EXPECT_FALSE(ReportMainPanic(sentryreport::Reporting{nullptr, true}, "boom", "1"));
  ASSERT_TRUE(ReportShellPanic(reporting_, panic, ""));  // without a user and a time
  ASSERT_TRUE(receiver_.WaitForEvents(1, 10s));
  auto event = receiver_.Events()[0];
  EXPECT_FALSE(event.contains("user"));
  EXPECT_FALSE(event["tags"].contains("user_id"));
  EXPECT_FALSE(event["extra"].contains("panic_time"));
  // The count of one belongs to the accepted report, so none of the four refused calls sent
  // anything.
  EXPECT_EQ(receiver_.Events().size(), 1u);
}

TEST_F(PanicReports, MainPanicIsAnUnhandledCrashAndTheUserStays) {
  ASSERT_TRUE(ReportMainPanic(reporting_, "std::logic_error: broken", "7"));
  ASSERT_TRUE(receiver_.WaitForEvents(1, 10s));
  auto event = receiver_.Events()[0];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "std::logic_error: broken");
  // The mechanism marks the crash as unhandled, which the shell panic test does not ask for.
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_EQ(event["user"]["id"], "7");
  EXPECT_EQ(event["tags"]["user_id"], "7");

  // Set on the client's own scope: later events carry the user too.
  const auto& client = reporting_.client;
  // Even a new scope inherits the user here, unlike after ReportShellPanic, where the second event
  // has none.
  client->CaptureMessage(client->NewScope(), "later");
  ASSERT_TRUE(receiver_.WaitForEvents(2, 10s));
  EXPECT_EQ(receiver_.Events()[1]["user"]["id"], "7");
}

}  // namespace
}  // namespace zentora::app

/*
 * Checks the file logger from level filtering through redaction, daily files and retention to the
 * error reporter, and then a real HTTP exchange logged through it. Most tests open a logger on a
 * temporary folder with a fake clock and a fixed time zone, log entries, and read the day's file
 * back through Path(). The clock starts one second before local midnight, so a small step changes
 * the day. Tests that install a process-wide default logger must clear it again, since later tests
 * run in the same process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/paths.h"
#include "fakes/main_api.h"
#include "internal/httpclient/client.h"
#include "internal/logger/file_logger.h"
#include "testlib/temp_dir.h"

namespace zentora::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a test in one fixed time zone, so that local days are known.
class ScopedTimeZone {
 public:
  // The member env_ is initialised before this body runs, so tzset reads the new TZ value.
  explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  // Has to be a member rather than a local of the constructor, so that the variable stays set for
  // the object's whole life.
  testing::ScopedEnv env_;
};

// Builds a time point from UTC calendar fields. struct tm counts years from 1900 and months from
// 0, so January 2024 is stored as 124 and 0. timegm ignores TZ, unlike mktime, so the result does
// not depend on the zone the tests set.
std::chrono::system_clock::time_point UTC(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// A missing file gives an empty list rather than an error, so tests compare the line count before
// they index.
std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns a set because directory iteration has no defined order.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Gives each test its own folder, clock and time zone. The logger receives a pointer to clock_, so
// advancing the clock changes the day for a logger that is already open, and the fixture must
// outlive any use of that logger.
class FileLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileLogger> Open(bool development, std::FILE* echo = nullptr) {
    FileLogger::Options options;
    options.dir = dir_.path() / "zentora" / "logs";
    options.development = development;
    options.clock = &clock_;
    options.echo = echo;
    auto logger = FileLogger::Open(options);
    // EXPECT is used because a fatal ASSERT needs a function that returns void.
    EXPECT_TRUE(logger) << logger.error().Text();
    return *logger;
  }

  // POSIX zone strings count westward, so "CST-8" means eight hours ahead of UTC: 15:59:59 UTC is
  // 23:59:59 local time.
  ScopedTimeZone tz_{"CST-8"};
  testing::TempDir dir_;
  FakeClock clock_{UTC(2024, 1, 1, 15, 59, 59)};  // 23:59:59 in Shanghai
};

// Holds copies, since the reporter receives the message and fields by reference and the checks run
// after the call has returned.
struct Reported {
  Source source;
  Level level;
  std::string message;
  Fields fields;
};

TEST_F(FileLoggerTest, ProductionWritesAndReportsOnlyErrorAndFatal) {
  auto log = Open(/*development=*/false);
  std::vector<Reported> reported;
  log->SetErrorReporter([&](Source s, Level l, const std::string& m, const Fields& f) {
    reported.push_back({s, l, m, f});
  });
  log->Log(Source::kBackend, Level::kDebug, "debug_entry", {});
  log->Log(Source::kBackend, Level::kInfo, "info_entry", {});
  log->Log(Source::kBackend, Level::kWarn, "warn_entry", {{"a", 1}});
  log->Log(Source::kFrontend, Level::kError, "error_entry", {{"zeta", 1}, {"alpha", "x"}});
  log->Log(Source::kBackend, Level::kFatal, "fatal_entry", {});
  // Upper-case "ERROR" is not an exact level name, so LogText treats it as info, which production
  // mode drops. That leaves two lines from six calls.
  log->LogText(Source::kBackend, "ERROR", "upper_case_level", {});

  auto lines = Lines(log->Path());
  ASSERT_EQ(lines.size(), 2u);
  // The whole line is compared, so key order is part of the check: level, source, fields, time,
  // message. Inside fields the keys come out sorted, although zeta was passed first, and an entry
  // with empty fields has no "fields" key.
  EXPECT_EQ(lines[0], R"({"level":"error","source":"frontend","fields":{"alpha":"x","zeta":1},)"
                      R"("time":"2024-01-01T23:59:59+08:00","message":"error_entry"})");
  EXPECT_EQ(lines[1],
            R"({"level":"fatal","source":"backend","time":"2024-01-01T23:59:59+08:00","message":"fatal_entry"})");

  ASSERT_EQ(reported.size(), 2u) << "warn is not reported, an unknown level is info and never reported";
  EXPECT_EQ(reported[0].source, Source::kFrontend);
  EXPECT_EQ(reported[0].level, Level::kError);
  EXPECT_EQ(reported[0].message, "error_entry");
  EXPECT_EQ(reported[0].fields, (json::Value{{"alpha", "x"}, {"zeta", 1}}));
  EXPECT_EQ(reported[1].level, Level::kFatal);
  // The empty braces passed to Log become a null value, not an empty object, so a reporter has to
  // accept null.
  EXPECT_TRUE(reported[1].fields.is_null());
}

TEST_F(FileLoggerTest, DevelopmentWritesFromDebugAndEchoesToStandardOutput) {
  // The stream is handed over before capturing starts. That works because the capture redirects
  // the underlying descriptor, not the FILE pointer.
  auto log = Open(/*development=*/true, stdout);
  ::testing::internal::CaptureStdout();
  log->Log(Source::kBackend, Level::kDebug, "debug_entry", {{"k", "v"}});
  log->LogText(Source::kFrontend, "WARN", "odd_level", {});
  std::string out = ::testing::internal::GetCapturedStdout();

  auto lines = Lines(log->Path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"debug")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":"info")"), std::string::npos) << "a level text other than the five is info";
  EXPECT_NE(out.find("debug_entry"), std::string::npos);
  EXPECT_NE(out.find("2024-01-01T23:59:59+08:00"), std::string::npos);
  EXPECT_NE(out.find("odd_level"), std::string::npos);
}

TEST_F(FileLoggerTest, KeepsFiveFilesByNameAcrossAChangeOfDay) {
  auto dir = dir_.path() / "zentora" / "logs";
  ASSERT_TRUE(paths::MakePrivateDirs(dir));
  // Makes six old logs, 20231201 to 20231206. The date is written year first, so sorting by name
  // is sorting by age.
  for (int d = 1; d <= 6; ++d) std::ofstream(dir / ("app-2023120" + std::to_string(d) + ".log")) << "old\n";
  std::ofstream(dir / "notes.txt") << "keep me\n";
  std::ofstream(dir / "app-notes.txt") << "keep me too\n";

  auto log = Open(/*development=*/false);
  EXPECT_FALSE(fs::exists(log->Path())) << "a day without entries has no file";
  log->Log(Source::kBackend, Level::kError, "before_midnight", {});
  // Today's file counts towards the five, so only four old ones stay and 20231201 and 20231202 go.
  // The text files do not count and are not deleted, even the one that starts with "app-".
  EXPECT_EQ(Names(dir), (std::set<std::string>{"app-20231203.log", "app-20231204.log", "app-20231205.log",
                                               "app-20231206.log", "app-20240101.log", "notes.txt", "app-notes.txt"}));

  clock_.Advance(1s);  // midnight in Shanghai
  // Path() follows the clock at once, before any entry has been written on the new day.
  EXPECT_EQ(log->Path().filename(), "app-20240102.log");
  log->Log(Source::kBackend, Level::kError, "after_midnight", {});
  // The new day's file pushes out the oldest remaining log, 20231203.
  EXPECT_EQ(Names(dir), (std::set<std::string>{"app-20231204.log", "app-20231205.log", "app-20231206.log",
                                               "app-20240101.log", "app-20240102.log", "notes.txt", "app-notes.txt"}));
  ASSERT_EQ(Lines(dir / "app-20240101.log").size(), 1u);
  auto today = Lines(dir / "app-20240102.log");
  ASSERT_EQ(today.size(), 1u);
  EXPECT_NE(today[0].find("after_midnight"), std::string::npos);
  EXPECT_NE(today[0].find("2024-01-02T00:00:00+08:00"), std::string::npos);
}

TEST_F(FileLoggerTest, ReporterRunsOutsideTheLockAndMayLog) {
  auto log = Open(/*development=*/false);
  int calls = 0;
  log->SetErrorReporter([&](Source, Level, const std::string& message, const Fields&) {
    // The nested entry is an error too, so it calls the reporter again. Without this stop the two
    // would call each other endlessly. The count ends at 2: once for "first" and once for the
    // entry logged from here.
    if (++calls > 1) return;
    log->Log(Source::kBackend, Level::kError, "from_reporter:" + message, {});
  });
  // If the logger held a non-recursive lock while reporting, the Log call inside the reporter
  // would wait for it forever and this line would not return.
  log->Log(Source::kBackend, Level::kError, "first", {});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Lines(log->Path()).size(), 2u);
}

TEST_F(FileLoggerTest, RedactsMessageAndFieldsBeforeWritingAndReporting) {
  auto log = Open(/*development=*/false);
  Fields reported;
  std::string reported_message;
  log->SetErrorReporter([&](Source, Level, const std::string& m, const Fields& f) {
    reported_message = m;
    // Each report overwrites the last, so the final comparison sees the fields of the second
    // entry.
    reported = f;
  });
  // Secrets sit in three places: JSON inside the message, a field named password, and the user
  // part and query of a URL.
  log->Log(Source::kBackend, Level::kError, "failed: {\"token\":\"t0k\"}",
           {{"password", "pw"}, {"ratio", 0.5}, {"url", "https://u:p@h/x?apikey=k"}});
  // JSON has no form for infinity. The fields are then replaced as a whole by a marker, in the
  // file and for the reporter alike, while the entry itself is still written.
  log->Log(Source::kBackend, Level::kError, "bad_fields", {{"ratio", std::numeric_limits<double>::infinity()}});
  auto lines = Lines(log->Path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("t0k"), std::string::npos);
  EXPECT_EQ(lines[0].find("pw"), std::string::npos);
  EXPECT_EQ(lines[0].find("u:p"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("fields":{"redaction":"unserializable fields omitted"})"), std::string::npos);
  EXPECT_EQ(reported, (json::Value{{"redaction", "unserializable fields omitted"}}));
}

TEST_F(FileLoggerTest, ManyThreadsWriteWholeLines) {
  auto log = Open(/*development=*/false);
  {
    // The jthread destructors join at the end of this block, so all 8 x 200 = 1600 entries are
    // written before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log->Log(Source::kBackend, Level::kError, "entry", {{"t", t}, {"i", i}});
      });
    }
  }
  auto lines = Lines(log->Path());
  ASSERT_EQ(lines.size(), 1600u);
  // Two writes mixed into one line would break its JSON, so parsing each line shows that entries
  // stay whole.
  for (const auto& line : lines) ASSERT_TRUE(json::Parse(line)) << line;
}

TEST_F(FileLoggerTest, ClosedLogStaysClosed) {
  auto log = Open(/*development=*/false);
  log->Log(Source::kBackend, Level::kError, "one", {});
  EXPECT_TRUE(log->Close());
  EXPECT_TRUE(log->Close()) << "closing twice is harmless";
  // Logging after Close is silently ignored: it neither fails nor reopens the file.
  log->Log(Source::kBackend, Level::kError, "two", {});
  auto lines = Lines(log->Path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"message\":\"one\""), std::string::npos);
  // A later day's entry opens no new file either.
  clock_.Advance(std::chrono::hours(24));
  log->Log(Source::kBackend, Level::kError, "three", {});
  // The clock now stands at 23:59:59 on 2 January, so Path() names app-20240102.log, which must
  // not have been created.
  EXPECT_FALSE(fs::exists(log->Path()));
}

// Log files are the user's alone, whatever the process's umask, and a file
// left readable by an earlier version is made private when it is opened.
TEST_F(FileLoggerTest, LogFilesArePrivate) {
  // Under mask 022 an ordinary new file gets mode 0644, so 0600 can only come from the logger. The
  // mask belongs to the whole process and is put back before the ASSERT lines, which may leave the
  // test early.
  mode_t old_mask = ::umask(022);
  auto dir = dir_.path() / "zentora" / "logs";
  fs::create_directories(dir);
  std::ofstream(dir / "app-20240102.log") << "";  // tomorrow's file, made 0644 by an older client
  ::chmod((dir / "app-20240102.log").c_str(), 0644);
  auto log = Open(/*development=*/false);
  log->Log(Source::kBackend, Level::kError, "today", {});
  clock_.Advance(std::chrono::seconds(1));  // past midnight in Shanghai
  log->Log(Source::kBackend, Level::kError, "tomorrow", {});
  ::umask(old_mask);
  // The first file was created by the logger and the second already existed with mode 0644, so
  // both ways of opening a log are covered.
  for (const char* name : {"app-20240101.log", "app-20240102.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(ParseLevelTest, Table) {
  struct Case {
    std::string in;
    Level want;
  };
  // ParseLevel trims blanks, ignores case and accepts "warning" for warn. Unknown or empty text
  // becomes info instead of an error.
  std::vector<Case> cases = {{"debug", Level::kDebug}, {" WARN ", Level::kWarn}, {"warning", Level::kWarn},
                             {"Error", Level::kError}, {"FATAL", Level::kFatal}, {"trace", Level::kInfo},
                             {"", Level::kInfo}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << "'" << c.in << "'";
  EXPECT_EQ(LevelFromName("WARN"), Level::kInfo) << "Log maps only the exact lower-case names";
}

TEST(LogDirTest, ConfigFolderElseTemporaryFolder) {
  testing::TempDir dir;
  {
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
    // A blank application name falls back to "zentora".
    EXPECT_EQ(LogDir(" "), dir.path() / "zentora" / "logs");
    auto log = Init("zentora");
    ASSERT_TRUE(log) << log.error().Text();
    EXPECT_EQ(Default(), *log);
    EXPECT_EQ(fs::status(dir.path() / "zentora" / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
    // Init made this logger the process-wide default. It is cleared here so that later tests do
    // not log into a folder that is about to disappear.
    SetDefault(nullptr);
  }
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  testing::ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(LogDir("zentora"), fs::temp_directory_path() / "zentora" / "logs");
}

TEST(LoggerOpenTest, FailsWhenTheFolderCannotBeMade) {
  testing::TempDir dir;
  // A regular file where a parent folder is needed makes creation fail for every user, whereas
  // permission bits would not stop root.
  std::ofstream(dir.path() / "file") << "x";
  FileLogger::Options options;
  options.dir = dir.path() / "file" / "logs";
  EXPECT_FALSE(FileLogger::Open(options));
}

// A login in development mode logs its exchange, and the log file shows
// neither the password sent nor the token received or used afterwards.
TEST(LoginLogTest, NeitherPasswordNorTokenReachTheLog) {
  const std::string password = "S3cr3t-pass!";
  const std::string token = "tok-9f8e7d6c5b4a";
  testing::ScopedEnv env("ZENTORA_ENV", "development");
  testing::TempDir dir;
  FileLogger::Options options;
  options.dir = dir.path() / "logs";
  // Development mode writes from debug up, so the level of the exchange cannot keep it out of the
  // file.
  options.development = DevelopmentMode();
  auto log = *FileLogger::Open(options);
  // The client is given no logger of its own and its entries reach this file through the default,
  // so this must come before the first request.
  SetDefault(log);

  fakes::FakeMainAPI api;
  ASSERT_TRUE(api.Start());
  api.Handle("POST", "/login", [&](const fakes::RecordedRequest&) {
    return fakes::Reply::Ok({{"token", token}, {"user", {{"id", 7}}}});
  });
  // The 401 makes the follow-up request fail after the token has been sent, so the failure path is
  // covered as well.
  api.Handle("GET", "/user/info",
             [](const fakes::RecordedRequest&) { return fakes::Reply::Text("unauthorized", 401); });

  ::testing::internal::CaptureStdout();
  auto client = httpclient::Client::NewWithBaseURL(api.BaseURL());
  json::Value reply;
  ASSERT_TRUE(client.Post(
      Context::Background(),
      httpclient::Request{.Path = "/login", .Body = json::Value{{"username", "alice"}, {"password", password}}},
      reply));
  // Redaction applies to what is logged, not to the data: the caller still receives the real
  // token.
  ASSERT_EQ(reply["data"]["token"], token);
  // The token travels both in the query string and in the header below, two separate ways into the
  // log.
  httpclient::Request info{.Path = "/user/info", .Query = {{"token", token}}};
  info.Headers["Authorization"] = "Bearer " + token;
  ASSERT_FALSE(client.Get(Context::Background(), info));
  // Puts the secrets in four forms: under a telling key, as a bearer header inside free text, as
  // JSON serialised into a string, and as JSON in the middle of a sentence.
  Error("login_followup_failed", {{"authToken", token},
                                  {"detail", "Authorization: Bearer " + token},
                                  {"requestBody", json::Dump(json::Value{{"password", password}})},
                                  {"note", "retrying with {\"password\":\"" + password + "\"}"}});
  std::string echoed = ::testing::internal::GetCapturedStdout();
  // Only the default is cleared. The local pointer keeps the logger alive, so its path can still
  // be asked for below.
  SetDefault(nullptr);

  auto text = paths::ReadFile(log->Path());
  ASSERT_TRUE(text);
  // These three checks come first because finding no secret would prove nothing if the entries had
  // not been written at all.
  EXPECT_NE(text->find(R"("message":"http")"), std::string::npos) << "the login exchange itself was logged";
  EXPECT_NE(text->find(R"("username":"alice")"), std::string::npos);
  EXPECT_NE(text->find("login_followup_failed"), std::string::npos);
  EXPECT_EQ(text->find(password), std::string::npos) << *text;
  EXPECT_EQ(text->find(token), std::string::npos) << *text;
  EXPECT_EQ(echoed.find(password), std::string::npos);
  EXPECT_EQ(echoed.find(token), std::string::npos);
}

}  // namespace
}  // namespace zentora::logger

/*
 * Runs the log service against a real log folder, settings database and file logger inside a
 * temporary home directory, with a fixed clock and the time zone set to UTC. The export tests
 * write log files with chosen times, call ExportLogs and read the finished zip back with libzip to
 * compare names, order, modes, times and contents. Other tests follow an entry from the front
 * end's JSON arguments into the log file, or pass a recording callback to see what OpenLogExport
 * asks to be shown. Archive and daily file names come from the fixed clock, so tests can spell
 * them out in full.
 */
#include "services/logging/log_service.h"

#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "base/paths.h"
#include "internal/db/db.h"
#include "testlib/temp_dir.h"

namespace zentora::logging {
namespace {

namespace fs = std::filesystem;
using ::zentora::testing::ScopedEnv;
using ::zentora::testing::TempDir;

// The C library keeps its own copy of the time zone, so changing TZ has to be followed by tzset().
// The member env_ is initialized before the constructor body runs, which means tzset() already
// reads the new value.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  ScopedEnv env_;
};

struct ZipEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t mode = 0;
  time_t mtime = 0;
  std::string data;
};

// Reads an archive back entry by entry, in its order.
std::vector<ZipEntry> ReadZip(const fs::path& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions returning void.
  // The early return below then hands back an empty list.
  EXPECT_NE(za, nullptr) << "zip_open error " << err;
  std::vector<ZipEntry> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    ZipEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, i, 0, &opsys, &attr);
    // The upper 16 bits of the external attributes hold the Unix mode, file type included. A
    // folder with mode 0755 thus reads back as S_IFDIR | 0755.
    e.mode = attr >> 16;
    // An entry that cannot be opened stays in the list with empty data, so a comparison of
    // contents fails while names and count remain visible.
    if (zip_file_t* f = zip_fopen_index(za, i, 0)) {
      e.data.resize(st.size);
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// Member order matters here. HOME and the log folder are built from dir_, which must exist first,
// and the logger keeps a pointer to clock_, so the clock is declared before logger_ and outlives
// the fixture's own reference to it. The store is likewise released before the database it was
// made from.
class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::OpenAt(ctx_, dir_ / "data.db").value();
    store_ = appconfig::Store::New(ctx_, db::Queries(*db_)).value();
    logger_ = Logger(false);
  }

  // Opens a logger on the fixture's log folder and clock. SetUp uses production mode; a test that
  // wants development mode assigns the result to logger_ before it calls Service().
  std::shared_ptr<logger::FileLogger> Logger(bool development) {
    logger::FileLogger::Options o;
    o.dir = logs_;
    o.development = development;
    o.clock = &clock_;
    o.echo = nullptr;
    return logger::FileLogger::Open(o).value();
  }

  // Writes a log file and gives it a chosen modification time. The temporary stream closes at the
  // end of its statement, so the data is on disk before utime() runs and no later write can move
  // the time again.
  void WriteLog(const std::string& name, const std::string& text, time_t mtime) {
    fs::create_directories(logs_);
    std::ofstream(logs_ / name) << text;
    struct utimbuf times {
      mtime, mtime
    };
    ::utime((logs_ / name).c_str(), &times);
  }

  // Each call builds a new service around whatever logger_ holds at that moment. Replacing logger_
  // afterwards does not affect a service already made.
  std::shared_ptr<LogService> Service() { return std::make_shared<LogService>(logger_, store_, clock_); }

  ScopedTimeZone tz_{"UTC"};
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().c_str()};
  fs::path logs_ = dir_ / "config" / "zentora" / "logs";
  Context ctx_ = Context::Background();
  FakeClock clock_;  // 2023-11-14 22:13:20 UTC
  std::unique_ptr<db::Database> db_;
  std::shared_ptr<appconfig::Store> store_;
  std::shared_ptr<logger::FileLogger> logger_;
};

// Covers the full layout of a successful export: a folder entry first, then five daily files by
// date. Three further files differ from the daily pattern in ending or prefix and must be left
// out.
TEST_F(LogServiceTest, ArchiveHoldsTheFolderThenEveryLogFileOldestFirst) {
  WriteLog("app-20231110.log", "{\"a\":1}\n", 1699600000);
  WriteLog("app-20231111.log", "{\"b\":2}\n", 1699700000);
  WriteLog("app-20231112.log", "", 1699800000);
  WriteLog("app-20231113.log", "{\"d\":4}\n", 1699900000);
  // Not log files of the application.
  WriteLog("app-20231113.log.lock", "x", 1699900000);
  WriteLog("other-20231113.log", "x", 1699900000);
  WriteLog("app-notes.txt", "x", 1699900000);
  ::chmod((logs_ / "app-20231111.log").c_str(), 0640);
  // The logger names its file by the fake clock's day, so this entry creates app-20231114.log,
  // which becomes the sixth and last entry of the archive.
  logger_->Log(logger::Source::kBackend, logger::Level::kError, "today", {});

  // The setting carries spaces on both sides and names two folder levels that don't exist yet. The
  // export has to trim the value and create both levels.
  ASSERT_TRUE(store_->Set(ctx_, "setting.download_dir", "  " + (dir_ / "out" / "deep").string() + "  ").has_value());
  auto path = Service()->ExportLogs().value();
  EXPECT_EQ(path, (dir_ / "out" / "deep" / "zentora-logs-20231114-221320.zip").string());
  // Masking with perms::all and comparing for equality means exactly 0700: the created folder
  // gives nothing to group or others.
  EXPECT_EQ(fs::status(dir_ / "out").permissions() & fs::perms::all, fs::perms::owner_all);

  auto entries = ReadZip(path);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  const std::string folder = "zentora-logs-20231114-221320/";
  EXPECT_EQ(names, (std::vector<std::string>{folder, folder + "app-20231110.log", folder + "app-20231111.log",
                                             folder + "app-20231112.log", folder + "app-20231113.log",
                                             folder + "app-20231114.log"}));
  // Stops the test here if the count is off, since the checks below index up to entries[5].
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].method, ZIP_CM_STORE);
  EXPECT_EQ(entries[0].mode, static_cast<uint32_t>(S_IFDIR | 0755));
  EXPECT_EQ(entries[1].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[1].data, "{\"a\":1}\n");
  // Zip's classic time field counts in steps of two seconds. 1699600000 is even, so it survives
  // the round trip unrounded.
  EXPECT_EQ(entries[1].mtime, 1699600000);
  // The file's own mode, set with chmod above, travels into the archive instead of a fixed
  // default.
  EXPECT_EQ(entries[2].mode & 0777, 0640u);
  EXPECT_EQ(entries[3].data, "");
  EXPECT_EQ(entries[5].data, paths::ReadFile(logs_ / "app-20231114.log").value());
  EXPECT_NE(entries[5].data.find("\"message\":\"today\""), std::string::npos);
}

// SetUp has opened a logger, but nothing is logged on the clock's day. The archive must then hold
// just the folder and the older file, with no entry for 2023-11-14.
TEST_F(LogServiceTest, DayWithoutEntriesExportsEarlierDays) {
  WriteLog("app-20231101.log", "old\n", 1698800000);
  auto path = Service()->ExportLogs().value();
  auto entries = ReadZip(path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "zentora-logs-20231114-221320/app-20231101.log");
  // A blank setting falls back to the home folder's Downloads.
  EXPECT_EQ(fs::path(path).parent_path(), dir_ / "Downloads");
}

// One way for an export to fail, and the start of the error it must give. The full text isn't
// compared because the "open " errors go on with details of the file.
struct FailedExportCase {
  const char* name;
  bool dangling_log;     // a log file whose target is gone, so it cannot be opened
  bool earlier_archive;  // an archive of the same name from an earlier export
  const char* error_start;
};
// Lets a failing test print the case's name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const FailedExportCase& c) { return os << c.name; }

class FailedExport : public LogServiceTest, public ::testing::WithParamInterface<FailedExportCase> {};

// A failed export leaves nothing new in the download folder: no empty or
// partial archive, no temporary file, and an earlier archive untouched.
TEST_P(FailedExport, LeavesNoArchiveBehind) {
  const auto& c = GetParam();
  auto downloads = dir_ / "Downloads";
  auto archive = downloads / "zentora-logs-20231114-221320.zip";
  fs::create_directories(downloads);
  // The clock stands still, so the export aims at exactly this name, and a careless write or
  // cleanup would destroy the file.
  if (c.earlier_archive) std::ofstream(archive) << "earlier";
  if (c.dangling_log) {
    fs::create_directories(logs_);
    // The link matches the daily name pattern while its target is never created, so the export
    // gets past listing and fails on opening the file.
    fs::create_symlink(dir_ / "gone.log", logs_ / "app-20231101.log");
  }
  // A value of spaces alone counts as not set, which sends the export to Downloads under the
  // temporary HOME.
  ASSERT_TRUE(store_->Set(ctx_, "setting.download_dir", "   ").has_value());

  auto r = Service()->ExportLogs();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with(c.error_start)) << r.error().Text();

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(downloads)) left.push_back(e.path().filename().string());
  if (c.earlier_archive) {
    // Comparing the whole listing also catches a leftover temporary file under some other name.
    EXPECT_EQ(left, std::vector<std::string>{"zentora-logs-20231114-221320.zip"});
    EXPECT_EQ(paths::ReadFile(archive).value(), "earlier");
  } else {
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

// In the first case SetUp's logger is open but has written nothing, which must count as having no
// log files.
INSTANTIATE_TEST_SUITE_P(LogServiceTest, FailedExport,
                         ::testing::Values(FailedExportCase{"no_log_files", false, false, "no log files found"},
                                           FailedExportCase{"log_file_that_cannot_be_opened", true, false, "open "},
                                           FailedExportCase{"earlier_archive_kept", true, true, "open "}),
                         [](const auto& info) { return std::string(info.param.name); });

// A service made with a null logger must refuse to export and must drop entries without crashing.
TEST_F(LogServiceTest, WithoutALoggerNothingIsExported) {
  LogService service(nullptr, store_, clock_);
  auto r = service.ExportLogs();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "logger not initialized");
  service.Log("error", "an entry with nowhere to go", {});
  // A control entry through the fixture's own logger. Without it, the search below could pass
  // simply because it found no log file to read.
  logger_->Log(logger::Source::kBackend, logger::Level::kError, "a later entry", {});
  std::string written;
  // Walks the whole temporary directory, not just logs_, so an entry written to another .log file
  // under the temporary HOME would be found too.
  for (const auto& f : fs::recursive_directory_iterator(dir_.path())) {
    if (!f.is_regular_file() || f.path().extension() != ".log") continue;
    std::ifstream in(f.path());
    written.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(written.find("a later entry"), std::string::npos) << "the fixture's log must be readable";
  EXPECT_EQ(written.find("an entry with nowhere to go"), std::string::npos) << written;
}

// ListLogFiles takes the path of a current log file, drops the date from its stem and lists the
// files beside it that share the prefix: app-20231114.log gives "app-". The digits after the dash
// aren't checked, so app-1.log and even app-.log count. A rotated .log.1, a longer prefix such as
// zapp- and a folder with a matching name don't.
TEST_F(LogServiceTest, ListingTakesOnlyTheDailyFiles) {
  fs::create_directories(logs_);
  for (auto name : {"app-20231114.log", "app-1.log", "app-.log", "app-20231114.log.1", "zapp-20231114.log"}) {
    std::ofstream(logs_ / name) << "x";
  }
  fs::create_directories(logs_ / "app-folder.log");
  auto files = ListLogFiles(logs_ / "app-20231114.log").value();
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  // The files were created in the opposite order, so this result comes from sorting by name: '.'
  // sorts before '1', and '1' before '2'.
  EXPECT_EQ(names, (std::vector<std::string>{"app-.log", "app-1.log", "app-20231114.log"}));
  // A stem without a date suffix is its own prefix.
  std::ofstream(logs_ / "custom-a.log") << "x";
  files = ListLogFiles(logs_ / "custom.log").value();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "custom-a.log");
}

TEST_F(LogServiceTest, FrontEndEntriesGoThroughTheApplicationLog) {
  // Development mode is needed because the production logger would drop the warn and info entries
  // checked below.
  logger_ = Logger(/*development=*/true);
  std::vector<std::pair<std::string, std::string>> reported;
  // Records source/level and message of whatever the logger reports, so the last check can show
  // that of the three entries only the error was passed on.
  logger_->SetErrorReporter([&](logger::Source s, logger::Level l, const std::string& m, const logger::Fields&) {
    reported.emplace_back(std::string(logger::SourceName(s)) + "/" + std::string(logger::LevelName(l)), m);
  });
  auto service = Service();
  // As the front end calls it: positional JSON arguments.
  auto log = shell::Bind(service).methods[0];
  // Guards the index used above: if the binding's order changes, the test stops here instead of
  // calling another method.
  ASSERT_EQ(log.method, "Log");
  ASSERT_TRUE(log.invoke(ctx_, json::Parse(R"(["WARNING", "slow", {"ms": 1200}])").value()).has_value());
  ASSERT_TRUE(
      log.invoke(ctx_, json::Parse(R"([" Error ", "frontend_uncaught_error", {"password": "hunter2"}])").value())
          .has_value());
  ASSERT_TRUE(log.invoke(ctx_, json::Parse(R"(["nonsense", "plain", null])").value()).has_value());
  // The fields must be an object or null. Plain text is refused, and the line count below shows
  // that nothing was written for it.
  EXPECT_FALSE(log.invoke(ctx_, json::Parse(R"(["error", "not a map", "text"])").value()).has_value());

  auto text = paths::ReadFile(logger_->Path()).value();
  auto lines = strings::Split(text, "\n");
  // Three entries, each ending in a newline, split into four parts, the last one empty.
  ASSERT_EQ(lines.size(), 4u) << text;
  auto warn = json::Parse(lines[0]).value();
  EXPECT_EQ(warn["level"], "warn");
  EXPECT_EQ(warn["source"], "frontend");
  EXPECT_EQ(warn["fields"]["ms"], 1200);
  auto error = json::Parse(lines[1]).value();
  // " Error " was sent, so the level is trimmed and matched without regard to case. An unknown
  // level such as "nonsense" becomes info.
  EXPECT_EQ(error["level"], "error");
  EXPECT_EQ(error["fields"]["password"], "[REDACTED]");
  EXPECT_EQ(json::Parse(lines[2]).value()["level"], "info");
  EXPECT_EQ(reported,
            (std::vector<std::pair<std::string, std::string>>{{"frontend/error", "frontend_uncaught_error"}}));
}

// With the production logger from SetUp, a front-end warning is dropped and an error is kept,
// whatever the case of the level's name.
TEST_F(LogServiceTest, ProductionKeepsOnlyErrorsOfTheFrontEnd) {
  auto service = Service();
  service->Log("warn", "not kept", {});
  service->Log("ERROR", "kept", {});
  auto text = paths::ReadFile(logger_->Path()).value();
  EXPECT_EQ(text.find("not kept"), std::string::npos);
  EXPECT_NE(text.find("\"message\":\"kept\""), std::string::npos);
}

TEST_F(LogServiceTest, OpenLogExportRevealsTheFileElseItsFolder) {
  auto service = Service();
  auto archive = dir_ / "a b.zip";
  std::ofstream(archive) << "zip";

  // The archive exists, so this failure comes only from no revealer having been set yet.
  auto not_ready = service->OpenLogExport(archive.string());
  ASSERT_FALSE(not_ready.has_value());
  EXPECT_EQ(not_ready.error().Text(), "application not ready");

  std::vector<std::pair<std::string, bool>> calls;
  int failures = 0;
  service->SetRevealer([&](const std::string& p, bool select) -> Result<void> {
    calls.emplace_back(p, select);
    // Fails as many calls as `failures` says. With 1, the first call sees 1 and fails, the second
    // sees 0 and succeeds. The counter goes below zero afterwards, so it is set anew before each
    // scenario.
    if (failures-- > 0) return Fail(Error::Text(select ? "no file manager" : "no folder opener"));
    return Ok();
  });

  EXPECT_EQ(service->OpenLogExport("   ").error().Text(), "path is empty");
  auto gone = service->OpenLogExport((dir_ / "gone.zip").string());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "stat " + (dir_ / "gone.zip").string() + ": No such file or directory");
  // Both bad paths were turned down before the revealer was asked for anything.
  EXPECT_TRUE(calls.empty());

  // Outer spaces are trimmed, while the space inside "a b.zip" has to stay.
  ASSERT_TRUE(service->OpenLogExport(" " + archive.string() + " ").has_value());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{archive.string(), true}}));

  calls.clear();
  failures = 1;
  ASSERT_TRUE(service->OpenLogExport(archive.string()).has_value());
  // When selecting the file fails, the service tries its parent folder with select set to false,
  // and that success counts as the result.
  EXPECT_EQ(calls,
            (std::vector<std::pair<std::string, bool>>{{archive.string(), true}, {dir_.path().string(), false}}));

  failures = 2;
  auto both = service->OpenLogExport(archive.string());
  ASSERT_FALSE(both.has_value());
  // With both attempts failing, the error keeps both causes in the order they occurred.
  EXPECT_EQ(both.error().Text(), "open log export failed: no file manager; fallback open dir failed: no folder opener");
}

// Binding a null service works because listing names never calls into the object. The order is
// part of the check, as callers may pick a method by index.
TEST(LogServiceBinding, ListsItsMethodsByName) {
  auto binding = shell::Bind(std::shared_ptr<LogService>());
  std::vector<std::string> names;
  for (const auto& m : binding.methods) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zentora/services/logging.LogService.Log",
                                             "zentora/services/logging.LogService.ExportLogs",
                                             "zentora/services/logging.LogService.OpenLogExport"}));
}

}  // namespace
}  // namespace zentora::logging

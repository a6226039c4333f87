#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/paths.h"
#include "services/update/service.h"
#include "services/update/updater.h"
#include "update/update_fixture.h"

extern char** environ;

namespace zentora::update::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A file that is absent reads as "<missing>", so a failed comparison tells it apart from an empty
// one.
std::string Read(const fs::path& p) { return paths::ReadFile(p).value_or("<missing>"); }

void WriteExecutable(const fs::path& p, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is on file before anyone
  // runs it. Linux refuses to execute a file that is still open for writing.
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all);
}

// Waits for a child of this process, at most `limit`; -1 when it did not end.
int WaitExit(pid_t pid, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child runs, so the loop can keep to its limit
    // instead of blocking.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A death by signal is told apart from an exit code as shells do it: SIGKILL, 9, gives 137 and
    // so never passes for the 0, 1 or 2 the tests expect.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The child was killed and reaped first, so a test that timed out leaves no process behind.
  return -1;
}

// Waits until the file holds `text`, at most `limit`.
bool WaitForText(const fs::path& p, const std::string& text, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A file that does not exist yet reads as empty, so waiting may start before the updater has
    // created its log.
    if (paths::ReadFile(p).value_or("").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool WaitForFile(const fs::path& p, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Existence alone is too early: the shell creates the target of a redirection before the
    // command writes to it.
    if (fs::exists(p) && fs::file_size(p) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A process standing in for the running client; reaped by a thread of its
// own so that its end is seen at once.
class OldProcess {
 public:
  explicit OldProcess(const char* seconds) {
    const char* argv[] = {"/bin/sleep", seconds, nullptr};
    // posix_spawn wants an array of non-const pointers but does not change the strings, hence the
    // cast.
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    // Without a thread blocked in waitpid, the ended process would stay a zombie whose pid still
    // exists, and a watcher could take it for running.
    reaper_ = std::thread([this] {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // Written by the reaper and read only after joining it, so no lock is needed. It stays 0
      // when the process ended by itself.
      signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    });
  }
  ~OldProcess() {
    ::kill(pid_, SIGKILL);
    // The kill makes the reaper's waitpid return at once instead of after the rest of the sleep. A
    // thread that is still joinable must be joined before it is destroyed, or the program
    // terminates.
    reaper_.join();
  }
  pid_t pid() const { return pid_; }
  // Ends the process now, as the client ends once it has quit.
  void End() { ::kill(pid_, SIGTERM); }
  // Blocks until the process has ended, so call it only when something is sure to end it.
  int KilledBy() {
    reaper_.join();
    // The destructor joins again, and joining a thread twice throws; an empty thread gives it
    // something to join.
    reaper_ = std::thread([] {});
    return signal_;
  }

 private:
  pid_t pid_ = 0;
  int signal_ = 0;
  std::thread reaper_;
};

class InstallTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // The stub scripts write here by shell redirection, which creates files but not folders.
    fs::create_directories(marks_);
  }

  // A stub installer: notes its arguments and whether the old process still
  // ran, then ends with `code`.
  std::string Installer(pid_t old_pid, int code) {
    // Alive only when the process's state reads as something other than a
    // zombie: a process reaped since has no state to read.
    return "#!/bin/sh\n"
           "state=$(sed -n 's/^.*) \\(.\\).*$/\\1/p' /proc/" +
           std::to_string(old_pid) + "/stat 2>/dev/null)\n" +
           "if [ -n \"$state\" ] && [ \"$state\" != Z ]; then echo alive; else echo gone; fi > '" +
           (marks_ / "old").string() + "'\n" + "printf '%s|' \"$@\" > '" + (marks_ / "args").string() + "'\n" +
           "exit " + std::to_string(code) + "\n";
  }

  // The mark this script writes is the proof that the client was started again.
  fs::path StubClient() {
    auto client = dir_ / "client.sh";
    WriteExecutable(client, "#!/bin/sh\necho started > '" + (marks_ / "client").string() + "'\n");
    return client;
  }

  // Tests that expect a restart pass the stub client; an empty text stands for no client to start,
  // which the updater logs as "target exe missing".
  Options UpdaterOptions(pid_t old_pid, std::optional<std::string> relaunch) {
    auto o = DefaultOptions();
    o.old_pid = old_pid;
    o.relaunch_exe = std::move(relaunch);
    // Far more than any test needs: the tests end the old process on an
    // event, so the updater never runs out of patience under load.
    o.updater_wait_attempts = 1200;
    o.updater_wait_interval = 50ms;
    return o;
  }

  // Checks the offered package and downloads it.
  std::string CheckAndDownload(Service& s, const std::string& name, const std::string& body) {
    // The order matters: the service downloads only what its last check offered, so the offer and
    // the check come first.
    Offer(name, body);
    auto check = s.CheckForUpdates(ctx_).value();
    EXPECT_TRUE(check.hasUpdate);
    auto d = s.DownloadUpdate(ctx_, check.downloadUrl, check.checksum).value();
    // Drops the events of the check and the download, so that tests see only what installing sends
    // and can count from index 0.
    shell_.Clear();
    return d.filePath;
  }

  // Searches subfolders too. The updater removes its script after a successful run and leaves it
  // after a failed one, so the count tells which end was reached.
  std::vector<std::string> ScriptsLeft() {
    std::vector<std::string> out;
    for (const auto& d : fs::recursive_directory_iterator(dir_ / "tmp")) {
      if (d.path().extension() == ".sh") out.push_back(d.path().string());
    }
    return out;
  }

  // Can be built from dir_ because the base class is constructed before this member.
  fs::path marks_ = dir_ / "marks";
};

// Only the start of the message is compared, since a failed stat adds a path and a system text
// that vary.
struct RefusedCase {
  std::string name;
  std::string path;  // relative to the test folder, unless empty or blank
  std::string want_prefix;
};

TEST_F(InstallTest, RefusedPathsSendNothingAndDoNotQuit) {
  // These files exist, so each refusal is due to the kind or origin of the file and not to its
  // absence. "b.TAR.GZ" shows that the case of the ending does not matter.
  for (auto name : {"a.zip", "a.tar", "b.TAR.GZ", "not-ours.run", "not-ours.deb"}) std::ofstream(dir_ / name) << "x";
  const RefusedCase cases[] = {
      {"empty", "", "update file path cannot be empty"},
      {"blank", "   ", "update file path cannot be empty"},
      {"missing", "gone.run", "update file is not available: stat "},
      {"zip", "a.zip", "archive update requires manual installation"},
      {"tar", "a.tar", "archive update requires manual installation"},
      {"tar.gz", "b.TAR.GZ", "archive update requires manual installation"},
      {"installer not downloaded here", "not-ours.run", "update file is not available: "},
      {"package not downloaded here", "not-ours.deb", "update file is not available: "},
  };
  auto service = Make();
  for (const auto& c : cases) {
    // Blank paths go in unchanged; joined to the test folder, an empty one would name the folder
    // itself.
    std::string path = strings::TrimSpace(c.path).empty() ? c.path : (dir_ / c.path).string();
    auto r = service->InstallDownloadedUpdate(path);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.want_prefix)) << c.name << ": " << r.error().Text();
  }
  // A refusal comes before any event, so the page never shows an install that did not begin.
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_EQ(shell_.quits(), 0);
  EXPECT_TRUE(shell_.opened().empty());
}

TEST_F(InstallTest, OfferedPackageOpensWithItsProgramAndQuits) {
  auto service = Make();
  auto path = CheckAndDownload(*service, "quorrel_3.2.0_amd64.deb", "deb bytes");
  // The padding shows that spaces around the path are trimmed before it is compared with the
  // download.
  ASSERT_TRUE(service->InstallDownloadedUpdate("  " + path + "  ").has_value());
  EXPECT_EQ(shell_.opened(), (std::vector<std::string>{fs::canonical(path).string()}));
  EXPECT_EQ(shell_.messages(), (std::vector<std::string>{"正在打开安装程序"}));
  EXPECT_EQ(shell_.events()[0].event.phase, "installing");
  EXPECT_EQ(shell_.quits(), 1);
}

TEST_F(InstallTest, PackageThatCannotBeOpenedFailsWithoutQuitting) {
  auto service = Make();
  auto path = CheckAndDownload(*service, "p.deb", "deb bytes");
  shell_.FailOpen("no handler");
  auto r = service->InstallDownloadedUpdate(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "launch installer failed: no handler");
  // The failure is the only message: "正在打开安装程序" is not sent when the open fails. Without a quit
  // the user keeps a working client.
  EXPECT_EQ(shell_.messages(), (std::vector<std::string>{"打开安装程序失败"}));
  EXPECT_EQ(shell_.quits(), 0);
}

TEST_F(InstallTest, OnlyTheOfferedUntouchedPackageRuns) {
  auto service = Make();
  std::string body = "deb bytes";
  Offer("p.deb", body);
  ASSERT_TRUE(service->CheckForUpdates(ctx_).value().hasUpdate);

  // A caller-chosen URL or checksum is not even fetched.
  server_.SetPackage("other.deb", {.body = "other"});
  // The checksum is right for that package, so the refusal can only come from its not being the
  // offered one.
  EXPECT_FALSE(service->DownloadUpdate(ctx_, server_.URL("/pkg/other.deb"), Sha256Hex("other")).has_value());
  Result<void> r;

  auto mine = service->DownloadUpdate(ctx_, server_.URL("/pkg/p.deb"), Sha256Hex(body)).value();
  // Changed after the download: refused when hashed again.
  std::ofstream(mine.filePath, std::ios::app) << "tampered";
  // The path is still the service's own, so only the second hash can catch the change.
  r = service->InstallDownloadedUpdate(mine.filePath);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "update file is not available: update checksum verification failed");

  // A later check that offers another package retires the earlier download.
  auto fresh = service->DownloadUpdate(ctx_, server_.URL("/pkg/p.deb"), Sha256Hex(body)).value();
  server_.SetManifest(ManifestJSON("3.3.0", server_.URL("/pkg/other.deb"), Sha256Hex("other")));
  ASSERT_TRUE(service->CheckForUpdates(ctx_).value().hasUpdate);
  // This download is unchanged and matched its checksum; the new offer alone makes it invalid.
  r = service->InstallDownloadedUpdate(fresh.filePath);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("update file is not available: ")) << r.error().Text();

  EXPECT_EQ(shell_.quits(), 0);
  EXPECT_TRUE(shell_.opened().empty());
}

struct ForeignPathCase {
  const char* name;
  // Makes the path the caller passes from the service's own download.
  std::function<fs::path(const fs::path& downloaded, const fs::path& dir)> make;
};
// Lets GoogleTest print a case by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const ForeignPathCase& c) { return os << c.name; }

class ForeignPath : public InstallTest, public ::testing::WithParamInterface<ForeignPathCase> {};

// Only the path the service itself returned is installed: a link or a copy
// of a verified package is refused, whatever its name says, so a name
// ending in ".run" cannot turn an offered package into something the
// updater runs.
TEST_P(ForeignPath, IsRefused) {
  // The pid is above the highest that Linux hands out, so it names no process.
  auto service = Make(UpdaterOptions(999999999, ""));
  // The body is a working script, so it would run if a name ending in ".run" decided the type.
  auto downloaded = CheckAndDownload(*service, "quorrel-3.2.0.bin", "#!/bin/sh\nexit 0\n");
  auto path = GetParam().make(downloaded, dir_.path());
  auto r = service->InstallDownloadedUpdate(path.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("update file is not available: ")) << r.error().Text();
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(shell_.opened().empty());
  EXPECT_EQ(shell_.quits(), 0);
  // No pid means that no updater was started, not even one that would have failed later.
  EXPECT_EQ(service->LastUpdaterPid(), 0);
  // The service's own path still installs, by the offered package's type.
  ASSERT_TRUE(service->InstallDownloadedUpdate(downloaded).has_value());
  // The refusal did not use up the download, and a ".bin" is opened by the shell, not run by the
  // updater.
  EXPECT_EQ(shell_.opened(), std::vector<std::string>{downloaded});
  EXPECT_EQ(service->LastUpdaterPid(), 0);
}

INSTANTIATE_TEST_SUITE_P(InstallTest, ForeignPath,
                         ::testing::Values(ForeignPathCase{"symlink_named_run",
                                                           [](const fs::path& d, const fs::path& dir) {
                                                             // Resolves to the very file that was downloaded, so
                                                             // a check of the resolved path alone would accept
                                                             // it.
                                                             fs::create_symlink(d, dir / "installer.run");
                                                             return dir / "installer.run";
                                                           }},
                                           ForeignPathCase{"symlink_to_the_folder",
                                                           [](const fs::path& d, const fs::path& dir) {
                                                             // Here the last part of the path is a real file and
                                                             // only its folder is a link, which a link check on
                                                             // the file itself would miss.
                                                             fs::create_directory_symlink(d.parent_path(), dir / "pkg");
                                                             return dir / "pkg" / d.filename();
                                                           }},
                                           ForeignPathCase{"hard_link_named_run",
                                                           [](const fs::path& d, const fs::path& dir) {
                                                             // A hard link has nothing to resolve and shares the
                                                             // file's content and inode, so only its path gives
                                                             // it away.
                                                             fs::create_hard_link(d, dir / "hard.run");
                                                             return dir / "hard.run";
                                                           }},
                                           ForeignPathCase{"copy_elsewhere",
                                                           [](const fs::path& d, const fs::path& dir) {
                                                             // The bytes are the same and the checksum would
                                                             // hold, so the hash cannot be what refuses it.
                                                             fs::copy_file(d, dir / "copy.bin");
                                                             return dir / "copy.bin";
                                                           }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTest, DownloadAndInstallRefusesWhatWasNotOfferedBeforeFetching) {
  auto service = Make();
  Offer("p.deb", "deb bytes");
  ASSERT_TRUE(service->CheckForUpdates(ctx_).value().hasUpdate);
  server_.SetPackage("evil.deb", {.body = "evil"});
  auto r = service->DownloadAndInstall(ctx_, server_.URL("/pkg/evil.deb"), Sha256Hex("evil"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("update file is not available: ")) << r.error().Text();
  // The server does have this package, so zero requests show that the refusal came before the
  // fetch.
  EXPECT_EQ(server_.requests("/pkg/evil.deb"), 0);

  // The refused call leaves the offer standing, and the offered package still goes through.
  ASSERT_TRUE(service->DownloadAndInstall(ctx_, server_.URL("/pkg/p.deb"), Sha256Hex("deb bytes")).has_value());
  EXPECT_EQ(shell_.quits(), 1);
  EXPECT_EQ(shell_.opened().size(), 1u);
}

TEST_F(InstallTest, InstallerRunsAfterTheOldProcessEndsAndTheClientRestarts) {
  OldProcess old("30");
  auto client = StubClient();
  auto service = Make(UpdaterOptions(old.pid(), client.string()));
  auto path = CheckAndDownload(*service, "quorrel-3.2.0.run", Installer(old.pid(), 0));

  ASSERT_TRUE(service->InstallDownloadedUpdate(path).has_value());
  // Both messages are already there while the old process still runs: the service announces the
  // restart and quits, and the updater does the rest after that.
  EXPECT_EQ(shell_.messages(), (std::vector<std::string>{"正在安装更新", "安装完成，正在重启"}));
  EXPECT_EQ(shell_.events()[1].event.phase, "relaunching");
  EXPECT_EQ(shell_.quits(), 1);

  // Must hold before the wait below: to waitpid and kill, pid 0 means the whole process group, not
  // one child.
  ASSERT_NE(service->LastUpdaterPid(), 0);
  // The client ends once the updater is waiting for it.
  ASSERT_TRUE(WaitForText(dir_ / "tmp" / "zentora-updater.log", "updater started"));
  old.End();
  EXPECT_EQ(WaitExit(service->LastUpdaterPid()), 0);
  // The installer itself looked for the old process and found it ended, which proves the order.
  EXPECT_EQ(Read(marks_ / "old"), "gone\n");
  // The stub puts a bar after each argument, so this means exactly one argument, "/S".
  EXPECT_EQ(Read(marks_ / "args"), "/S|");
  // The client may still be starting when the updater has ended, so its mark is waited for rather
  // than read once.
  EXPECT_TRUE(WaitForFile(marks_ / "client"));

  auto log = Read(dir_ / "tmp" / "zentora-updater.log");
  for (const std::string& line : std::vector<std::string>{
           "updater started", "installer: " + fs::canonical(path).string(), "target: " + client.string(),
           std::string("installer exit code: 0"), std::string("launching target"), std::string("updater finished")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The old process ended within the wait, so the updater had no need to kill it.
  EXPECT_EQ(log.find("forcing stop"), std::string::npos) << log;
  // "2025-01-02T03:04:05.1234567+08:00 updater started"
  EXPECT_EQ(log.find(' '), 33u) << log;
  EXPECT_TRUE(ScriptsLeft().empty());
}

TEST_F(InstallTest, FailingInstallerEndsTheUpdaterWithItsCodeAndNoRestart) {
  OldProcess old("30");
  auto service = Make(UpdaterOptions(old.pid(), StubClient().string()));
  auto path = CheckAndDownload(*service, "p.run", Installer(old.pid(), 1));
  ASSERT_TRUE(service->InstallDownloadedUpdate(path).has_value());
  ASSERT_TRUE(WaitForText(dir_ / "tmp" / "zentora-updater.log", "updater started"));
  old.End();
  // The updater passes on the installer's own exit code.
  EXPECT_EQ(WaitExit(service->LastUpdaterPid()), 1);
  auto log = Read(dir_ / "tmp" / "zentora-updater.log");
  EXPECT_NE(log.find("installer exit code: 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("launching target"), std::string::npos) << log;
  // Checked after the updater has ended, so a restart cannot still be on its way from it.
  EXPECT_FALSE(fs::exists(marks_ / "client"));
  EXPECT_EQ(ScriptsLeft().size(), 1u);
}

TEST_F(InstallTest, OldProcessThatStaysIsStoppedByForce) {
  OldProcess old("30");
  auto o = UpdaterOptions(old.pid(), "");
  // 10 attempts of 50 ms give up after about half a second, long before the 30 s sleep is over.
  o.updater_wait_attempts = 10;
  auto service = Make(o);
  auto path = CheckAndDownload(*service, "p.run", Installer(old.pid(), 0));
  ASSERT_TRUE(service->InstallDownloadedUpdate(path).has_value());
  EXPECT_EQ(WaitExit(service->LastUpdaterPid()), 0);
  // The test never ends the old process here and its destructor has not run, so the signal came
  // from the updater.
  EXPECT_EQ(old.KilledBy(), SIGKILL);
  EXPECT_EQ(Read(marks_ / "old"), "gone\n");
  auto log = Read(dir_ / "tmp" / "zentora-updater.log");
  EXPECT_NE(log.find("old process still running, forcing stop"), std::string::npos) << log;
  // Having no client to start is logged but is not a failure; the exit code above is still 0.
  EXPECT_NE(log.find("target exe missing"), std::string::npos) << log;
}

TEST_F(InstallTest, UpdaterWithoutItsInstallerEndsWithTwo) {
  auto script = WriteUpdaterScript(dir_ / "tmp").value();
  // Only the owner may read, change or run the script, and the next line asks the same of its
  // folder, where it could otherwise be replaced.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(script.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  UpdaterLaunch launch;
  launch.installer = dir_ / "no such installer.run";
  launch.old_pid = 999999999;
  launch.temp_dir = dir_ / "tmp";
  launch.wait_interval = 10ms;
  // 2 is the updater's own code for a missing installer, distinct from the 1 of the failing stub
  // installer.
  EXPECT_EQ(WaitExit(StartUpdater(script, launch).value()), 2);
  EXPECT_NE(Read(dir_ / "tmp" / "zentora-updater.log").find("installer not found"), std::string::npos);
  EXPECT_TRUE(fs::exists(script));
}

TEST_F(InstallTest, UpdaterLogIsNeverWrittenThroughALink) {
  std::ofstream(dir_ / "victim") << "keep";
  // The link must be in place before the updater starts, since it stands where the log would be
  // written.
  fs::create_symlink(dir_ / "victim", dir_ / "tmp" / "zentora-updater.log");
  auto script = WriteUpdaterScript(dir_ / "tmp").value();
  UpdaterLaunch launch;
  launch.installer = dir_ / "missing.run";
  launch.old_pid = 999999999;
  launch.temp_dir = dir_ / "tmp";
  // The updater still runs to its usual end; a log it cannot use does not stop it.
  EXPECT_EQ(WaitExit(StartUpdater(script, launch).value()), 2);
  // The exact text shows that the file behind the link was neither appended to nor emptied.
  EXPECT_EQ(Read(dir_ / "victim"), "keep");
}

}  // namespace
}  // namespace zentora::update::testing

/*
 * Puts a fixed shell script on disk and runs it as a detached process, so that the installer can
 * do its work after the client has ended. WriteUpdaterScript comes first, because StartUpdater
 * takes the path it returns. The launch values travel as script arguments and the log as
 * descriptor 3; no state is kept between the calls. After a successful installation the script
 * deletes itself and its folder.
 */
#include "services/update/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/paths.h"
#include "base/unique_fd.h"

extern char** environ;

namespace zentora::update {

namespace fs = std::filesystem;

// Each wait_gone counts from zero: with 20 attempts of 1 second the client gets about 20 seconds
// to end, is then killed, and gets up to 20 more before the script goes on in any case. Under `set
// -e` a failing command would end the script, hence the `|| :` on steps that may fail. A missing
// installer exits with 2 and a failed one with its own code; either way nothing is relaunched and
// the script stays on disk.
const char kUpdaterScript[] = R"SH(#!/bin/sh
# Quorrel updater: waits for the client to end, runs the installer silently,
# checks its exit status and starts the client again.
# Arguments: installer, old process ID, client executable (may be empty),
# wait attempts, seconds between attempts. Log lines go to descriptor 3.
set -eu
installer=$1
old_pid=$2
target=$3
attempts=${4:-20}
interval=${5:-1}

log() {
  printf '%s %s\n' "$(date '+%Y-%m-%dT%H:%M:%S.%7N%:z')" "$1" 2>/dev/null >&3 || :
}

# A process that has ended but was not reaped yet counts as gone. When its
# state cannot be read it may have been reaped since the first check, so
# the signal check decides again.
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null || :)
  case $state in
    Z) return 1 ;;
    '') kill -0 "$1" 2>/dev/null || return 1 ;;
  esac
  return 0
}

log "updater started"
log "installer: $installer"
log "target: $target"

# Waits, at most `attempts` times `interval`, for the old process to end;
# fails when it still runs.
wait_gone() {
  i=0
  while alive "$old_pid"; do
    [ "$i" -lt "$attempts" ] || return 1
    sleep "$interval"
    i=$((i + 1))
  done
}

if ! wait_gone; then
  log "old process still running, forcing stop"
  kill -KILL "$old_pid" 2>/dev/null || :
  # A killed process ends soon, but not at once on a busy machine: the
  # installer must not start while it still runs.
  wait_gone || :
fi

if [ ! -f "$installer" ]; then
  log "installer not found"
  exit 2
fi
chmod u+x "$installer"
code=0
"$installer" /S </dev/null >/dev/null 2>&1 || code=$?
log "installer exit code: $code"
if [ "$code" -ne 0 ]; then
  exit "$code"
fi

if [ -n "$target" ] && [ -f "$target" ]; then
  log "launching target"
  "$target" </dev/null >/dev/null 2>&1 &
else
  log "target exe missing"
fi
log "updater finished"
rm -f -- "$0" 2>/dev/null || :
rmdir -- "$(dirname -- "$0")" 2>/dev/null || :
exit 0
)SH";

namespace {

// Formats the interval for the script's sleep: 1500 ms becomes "1.500" and 50 ms "0.050", where
// the zero padding keeps 50 ms from reading as half a second. A negative interval counts as zero.
std::string SecondsText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 0) ms = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buf;
}

// The updater log, appended; refused when it is a symbolic link, not a
// regular file or not ours, since the temporary folder is shared.
int OpenUpdaterLog(const fs::path& temp_dir) {
  auto path = temp_dir / kUpdaterLogName;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      fd = -1;
    }
  }
  // A log that is refused or cannot be opened does not stop the update; its lines go to /dev/null
  // instead.
  if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Kept clear of the standard descriptors and of 3, which it becomes.
  if (fd >= 0 && fd <= 3) {
    // Takes the lowest free descriptor from 10 up, because the spawn actions overwrite 0 to 2
    // before they duplicate the log.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    fd = moved;
  }
  return fd;
}

}  // namespace

Result<fs::path> WriteUpdaterScript(const fs::path& temp_dir) {
  // mkdtemp replaces the X's in place, so this must be a writable string; afterwards it holds the
  // folder's real name.
  std::string pattern = (temp_dir / "zentora-updater-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(paths::SystemError("mkdtemp", pattern, errno));
  fs::path dir(pattern);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto script = dir / ("zentora-update-" + std::to_string(nanos) + ".sh");
  UniqueFd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd.valid()) {
    // Saved first, since rmdir may change errno.
    int err = errno;
    ::rmdir(dir.c_str());
    return Fail(paths::SystemError("open", script, err));
  }
  // Whatever fails below, the descriptor is closed and the half-made script
  // and its folder are removed.
  auto fail = [&](std::string_view op, int err) {
    fd.Close();
    ::unlink(script.c_str());
    ::rmdir(dir.c_str());
    return Fail(paths::SystemError(op, script, err));
  };
  std::string_view text(kUpdaterScript);
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may take fewer bytes than offered; the rest goes out in the next round.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // The umask can take bits from the mode given to open; this sets exactly 0700.
  if (::fchmod(fd.get(), 0700) != 0) return fail("chmod", errno);
  // Closing can still report a write error, so the path is returned only after it succeeds.
  if (!fd.Close()) return fail("close", errno);
  return script;
}

Result<pid_t> StartUpdater(const fs::path& script, const UpdaterLaunch& launch) {
  std::vector<std::string> args = {"/bin/sh",
                                   script.string(),
                                   launch.installer.string(),
                                   std::to_string(launch.old_pid),
                                   launch.target_exe,
                                   std::to_string(launch.wait_attempts),
                                   SecondsText(launch.wait_interval)};
  std::vector<char*> argv;
  // argv points into the strings of args, which must not change or go away before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int log_fd = OpenUpdaterLog(launch.temp_dir);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child performs these actions in the order they are added: the log has to become descriptor
  // 3 before everything from 4 up is closed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (log_fd >= 0) posix_spawn_file_actions_adddup2(&actions, log_fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);

  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  // Blocked and ignored signals are inherited across exec, so the script starts with an empty mask
  // and default handling. The new session keeps it apart from the client's terminal.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (log_fd >= 0) ::close(log_fd);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return Fail(Error::Text(std::string("start /bin/sh: ") + std::strerror(rc)));
  return pid;
}

std::string RunningExecutable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // With an empty path the script skips the relaunch.
  if (ec) return "";
  return exe.string();
}

}  // namespace zentora::update

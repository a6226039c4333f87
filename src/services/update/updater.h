// The updater: a small POSIX shell script that outlives the application. It
// waits for the running client to end, runs the downloaded installer with
// its silent switch, checks the installer's exit status and starts the
// client again, logging each step.
//
// The script text is fixed; every path reaches it only as an argument, never
// inside its text. It is written 0700 into a private folder of its own and
// started in a session of its own, not waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace zentora::update {

// The script carried by the program. Arguments: installer path, process ID
// to wait for, executable to start afterwards (may be empty), wait attempts,
// seconds between attempts. Log lines go to descriptor 3.
extern const char kUpdaterScript[];

// The updater log's file name in the system's temporary folder.
inline constexpr std::string_view kUpdaterLogName = "zentora-updater.log";

struct UpdaterLaunch {
  std::filesystem::path installer;
  pid_t old_pid = 0;
  std::string target_exe;  // empty: nothing is started afterwards
  std::filesystem::path temp_dir;
  int wait_attempts = 20;
  std::chrono::milliseconds wait_interval{1000};
};

// Writes the script as "zentora-update-<unix nanoseconds>.sh" (mode 0700)
// into a new private folder under `temp_dir`; returns its path.
Result<std::filesystem::path> WriteUpdaterScript(const std::filesystem::path& temp_dir);

// Starts /bin/sh on the script with the launch's values as arguments, its
// standard streams on /dev/null and the updater log (opened here, appended,
// never through a symbolic link) as descriptor 3. Returns the updater's
// process ID.
Result<pid_t> StartUpdater(const std::filesystem::path& script, const UpdaterLaunch& launch);

// The running executable's path, or empty when the system cannot tell.
std::string RunningExecutable();

}  // namespace zentora::update

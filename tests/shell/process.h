// Runs the real executable as a child process with its own environment.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zentora::testing {

struct ProcessResult {
  bool exited = false;  // false: killed at the time-out
  int status = -1;      // exit status when exited
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts `argv` with the current environment changed by `env` (a value of
  // nullopt removes the variable).
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env);
  ~Process();  // kills the child when it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the end, reading its output; kills it after `timeout`.
  ProcessResult Wait(std::chrono::milliseconds timeout);
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

inline ProcessResult RunProcess(const std::vector<std::string>& argv,
                                const std::map<std::string, std::optional<std::string>>& env,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  Process p(argv, env);
  return p.Wait(timeout);
}

}  // namespace zentora::testing

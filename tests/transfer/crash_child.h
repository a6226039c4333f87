// The crash suites run the engine in a child process of the test
// executable itself: the child finds its part in an environment variable,
// runs until the parent kills it with SIGKILL, and the parent then checks
// what the next start makes of what the child left.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace zentora::transfer::testing {

// Starts this executable again with `var`=`spec` added to the environment;
// the child's process ID, or -1.
inline pid_t SpawnSelf(const char* var, const std::string& spec) {
  std::string entry = std::string(var) + "=" + spec;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Kills the child with SIGKILL and reaps it; true when SIGKILL ended it.
// `status` gets its wait status.
inline bool KillChild(pid_t pid, int& status) {
  ::kill(pid, SIGKILL);
  status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace zentora::transfer::testing

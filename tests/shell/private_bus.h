// A D-Bus daemon of the test's own on a socket in a temporary folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace zentora::testing {

// A dbus-daemon on a socket in a temporary folder, stopped with the object.
// Ready once the daemon prints its address, which it does only after it
// listens: the socket file alone appears at bind, before connections are
// accepted.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    address_ = "unix:path=" + (dir / "bus").string();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    std::string addr_arg = "--address=" + address_;
    const char* argv[] = {"dbus-daemon",    "--session",         "--nofork", "--nopidfile",
                          addr_arg.c_str(), "--print-address=3", nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, ready[1], 3);
    if (posix_spawnp(&pid_, "dbus-daemon", &files, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    ::close(ready[1]);
    // The printed address ends with a newline; the pipe closes early only if
    // the daemon dies.
    std::string printed;
    pollfd p{ready[0], POLLIN, 0};
    while (pid_ > 0 && printed.find('\n') == std::string::npos && ::poll(&p, 1, 30'000) == 1) {
      char buf[256];
      ssize_t n = ::read(ready[0], buf, sizeof buf);
      if (n <= 0) break;
      printed.append(buf, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    ready_ = printed.find('\n') != std::string::npos;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  bool ok() const { return pid_ > 0 && ready_; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string address_;
};

}  // namespace zentora::testing

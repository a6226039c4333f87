// A D-Bus daemon of the test's own on a socket in a temporary folder.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace zentora::testing {

// A dbus-daemon on a socket in a temporary folder, stopped with the object.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    socket_ = (dir / "bus").string();
    address_ = "unix:path=" + socket_;
    std::string addr_arg = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", addr_arg.c_str(), nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    for (int i = 0; i < 100 && pid_ > 0 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && std::filesystem::exists(socket_); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string socket_;
  std::string address_;
};

}  // namespace zentora::testing

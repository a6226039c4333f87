// The logind holder against a real D-Bus daemon of the test's own, on which
// the test plays org.freedesktop.login1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/recording_host.h"
#include "internal/power/logind_sdbus.h"
#include "testlib/temp_dir.h"

// POSIX leaves it to the program to declare this variable; it is handed to the daemon as its
// environment.
extern char** environ;

namespace zentora::power {
namespace {

using testing::ScopedEnv;
using testing::ScopedLogger;
using testing::TempDir;

// A dbus-daemon on a socket in a temporary folder, stopped with the object.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    socket_ = (dir / "bus").string();
    address_ = "unix:path=" + socket_;
    std::string addr_arg = "--address=" + address_;
    // With --nofork the daemon stays the very process that was spawned, so pid_ is the one to
    // signal and reap later. The list must end with a null pointer.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", addr_arg.c_str(), nullptr};
    // posix_spawnp reports failure through its return value; -1 then marks that there is no child.
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    // The socket appears some time after the spawn, so the constructor waits for it, for at most
    // about 100 × 20 ms = 2 s. Whether it came is left to ok().
    for (int i = 0; i < 100 && pid_ > 0 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~PrivateBus() {
    // The check matters because kill with -1 would signal every process the user may reach.
    // Waiting afterwards reaps the child.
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

// org.freedesktop.login1.Manager.Inhibit: answers with the write end of a
// pipe whose read end the test watches, or with an error when told to.
class FakeLogind {
 public:
  // Joins the bus as a client, takes logind's well-known name and exports the Manager object. All
  // this is done before the thread starts, so the connection is handled by one thread at a time.
  explicit FakeLogind(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    // The chain stops at the first failure and leaves ok_ false. Passing this as the last argument
    // is what hands the object to the static Inhibit handler.
    ok_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   kVtable, this) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        std::lock_guard lock(bus_mu_);
        int r = sd_bus_process(bus_, nullptr);
        // More messages may be queued, so waiting begins only once nothing is left to process.
        if (r > 0) continue;
        // The timeout is in microseconds: at 20 ms per wait, a set stop_ is noticed soon even when
        // the bus is silent.
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~FakeLogind() {
    stop_ = true;
    // The thread has to be gone before the descriptor and the connection it uses are closed.
    thread_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  void RefuseNext() { refuse_ = true; }
  int calls() const { return calls_; }
  std::string last_call() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Whether every copy of the last inhibitor's descriptor has been closed.
  bool Released() {
    std::lock_guard lock(mu_);
    // Before the first granted inhibitor there is nothing that could have been released.
    if (read_fd_ < 0) return false;
    // A zero timeout makes this a snapshot. Nobody writes to the pipe, so the read end reports a
    // hang-up once the last write end is closed.
    pollfd p{read_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN));
  }

 private:
  // Runs on the bus thread, which is why what the test reads is either atomic or guarded by mu_. A
  // negative return value becomes an error reply.
  static int Inhibit(sd_bus_message* m, void* data, sd_bus_error* error) {
    auto* self = static_cast<FakeLogind*>(data);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    // Counted before the refusal check, so refused calls are included.
    ++self->calls_;
    {
      std::lock_guard lock(self->mu_);
      self->last_ = std::string(what) + "|" + who + "|" + why + "|" + mode;
    }
    // Reading the flag also resets it, so one RefuseNext refuses one call.
    if (self->refuse_.exchange(false)) {
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(self->mu_);
      // A second hold replaces the pipe; the read end of the earlier one would otherwise leak.
      if (self->read_fd_ >= 0) ::close(self->read_fd_);
      self->read_fd_ = fds[0];
    }
    // The reply carries its own duplicate of the write end. This copy must be closed whether or
    // not the reply succeeded, or Released() could not become true.
    r = sd_bus_reply_method_return(m, "h", fds[1]);
    ::close(fds[1]);
    return r;
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  std::mutex bus_mu_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_{false};
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::string last_;
  int read_fd_ = -1;
  std::thread thread_;
};

// Tries for about 200 × 10 ms = 2 s, then once more. Closing a descriptor sends the test no signal
// it could wait on, and copies in other hands may go a little later.
bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST(LogindHolder, HoldsTheSleepInhibitorAndReleasesItsDescriptor) {
  TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  // Has to be set before the holder connects: sd-bus takes the system bus address from this
  // variable, and without it the test would reach for the machine's real bus.
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ok());
  ScopedLogger log;

  // Declared after the bus and the fake logind, so it is destroyed while both are still running.
  Guard guard(NewLogindHolder("com.quorrel.desktop transfers in progress"));
  ASSERT_TRUE(guard.SetActive(true));
  // The fields are what, who, why and mode; the text given to NewLogindHolder arrives as the
  // third.
  EXPECT_EQ(logind.last_call(), "sleep|Quorrel|com.quorrel.desktop transfers in progress|block");
  EXPECT_FALSE(logind.Released());

  ASSERT_TRUE(guard.SetActive(false));
  EXPECT_TRUE(WaitFor([&] { return logind.Released(); }));

  // Held again on the same connection.
  ASSERT_TRUE(guard.SetActive(true));
  // One call for each hold; releasing closes a descriptor and adds none.
  EXPECT_EQ(logind.calls(), 2);
}

TEST(LogindHolder, RefusedInhibitIsLoggedAndRetried) {
  TempDir dir;
  PrivateBus bus(dir.path());
  ASSERT_TRUE(bus.ok());
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.ok());
  ScopedLogger log;

  Guard guard(NewLogindHolder("transfers"));
  logind.RefuseNext();
  EXPECT_FALSE(guard.SetActive(true));
  EXPECT_FALSE(guard.Active());
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].message, "keep_awake_acquire_failed");
  // The logged error joins the failed step with the message from the D-Bus error, not its name.
  EXPECT_EQ(log->entries()[0].fields["error"], "logind inhibit: Permission denied");
  EXPECT_TRUE(guard.SetActive(true));
}

TEST(LogindHolder, WithoutASystemBusHoldFailsAndIsLogged) {
  TempDir dir;
  // The folder exists but no socket was made in it, so connecting fails with a missing-file error.
  const std::string nowhere = "unix:path=" + (dir.path() / "no-bus").string();
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", nowhere.c_str());
  ScopedLogger log;
  Guard guard(NewLogindHolder("transfers"));
  EXPECT_FALSE(guard.SetActive(true));
  EXPECT_FALSE(guard.Active());
  ASSERT_EQ(log->entries().size(), 1u);
  EXPECT_EQ(log->entries()[0].message, "keep_awake_acquire_failed");
  EXPECT_EQ(log->entries()[0].level, logger::Level::kWarn);
  EXPECT_NE(log->entries()[0].fields["error"].get<std::string>().find("No such file or directory"), std::string::npos)
      << log->entries()[0].fields.dump();
}

}  // namespace
}  // namespace zentora::power

/*
 * Blocks system sleep by keeping open a file descriptor obtained from logind. The first Hold opens
 * the bus connection, which later holds reuse until a call fails; Release closes only the
 * descriptor. LogindInhibitor has no locking of its own, as NewLogindHolder wraps it in a
 * ThreadHolder that builds, calls and destroys it on one thread.
 */
#include "internal/power/logind_sdbus.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zentora::power {

namespace {

constexpr char kWho[] = "Quorrel";

class LogindInhibitor final : public Holder {
 public:
  explicit LogindInhibitor(std::string reason) : reason_(std::move(reason)) {}
  ~LogindInhibitor() override {
    if (fd_ >= 0) ::close(fd_);
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  Result<void> Hold() override {
    // A repeated Hold keeps the descriptor it has; a second one would overwrite fd_ and leak the
    // first.
    if (fd_ >= 0) return Ok();
    if (!bus_) {
      int rc = sd_bus_open_system(&bus_);
      if (rc < 0) {
        bus_ = nullptr;
        return Fail(Error::Text(std::string("open system bus: ") + std::strerror(-rc)));
      }
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep", kWho,
                                reason_.c_str(), "block");
    if (rc < 0) {
      std::string text = std::string("logind inhibit: ") + (error.message ? error.message : std::strerror(-rc));
      sd_bus_error_free(&error);
      // A broken connection is made anew on the next try.
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
      return Fail(Error::Text(text));
    }
    int fd = -1;
    rc = sd_bus_message_read(reply, "h", &fd);
    // The descriptor read from the reply is closed with the message, so a duplicate has to be made
    // before the unref below.
    if (rc >= 0) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message owns its copy
    // Saved at once, because the two cleanup calls may change errno.
    int err = errno;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (rc < 0) return Fail(Error::Text(std::string("logind inhibit reply: ") + std::strerror(-rc)));
    if (fd < 0) return Fail(Error::Text(std::string("logind inhibit: ") + std::strerror(err)));
    fd_ = fd;
    return Ok();
  }

  Result<void> Release() override {
    if (fd_ < 0) return Ok();
    int fd = fd_;
    // Cleared before closing, so the number is never closed twice. After a failed close the next
    // Release finds -1 and succeeds, which lets the guard settle.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      return Fail(Error::Text(std::string("close logind inhibitor: ") + std::strerror(errno)));
    }
    return Ok();
  }

 private:
  std::string reason_;
  sd_bus* bus_ = nullptr;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<Holder> NewLogindHolder(const std::string& reason) {
  // The reason is captured by value because the lambda runs on the new thread, possibly after this
  // function has returned.
  return std::make_unique<ThreadHolder>([reason] { return std::make_unique<LogindInhibitor>(reason); });
}

}  // namespace zentora::power

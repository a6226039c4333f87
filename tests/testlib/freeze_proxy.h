// A TCP forwarder on a free loopback port to another loopback port, which
// can be frozen: it then moves no byte either way while every connection
// stays open, as a network that silently drops everything would.
#pragma once

#include <atomic>
#include <thread>

namespace zentora::testing {

class FreezeProxy {
 public:
  explicit FreezeProxy(int target_port);
  ~FreezeProxy();
  FreezeProxy(const FreezeProxy&) = delete;
  FreezeProxy& operator=(const FreezeProxy&) = delete;

  int port() const { return port_; }
  // Stops (or resumes) moving bytes; new connections are still accepted.
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }

 private:
  void run(std::stop_token stop);

  const int target_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::jthread thread_;
};

}  // namespace zentora::testing

// The socket layer of the stand-ins that write HTTP by hand (RawResponder,
// RegionFileServer), and the hold switch their scripted faults share.
//
// It listens on 127.0.0.1 (port chosen by the system, the system's listen
// backlog), serves each connection on a thread of its own with Nagle's
// algorithm off, and closes the connection when the serve function returns.
// Start returns once connections are accepted; Stop is safe at any moment.
//
//   RawServer server;
//   ASSERT_TRUE(server.Start([](int fd, int remote_port) { ... }));
//   auto gen = server.generation();
//   if (server.WaitForRelease(gen)) return;  // a held reply; true: stopping
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/error.h"

namespace zentora::fakes {

class RawServer {
 public:
  // Serves one accepted connection; the server closes `fd` afterwards.
  using Serve = std::function<void(int fd, int remote_port)>;

  RawServer() = default;
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // Listens and accepts on a thread of its own. A second Start does nothing.
  Result<void> Start(Serve serve);
  // Ends held replies (WaitForRelease answers true), shuts every connection
  // down both ways and joins every thread. Idempotent, safe before Start.
  void Stop();

  int port() const { return port_; }
  std::string URL() const;  // "http://127.0.0.1:<port>"
  size_t accepted() const { return accepted_.load(); }
  bool stopping() const;

  // The hold switch: a reply held at generation() goes on after the next
  // Release(), or ends with Stop().
  uint64_t generation() const;
  void Release();
  // Waits for a Release() after `generation`, or Stop(); true when stopping.
  bool WaitForRelease(uint64_t generation) const;
  // Waits until Stop() or `timeout` passes; true when stopping.
  bool WaitForStop(std::chrono::milliseconds timeout) const;

 private:
  void Accept();

  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> accepted_{0};
  std::mutex start_mu_;  // serialises Start and Stop
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t generation_ = 0;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
  std::set<int> open_fds_;
};

}  // namespace zentora::fakes

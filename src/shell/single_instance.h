// One running instance per user: a lock file plus a Unix socket through which
// a second launch hands its command line to the first instance.
//
// Both live in one private folder ($XDG_RUNTIME_DIR, else the configuration
// folder) as "<id>.lock" and "<id>.sock". The first instance holds an
// exclusive lock on the lock file for its whole life (the system drops it when
// the process ends, however it ends) and listens on the socket (mode 0600).
// The hand-over is accepted only from a peer running as the same user, and
// the second launch checks the same of the instance it talks to.
//
// One thread reads every hand-over at once without blocking, each within a
// short limit for the whole message; at most kMaxPending are read at once
// and the oldest makes way for a newcomer, so connections that send nothing
// never hold up the next launch. The second launch is acknowledged before
// its handler runs, on a thread of its own (at most kMaxConcurrent at once).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_group.h"

namespace zentora::shell {

struct SecondLaunch {
  std::vector<std::string> args;  // the whole command line, the program path first
  std::string working_dir;
  std::string data;  // additional data (none is sent today)
};

class SingleInstance {
 public:
  // Where the lock and the socket live: $XDG_RUNTIME_DIR when it is an
  // absolute path to a folder, else `fallback` (created 0700).
  static Result<std::filesystem::path> DefaultDir(const std::filesystem::path& fallback);

  // Takes the lock for `id` in `dir`. Null (and no failure) when another
  // process holds it: this is a second launch.
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& id, const std::filesystem::path& dir);

  // Hands `launch` to the instance holding the lock and waits for its
  // acknowledgement. Retries the connection for up to `wait` while the first
  // instance is still starting up.
  static Result<void> HandOver(const std::string& id, const std::filesystem::path& dir, const SecondLaunch& launch,
                               std::chrono::milliseconds wait = std::chrono::seconds(5));

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts accepting hand-overs; `on_launch` runs on the hand-over's own
  // thread, after the second launch has been acknowledged, possibly for
  // several hand-overs at once.
  void Listen(std::function<void(SecondLaunch)> on_launch);

  // Stops accepting (the socket goes), closes the hand-overs still being read
  // and waits until every handler has returned. Idempotent; never call it
  // from a handler. The lock stays held until destruction.
  void Stop();

  // The time a hand-over may take to arrive whole.
  static constexpr std::chrono::milliseconds kReadLimit{2000};
  // Hand-overs read at once; a newcomer replaces the oldest.
  static constexpr size_t kMaxPending = 64;
  // Handlers run at once; a launch beyond is acknowledged and dropped.
  static constexpr size_t kMaxConcurrent = 16;

 private:
  SingleInstance() = default;
  void Serve();
  // Reads what arrived; true once the hand-over is done with (taken or
  // refused) and the connection may close.
  bool Receive(int fd, std::string& in);
  void Dispatch(SecondLaunch launch);

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that stops the acceptor
  std::function<void(SecondLaunch)> on_launch_;
  std::thread acceptor_;

  std::mutex mu_;
  bool stopping_ = false;
  ThreadGroup handlers_;
};

}  // namespace zentora::shell

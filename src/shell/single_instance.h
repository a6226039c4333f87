// One running instance per user: a lock file plus a Unix socket through which
// a second launch hands its command line to the first instance.
//
// Both live in one private folder ($XDG_RUNTIME_DIR, else the configuration
// folder) as "<id>.lock" and "<id>.sock". The first instance holds an
// exclusive lock on the lock file for its whole life (the system drops it when
// the process ends, however it ends) and listens on the socket (mode 0600).
// The hand-over is accepted only from a peer running as the same user, and
// the second launch checks the same of the instance it talks to.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace zentora::shell {

struct SecondLaunch {
  std::vector<std::string> args;  // the whole command line, the program path first
  std::string working_dir;
  std::string data;               // additional data (none is sent today)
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

  // Starts accepting hand-overs on a thread of its own; `on_launch` runs on
  // that thread, one hand-over at a time.
  void Listen(std::function<void(SecondLaunch)> on_launch);

 private:
  SingleInstance() = default;
  void Serve();
  void HandleClient(int fd);

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that stops the thread
  std::function<void(SecondLaunch)> on_launch_;
  std::thread thread_;
};

}  // namespace zentora::shell

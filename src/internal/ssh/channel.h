// One session channel over a Session (a shell on a pseudo-terminal, for
// the terminals), beside Sftp: every call holds the session's lock, so the
// channel's owner never touches libssh or the lock itself.
//
// The channel is freed by Close (idempotent) or its destructor, before the
// session is closed; a channel whose session was closed first is only
// forgotten (libssh freed it with the session). After Close every call
// fails with "ssh: channel closed" and Wait returns false at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/ssh/session.h"

struct ssh_channel_struct;

namespace zentora::ssh {

// What one look at the channel found.
struct ChannelOutput {
  // Bytes of standard output, then of standard error, taken without waiting.
  std::string data;
  // No bytes came and the channel is at its end (end of file, closed by
  // the server, or a failed read).
  bool ended = false;
  // When ended: the exit status the server sent, or -1 when it sent none.
  int exit_status = -1;
  // When ended: whether the connection was still up and not aborted.
  bool connected = false;
};

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Opens a session channel on `session`.
  static Result<std::unique_ptr<Channel>> OpenSession(std::shared_ptr<Session> session);

  // Asks for a pseudo-terminal of the given type and size (libssh sends
  // its own list of terminal modes).
  Result<void> RequestPty(std::string_view term, int cols, int rows);
  // Starts the user's login shell.
  Result<void> RequestShell();
  // Tells the server the terminal's new size.
  Result<void> ChangePtySize(int cols, int rows);
  // Writes all of `data`, holding the session's lock until it is sent.
  Result<void> Write(std::string_view data);
  // Takes what the channel holds now, up to `max_each` bytes of each
  // stream; never waits for the server.
  Result<ChannelOutput> ReadAvailable(size_t max_each);
  // Waits up to `wait` (0: not at all) for the connection's socket to
  // have input, without the session's lock; false once the channel is
  // closed.
  bool Wait(std::chrono::milliseconds wait);
  // Sends a keep-alive request with a reply asked for and waits for the
  // reply (libssh reports no failure of the reply itself); fails when the
  // channel is closed or the connection is down afterwards.
  Result<void> SendKeepAlive();

  // Frees the channel; idempotent and thread-safe.
  void Close();

  Session& session() { return *session_; }

 private:
  explicit Channel(std::shared_ptr<Session> s) : session_(std::move(s)) {}

  std::shared_ptr<Session> session_;
  // Under session_->mutex(): the channel (null once closed) and the
  // buffer reads go through.
  ssh_channel_struct* channel_ = nullptr;
  std::string read_buf_;
};

}  // namespace zentora::ssh

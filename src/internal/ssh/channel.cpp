/*
 * Runs one libssh session channel under its session's lock: OpenSession makes it, RequestPty and
 * RequestShell prepare it, then Write, ReadAvailable and Wait carry the traffic. The lock is
 * needed because a libssh session and its channels must not be used by two threads at once. Wait
 * gives the lock up before it sleeps, so a reader can loop on Wait and ReadAvailable while another
 * thread writes. A null channel_ marks the closed state, which is tested after the lock is taken.
 */
#include "internal/ssh/channel.h"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <poll.h>

#include <mutex>

namespace zentora::ssh {
namespace {

Error Closed() { return Error::Text("ssh: channel closed"); }

}  // namespace

Result<std::unique_ptr<Channel>> Channel::OpenSession(std::shared_ptr<Session> session) {
  // Declared before the lock so that on a failed return the lock is released first; the
  // destructor's Close takes the same mutex.
  std::unique_ptr<Channel> out(new Channel(session));
  std::lock_guard lock(session->mutex());
  if (!session->raw()) return Fail(Error::Text("ssh: session closed"));
  out->channel_ = ssh_channel_new(session->raw());
  if (!out->channel_) return Fail(Error::Text("ssh: channel: " + session->LastError()));
  if (ssh_channel_open_session(out->channel_) != SSH_OK) {
    auto e = Error::Text("ssh: channel: " + session->LastError());
    ssh_channel_free(out->channel_);
    // Nulling the pointer after the free keeps the destructor's Close from freeing the channel
    // again.
    out->channel_ = nullptr;
    return Fail(e);
  }
  return out;
}

Channel::~Channel() { Close(); }

void Channel::Close() {
  std::lock_guard lock(session_->mutex());
  // A closed session took its channels with it.
  if (channel_ && session_->raw()) ssh_channel_free(channel_);
  channel_ = nullptr;
}

Result<void> Channel::RequestPty(std::string_view term, int cols, int rows) {
  std::lock_guard lock(session_->mutex());
  if (!channel_) return Fail(Closed());
  const std::string type(term);
  if (ssh_channel_request_pty_size(channel_, type.c_str(), cols, rows) != SSH_OK) {
    return Fail(Error::Text("ssh: pty request failed: " + session_->LastError()));
  }
  return {};
}

Result<void> Channel::RequestShell() {
  std::lock_guard lock(session_->mutex());
  if (!channel_) return Fail(Closed());
  if (ssh_channel_request_shell(channel_) != SSH_OK) {
    return Fail(Error::Text("ssh: shell request failed: " + session_->LastError()));
  }
  return {};
}

Result<void> Channel::ChangePtySize(int cols, int rows) {
  std::lock_guard lock(session_->mutex());
  if (!channel_) return Fail(Closed());
  if (ssh_channel_change_pty_size(channel_, cols, rows) != SSH_OK) {
    return Fail(Error::Text("ssh: window change failed: " + session_->LastError()));
  }
  return {};
}

Result<void> Channel::Write(std::string_view data) {
  std::lock_guard lock(session_->mutex());
  if (!channel_) return Fail(Closed());
  // One call may take fewer bytes than offered, so the rest is offered again. After a failure part
  // of the data may already be sent, so repeating the whole Write can duplicate input.
  while (!data.empty()) {
    const int n = ssh_channel_write(channel_, data.data(), static_cast<uint32_t>(data.size()));
    if (n < 0) return Fail(Error::Text("ssh: write failed: " + session_->LastError()));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<ChannelOutput> Channel::ReadAvailable(size_t max_each) {
  std::lock_guard lock(session_->mutex());
  if (!channel_) return Fail(Closed());
  auto& buf = read_buf_;
  if (buf.size() < max_each) buf.resize(max_each);
  ChannelOutput out;
  bool failed = false;
  auto take_both = [&] {
    for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
      const int n = ssh_channel_read_nonblocking(channel_, buf.data(), static_cast<uint32_t>(max_each), is_stderr);
      if (n < 0) failed = true;
      if (n > 0) out.data.append(buf.data(), static_cast<size_t>(n));
    }
  };
  // The second pass below runs only when this one took nothing, so a call returns at most twice
  // max_each: 8192 bytes for 4096.
  take_both();
  if (out.data.empty() && (failed || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))) {
    // Looking at standard error takes packets in from the connection, and
    // they can carry standard output's last bytes together with the end:
    // take what libssh holds once more (at its end it reads nothing more
    // from the connection) before calling the channel ended.
    failed = false;
    take_both();
  }
  // Bytes outrank the end: if either pass took some, ended stays false and the end is left for a
  // later call to report.
  if (out.data.empty() && (failed || ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))) {
    out.ended = true;
    out.exit_status = ssh_channel_get_exit_status(channel_);
    out.connected = ssh_is_connected(session_->raw()) != 0 && !session_->Aborted();
  }
  return out;
}

bool Channel::Wait(std::chrono::milliseconds wait) {
  int fd = -1;
  {
    std::lock_guard lock(session_->mutex());
    if (!channel_) return false;
    fd = ssh_get_fd(session_->raw());
  }
  if (wait.count() > 0 && fd >= 0) {
    // A timeout and a poll error both still give true, so true means only that the channel was
    // open before the wait; ReadAvailable tells what came.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
  }
  return true;
}

Result<void> Channel::SendKeepAlive() {
  std::lock_guard lock(session_->mutex());
  if (!channel_ || !session_->raw()) return Fail(Error::Text("ssh: session closed"));
  ssh_send_keepalive(session_->raw());
  if (!ssh_is_connected(session_->raw())) return Fail(Error::Text("ssh: keep-alive not sent"));
  return {};
}

}  // namespace zentora::ssh

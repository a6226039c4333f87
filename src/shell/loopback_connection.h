// A connection of the loopback server (loopback_server.h): its socket, the
// bytes received and not yet consumed, and where it stands. The loop
// thread, or the one worker that holds it, owns it; the worker's reads and
// writes block, each step within a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/loopback_server.h"

namespace zentora::shell {

struct LoopbackServer::Conn {
  int fd = -1;
  std::string in;  // received, not yet consumed
  std::chrono::steady_clock::time_point deadline;
  bool trusted = false;     // a request of it passed the guard
  bool lingering = false;   // refused: waits unread for the peer to go
  bool registered = false;  // in the epoll set (armed or not) since its accept
  uint64_t order = 0;

  // Receives what comes next into `in`; false when the peer went, the
  // connection failed or nothing came within `timeout`.
  bool Fill(std::chrono::milliseconds timeout);
  // Sends all of `data`, each write progressing within `timeout`.
  bool Send(std::string_view data, std::chrono::milliseconds timeout);
  // Takes `n` bytes of the body into `out`.
  bool Take(size_t n, std::string& out, std::chrono::milliseconds timeout);
  // One line of a chunked body, without its CRLF; false when longer than `limit`.
  bool Line(std::string& line, size_t limit, std::chrono::milliseconds timeout);
};

}  // namespace zentora::shell

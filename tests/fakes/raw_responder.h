// A bare TCP responder on 127.0.0.1 for replies that an HTTP server library
// will not send: headers cut in the middle, a Content-Length the body never
// reaches, bytes that are not HTTP at all, a reply that stalls at any byte.
//
// It stands on the stand-ins' socket layer (RawServer). Each connection
// reads one request (head, then a body by Content-Length) and hands it to the
// script, which writes what it likes:
//
//   fakes::RawResponder raw([](fakes::RawConnection& c) {
//     c.Write("HTTP/1.1 200 OK\r\nContent-Len");
//     c.WaitForStop();
//   });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentora::fakes {

struct RawResponderState;

class RawConnection {
 public:
  // The request's head and body as received.
  const std::string& request() const { return request_; }
  // Writes all bytes; false when the peer is gone.
  bool Write(std::string_view bytes);
  // Waits until the responder stops or `timeout` passes; true when stopping.
  bool WaitForStop(std::chrono::milliseconds timeout = std::chrono::hours(1));

  RawConnection(RawResponderState* owner, int fd, std::string request)
      : owner_(owner), fd_(fd), request_(std::move(request)) {}

 private:
  RawResponderState* owner_;
  int fd_;
  std::string request_;
};

class RawResponder {
 public:
  using Script = std::function<void(RawConnection&)>;
  explicit RawResponder(Script script);
  ~RawResponder();
  RawResponder(const RawResponder&) = delete;
  RawResponder& operator=(const RawResponder&) = delete;

  Result<void> Start();
  // Wakes waiting scripts, closes every connection and joins all threads.
  void Stop();

  int port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  size_t ConnectionsAccepted() const;
  std::vector<std::string> Requests() const;

 private:
  std::unique_ptr<RawResponderState> impl_;
};

}  // namespace zentora::fakes

// A page's event stream in browser mode, read on a thread of its own: the
// text received so far, waits for a piece of it, and its end.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace zentora::testing {

class EventStream {
 public:
  // Opens GET /__runtime/events on 127.0.0.1:port with these headers (the
  // page's cookie). The reader ends when the server ends the stream; the
  // destructor closes the connection if it is still open, so a test that
  // stops early never waits for the server.
  EventStream(int port, httplib::Headers headers) : client_("127.0.0.1", port) {
    client_.set_read_timeout(std::chrono::seconds(60));
    reader_ = std::thread([this, headers = std::move(headers)] {
      client_.Get("/__runtime/events", headers, [this](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        text_.append(data, n);
        cv_.notify_all();
        return true;
      });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~EventStream() {
    client_.stop();
    reader_.join();
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Whether `needle` arrives within `limit`.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  // Whether the server ends the stream within `limit`.
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  httplib::Client client_;
  std::thread reader_;
};

}  // namespace zentora::testing

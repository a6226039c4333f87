// Custom events: a name with its payload type, and the hub that carries
// emitted events to the page.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zentora::shell {

struct EventType {
  std::string name;     // "transfer:update"
  std::string payload;  // the payload record's name, "string" for plain text
};

// Where the hub delivers: the window's page or the browser-mode streams.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Whether a page can take events now (browser mode: a stream is open).
  virtual bool CanDeliver() = 0;
  // Hands one event over; must not block. Called in emission order.
  virtual void Deliver(const std::string& name, const std::string& payload_json) = 0;
};

// Holds events until the page has posted "ready" and the sink can deliver,
// then passes them on in order. A page that unloads makes the hub hold again.
// Thread-safe.
class EventHub {
 public:
  // `max_pending` bounds the held events; the oldest are dropped beyond it.
  explicit EventHub(size_t max_pending = 4096) : max_pending_(max_pending) {}

  void SetSink(EventSink* sink);
  void Emit(std::string name, std::string payload_json);
  // The page said it is ready (true) or went away (false).
  void SetReady(bool ready);
  bool ready() const;
  size_t pending() const;

 private:
  void FlushLocked();

  mutable std::mutex mu_;
  EventSink* sink_ = nullptr;
  bool ready_ = false;
  size_t max_pending_;
  size_t dropped_ = 0;
  std::deque<std::pair<std::string, std::string>> pending_;
};

}  // namespace zentora::shell

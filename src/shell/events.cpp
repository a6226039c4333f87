#include "shell/events.h"

#include <algorithm>

#include "internal/logger/logger.h"

namespace zentora::shell {

namespace {
std::mutex g_types_mu;
std::vector<EventType>& Types() {
  static std::vector<EventType> types;
  return types;
}
}  // namespace

void RegisterEvent(std::string name, std::string payload_type) {
  std::lock_guard lock(g_types_mu);
  auto& types = Types();
  auto it = std::find_if(types.begin(), types.end(), [&](const EventType& t) { return t.name == name; });
  if (it != types.end()) {
    it->payload = std::move(payload_type);
    return;
  }
  types.push_back({std::move(name), std::move(payload_type)});
}

std::vector<EventType> RegisteredEvents() {
  std::lock_guard lock(g_types_mu);
  return Types();
}

void EventHub::SetSink(EventSink* sink) {
  std::lock_guard lock(mu_);
  sink_ = sink;
  FlushLocked();
}

void EventHub::Emit(std::string name, std::string payload_json) {
  std::lock_guard lock(mu_);
  pending_.emplace_back(std::move(name), std::move(payload_json));
  if (pending_.size() > max_pending_) {
    pending_.pop_front();
    if (dropped_++ == 0) logger::Warn("events_dropped_before_page_ready", {{"limit", max_pending_}});
  }
  FlushLocked();
}

void EventHub::SetReady(bool ready) {
  std::lock_guard lock(mu_);
  ready_ = ready;
  FlushLocked();
}

bool EventHub::ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}

size_t EventHub::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// Delivery happens under the lock so that events keep their order across
// threads; sinks only queue, they never block.
void EventHub::FlushLocked() {
  if (!ready_ || !sink_ || pending_.empty() || !sink_->CanDeliver()) return;
  while (!pending_.empty()) {
    auto& [name, payload] = pending_.front();
    sink_->Deliver(name, payload);
    pending_.pop_front();
  }
  dropped_ = 0;
}

}  // namespace zentora::shell

/*
 * Queues each emitted event and drains the queue in order once a sink is set, the page is ready
 * and the sink accepts. Emit, SetReady and SetSink all end in FlushLocked, so whichever completes
 * the conditions starts delivery. One mutex covers the state and stays held while the sink runs,
 * so a sink must not call back into the hub.
 */
#include "shell/events.h"

#include <algorithm>

#include "internal/logger/logger.h"

namespace zentora::shell {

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
    // Warns at the first drop only; the count restarts after a drain.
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
  // A sink that becomes able to deliver triggers nothing by itself: held events wait for the next
  // call that flushes.
  if (!ready_ || !sink_ || pending_.empty() || !sink_->CanDeliver()) return;
  while (!pending_.empty()) {
    auto& [name, payload] = pending_.front();
    sink_->Deliver(name, payload);
    pending_.pop_front();
  }
  dropped_ = 0;
}

}  // namespace zentora::shell

/*
 * Accepts envelopes over local HTTP, splits them into a header and items, and keeps them for a
 * test to read. The request handler and the reading methods share one State under its mutex, and
 * storing an envelope wakes WaitForEvents(). Start() must come before DSN(), because the port in
 * the address is chosen there.
 */
#include "fakes/error_receiver.h"

#include <condition_variable>
#include <mutex>

namespace zentora::fakes {

struct FakeErrorReceiver::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedEnvelope> envelopes;
  size_t seen = 0;
  int fail_status = 0;
};

std::vector<EnvelopeItem> ReceivedEnvelope::Attachments() const {
  std::vector<EnvelopeItem> out;
  for (const auto& item : items) {
    if (item.header.value("type", "") == "attachment") out.push_back(item);
  }
  return out;
}

Result<ReceivedEnvelope> ParseEnvelope(std::string_view body) {
  // Cuts one line off `rest`. Without a line feed it takes everything and leaves `rest` empty,
  // which ends the item loop.
  auto next_line = [&](std::string_view& rest) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return line;
  };
  ReceivedEnvelope env;
  std::string_view rest = body;
  env.header = TRY_WRAP(json::Parse(next_line(rest)), "envelope header");
  if (!env.header.is_object()) return Fail(Error::Text("envelope header is not an object"));
  while (!rest.empty()) {
    auto header_line = next_line(rest);
    // Tolerates blank lines between items and at the end.
    if (header_line.empty()) continue;
    EnvelopeItem item;
    item.header = TRY_WRAP(json::Parse(header_line), "item header");
    if (!item.header.is_object()) return Fail(Error::Text("item header is not an object"));
    if (item.header.contains("length")) {
      if (!item.header["length"].is_number_unsigned()) return Fail(Error::Text("item length is not a count"));
      auto length = item.header["length"].get<size_t>();
      // Must be tested first, as substr() would quietly return a shorter payload.
      if (length > rest.size()) return Fail(Error::Text("item shorter than its length"));
      item.payload = std::string(rest.substr(0, length));
      rest = rest.substr(length);
      // A payload with a length may hold line feeds itself; the one that ends it is optional and
      // not part of it. With length 2, "{}\n" yields "{}".
      if (rest.starts_with('\n')) rest.remove_prefix(1);
    } else {
      item.payload = std::string(next_line(rest));
    }
    // Parsed before the item is moved away below. If several events come, the last one is kept
    // here, and all stay in `items`.
    if (item.header.value("type", "") == "event") env.event = TRY_WRAP(json::Parse(item.payload), "event");
    env.items.push_back(std::move(item));
  }
  return env;
}

FakeErrorReceiver::FakeErrorReceiver(std::string project, std::string key)
    : project_(std::move(project)), key_(std::move(key)), state_(std::make_shared<State>()) {
  // Captures the shared State and not `this`, so the data lives as long as the route does.
  service_.Handle("POST", "/api/{project}/envelope", [state = state_](const RecordedRequest& r) {
    std::lock_guard lock(state->mu);
    // Counted before the failure switch and the parsing, so refused envelopes are included.
    ++state->seen;
    if (state->fail_status) return Reply::Text("failing on purpose", state->fail_status);
    auto env = ParseEnvelope(r.body);
    if (!env) return Reply::Text(env.error().Text(), 400);
    env->auth = r.Header("X-Sentry-Auth").value_or("");
    env->project = r.params.at("project");
    // Copied out now, because the envelope is moved into the list before the reply is built.
    std::string id = env->header.value("event_id", "");
    state->envelopes.push_back(std::move(*env));
    state->cv.notify_all();
    return Reply::Json({{"id", id}});
  });
}

FakeErrorReceiver::~FakeErrorReceiver() { Stop(); }

Result<void> FakeErrorReceiver::Start() { return service_.Start(); }

void FakeErrorReceiver::Stop() { service_.Stop(); }

std::string FakeErrorReceiver::DSN() const {
  return "http://" + key_ + "@127.0.0.1:" + std::to_string(service_.port()) + "/" + project_;
}

std::vector<ReceivedEnvelope> FakeErrorReceiver::Envelopes() const {
  std::lock_guard lock(state_->mu);
  return state_->envelopes;
}

std::vector<json::Value> FakeErrorReceiver::Events() const {
  std::lock_guard lock(state_->mu);
  std::vector<json::Value> out;
  for (const auto& e : state_->envelopes) {
    if (!e.event.is_null()) out.push_back(e.event);
  }
  return out;
}

bool FakeErrorReceiver::WaitForEvents(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Envelopes without an event, such as ones with attachments only, don't count towards `n`.
  return state_->cv.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& e : state_->envelopes) count += !e.event.is_null();
    return count >= n;
  });
}

size_t FakeErrorReceiver::RequestsSeen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

// The service holds a request before its handler runs, so RequestsSeen() doesn't count it until
// release.
void FakeErrorReceiver::Hang() { service_.SetFault({.path = "*", .hold = true}); }

void FakeErrorReceiver::FailWith(int status) {
  std::lock_guard lock(state_->mu);
  state_->fail_status = status;
}

void FakeErrorReceiver::Heal() {
  {
    std::lock_guard lock(state_->mu);
    // Cleared before the release, so held requests are accepted once they go on. The faults also
    // go first, or later requests would be held again.
    state_->fail_status = 0;
  }
  service_.ClearFaults();
  service_.Release();
}

}  // namespace zentora::fakes

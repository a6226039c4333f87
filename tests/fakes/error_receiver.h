// The stand-in of the error-report service: receives Sentry envelopes on
// 127.0.0.1, parses them, keeps what arrived, and can hang or fail on
// request.
//
//   fakes::FakeErrorReceiver receiver;
//   ASSERT_TRUE(receiver.Start());
//   // set up a client on receiver.DSN(), report, flush...
//   ASSERT_TRUE(receiver.WaitForEvents(1, 5s));
//   EXPECT_EQ(receiver.Events()[0]["level"], "error");
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fakes/fake_service.h"

namespace zentora::fakes {

struct EnvelopeItem {
  json::Value header;
  std::string payload;
};

struct ReceivedEnvelope {
  json::Value header;
  json::Value event;                // the payload of the "event" item, null when there is none
  std::vector<EnvelopeItem> items;  // every item, the event's included
  std::string auth;                 // the X-Sentry-Auth header
  std::string project;              // from the request path

  // The items of type "attachment".
  std::vector<EnvelopeItem> Attachments() const;
};

// Reads one envelope: a header line, then items, each a header line and a
// payload of the header's "length" (else up to the next line feed).
Result<ReceivedEnvelope> ParseEnvelope(std::string_view body);

class FakeErrorReceiver {
 public:
  explicit FakeErrorReceiver(std::string project = "42", std::string key = "public");
  ~FakeErrorReceiver();

  Result<void> Start();
  void Stop();

  // The project address a client is set up with.
  std::string DSN() const;

  std::vector<ReceivedEnvelope> Envelopes() const;
  std::vector<json::Value> Events() const;
  // Waits until at least `n` events have arrived; false on time-out.
  bool WaitForEvents(size_t n, std::chrono::milliseconds timeout) const;
  // Envelopes that reached the receiver, accepted or not.
  size_t RequestsSeen() const;

  // Holds every reply until Release() or Stop(); nothing is kept until then.
  void Hang();
  // Answers every envelope with this status and keeps none of them.
  void FailWith(int status);
  // Back to normal; held replies go on.
  void Heal();

  FakeService& service() { return service_; }

 private:
  struct State;
  FakeService service_;
  std::string project_;
  std::string key_;
  std::shared_ptr<State> state_;
};

}  // namespace zentora::fakes

#include "internal/httpclient/transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fakes/fake_service.h"
#include "fakes/raw_responder.h"

namespace zentora::httpclient {
namespace {

using namespace std::chrono_literals;

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    svc_.Handle("PUT", "/blob", [](const fakes::RecordedRequest& r) {
      return fakes::Reply::Text(std::to_string(r.body.size()) + ":" + r.body.substr(0, 8));
    });
    svc_.Handle("GET", "/big", [](const fakes::RecordedRequest&) {
      return fakes::Reply::Text(std::string(300000, 'x'), 206, "application/octet-stream");
    });
  }

  HttpRequest Req(std::string method, std::string path) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = svc_.URL() + path;
    return r;
  }

  fakes::FakeService svc_;
};

TEST_F(TransportTest, StreamsRequestBodiesWithAndWithoutALength) {
  Transport t;
  for (int64_t length : {int64_t{-1}, int64_t{100000}}) {
    SCOPED_TRACE(length);
    std::string data(100000, 'a');
    data.replace(0, 8, "HEADER01");
    size_t offset = 0;
    auto req = Req("PUT", "/blob");
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body_length = length;
    req.body_source = [&](char* buf, size_t max) -> Result<size_t> {
      size_t n = std::min<size_t>({max, 7000, data.size() - offset});
      std::memcpy(buf, data.data() + offset, n);
      offset += n;
      return n;
    };
    auto resp = t.RoundTrip(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "100000:HEADER01");
  }
}

TEST_F(TransportTest, StreamsReplyBodiesToASinkAfterTheHeaders) {
  Transport t;
  auto req = Req("GET", "/big");
  int status_seen = 0;
  size_t received = 0, pieces = 0;
  req.on_headers = [&](const HttpResponse& head) -> Result<void> {
    status_seen = head.status;
    EXPECT_EQ(head.Header("content-type"), "application/octet-stream");
    return Ok();
  };
  req.body_sink = [&](std::string_view piece) -> Result<void> {
    EXPECT_EQ(status_seen, 206) << "headers come before the body";
    received += piece.size();
    ++pieces;
    return Ok();
  };
  auto resp = t.RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(received, 300000u);
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_FALSE(resp->body_error);
}

TEST_F(TransportTest, FailingSinkEndsTheBodyWithItsOwnFailure) {
  Transport t;
  auto req = Req("GET", "/big");
  req.body_sink = [](std::string_view) -> Result<void> { return Fail(Error::Text("disk full")); };
  auto resp = t.RoundTrip(Context::Background(), req);
  ASSERT_TRUE(resp) << "the headers arrived";
  EXPECT_EQ(resp->status, 206);
  ASSERT_TRUE(resp->body_error);
  EXPECT_NE(resp->body_error->Text().find("disk full"), std::string::npos);
}

struct SlowReplyCase {
  const char* name;
  fakes::RawResponder::Script script;
  std::string want_failure;     // of the exchange; empty: headers arrive
  std::string want_body_error;  // the end of the body's failure; empty: none
  std::string want_body;
  // The trickle limit (a zero window: none).
  std::chrono::milliseconds trickle_window{0};
  int64_t trickle_min_bytes = 0;
};
std::ostream& operator<<(std::ostream& os, const SlowReplyCase& c) { return os << c.name; }

// Headers, then `count` pieces of `piece` bytes, each after `gap`.
fakes::RawResponder::Script Drip(int count, int piece, std::chrono::milliseconds gap) {
  return [=](fakes::RawConnection& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count * piece) + "\r\n\r\n");
    for (int i = 0; i < count; ++i) {
      if (c.WaitForStop(gap)) return;  // the pace of the source
      c.Write(std::string(piece, 'x'));
    }
  };
}

class SlowReply : public ::testing::TestWithParam<SlowReplyCase> {};

// A reply that never starts, or whose body falls silent, fails at its
// limit; a body that takes long but keeps coming is read whole.
TEST_P(SlowReply, EndsAtItsLimitOnly) {
  const auto& c = GetParam();
  fakes::RawResponder raw(c.script);
  ASSERT_TRUE(raw.Start());
  Transport t;
  HttpRequest req;
  req.url = raw.URL() + "/pkg";
  req.first_byte_timeout = 200ms;
  req.stall_timeout = 200ms;
  req.trickle_window = c.trickle_window;
  req.trickle_min_bytes = c.trickle_min_bytes;
  std::string body;
  req.body_sink = [&](std::string_view piece) -> Result<void> {
    body.append(piece);
    return Ok();
  };
  auto resp = t.RoundTrip(Context::Background(), req);
  raw.Stop();
  if (!c.want_failure.empty()) {
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Text(), "Get \"" + raw.URL() + "/pkg\": " + c.want_failure);
    return;
  }
  ASSERT_TRUE(resp) << resp.error().Text();
  // A body cut at a time of its own (a trickle) has no fixed part to compare.
  if (!c.want_body.empty() || c.want_body_error.empty()) {
    EXPECT_EQ(body, c.want_body);
  }
  if (c.want_body_error.empty()) {
    EXPECT_FALSE(resp->body_error) << resp->body_error->Text();
  } else {
    ASSERT_TRUE(resp->body_error);
    EXPECT_TRUE(resp->body_error->Text().ends_with(c.want_body_error)) << resp->body_error->Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    TransportTest, SlowReply,
    ::testing::Values(
        SlowReplyCase{"no_reply", [](fakes::RawConnection& c) { c.WaitForStop(); }, "no reply within 200ms", "", ""},
        SlowReplyCase{"body_falls_silent",
                      [](fakes::RawConnection& c) {
                        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf.");
                        c.WaitForStop();
                      },
                      "", "no data received for 200ms", "half."},
        SlowReplyCase{"slow_but_steady_body",
                      [](fakes::RawConnection& c) {
                        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
                        // In all longer than the limit, each
                        // gap a tenth of it.
                        for (int i = 0; i < 10; ++i) {
                          if (c.WaitForStop(25ms)) return;  // the pace of a slow server
                          c.Write("x");
                        }
                      },
                      "", "", "xxxxxxxxxx"},
        // A byte at a time, never silent as long as the stall
        // limit, but far below the minimum: a trickle.
        SlowReplyCase{"trickle", Drip(100, 1, 20ms), "", "less than 100 bytes received in 100ms", "", 100ms, 100},
        SlowReplyCase{"above_the_minimum", Drip(20, 10, 10ms), "", "", std::string(200, 'x'), 100ms, 50}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransportRedirects, FollowedOnlyWhenAsked) {
  fakes::RawResponder raw([](fakes::RawConnection& c) {
    if (c.request().starts_with("GET /old ")) {
      c.Write("HTTP/1.1 302 Found\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n");
    } else {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
    }
  });
  ASSERT_TRUE(raw.Start());
  HttpRequest req;
  req.url = raw.URL() + "/old";
  int seen = 0;
  req.on_headers = [&](const HttpResponse& head) -> Result<void> {
    seen = head.status;
    return Ok();
  };

  TransportOptions follow;
  follow.follow_redirects = true;
  auto followed = Transport(follow).RoundTrip(Context::Background(), req);
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(seen, 200) << "the redirect is not the reply";
  EXPECT_EQ(followed->body, "moved");

  auto plain = Transport().RoundTrip(Context::Background(), req);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->Header("Location"), "/new");
  raw.Stop();
}

TEST_F(TransportTest, KeepsAtMostItsIdleLimitPerHost) {
  Transport t({.max_idle_connections = 100, .max_idle_per_host = 2});
  svc_.SetFault({.path = "/blob", .hold = true});
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < 5; ++i) {
      calls.emplace_back([&] {
        auto req = Req("PUT", "/blob");
        req.body = "x";
        EXPECT_TRUE(t.RoundTrip(Context::Background(), req));
      });
    }
    ASSERT_TRUE(svc_.WaitForRequests(5, 10s)) << "five calls in flight at once";
    svc_.Release();
  }
  EXPECT_EQ(svc_.ConnectionsAccepted(), 5u) << "concurrent calls each need a connection";
  EXPECT_EQ(t.stats().idle_handles, 2u);
}

TEST_F(TransportTest, ClosesConnectionsIdleLongerThanItsLimit) {
  Transport t({.idle_timeout = 50ms});
  auto req = Req("PUT", "/blob");
  req.body = "x";
  ASSERT_TRUE(t.RoundTrip(Context::Background(), req));
  EXPECT_EQ(t.stats().idle_handles, 1u);
  for (int i = 0; i < 500 && t.stats().idle_handles > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t.stats().idle_handles, 0u);
  ASSERT_TRUE(t.RoundTrip(Context::Background(), req));
  EXPECT_EQ(svc_.ConnectionsAccepted(), 2u);
}

}  // namespace
}  // namespace zentora::httpclient

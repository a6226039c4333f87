/*
 * Drives Transport::RoundTrip against servers on the local machine and checks what the server got
 * and what came back. The fixture's FakeService answers by route, while RawResponder runs a script
 * that writes the reply itself, for replies that stall, trickle or redirect. Data passes through a
 * request's callbacks: body_source feeds the upload, before_send can stop a request before
 * on_sending is called, on_headers sees the reply's head and body_sink takes its body. A failure
 * before the headers is RoundTrip's error; a later one is left in the response's body_error.
 */
#include "internal/httpclient/transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <thread>

#include "fakes/fake_service.h"
#include "fakes/raw_responder.h"

namespace zentora::httpclient {
namespace {

using namespace std::chrono_literals;

// googletest builds a new fixture for each test, so every TEST_F starts with its own service, and
// ConnectionsAccepted counts only that test's connections.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.Start());
    // The reply holds the body's size and its first eight bytes, so one string shows that nothing
    // was lost and that the start is in place: a body of "x" is answered by "1:x".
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
  // A length of -1 means the size is not known beforehand; 100000 is the exact size of the data.
  // The data, offset and source are rebuilt in each round because reading moves the offset to the
  // end.
  for (int64_t length : {int64_t{-1}, int64_t{100000}}) {
    SCOPED_TRACE(length);
    std::string data(100000, 'a');
    data.replace(0, 8, "HEADER01");
    size_t offset = 0;
    auto req = Req("PUT", "/blob");
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body_length = length;
    // The source holds data and offset by reference, so both must outlive RoundTrip. It is called
    // repeatedly, and a return of 0 means that nothing is left.
    req.body_source = [&](char* buf, size_t max) -> Result<size_t> {
      // The smallest of buffer, 7000 and rest. With a large enough buffer, 100000 bytes go out as
      // 14 pieces of 7000 and one of 2000; then the rest is 0 and so is n. As n never exceeds the
      // rest, the unsigned subtraction cannot wrap.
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
  // The failure came after the headers, so RoundTrip still returns the response, and the sink's
  // error sits in body_error.
  ASSERT_TRUE(resp->body_error);
  EXPECT_NE(resp->body_error->Text().find("disk full"), std::string::npos);
}

// One scripted reply and its expected end. At most one of want_failure and want_body_error is set:
// the first for an exchange that never got headers, the second for a body cut off after them.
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
  // Copies its arguments, since the script runs after Drip has returned.
  return [=](fakes::RawConnection& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count * piece) + "\r\n\r\n");
    for (int i = 0; i < count; ++i) {
      // The wait doubles as the stop signal: when the responder is stopped it returns true, and
      // the script ends without playing the remaining pieces.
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
  // Both limits are 200ms, and the failure texts in the table name that figure, so they must be
  // changed together.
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
  // Stops the server before the checks, since a failed ASSERT returns at once; this also frees
  // scripts that sit in WaitForStop.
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

// The trickle sends about 5 bytes in each 100ms window, where 100 are asked for; its 20ms gaps
// stay far below the 200ms stall limit, so only the trickle rule can end it. Its counterpart sends
// about 100 bytes per window against a minimum of 50 and is read to its end.
INSTANTIATE_TEST_SUITE_P(
    TransportTest, SlowReply,
    ::testing::Values(
        SlowReplyCase{"no_reply", [](fakes::RawConnection& c) { c.WaitForStop(); }, "no reply within 200ms", "", ""},
        SlowReplyCase{"body_falls_silent",
                      [](fakes::RawConnection& c) {
                        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf.");
                        // Keeps the connection open: closing it would end the body by a cut
                        // connection and not by silence.
                        c.WaitForStop();
                      },
                      "", "no data received for 200ms", "half."},
        SlowReplyCase{"slow_but_steady_body",
                      [](fakes::RawConnection& c) {
                        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
                        // In all longer than the limit, each
                        // gap a tenth of it.
                        for (int i = 0; i < 10; ++i) {
                          // Ten gaps of 25ms make 250ms, more than the 200ms limit, which
                          // therefore must count from the last data and not from the start.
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

  // The same request through a default Transport: the 302 itself is the reply, with its Location
  // left for the caller.
  auto plain = Transport().RoundTrip(Context::Background(), req);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->Header("Location"), "/new");
  raw.Stop();
}

TEST_F(TransportTest, KeepsAtMostItsIdleLimitPerHost) {
  Transport t({.max_idle_connections = 100, .max_idle_per_host = 2});
  // Held requests stay unanswered until Release, which keeps five calls open together; otherwise a
  // quick call could leave its connection to the next.
  svc_.SetFault({.path = "/blob", .hold = true});
  {
    // The jthreads join when this block ends, so all five calls are over before the counts below
    // are read.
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
  // Polls for up to 5 seconds (500 times 10ms) and stops as soon as the count is 0. No request is
  // made meanwhile, so the connection has to be closed without one to prompt it.
  for (int i = 0; i < 500 && t.stats().idle_handles > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t.stats().idle_handles, 0u);
  ASSERT_TRUE(t.RoundTrip(Context::Background(), req));
  EXPECT_EQ(svc_.ConnectionsAccepted(), 2u);
}

// ---------------------------------------------------------------- before the request leaves

TEST_F(TransportTest, ChecksEachConnectionOnceBeforeItsFirstCheckedRequest) {
  Transport t;
  std::vector<ConnectionEnds> checked;
  int sending = 0;
  auto plain = Req("PUT", "/blob");
  plain.body = "x";
  auto guarded = plain;
  guarded.before_send = [&](const ConnectionEnds& ends) -> Result<void> {
    checked.push_back(ends);
    return Ok();
  };
  guarded.on_sending = [&] { ++sending; };

  // The pooled connection was opened unchecked: the first guarded request
  // checks it, the second finds it checked.
  ASSERT_TRUE(t.RoundTrip(Context::Background(), plain));
  ASSERT_TRUE(t.RoundTrip(Context::Background(), guarded));
  ASSERT_TRUE(t.RoundTrip(Context::Background(), guarded));
  EXPECT_EQ(svc_.ConnectionsAccepted(), 1u);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].server_ip, "127.0.0.1");
  EXPECT_EQ(checked[0].server_port, svc_.port());
  EXPECT_EQ(checked[0].local_ip, "127.0.0.1");
  EXPECT_NE(checked[0].local_port, 0);
  EXPECT_NE(checked[0].local_port, svc_.port());
  EXPECT_EQ(sending, 2);

  // A new connection is checked again.
  t.CloseIdle();
  ASSERT_TRUE(t.RoundTrip(Context::Background(), guarded));
  EXPECT_EQ(svc_.ConnectionsAccepted(), 2u);
  EXPECT_EQ(checked.size(), 2u);
}

// Whether a failed exchange sent anything: a refused peer check sends
// nothing; a request the server read and left unanswered was sent.
TEST(TransportBeforeSend, TellsWhetherAFailedRequestLeft) {
  struct Case {
    const char* name;
    bool refuse;
    std::string want_failure;  // URL stands for the request's URL
    bool want_sent;
    size_t want_requests;
  };
  // The two sides are told apart: sent is what the client reports, want_requests what the server
  // read. A refused peer gives false and 0; a server that hangs up after reading gives true and 1.
  for (const Case& c : {Case{"refused_peer", true, "Post \"URL\": not the expected peer", false, 0},
                        Case{"closed_unanswered", false, "Post \"URL\": EOF", true, 1}}) {
    SCOPED_TRACE(c.name);
    fakes::RawResponder raw([](fakes::RawConnection&) {});  // reads the request, closes unanswered
    ASSERT_TRUE(raw.Start());
    HttpRequest req;
    req.method = "POST";
    req.url = raw.URL() + "/mcp";
    req.body = "a body";
    bool sent = false;
    if (c.refuse) {
      req.before_send = [](const ConnectionEnds&) -> Result<void> {
        return Fail(Error::Text("not the expected peer"));
      };
    }
    req.on_sending = [&] { sent = true; };
    auto r = Transport().RoundTrip(Context::Background(), req);
    raw.Stop();
    ASSERT_FALSE(r);
    std::string want = c.want_failure;
    want.replace(want.find("URL"), 3, req.url);
    EXPECT_EQ(r.error().Text(), want);
    EXPECT_EQ(sent, c.want_sent);
    EXPECT_EQ(raw.Requests().size(), c.want_requests);
  }
}

TEST(TransportReplies, CarryTheStatusLinesReasonPhrase) {
  fakes::RawResponder raw([](fakes::RawConnection& c) {
    const std::string& r = c.request();
    // /none has the space after the code but no phrase, /bare lacks even the space; both must give
    // an empty reason.
    const std::string line = r.starts_with("GET /teapot ") ? "HTTP/1.1 418 I'm a teapot"
                             : r.starts_with("GET /none ") ? "HTTP/1.1 503 "
                             : r.starts_with("GET /bare ") ? "HTTP/1.1 200"
                                                           : "HTTP/1.1 404 Not Found";
    c.Write(line + "\r\nContent-Length: 0\r\n\r\n");
  });
  ASSERT_TRUE(raw.Start());
  struct Case {
    const char* path;
    int status;
    const char* reason;
  };
  Transport t;
  for (const Case& c : {Case{"/teapot", 418, "I'm a teapot"}, Case{"/none", 503, ""}, Case{"/bare", 200, ""},
                        Case{"/else", 404, "Not Found"}}) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.url = raw.URL() + c.path;
    auto r = t.RoundTrip(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.reason);
  }
  raw.Stop();
}

struct HiddenQueryCase {
  const char* name;
  std::string url;  // PORT: a port where nothing listens
  bool refuse;      // before_send refuses
  bool hide;
  std::string want_prefix;  // PORT as above
  friend std::ostream& operator<<(std::ostream& os, const HiddenQueryCase& c) { return os << c.name; }
};

class HiddenQuery : public ::testing::TestWithParam<HiddenQueryCase> {};

// Finds a port by starting a responder, noting its port and stopping it again. Returns 0 when the
// start fails, which callers must check.
int FreePort() {
  fakes::RawResponder gone([](fakes::RawConnection&) {});
  if (!gone.Start()) return 0;
  const int port = gone.port();
  gone.Stop();
  return port;
}

// Fills in the first PORT only; text without one comes back unchanged, as the unparsable URL does.
std::string WithPort(std::string s, int port) {
  if (auto at = s.find("PORT"); at != std::string::npos) s.replace(at, 4, std::to_string(port));
  return s;
}

TEST_P(HiddenQuery, KeepsTheQueryOutOfFailures) {
  const auto& c = GetParam();
  fakes::RawResponder live(
      [](fakes::RawConnection& conn) { conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  ASSERT_TRUE(live.Start());
  // before_send needs a connection to judge, so a refusal takes the live server; the other cases
  // get a port that was just closed.
  const int port = c.refuse ? live.port() : FreePort();
  ASSERT_NE(port, 0);
  HttpRequest req;
  req.method = "POST";
  req.url = WithPort(c.url, port);
  req.body = "{}";
  req.hide_query_in_failures = c.hide;
  if (c.refuse) {
    req.before_send = [](const ConnectionEnds&) -> Result<void> { return Fail(Error::Text("refused")); };
  }
  auto r = Transport().RoundTrip(Context::Background(), req);
  live.Stop();
  ASSERT_FALSE(r);
  const std::string text = r.error().Text();
  EXPECT_TRUE(text.starts_with(WithPort(c.want_prefix, port))) << text;
  // Compares two truths: the token must be missing when hidden and present when not, so the test
  // also fails if the query is dropped without being asked.
  EXPECT_EQ(text.find("s3cret") == std::string::npos, c.hide) << text;
}

// A URL whose port is no number fails in parsing, so its message opens with parse and not Post;
// the query has to be left out there as well.
INSTANTIATE_TEST_SUITE_P(Table, HiddenQuery,
                         ::testing::Values(HiddenQueryCase{"nothing_listens", "http://127.0.0.1:PORT/mcp?token=s3cret",
                                                           false, true, "Post \"http://127.0.0.1:PORT/mcp\": "},
                                           HiddenQueryCase{"peer_refused", "http://127.0.0.1:PORT/mcp?token=s3cret",
                                                           true, true, "Post \"http://127.0.0.1:PORT/mcp\": refused"},
                                           HiddenQueryCase{"unparsable", "http://127.0.0.1:bad/mcp?token=s3cret", false,
                                                           true, "parse \"http://127.0.0.1:bad/mcp\": "},
                                           // Without the option the query is part of the failure, as before.
                                           HiddenQueryCase{"shown_when_not_asked",
                                                           "http://127.0.0.1:PORT/mcp?token=s3cret", false, false,
                                                           "Post \"http://127.0.0.1:PORT/mcp?token=s3cret\": "}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::httpclient

#include "internal/httpclient/transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "fakes/fake_service.h"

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

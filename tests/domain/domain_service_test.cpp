/*
 * Runs DomainService against the fixture's fake HTTP API and checks the decoded list, the request
 * that was sent and the errors that come back. Tests that need another reply or a fault install it
 * in the fake before making the call.
 */
#include "services/domain/service.h"

#include <gtest/gtest.h>

#include "auth/account_fixture.h"

namespace zentora::domain {
namespace {

class DomainServiceTest : public testing::AccountFixture {
 protected:
  DomainService Service() {
    DomainServiceOptions options;
    options.base_url = api.BaseURL();
    return DomainService(options);
  }
};

TEST_F(DomainServiceTest, ListsRegionsWithoutLoginInServiceOrder) {
  auto list = Service().ListDomains(Context::Background()).value();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(json::Encode(*list).value(),
            R"([{"domain":0,"displayName":"华东一区"},{"domain":1,"displayName":"内部测试区"},)"
            R"({"domain":2,"displayName":"华北二区"},{"domain":3,"displayName":"华南三区"}])");
  auto req = api.Requests("GET", "/domain/list").at(0);
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_EQ(req.raw_query, "");
}

TEST_F(DomainServiceTest, ReplyWithoutListGivesNone) {
  api.Handle("GET", "/domain/list", [](const fakes::RecordedRequest&) { return fakes::Reply::Envelope(0, "ok"); });
  auto list = Service().ListDomains(Context::Background()).value();
  // Code 0 without data is a success that holds an empty optional, and this encodes as null, not
  // as an empty list.
  EXPECT_FALSE(list.has_value());
  EXPECT_EQ(json::Encode(list).value(), "null");
}

TEST_F(DomainServiceTest, FailuresComeFromTheClient) {
  // The envelope's code 6 reaches the caller as 200006, while HTTP status 503 becomes code 1002
  // with the body as its message.
  api.SetEnvelopeCode("GET", "/domain/list", 6, "x");
  EXPECT_EQ(Service().ListDomains(Context::Background()).error().AsCoded()->code, 200006);
  api.ClearFaults();
  fakes::Fault status;
  status.status = 503;
  status.body = "unavailable";
  api.SetFault(status);
  auto r = Service().ListDomains(Context::Background());
  EXPECT_EQ(r.error().Text(), R"({"code":1002,"message":"unavailable"})");
}

}  // namespace
}  // namespace zentora::domain

// Every paying method as the page calls it (a bound method with positional
// JSON arguments) against the stand-in: a payment without the price the user
// was shown (absent, 0, negative, a text) is refused before any request,
// and one with the shown price carries it to the server.
#include <gtest/gtest.h>

#include "binding/bind.h"
#include "instance/instance_fixture.h"
#include "services/volume/service.h"

namespace zentora::services::instance {
namespace {

using json::Value;

constexpr char kConfirmPrice[] = R"({"code":1001,"message":"请先确认费用后再支付"})";

Value Package(int64_t id, int64_t type, int64_t cent) {
  return Value{{"id", id}, {"paymentType", type}, {"prices", Value::array({Value{{"priceCent", cent}}})}};
}

// A GPU pool of 8 free units: 12,345 millicents an hour (12 cents for one
// unit), and a package for each of day, week and month.
Value PricedPool() {
  return Value{{"resource_pool_id", "p-gpu"},
               {"domain", 0},
               {"max_available_units", 8},
               {"items", Value::array({Package(7201, 5, 900), Package(7202, 3, 5000), Package(7203, 1, 18000)})},
               {"machine",
                {{"unit", {{"total", 8}}},
                 {"gpu", {{"total", 8}, {"available", 8}}},
                 {"hardware", {{"priceMillicent", 12345}}}}}};
}

// One paying method: the bound method and its arguments around a price
// member ("@" stands for `"expectedPriceCent":<price>,` or nothing), the
// price the page shows for it, and what the sent order must also carry.
struct PayCase {
  std::string name;
  std::string method;  // after "zentora/services/"
  std::string args;    // JSON array with one "@"
  int64_t shown = 0;
  std::string path;  // where the order goes
  std::string also{};
};
void PrintTo(const PayCase& c, std::ostream* os) { *os << c.name; }

std::string WithPrice(const PayCase& c, std::string_view member) {
  std::string out = c.args;
  out.replace(out.find('@'), 1, member);
  return out;
}

class PaymentPriceTest : public testing::InstanceFixture, public ::testing::WithParamInterface<PayCase> {
 protected:
  void SetUp() override {
    InstanceFixture::SetUp();
    std::lock_guard lock(accounts.mu);
    instances_state.pools[0] = Value::array({PricedPool()});
    accounts.UserByID(fakes::kDemoUserID)->balance_cent = 1'000'000;
  }

  Result<std::string> Call(std::string_view method, const std::string& args) {
    volume::PlanServiceOptions options;
    options.base_url = api.BaseURL();
    std::vector<shell::ServiceBinding> all{
        shell::Bind(std::make_shared<volume::PlanService>(store, std::vector<std::function<void()>>{}, options)),
        shell::Bind(service)};
    const std::string name = "zentora/services/" + std::string(method);
    for (const auto& s : all) {
      for (const auto& m : s.methods) {
        if (m.name == name) return m.invoke(ctx, json::Parse(args).value());
      }
    }
    ADD_FAILURE() << "no bound method " << name;
    return Fail(Error::Text("no method"));
  }

  std::vector<fakes::RecordedRequest> Sent() {
    auto all = MainRequests();
    for (auto& r : MonitorRequests()) all.push_back(r);
    return all;
  }
};

TEST_P(PaymentPriceTest, NoShownPriceNothingSent) {
  const auto& c = GetParam();
  LoginDemo();
  struct Unshown {
    std::string name, member;
    bool coded;  // refused with the price message (a text fails the argument's decoding instead)
  };
  for (const Unshown& u : {Unshown{"absent", "", true}, Unshown{"zero", R"("expectedPriceCent":0,)", true},
                           Unshown{"minus_one", R"("expectedPriceCent":-1,)", true},
                           Unshown{"text", R"("expectedPriceCent":"3000",)", false}}) {
    SCOPED_TRACE(u.name);
    ClearJournals();
    auto got = Call(c.method, WithPrice(c, u.member));
    ASSERT_FALSE(got) << *got;
    if (u.coded) {
      EXPECT_EQ(got.error().Text(), kConfirmPrice);
    }
    EXPECT_TRUE(Sent().empty()) << Sent().front().method << " " << Sent().front().path << " was sent";
  }
}

TEST_P(PaymentPriceTest, TheShownPriceIsSent) {
  const auto& c = GetParam();
  LoginDemo();
  ClearJournals();
  auto got = Call(c.method, WithPrice(c, R"("expectedPriceCent":)" + std::to_string(c.shown) + ","));
  ASSERT_TRUE(got) << got.error().Text();
  auto orders = api.Requests("POST", c.path);
  ASSERT_EQ(orders.size(), 1u);
  const auto body = json::Parse(orders[0].body).value();
  EXPECT_EQ(body.value("expected_price_cent", Value()), c.shown) << orders[0].body;
  if (!c.also.empty()) {
    auto also = json::Parse(c.also).value();
    for (const auto& [key, value] : also.items()) EXPECT_EQ(body.value(key, Value()), value) << key;
  }
}

// The rental arguments around the price member for one payment type.
std::string Rental(int type) {
  return R"([{"resourcePoolID":"p-gpu","category":0,"quantity":1,"imageID":11,"command":"#!/bin/bash\n",@"paymentType":)" +
         std::to_string(type) + "}]";
}

INSTANTIATE_TEST_SUITE_P(
    EveryPayingMethod, PaymentPriceTest,
    ::testing::Values(
        PayCase{"plan_purchase", "volume.PlanService.Purchase", R"([{"itemID":1001,"domain":2,@"modify":false}])", 500,
                "/purchase"},
        PayCase{"plan_renewal", "volume.PlanService.Purchase", R"([{"itemID":1002,"domain":0,@"modify":false}])", 2000,
                "/purchase"},
        PayCase{"plan_change", "volume.PlanService.Purchase", R"([{"itemID":1003,"domain":0,@"modify":true}])", 3000,
                "/purchase", R"({"modify":true})"},
        // The page asks for no check: the server is asked to check anyway.
        PayCase{
            "plan_bonus", "volume.PlanService.PurchaseWithBonus",
            R"([{"itemID":1001,"domain":2,"modify":false,"checkPrice":false,@"riskPromptShown":true,"riskConfirmed":true}])",
            500, "/purchase/storage/money_bonus/purchase", R"({"check_price":true})"},
        PayCase{"rental_hourly", "instance.InstanceService.RentInstance", Rental(0), 12, "/node"},
        PayCase{"rental_daily", "instance.InstanceService.RentInstance", Rental(5), 900, "/purchase",
                R"({"item_id":7201})"},
        PayCase{"rental_weekly", "instance.InstanceService.RentInstance", Rental(3), 5000, "/purchase",
                R"({"item_id":7202})"},
        PayCase{"rental_monthly", "instance.InstanceService.RentInstance", Rental(1), 18000, "/purchase",
                R"({"item_id":7203})"},
        PayCase{"instance_renewal", "instance.InstanceService.ExecuteOperation",
                R"([9001,{@"action":"renew-package"}])", 4800, "/purchase", R"({"from_order_id":88001})"},
        PayCase{"instance_paid_resume", "instance.InstanceService.ExecuteOperation",
                R"([9003,{@"action":"resume","hardwareQty":1,"paymentType":5,"command":"#!/bin/bash\n"}])", 4800,
                "/purchase", R"({"from_node_id":9003})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentora::services::instance

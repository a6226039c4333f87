// The storage plan tools against the account stand-in with the demo account
// signed in: the checks each paying tool makes before anything is sent, and
// the order bodies that reach the stand-in.
#include <gtest/gtest.h>

#include <memory>

#include "mcp/tool_fixture.h"
#include "services/volume/service.h"

namespace zentora::mcp {
namespace {

class VolumeTools : public AccountToolFixture {
 protected:
  void SetUp() override {
    AccountToolFixture::SetUp();
    LoginDemo();
    volume::PlanServiceOptions plan_options;
    plan_options.base_url = api.BaseURL();
    deps->Volume = std::make_shared<volume::PlanService>(store, std::vector<std::function<void()>>{}, plan_options);
    RegisterAll(registry, deps);
    // Cleared last, so that requests made while signing in and setting up cannot be mistaken for
    // those of the tool call under test.
    api.ClearJournal();
  }

  // Returns the raw bodies in journal order, and an empty list when nothing was posted. Comparing
  // that list with an empty one is how a refused case shows that no order left the tool.
  std::vector<std::string> PurchaseBodies() {
    std::vector<std::string> out;
    for (const auto& r : api.Requests("POST", "/purchase")) out.push_back(r.body);
    return out;
  }
};

// One row of the payment table: a tool call and both of its visible effects, the answer to the
// caller and the orders posted.
struct PayCase {
  // Also becomes the last part of the generated test name, so it has to be unique in the table and
  // made of letters, digits and underscores.
  const char* name;
  const char* tool;
  const char* args;
  bool want_error;
  std::string want_text;  // the error text, or a member the result must hold
  // Compared as exact text, so the order of members counts, and so does the absence of one: a new
  // purchase must go out without "modify", not with it set to false.
  std::vector<std::string> want_bodies;
  // Lets GoogleTest print the row's name as the parameter of a failing case.
  friend std::ostream& operator<<(std::ostream& os, const PayCase& c) { return os << c.name; }
};

class VolumePayments : public VolumeTools, public ::testing::WithParamInterface<PayCase> {};

TEST_P(VolumePayments, CheckBeforeSendingAndSendThePriceShown) {
  const auto& c = GetParam();
  auto r = Call(c.tool, c.args);
  EXPECT_EQ(r.isError, c.want_error) << r.text;
  // An error has to match in full, because its wording tells the caller which tool to use next. A
  // success is a larger JSON text, of which one member is looked for.
  if (c.want_error) {
    EXPECT_EQ(r.text, c.want_text);
  } else {
    EXPECT_NE(r.text.find(c.want_text), std::string::npos) << r.text;
  }
  // Checked after errors too: a call stopped by the tool's own checks leaves no body, while one
  // refused by the server leaves exactly one.
  EXPECT_EQ(PurchaseBodies(), c.want_bodies);
}

// The rows rest on the demo account's plans: item 1002 is the current one in domain 0, and domain
// 2 has none. Thus buying 1003 in domain 0 is a change and carries "modify", buying 1001 in domain
// 2 does not, and renewing in domain 0 sends 1002 although the caller named no item. The first row
// lacks both item and price and must report the item. With 1003 priced at 3000, an expected 2999
// passes the local checks, is posted unchanged and comes back as the server's error.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumePayments,
    ::testing::Values(
        PayCase{"item_before_price",
                "volume_purchase_package",
                R"({"domain":0})",
                true,
                "缺少必填参数 itemID：请先调用 volume_list_packages 选择套餐",
                {}},
        PayCase{"price_absent",
                "volume_purchase_package",
                R"({"domain":0,"itemID":1003})",
                true,
                "缺少必填参数 expectedPriceCent：请先调用 volume_list_packages 读取应付金额",
                {}},
        PayCase{"price_zero",
                "volume_purchase_package",
                R"({"domain":0,"itemID":1003,"expectedPriceCent":0})",
                true,
                "expectedPriceCent 必须大于 0（单位分）：应付金额取自 volume_list_packages 的 payPriceCent",
                {}},
        PayCase{"price_as_text",
                "volume_purchase_package",
                R"({"domain":0,"itemID":1003,"expectedPriceCent":"1500"})",
                true,
                "参数 expectedPriceCent 必须是整数",
                {}},
        PayCase{"current_item_without_modify_points_at_renewal",
                "volume_purchase_package",
                R"({"domain":0,"itemID":1002,"expectedPriceCent":1500})",
                true,
                "所选套餐就是当前套餐，续费请调用 volume_renew_package",
                {}},
        PayCase{"change_of_plan_carries_the_price",
                "volume_purchase_package",
                R"({"domain":0,"itemID":1003,"expectedPriceCent":3000})",
                false,
                R"("operation":"更换套餐")",
                {R"({"item_id":1003,"domain":0,"modify":true,"expected_price_cent":3000})"}},
        PayCase{"new_purchase_in_a_region_without_plan",
                "volume_purchase_package",
                R"({"domain":2,"itemID":1001,"expectedPriceCent":500})",
                false,
                R"("operation":"网盘扩容")",
                {R"({"item_id":1001,"domain":2,"expected_price_cent":500})"}},
        PayCase{"renewal_without_plan",
                "volume_renew_package",
                R"({"domain":2,"expectedPriceCent":100})",
                true,
                "该区域还没有付费套餐，无需续费；请直接调用 volume_purchase_package 扩容",
                {}},
        PayCase{
            "renewal_price_absent",
            "volume_renew_package",
            R"({"domain":0})",
            true,
            "expectedPriceCent 必须大于 0（单位分）：续费价取自 volume_get_capacity 的 currentPackage.renewPriceCent",
            {}},
        PayCase{"renewal_of_the_current_item",
                "volume_renew_package",
                R"({"domain":0,"expectedPriceCent":2000})",
                false,
                R"("operation":"网盘续费")",
                {R"({"item_id":1002,"domain":0,"expected_price_cent":2000})"}},
        PayCase{"changed_price_refused_by_the_server",
                "volume_purchase_package",
                R"({"domain":0,"itemID":1003,"expectedPriceCent":2999})",
                true,
                R"({"code":200212,"message":"实例快照不存在，无法恢复"})",
                {R"({"item_id":1003,"domain":0,"modify":true,"expected_price_cent":2999})"}},
        PayCase{"bonus_item_missing",
                "volume_purchase_with_bonus",
                R"({"domain":0,"expectedPriceCent":5})",
                true,
                "缺少必填参数 itemID",
                {}},
        PayCase{"bonus_price_absent",
                "volume_purchase_with_bonus",
                R"({"domain":0,"itemID":1003})",
                true,
                "expectedPriceCent 必须大于 0（单位分）：请先调用 volume_quote_money_bonus，把报价的 orderAmountCent "
                "原样填入",
                {}},
        PayCase{"auto_renewal_as_text",
                "volume_set_auto_renewal",
                R"({"domain":0,"enabled":"true"})",
                true,
                "参数 enabled 必须是布尔值",
                {}},
        PayCase{"auto_renewal_missing", "volume_set_auto_renewal", R"({"domain":0})", true, "缺少必填参数 enabled", {}},
        PayCase{"quote_item_missing", "volume_quote_money_bonus", R"({"domain":0})", true, "缺少必填参数 itemID", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VolumeTools, ABonusPurchaseSendsThePriceAndTheRiskFlags) {
  auto r =
      Call("volume_purchase_with_bonus", R"({"domain":0,"itemID":1003,"expectedPriceCent":1500,"riskConfirmed":true})");
  auto sent = api.Requests("POST", "/purchase/storage/money_bonus/purchase");
  // An assertion rather than an expectation, because the next lines index the first request.
  ASSERT_EQ(sent.size(), 1u) << r.text;
  auto body = sent[0].JSON().value();
  // The default of 0 makes a missing price fail the comparison with 1500 instead of passing
  // unnoticed.
  EXPECT_EQ(body.value("expected_price_cent", int64_t{0}), 1500) << sent[0].body;
  EXPECT_NE(sent[0].body.find("true"), std::string::npos) << sent[0].body;
}

// A region without a drive is an answer, not a failed call: isError stays false and the reason
// sits inside the capacity object.
TEST_F(VolumeTools, TheCapacityOfARegionWithoutDriveCarriesItsReason) {
  auto r = Call("volume_get_capacity", R"({"domain":3})");
  ASSERT_FALSE(r.isError) << r.text;
  auto v = json::Parse(r.text).value();
  EXPECT_EQ(v["capacity"]["error"], "该区域还没有网盘服务，需先开通区域网盘");
  // The amount has to be absent rather than zero, so that a reader cannot take a missing service
  // for a full drive.
  EXPECT_FALSE(v["capacity"].contains("remainingMB"));
}

TEST_F(VolumeTools, TheListingLeavesOutTheCurrentPlanAndIsSortedByCapacity) {
  auto r = Call("volume_list_packages", R"({"domain":0})");
  ASSERT_FALSE(r.isError) << r.text;
  auto v = json::Parse(r.text).value();
  std::vector<int64_t> ids;
  for (const auto& p : v["packages"]) ids.push_back(p["id"].get<int64_t>());
  // 1002 is left out because it is the current plan in domain 0, the same item the renewal row
  // orders. The comparison also fixes the order of the remaining three.
  EXPECT_EQ(ids, (std::vector<int64_t>{1001, 1003, 1004}));
  // The unit travels with the listing because prices are whole cents: 1500 means 15 yuan.
  EXPECT_EQ(v["priceUnit"], "分（1 元 = 100 分）");
  EXPECT_EQ(v["hasCurrentPackage"], true);
}

}  // namespace
}  // namespace zentora::mcp

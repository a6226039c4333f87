/*
 * Drives PlanService against the fixture's recording server and checks three things: the exact
 * query or body sent, the reply or error handed back, and how often the purchase hook ran. Tests
 * that need the server to answer call LoginDemo first. A completed purchase runs the hook, while
 * listings, refusals and bonus purchases that are still unpaid leave the count alone. Replies are
 * also passed through the summary functions, so the two halves are tested together.
 */
#include "services/volume/service.h"

#include <gtest/gtest.h>

#include "auth/account_fixture.h"
#include "services/volume/summary.h"

namespace zentora::volume {
namespace {

using fakes::Reply;

class PlanServiceTest : public testing::AccountFixture {
 protected:
  // The base SetUp comes first, so that the fixture is ready before its store and server address
  // are used to build the service.
  void SetUp() override {
    AccountFixture::SetUp();
    PlanServiceOptions options;
    options.base_url = api.BaseURL();
    // The null entry beside the counting hook is deliberate input: calling an empty std::function
    // throws std::bad_function_call, so a purchase has to skip it.
    plans =
        std::make_shared<PlanService>(store, std::vector<std::function<void()>>{[this] { ++hooks; }, nullptr}, options);
  }
  std::string LastBody(std::string_view method, std::string_view path) {
    auto reqs = api.Requests(method, path);
    return reqs.empty() ? "<none>" : reqs.back().body;
  }
  // The number is copied out while the lock is held, so no pointer into the accounts leaves this
  // method.
  int64_t Balance() {
    std::lock_guard lock(accounts.mu);
    return accounts.UserByID(fakes::kDemoUserID)->balance_cent;
  }

  Context ctx = Context::Background();
  std::shared_ptr<PlanService> plans;
  int hooks = 0;
};

TEST_F(PlanServiceTest, SignedOutGives1002WithoutRequest) {
  auto r = plans->ListOrders(ctx, 0);
  ASSERT_FALSE(r);
  // The error text is itself JSON, holding the code and the message, and is compared as a whole.
  EXPECT_EQ(r.error().Text(), R"({"code":1002,"message":"未登录，请重新登录"})");
  EXPECT_TRUE(api.Journal().empty());
}

// Nobody is signed in here, so getting 1001 rather than 1002 shows that the item id is checked
// before the session. Both zero and a negative id are refused.
TEST_F(PlanServiceTest, PlanItemIsCheckedBeforeTheLogin) {
  auto want = R"({"code":1001,"message":"请选择网盘套餐后重试"})";
  EXPECT_EQ(plans->Purchase(ctx, {0, 0, false, 0}).error().Text(), want);
  EXPECT_EQ(plans->PreviewBonusPayment(ctx, {-1, 0, false}).error().Text(), want);
  EXPECT_EQ(plans->PurchaseWithBonus(ctx, {0, 0, false, false, 0, false, false}).error().Text(), want);
  EXPECT_TRUE(api.Journal().empty());
}

TEST_F(PlanServiceTest, ListRequestsAreExact) {
  LoginDemo();
  auto items = plans->ListPlans(ctx, {0, false}).value();
  auto req = api.Requests("GET", "/items").at(0);
  // The query is compared as raw text, so key order and the fixed page and per_page values count
  // too.
  EXPECT_EQ(req.raw_query, "catalog=1&domain=0&from_order=false&page=1&per_page=1000");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + DemoToken());
  EXPECT_EQ(items["code"], 0);
  EXPECT_EQ(Items(items).size(), 4u);

  ASSERT_TRUE(plans->ListPlans(ctx, {-2, true}));
  EXPECT_EQ(api.Requests("GET", "/items").at(1).raw_query, "catalog=1&domain=-2&from_order=true&page=1&per_page=1000");

  auto orders = plans->ListOrders(ctx, 0).value();
  EXPECT_EQ(api.Requests("GET", "/orders").at(0).raw_query, "catalog=1&domain=0");
  // The listing is read back through the summary. Its renewal price of 2000 is the amount the
  // renewal test sends as the expected price.
  auto current = SummarizeCurrentOrder(Orders(orders).at(0));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->itemID, 1002);
  EXPECT_EQ(current->renewPriceCent, 2000);

  ASSERT_TRUE(plans->GetBonusDiscounts(ctx));
  EXPECT_EQ(api.Requests("GET", "/purchase/money_bonus/discounts").size(), 1u);
  // Four reads have gone out by now and none of them counts as a purchase.
  EXPECT_EQ(hooks, 0);
}

TEST_F(PlanServiceTest, RenewalSendsItemRegionAndTheShownPrice) {
  LoginDemo();
  auto before = Balance();
  auto reply = plans->Purchase(ctx, {1002, 0, false, 2000}).value();
  // The modify field is left out when false, whereas the bonus calls send it either way.
  EXPECT_EQ(LastBody("POST", "/purchase"), R"({"item_id":1002,"domain":0,"expected_price_cent":2000})");
  EXPECT_EQ(reply["code"], 0);
  EXPECT_EQ(Balance(), before - 2000);
  EXPECT_EQ(hooks, 1);
}

TEST_F(PlanServiceTest, ChangeSendsModifyAndExpectedPrice) {
  LoginDemo();
  ASSERT_TRUE(plans->Purchase(ctx, {1003, 0, true, 3000}));
  EXPECT_EQ(LastBody("POST", "/purchase"), R"({"item_id":1003,"domain":0,"modify":true,"expected_price_cent":3000})");
  EXPECT_EQ(hooks, 1);
}

TEST_F(PlanServiceTest, RefusedPurchaseRunsNoHook) {
  LoginDemo();
  // One cent below the 3000 that the plan change test gets accepted.
  auto r = plans->Purchase(ctx, {1003, 0, true, 2999});  // the server's price check refuses
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().AsCoded()->code, 200212);
  {
    // The block releases the lock before the next Purchase. Holding it across the request could
    // block a server handler that needs the same accounts.
    std::lock_guard lock(accounts.mu);
    accounts.UserByID(fakes::kDemoUserID)->balance_cent = 10;
  }
  r = plans->Purchase(ctx, {1003, 0, true, 3000});
  ASSERT_FALSE(r);
  // The expected price is right this time, so the refusal comes from the balance of 10 cents
  // against a price of 3000.
  EXPECT_EQ(r.error().Text(), R"({"code":200046,"message":"余额不足，请充值后再尝试"})");
  EXPECT_EQ(hooks, 0);
}

TEST_F(PlanServiceTest, EmptyPurchaseReplyIsSuccessAndRunsTheHook) {
  LoginDemo();
  // A 200 with no body carries no code to judge by, yet it has to count as a completed purchase
  // and read as an empty object.
  api.Handle("POST", "/purchase", [](const fakes::RecordedRequest&) { return Reply::Text("", 200); });
  auto reply = plans->Purchase(ctx, {1002, 2, false, 2500}).value();
  EXPECT_EQ(json::Dump(reply), "{}");
  EXPECT_EQ(hooks, 1);
}

TEST_F(PlanServiceTest, AutoRenewalIsAPatch) {
  LoginDemo();
  ASSERT_TRUE(plans->UpdateAutoRenewal(ctx, 0, true));
  EXPECT_EQ(LastBody("PATCH", "/order"), R"({"catalog":1,"domain":0,"auto_renewal":true})");
  // The order is fetched again to show that the server kept the change, not just that the call
  // returned without error.
  auto order = Orders(plans->ListOrders(ctx, 0).value()).at(0);
  EXPECT_EQ(SummarizeCurrentOrder(order)->autoRenewalState, "on");
  EXPECT_EQ(hooks, 0);
}

TEST_F(PlanServiceTest, BonusPreviewAndPurchaseBodiesAndStatuses) {
  LoginDemo();
  auto preview = plans->PreviewBonusPayment(ctx, {1001, 2, false}).value();
  EXPECT_EQ(LastBody("POST", "/purchase/storage/money_bonus/preview"), R"({"item_id":1001,"domain":2,"modify":false})");
  auto quote = SummarizeMoneyBonusQuote(preview);
  ASSERT_TRUE(quote);
  // The quoted 500 is what the purchases below pass as their expected price.
  EXPECT_EQ(quote->orderAmountCent, 500);
  EXPECT_TRUE(quote->hourlyNodeRiskRequired);

  // Risk confirmation needed: status 3, no hook.
  auto reply = plans->PurchaseWithBonus(ctx, {1001, 2, false, true, 500, false, false}).value();
  // The two raw strings join into one body, so the order of the fields is part of the check.
  EXPECT_EQ(LastBody("POST", "/purchase/storage/money_bonus/purchase"),
            R"({"item_id":1001,"domain":2,"modify":false,"check_price":true,"expected_price_cent":500,)"
            R"("risk_prompt_shown":false,"risk_confirmed":false})");
  EXPECT_EQ(MoneyBonusStatus(reply), 3);
  EXPECT_EQ(hooks, 0);

  // Confirmed: paid, the hook runs once. A caller asking for no price check
  // still has the server check the amount.
  reply = plans->PurchaseWithBonus(ctx, {1001, 2, false, false, 500, true, true}).value();
  EXPECT_EQ(LastBody("POST", "/purchase/storage/money_bonus/purchase"),
            R"({"item_id":1001,"domain":2,"modify":false,"check_price":true,"expected_price_cent":500,)"
            R"("risk_prompt_shown":true,"risk_confirmed":true})");
  EXPECT_EQ(MoneyBonusStatus(reply), 1);
  EXPECT_EQ(hooks, 1);

  // Short of credit: status 2, no hook.
  reply = plans->PurchaseWithBonus(ctx, {1004, 3, false, false, 40000, true, true}).value();
  EXPECT_EQ(MoneyBonusStatus(reply), 2);
  // The count runs through the whole test, so it still shows the 1 from the confirmed purchase.
  EXPECT_EQ(hooks, 1);
}

TEST_F(PlanServiceTest, BonusStatusReadTolerantly) {
  LoginDemo();
  // Capitalised keys and a status sent as text still mean paid. If the hook depended on an exact
  // "status":1, this purchase would go through without running it.
  api.Handle("POST", "/purchase/storage/money_bonus/purchase", [](const fakes::RecordedRequest&) {
    return Reply::Envelope(0, "ok", {{"Result", {{"Status", "1"}}}});
  });
  ASSERT_TRUE(plans->PurchaseWithBonus(ctx, {1001, 2, false, false, 500, false, false}));
  EXPECT_EQ(hooks, 1);
}

TEST_F(PlanServiceTest, PurchaseDropsTheProfileCache) {
  // This service gets a hook that clears the account service's profile cache, in place of the
  // counting one. The options are built by a lambda that is called on the spot, because base_url
  // has to be set before the constructor runs.
  auto with_hook = std::make_shared<PlanService>(
      store, std::vector<std::function<void()>>{[this] { auth->InvalidateProfileCache(); }}, [&] {
        PlanServiceOptions o;
        o.base_url = api.BaseURL();
        return o;
      }());
  LoginDemo();
  // This read fills the cache. Without the hook the read after the purchase could be answered from
  // it, and the server would see one request to /user instead of two.
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  ASSERT_TRUE(with_hook->Purchase(ctx, {1002, 0, false, 2000}));
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  EXPECT_EQ(Count("GET", "/user"), 2u);
}

TEST_F(PlanServiceTest, ReplyThatIsNotAnObjectGives1004) {
  LoginDemo();
  // An empty array is valid JSON but not an object, so the client reports its own code 1004.
  api.Handle("GET", "/orders", [](const fakes::RecordedRequest&) { return Reply::Json(json::Value::array()); });
  EXPECT_EQ(plans->ListOrders(ctx, 0).error().AsCoded()->code, 1004);
}

}  // namespace
}  // namespace zentora::volume

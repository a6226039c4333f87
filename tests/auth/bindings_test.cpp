// The bound methods of the account, region, storage-plan and wallet services
// as the shell registers them, called with positional JSON arguments.
#include <gtest/gtest.h>

#include <future>

#include "auth/account_fixture.h"
#include "binding/bind.h"
#include "services/domain/service.h"
#include "services/volume/service.h"
#include "services/wallet/service.h"
#include "testlib/cancel.h"

namespace zentora::auth {
namespace {

using namespace std::chrono_literals;

// Every test reaches the services by bound method name with JSON text for arguments, so argument
// decoding and result encoding run along with the service code.
class BindingsTest : public testing::AccountFixture {
 protected:
  // Each call builds a new set of region, plan and wallet services, while the fixture's auth and
  // store are shared. A login made through one binding is therefore seen by the others. The order
  // of the returned list is the order MethodTable expects.
  std::vector<shell::ServiceBinding> All() {
    domain::DomainServiceOptions d;
    d.base_url = api.BaseURL();
    volume::PlanServiceOptions p;
    p.base_url = api.BaseURL();
    wallet::WalletServiceOptions w;
    w.base_url = api.BaseURL();
    // The plan service receives a callback that drops auth's profile cache, which the purchase
    // step in CallsWithPositionalArguments relies on. The wallet service reads the profile through
    // the same auth object, and the region service gets neither auth nor store.
    return {shell::Bind(auth), shell::Bind(std::make_shared<domain::DomainService>(d)),
            shell::Bind(std::make_shared<volume::PlanService>(
                store, std::vector<std::function<void()>>{[a = auth] { a->InvalidateProfileCache(); }}, p)),
            shell::Bind(std::make_shared<wallet::WalletService>(
                store, std::vector<std::shared_ptr<auth::ProfileReader>>{auth}, w))};
  }
  // The reference points into the caller's vector, so that vector must stay alive while the method
  // is used. Passing a temporary from All() would leave it dangling.
  const shell::BoundMethod& Find(const std::vector<shell::ServiceBinding>& all, std::string_view name) {
    for (const auto& s : all) {
      for (const auto& m : s.methods) {
        if (m.name == name) return m;
      }
    }
    // ADD_FAILURE marks the test failed but does not stop it, so something must still be returned.
    // The static keeps that reference valid after the function ends.
    ADD_FAILURE() << "no method " << name;
    static shell::BoundMethod none;
    return none;
  }
  Result<std::string> Call(const std::vector<shell::ServiceBinding>& all, std::string_view method,
                           std::string_view args) {
    // The arguments must be the text of a JSON array, one element per parameter. The context is
    // passed beside them, not inside them.
    return Find(all, "zentora/services/" + std::string(method))
        .invoke(Context::Background(), json::Parse(args).value());
  }
};

TEST_F(BindingsTest, MethodTable) {
  std::vector<std::string> names;
  for (const auto& s : All()) {
    for (const auto& m : s.methods)
      names.push_back(m.package + "." + m.type + "." + m.method + "/" + std::to_string(m.arity));
  }
  // The comparison covers order as well as content, so adding, removing or moving a bound method
  // fails here until the list is updated. The number after the slash counts only the JSON
  // arguments: Login/2 is called with two texts, without the context.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "auth.AuthService.Login/2",
                       "auth.AuthService.Logout/0",
                       "auth.AuthService.HasSession/0",
                       "auth.AuthService.GetLoginToken/0",
                       "auth.AuthService.GetUserInfo/0",
                       "auth.AuthService.InvalidateProfileCache/0",
                       "auth.AuthService.RegisterUserDomain/1",
                       "auth.AuthService.RegisterCourseDomain/2",
                       "auth.AuthService.ListTeamSubvolumes/1",
                       "domain.DomainService.ListDomains/0",
                       "volume.PlanService.ListPlans/1",
                       "volume.PlanService.ListOrders/1",
                       "volume.PlanService.Purchase/1",
                       "volume.PlanService.UpdateAutoRenewal/2",
                       "volume.PlanService.GetBonusDiscounts/0",
                       "volume.PlanService.PreviewBonusPayment/1",
                       "volume.PlanService.PurchaseWithBonus/1",
                       "wallet.WalletService.GetAccount/0",
                       "wallet.WalletService.GetLlmAccount/0",
                       "wallet.WalletService.ListBills/1",
                       "wallet.WalletService.ListBonusUsage/1",
                       "wallet.WalletService.CreateRechargeOrder/2",
                       "wallet.WalletService.GetRechargeOrder/1",
                   }));
  auto all = All();
  // The ids are pinned as literals, with at least one method from each service, so a change in how
  // they come about shows up here.
  EXPECT_EQ(Find(all, "zentora/services/auth.AuthService.Login").id, 16202178u);
  EXPECT_EQ(Find(all, "zentora/services/auth.AuthService.InvalidateProfileCache").id, 2795985541u);
  EXPECT_EQ(Find(all, "zentora/services/domain.DomainService.ListDomains").id, 2077278478u);
  EXPECT_EQ(Find(all, "zentora/services/volume.PlanService.Purchase").id, 1146710715u);
  EXPECT_EQ(Find(all, "zentora/services/wallet.WalletService.GetLlmAccount").id, 1556566471u);
}

// The steps build on each other: the session from Login serves the calls after it, and the request
// counts add up over the whole test.
TEST_F(BindingsTest, CallsWithPositionalArguments) {
  auto all = All();
  EXPECT_EQ(Call(all, "auth.AuthService.HasSession", "[]").value(), "false");
  // No session exists yet, so this also shows that the check for a missing team answers before any
  // complaint about signing in.
  EXPECT_EQ(Call(all, "auth.AuthService.ListTeamSubvolumes", "[0]").error().Text(),
            R"({"code":1001,"message":"请选择团队"})");
  EXPECT_EQ(Call(all, "auth.AuthService.Login", R"(["13800000000","demo-password"])").value(), "true");
  EXPECT_EQ(Call(all, "auth.AuthService.GetLoginToken", "[]").value(), json::QuoteString(DemoToken()));
  auto profile = json::Parse(Call(all, "auth.AuthService.GetUserInfo", "[]").value()).value();
  EXPECT_EQ(profile["user"]["id"], fakes::kDemoUserID);

  auto reply = Call(all, "volume.PlanService.Purchase",
                    R"([{"itemID":1003,"domain":0,"modify":true,"expectedPriceCent":3000}])");
  ASSERT_TRUE(reply) << reply.error().Text();
  // The page's camelCase keys must arrive as snake_case, and the body is compared as exact text,
  // so key order counts too.
  EXPECT_EQ(api.Requests("POST", "/purchase").at(0).body,
            R"({"item_id":1003,"domain":0,"modify":true,"expected_price_cent":3000})");
  ASSERT_TRUE(Call(all, "auth.AuthService.GetUserInfo", "[]"));
  // One request came before this read and one from it. A profile still cached would have left the
  // count at 1.
  EXPECT_EQ(Count("GET", "/user"), 2u) << "the purchase dropped the profile cache";
  ASSERT_TRUE(Call(all, "auth.AuthService.GetUserInfo", "[]"));
  EXPECT_EQ(Count("GET", "/user"), 2u) << "a second read within 20 seconds is served from the cache";
  // A method with no result answers with the JSON text null.
  EXPECT_EQ(Call(all, "auth.AuthService.InvalidateProfileCache", "[]").value(), "null");
  ASSERT_TRUE(Call(all, "auth.AuthService.GetUserInfo", "[]"));
  EXPECT_EQ(Count("GET", "/user"), 3u) << "the bound invalidation dropped the profile cache";

  auto llm = Call(all, "wallet.WalletService.GetLlmAccount", "[]");
  ASSERT_TRUE(llm) << llm.error().Text();
  EXPECT_EQ(api.Requests("GET", "/llm/token/account").at(0).Header("x-quorrel-user-id"), "10001");
  // The amount is in cents: 99 is ¥0.99, one cent under the minimum.
  EXPECT_EQ(Call(all, "wallet.WalletService.CreateRechargeOrder", "[99,6]").error().Text(),
            R"({"code":1001,"message":"充值金额不能低于 ¥1"})");
  EXPECT_EQ(Call(all, "domain.DomainService.ListDomains", "[]").value().substr(0, 15), R"([{"domain":0,"d)");
  EXPECT_EQ(Call(all, "auth.AuthService.Logout", "[]").value(), "null");
}

// The page cancels a call while the service has not answered: every bound
// method that waits on the service returns at once, whatever deadline of
// its own it carries.
TEST_F(BindingsTest, APageCancelEndsEveryCallThatWaitsOnTheService) {
  struct Case {
    const char* name;
    const char* method;
    const char* args;
    // The request to hold back need not be the method's main one: the GetLlmAccount row is held on
    // the profile read that it waits for.
    const char* held_method;
    const char* held_path;
    bool signed_in = true;
  } cases[] = {
      {"login", "auth.AuthService.Login", R"(["13800000000","demo-password"])", "POST", "/login", false},
      {"profile", "auth.AuthService.GetUserInfo", "[]", "GET", "/user"},
      {"open_region", "auth.AuthService.RegisterUserDomain", "[2]", "POST", "/user/register"},
      {"open_course_region", "auth.AuthService.RegisterCourseDomain", "[301,2]", "PATCH", "/course/domain"},
      {"team_sub_drives", "auth.AuthService.ListTeamSubvolumes", "[7]", "GET", "*"},
      {"regions", "domain.DomainService.ListDomains", "[]", "GET", "/domain/list", false},
      {"plans", "volume.PlanService.ListPlans", "[{}]", "GET", "/items"},
      {"llm_account_profile", "wallet.WalletService.GetLlmAccount", "[]", "GET", "/user"},
  };
  auto all = All();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all rows, so each row sets its own session state. The first row
    // logs out with no session present, which must succeed as well.
    if (c.signed_in) {
      LoginDemo();
    } else {
      ASSERT_TRUE(auth->Logout(Context::Background()));
    }
    // With a cached profile, the rows held on /user would send no request and the wait below would
    // time out.
    auth->InvalidateProfileCache();
    api.ClearJournal();
    // The fault is set after the sign-in and the journal reset, so that setup requests can neither
    // use up the single hold nor count as the awaited request.
    api.SetFault({.method = c.held_method, .path = c.held_path, .times = 1, .hold = true});
    auto scope = Context::Background().Child();
    const auto& method = Find(all, "zentora/services/" + std::string(c.method));
    auto args = json::Parse(c.args).value();
    // launch::async is needed because a deferred call would not start until get(). The context is
    // copied, while method and args are borrowed; both are declared before the future, whose
    // destructor waits for the thread, so they outlive the call.
    auto call = std::async(std::launch::async, [&, ctx = scope.ctx()] { return method.invoke(ctx, args); });
    // Cancelling before the request is out would not show that a waiting call ends.
    ASSERT_TRUE(api.WaitForRequests(1, 5s));
    ASSERT_TRUE(testing::ReturnsOnCancel(call, scope.Canceller(), [&] { api.Release(); }))
        << "the call outlived the page's cancel";
    auto r = call.get();
    // The streamed *r is evaluated only when the assertion fails, which is when r holds a value.
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error().Text(), R"({"code":1003,"message":"网络异常，请稍后再试"})");
    api.ClearFaults();
  }
}

}  // namespace
}  // namespace zentora::auth

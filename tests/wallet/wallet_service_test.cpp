/*
 * Exercises WalletService against the fixture's recording server: account, bills, bonus usage,
 * recharge orders and the LLM account. Tests build the service through Wallet(), call it, then
 * compare the recorded request and the reply or error. The LLM account call differs from the
 * others in two ways: it adds a user id obtained from a profile reader, and an expired login there
 * does not reach the auth_expiry handler. Recharge tests also change the server's accounts
 * directly to stand for a payment.
 */
#include "services/wallet/service.h"

#include <gtest/gtest.h>

#include "auth/account_fixture.h"
#include "services/volume/summary.h"

namespace zentora::wallet {
namespace {

using fakes::Reply;

// A profile reader that fails or names a fixed user.
class FixedProfile final : public auth::ProfileReader {
 public:
  // An empty id makes GetUserInfo fail; a value, even 0, makes it succeed with that id.
  explicit FixedProfile(std::optional<int64_t> id) : id_(id) {}
  Result<auth::UserProfile> GetUserInfo(const Context&) override {
    if (!id_) return Fail(Error::Text("no profile"));
    auth::UserProfile p;
    // The user is optional, so it must be given a value before its id can be set.
    p.user = auth::UserInfo{};
    p.user->id = *id_;
    return p;
  }

 private:
  std::optional<int64_t> id_;
};

class WalletServiceTest : public testing::AccountFixture {
 protected:
  // By default there is no profile reader, which is enough for calls that send no user id.
  std::shared_ptr<WalletService> Wallet(std::vector<std::shared_ptr<auth::ProfileReader>> readers = {}) {
    WalletServiceOptions options;
    options.base_url = api.BaseURL();
    // The service shares the fixture's object, so a handler set by a test also sees calls made
    // through this service.
    options.auth_expiry = auth_expiry;
    return std::make_shared<WalletService>(store, std::move(readers), options);
  }
  // Gives an empty request when nothing matches, because back() must not be called on an empty
  // vector.
  fakes::RecordedRequest Last(std::string_view method, std::string_view path) {
    auto reqs = api.Requests(method, path);
    return reqs.empty() ? fakes::RecordedRequest{} : reqs.back();
  }
  Context ctx = Context::Background();
};

TEST_F(WalletServiceTest, SignedOutGives1002) {
  auto w = Wallet();
  // With no session the call ends in 1002 before anything is sent, as the empty journal below
  // confirms.
  EXPECT_EQ(w->GetAccount(ctx).error().Text(), R"({"code":1002,"message":"未登录，请重新登录"})");
  EXPECT_EQ(w->GetLlmAccount(ctx).error().AsCoded()->code, 1002);
  EXPECT_TRUE(api.Journal().empty());
}

TEST_F(WalletServiceTest, AccountReplyComesBackUnchanged) {
  LoginDemo();
  auto reply = Wallet()->GetAccount(ctx).value();
  EXPECT_EQ(Last("GET", "/user/account").Header("Authorization"), "Bearer " + DemoToken());
  EXPECT_EQ(reply["code"], 0);
  EXPECT_EQ(reply["msg"], "success");
  // The balance of 12345 cents is the starting point for the sum in the recharge test.
  EXPECT_EQ(volume::AccountBalanceCent(reply), 12345);
}

TEST_F(WalletServiceTest, BillPagingDefaultsAndBlankKeywords) {
  LoginDemo();
  auto w = Wallet();
  // Page 0 becomes 1, a page size of -1 becomes 20, and keywords made of blanks are left out of
  // the query altogether. In the second call the values are kept and the keywords are trimmed.
  ASSERT_TRUE(w->ListBills(ctx, {0, -1, 0, "   "}));
  EXPECT_EQ(Last("GET", "/user/bills").raw_query, "catalog=0&page=1&per_page=20");
  auto reply = w->ListBills(ctx, {2, 5, 1, " ins-demo01 "}).value();
  EXPECT_EQ(Last("GET", "/user/bills").raw_query, "catalog=1&keywords=ins-demo01&page=2&per_page=5");
  EXPECT_EQ(reply["pagination"]["total"], 1);
}

TEST_F(WalletServiceTest, BonusUsageSendsFixedSource) {
  LoginDemo();
  auto reply = Wallet()->ListBonusUsage(ctx, {0, 0}).value();
  // The caller supplies just the paging, both values zero here, so the source fields and the type
  // are added by the service.
  EXPECT_EQ(Last("GET", "/bonus/usage").raw_query, "page=1&per_page=20&source_id=0&source_type=0&type=1");
  EXPECT_EQ(reply["bonuses"].size(), 1u);
}

// Nobody is signed in, so code 1001 shows that the arguments are checked before the session.
// Amounts are in cents: 99 is below the minimum of ¥1, while 100 passes and the call then fails on
// payment type 2.
TEST_F(WalletServiceTest, RechargeArgumentsAreCheckedFirst) {
  auto w = Wallet();
  EXPECT_EQ(w->CreateRechargeOrder(ctx, 99, 2).error().Text(), R"({"code":1001,"message":"充值金额不能低于 ¥1"})");
  EXPECT_EQ(w->CreateRechargeOrder(ctx, 100, 2).error().Text(), R"({"code":1001,"message":"不支持的支付方式"})");
  EXPECT_EQ(w->GetRechargeOrder(ctx, "   ").error().Text(), R"({"code":1001,"message":"缺少支付订单号"})");
  EXPECT_TRUE(api.Journal().empty());
}

TEST_F(WalletServiceTest, RechargeOrderRoundTrip) {
  LoginDemo();
  auto w = Wallet();
  auto created = w->CreateRechargeOrder(ctx, 100, 6).value();
  EXPECT_EQ(
      Last("POST", "/order").body,
      R"({"fee":100,"return_url":"https://www.quorrel.com/console/account","title":"Quorrel WEB 官方充值","type":6})");
  auto code = created["paymentCode"].get<std::string>();
  // A second, unpaid order makes sure that the lookups below find the first one by its code rather
  // than taking the latest.
  ASSERT_TRUE(w->CreateRechargeOrder(ctx, 250, 1));

  // The blanks around the code are trimmed before it goes into the query.
  auto pending = w->GetRechargeOrder(ctx, " " + code + " ").value();
  EXPECT_EQ(Last("GET", "/order").query.at("code"), code);
  EXPECT_EQ(pending["info"]["status"], 1);
  {
    // The lock covers just the change and is released before the next request, whose handler may
    // need the same accounts.
    std::lock_guard lock(accounts.mu);
    ASSERT_TRUE(accounts.MarkRechargePaid(code));
  }
  EXPECT_EQ(w->GetRechargeOrder(ctx, code).value()["info"]["status"], 2);
  // 12345 + 100 = 12445, so the unpaid order of 250 has not been added.
  EXPECT_EQ(volume::AccountBalanceCent(w->GetAccount(ctx).value()), 12445);
}

TEST_F(WalletServiceTest, LlmAccountCarriesTheUserIDFromTheProfile) {
  LoginDemo();
  auto reply = Wallet({auth})->GetLlmAccount(ctx).value();
  auto req = Last("GET", "/llm/token/account");
  // The numeric id from the account service's profile is sent as decimal text.
  EXPECT_EQ(req.Header("x-quorrel-user-id"), "10001");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + DemoToken());
  EXPECT_EQ(reply["data"]["spend"], 12.5);
}

// A reader that fails and one that gives id 0 are treated alike: the request still goes out and
// succeeds, just without the user id header.
TEST_F(WalletServiceTest, LlmAccountWithoutUsableProfileSendsNoUserID) {
  LoginDemo();
  ASSERT_TRUE(Wallet({std::make_shared<FixedProfile>(std::nullopt)})->GetLlmAccount(ctx));
  EXPECT_FALSE(Last("GET", "/llm/token/account").HasHeader("x-quorrel-user-id"));
  ASSERT_TRUE(Wallet({std::make_shared<FixedProfile>(0)})->GetLlmAccount(ctx));
  EXPECT_FALSE(Last("GET", "/llm/token/account").HasHeader("x-quorrel-user-id"));
  // The shell's form takes the account service itself as the reader.
  EXPECT_NE(NewWalletService(store, auth), nullptr);
  // The last non-null reader wins.
  ASSERT_TRUE(Wallet({std::make_shared<FixedProfile>(7), nullptr})->GetLlmAccount(ctx));
  EXPECT_EQ(Last("GET", "/llm/token/account").Header("x-quorrel-user-id"), "7");
}

// The reply's 176 becomes 200000 + 176 = 200176 for the caller. The handler stays silent and the
// session is kept, unlike the account call in the last test.
TEST_F(WalletServiceTest, LlmAccountCode176IsAnErrorButNoLogout) {
  LoginDemo();
  int fired = 0;
  auth_expiry->Set([&](int64_t, const std::string&) { ++fired; });
  api.Handle("GET", "/llm/token/account", [](const fakes::RecordedRequest&) {
    return Reply::Json({{"code", 176}, {"msg", "expired"}});
  });
  auto r = Wallet()->GetLlmAccount(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"({"code":200176,"message":"登录已过期，请重新登录"})");
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(auth->HasSession(Context::Background()));
}

// The fraction is cut off, not rounded: 9999.7 becomes 9999 and gives 209999, where rounding would
// give 210000. A code sent as text, or none at all, does not make the reply an error.
TEST_F(WalletServiceTest, LlmAccountCodeIsReadAsAWholeNumber) {
  LoginDemo();
  auto w = Wallet();
  api.Handle("GET", "/llm/token/account", [](const fakes::RecordedRequest&) {
    return Reply::Json({{"code", 9999.7}, {"msg", "own text"}});
  });
  EXPECT_EQ(w->GetLlmAccount(ctx).error().Text(), R"({"code":209999,"message":"own text"})");
  api.Handle("GET", "/llm/token/account", [](const fakes::RecordedRequest&) {
    return Reply::Json({{"code", "5"}, {"data", 1}});
  });
  EXPECT_EQ(w->GetLlmAccount(ctx).value()["data"], 1);
  api.Handle("GET", "/llm/token/account", [](const fakes::RecordedRequest&) { return Reply::Json({{"x", 1}}); });
  EXPECT_EQ(json::Dump(w->GetLlmAccount(ctx).value()), R"({"x":1})");
}

// What the handler does (log out, tell the page) is start-up's wiring, tested
// through the real executable; here only that the wallet's calls reach it.
TEST_F(WalletServiceTest, ExpiredLoginOnOtherCallsReachesTheHandler) {
  LoginDemo();
  std::vector<int64_t> codes;
  auth_expiry->Set([&](int64_t code, const std::string&) { codes.push_back(code); });
  api.SetEnvelopeCode("GET", "/user/account", 176, "expired");
  EXPECT_EQ(Wallet()->GetAccount(ctx).error().AsCoded()->code, 200176);
  // The handler gets the server's own code 176, while the caller sees 200176. Comparing the whole
  // vector also shows that it fired exactly once.
  EXPECT_EQ(codes, (std::vector<int64_t>{176}));
}

}  // namespace
}  // namespace zentora::wallet

// Two logins in a row, as two users, with no logout between them: each sees
// its own profile, however young the cached one of the first login is.
#include <gtest/gtest.h>

#include "auth/account_fixture.h"

namespace zentora::auth {
namespace {

using testing::AccountFixture;

constexpr int64_t kOtherID = 20002;
constexpr char kOtherMobile[] = "13900000000";
constexpr char kOtherPassword[] = "other-password";

class ProfileAcrossLogins : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    // A second account, the demo account's copy under another ID, so only
    // the ID and the e-mail address tell the two profiles apart.
    std::lock_guard lock(accounts.mu);
    fakes::AccountUser other = *accounts.UserByID(fakes::kDemoUserID);
    other.id = kOtherID;
    other.mobile = kOtherMobile;
    other.email = "other@example.test";
    other.password = kOtherPassword;
    other.token.clear();
    other.profile["user"]["id"] = kOtherID;
    other.profile["user"]["mobile"] = kOtherMobile;
    other.profile["user"]["email"] = "other@example.test";
    accounts.users.push_back(std::move(other));
  }

  // The user of the profile the account service answers with now.
  int64_t ProfileUser() {
    auto profile = auth->GetUserInfo(Context::Background());
    EXPECT_TRUE(profile) << profile.error().Text();
    return profile && profile->user ? profile->user->id : 0;
  }
};

TEST_F(ProfileAcrossLogins, EachLoginSeesItsOwnProfile) {
  LoginDemo();
  ASSERT_EQ(ProfileUser(), fakes::kDemoUserID);
  ASSERT_EQ(Setting("auth.user_id"), std::to_string(fakes::kDemoUserID));

  // No time passes: the first profile is as fresh as a cached one can be.
  ASSERT_TRUE(auth->Login(Context::Background(), kOtherMobile, kOtherPassword));
  EXPECT_EQ(Setting("auth.user_id"), std::to_string(kOtherID));
  EXPECT_EQ(ProfileUser(), kOtherID);
  EXPECT_EQ(reporter->id, std::to_string(kOtherID));

  // And back again.
  LoginDemo();
  EXPECT_EQ(ProfileUser(), fakes::kDemoUserID);
  EXPECT_EQ(Setting("auth.user_id"), std::to_string(fakes::kDemoUserID));
}

// A second service over the same token store (as the tool server and the
// window share one login) sees the new login's profile too.
TEST_F(ProfileAcrossLogins, AnotherServiceOverTheSameStoreSeesTheNewLogin) {
  auto other_service = MakeAuth();
  LoginDemo();
  auto first = other_service->GetUserInfo(Context::Background());
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->user->id, fakes::kDemoUserID);

  ASSERT_TRUE(auth->Login(Context::Background(), kOtherMobile, kOtherPassword));
  auto second = other_service->GetUserInfo(Context::Background());
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_TRUE(second->user.has_value());
  EXPECT_EQ(second->user->id, kOtherID);
}

}  // namespace
}  // namespace zentora::auth

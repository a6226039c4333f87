// The account service against the stand-in main API.
#include <gtest/gtest.h>

#include <thread>

#include "auth/account_fixture.h"
#include "base/encoding.h"

namespace zentora::auth {
namespace {

using fakes::Reply;
using testing::AccountFixture;

class AuthServiceTest : public AccountFixture {};

// Gives nothing for an error without a code, so a comparison with a number then fails cleanly.
std::optional<int64_t> CodeOf(const Error& e) {
  auto coded = e.AsCoded();
  return coded ? std::optional<int64_t>(coded->code) : std::nullopt;
}

// ---------------------------------------------------------------- login

TEST_F(AuthServiceTest, LoginByMobileStoresEncryptedTokenAndUser) {
  LoginDemo();
  auto logins = api.Requests("POST", "/login");
  ASSERT_EQ(logins.size(), 1u);
  // An account without an at sign is sent as the mobile number. The body is compared as text, so
  // the order of its keys matters too.
  EXPECT_EQ(logins[0].body, R"({"password":"demo-password","mobile":"13800000000"})");
  // No session exists yet, so the login itself must go out without a token.
  EXPECT_FALSE(logins[0].HasHeader("Authorization"));

  // Setting reopens the store, so this reads what was really written and not what the service
  // holds in memory. The token must not appear in it as plain text.
  auto at_rest = Setting("auth.token").value_or("");
  EXPECT_TRUE(at_rest.starts_with("enc:v1:")) << at_rest;
  EXPECT_EQ(at_rest.find(DemoToken()), std::string::npos);
  EXPECT_TRUE(auth->HasSession(Context::Background()));
  EXPECT_EQ(auth->GetLoginToken(Context::Background()), DemoToken());
  EXPECT_EQ(Setting("auth.user_id"), "10001");
  // The reporter gets its email and name from the profile that the login reads right after saving
  // the token.
  EXPECT_EQ(reporter->id, "10001");
  EXPECT_EQ(reporter->email, "demo@quorrel.test");
  EXPECT_EQ(reporter->name, "演示用户");
}

TEST_F(AuthServiceTest, AccountWithAtSignLogsInByName) {
  // The at sign alone switches the field from "mobile" to "name".
  ASSERT_TRUE(auth->Login(Context::Background(), std::string(fakes::kDemoEmail), std::string(fakes::kDemoPassword)));
  EXPECT_EQ(api.Requests("POST", "/login").at(0).body, R"({"password":"demo-password","name":"demo@quorrel.test"})");
}

TEST_F(AuthServiceTest, EmptyAccountOrPasswordSendsNothing) {
  for (auto [account, password] : {std::pair{"", "x"}, std::pair{"x", ""}}) {
    auto r = auth->Login(Context::Background(), account, password);
    ASSERT_FALSE(r);
    // The error's text is itself a JSON object with a code and a message, so these tests compare
    // it whole.
    EXPECT_EQ(r.error().Text(), R"({"code":1001,"message":"请输入账号和密码"})");
  }
  EXPECT_EQ(Count("POST", "/login"), 0u);
}

TEST_F(AuthServiceTest, BlankAccountIsSentUnchangedAndRefusedByTheServer) {
  // Only a truly empty value is refused locally. Blanks are neither trimmed nor rejected, so the
  // request goes out and the refusal comes from the server.
  auto r = auth->Login(Context::Background(), "  ", " ");
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), 200002);
  EXPECT_EQ(api.Requests("POST", "/login").at(0).body, R"({"password":" ","mobile":"  "})");
  EXPECT_FALSE(Setting("auth.token").has_value());
}

TEST_F(AuthServiceTest, ReplyWithoutTokenStoresNothing) {
  // The envelope reports success but carries no token. That counts as a bad reply, code 1004, and
  // must not leave a half-made session behind.
  api.Handle("POST", "/login", [](const fakes::RecordedRequest&) { return Reply::Envelope(0, "ok"); });
  auto r = auth->Login(Context::Background(), "13800000000", "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"({"code":1004,"message":"服务响应异常，请稍后再试"})");
  EXPECT_FALSE(Setting("auth.token").has_value());
  EXPECT_FALSE(auth->HasSession(Context::Background()));
}

TEST_F(AuthServiceTest, TokenThatCannotBeSavedGives1005) {
  // The server accepts this login; only saving the token fails. The caller gets 1005, and no
  // session may remain that would be gone after a restart.
  settings.faulty->refuse_writes = true;
  auto r = auth->Login(Context::Background(), std::string(fakes::kDemoMobile), std::string(fakes::kDemoPassword));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"({"code":1005,"message":"登录信息保存失败"})");
  EXPECT_FALSE(auth->HasSession(Context::Background()));
}

TEST_F(AuthServiceTest, ProfileFailureAfterLoginTakesTheUserFromTheClaims) {
  // The profile read fails, yet the login still succeeds. The user ID then comes from the claims
  // inside the token, while the email stays empty.
  api.SetEnvelopeCode("GET", "/user", 6, "boom");
  LoginDemo();
  EXPECT_EQ(Setting("auth.user_id"), "10001");
  EXPECT_EQ(reporter->id, "10001");
  EXPECT_EQ(reporter->email, "");
}

// Logging in as another user must not keep the previous user's ID, even
// when neither the profile nor the token names the new one.
TEST_F(AuthServiceTest, SecondLoginAsAnotherUserDropsThePreviousUserID) {
  LoginDemo();
  ASSERT_EQ(Setting("auth.user_id"), "10001");
  {
    // The block ends before the login below, whose handler takes the same lock; holding it any
    // longer would deadlock.
    std::lock_guard lock(accounts.mu);
    fakes::AccountUser other;
    other.id = 20002;
    other.mobile = "13900000000";
    other.password = "other-password";
    accounts.users.push_back(other);
  }
  // The new token carries no claims and the profile read below fails, so nothing names user 20002.
  api.Handle("POST", "/login", [&](const fakes::RecordedRequest&) {
    std::lock_guard lock(accounts.mu);
    accounts.UserByID(20002)->token = "opaque-token-without-claims";
    return Reply::Envelope(0, "ok", {{"token", "opaque-token-without-claims"}});
  });
  api.SetEnvelopeCode("GET", "/user", 6, "boom");
  ASSERT_TRUE(auth->Login(Context::Background(), "13900000000", "other-password"));
  // No ID is better than the old one: keeping 10001 would assign the new user's session and error
  // reports to the previous user.
  EXPECT_FALSE(Setting("auth.user_id").has_value());
  EXPECT_EQ(auth->GetCurrentUserID(), "");
  EXPECT_FALSE(reporter->tagged);
}

TEST_F(AuthServiceTest, LoginAgainWithTheSameTokenKeepsTheUserID) {
  // This token has no claims either, so at the first login the ID can come only from the profile.
  api.Handle("POST", "/login", [&](const fakes::RecordedRequest&) {
    std::lock_guard lock(accounts.mu);
    accounts.UserByID(fakes::kDemoUserID)->token = "opaque-same-token";
    return Reply::Envelope(0, "ok", {{"token", "opaque-same-token"}});
  });
  ASSERT_TRUE(auth->Login(Context::Background(), "13800000000", "pw"));
  ASSERT_EQ(Setting("auth.user_id"), "10001");
  api.SetEnvelopeCode("GET", "/user", 6, "boom");
  // With the cache emptied and the profile failing, the new login has no source for the ID. The
  // unchanged token shows that the user is the same, so the stored ID is kept, unlike in the test
  // before.
  auth->InvalidateProfileCache();
  ASSERT_TRUE(auth->Login(Context::Background(), "13800000000", "pw"));
  EXPECT_EQ(Setting("auth.user_id"), "10001");
}

// ---------------------------------------------------------------- logout and expiry

TEST_F(AuthServiceTest, LogoutClearsTokenUserAndReporter) {
  LoginDemo();
  ASSERT_TRUE(auth->Logout(Context::Background()));
  EXPECT_FALSE(auth->HasSession(Context::Background()));
  EXPECT_EQ(auth->GetLoginToken(Context::Background()), "");
  EXPECT_FALSE(Setting("auth.token").has_value());
  EXPECT_FALSE(Setting("auth.user_id").has_value());
  EXPECT_FALSE(reporter->tagged);
  // The login had filled the profile cache, yet this read is refused: a cached profile must not
  // outlast the session.
  auto r = auth->GetUserInfo(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"({"code":1002,"message":"未登录，请重新登录"})");
}

TEST_F(AuthServiceTest, FailedLogoutKeepsUserIDAndReporter) {
  LoginDemo();
  // Removing the token now fails, which gives 1006. The user ID and the reporter must stay, since
  // the user is in effect still logged in.
  settings.faulty->refuse_writes = true;
  auto r = auth->Logout(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"({"code":1006,"message":"退出失败，请稍后再试"})");
  settings.faulty->refuse_writes = false;
  EXPECT_EQ(Setting("auth.user_id"), "10001");
  EXPECT_EQ(reporter->id, "10001");
}

// The handler's effect (log out, tell the page) is start-up's wiring, tested
// through the real executable; here only that an account call reaches it.
TEST_F(AuthServiceTest, CodeOf176OnAnyCallReachesTheHandler) {
  LoginDemo();
  std::vector<int64_t> codes;
  // The handler captures a local vector by reference, which holds only because TearDown removes
  // the handler and no call is made after the test body.
  auth_expiry->Set([&](int64_t code, const std::string&) { codes.push_back(code); });
  // The code is set on the route pattern, so it applies whichever team ID is asked for.
  api.SetEnvelopeCode("GET", "/group/{id}/subvolume", 176, "token expired");
  auto r = auth->ListTeamSubvolumes(Context::Background(), fakes::kDemoTeamID);
  ASSERT_FALSE(r);
  // The caller sees the server's code raised by 200000, so 176 becomes 200176, with a fixed
  // message, while the handler receives the plain 176.
  EXPECT_EQ(r.error().Text(), R"({"code":200176,"message":"登录已过期，请重新登录"})");
  EXPECT_EQ(codes, (std::vector<int64_t>{176}));
}

// ---------------------------------------------------------------- profile and cache

TEST_F(AuthServiceTest, ProfileCarriesScopesWithoutSecrets) {
  LoginDemo();
  auto profile = auth->GetUserInfo(Context::Background()).value();
  // The whole encoded profile is searched, so a secret nested inside one of the selectors would be
  // found as well.
  auto text = json::Encode(profile).value();
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  EXPECT_EQ(text.find("authToken"), std::string::npos) << text;
  EXPECT_EQ(text.find("line-secret"), std::string::npos) << text;

  ASSERT_EQ(profile.domainServicesVolume.size(), 2u);
  EXPECT_EQ(profile.registerableDomains, (std::vector<int64_t>{3}));
  ASSERT_EQ(profile.teamSelectors.size(), 1u);
  EXPECT_EQ(profile.teamSelectors[0].groupId, fakes::kDemoTeamID);
  EXPECT_TRUE(profile.teamSelectors[0].canWrite);
  EXPECT_TRUE(profile.teamSelectors[0].isOwner);
  EXPECT_EQ(profile.teamSelectors[0].volume.quotaGB, 200);
  ASSERT_EQ(profile.courseSelectors.size(), 1u);
  EXPECT_EQ(profile.courseSelectors[0].mountSource, "/course/701/");
  // Region 2 comes from the course's detail reply; FailedCourseDetailFallsBackToTheList shows that
  // only 0 remains without it.
  EXPECT_EQ(profile.courseSelectors[0].registerableDomains, (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(json::Encode(profile.instanceSelectors).value(),
            R"([{"nodeId":9001,"displayId":"ins-demo01","domain":0,"sshUrl":"ssh://127.0.0.1:2222"}])");

  // Both course endpoints must carry the course client ID. The selector checked above could not be
  // filled without these calls, so the two loops are not empty.
  for (const auto& r : api.Requests("GET", "/courses")) EXPECT_EQ(r.Header("x-client-id"), "8");
  for (const auto& r : api.Requests("GET", "/course")) EXPECT_EQ(r.Header("x-client-id"), "8");
  auto nodes = api.Requests("GET", "/nodes").at(0);
  // The query is compared as sent, so the page size, the filters and the order of the parameters
  // are all fixed here.
  EXPECT_EQ(nodes.raw_query, "order=false&page=1&per_page=100&statuses=2");
  EXPECT_EQ(api.Requests("GET", "/groups").at(0).raw_query, "type=team");
  EXPECT_EQ(api.Requests("GET", "/user").at(0).Header("Authorization"), "Bearer " + DemoToken());
}

TEST_F(AuthServiceTest, TwoReadsWithin20SecondsMakeOneRequest) {
  LoginDemo();  // the login's own read fills the cache
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  // The fixture's fake clock moves the time, so nothing waits. At 19,999 ms the cached profile is
  // still used; one more millisecond makes it 20,000 and the next read goes to the server. The
  // read in between does not renew the age.
  clock.Advance(std::chrono::milliseconds(19'999));
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  EXPECT_EQ(Count("GET", "/user"), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  EXPECT_EQ(Count("GET", "/user"), 2u);
}

TEST_F(AuthServiceTest, CallersGetTheirOwnCopies) {
  LoginDemo();
  auto first = auth->GetUserInfo(Context::Background()).value();
  first.teamSelectors.clear();
  // The user is reached through a pointer-like member, so a copy that shared it would let this
  // change leak into the cache.
  first.user->name = "changed";
  auto second = auth->GetUserInfo(Context::Background()).value();
  EXPECT_EQ(second.teamSelectors.size(), 1u);
  EXPECT_EQ(second.user->name, "演示用户");
}

TEST_F(AuthServiceTest, ReadHeldAcrossInvalidationIsNotCached) {
  LoginDemo();
  // Drops the profile cached by the login, so that the read below really goes to the server.
  auth->InvalidateProfileCache();
  fakes::Fault hold;
  hold.method = "GET";
  hold.path = "/groups";
  hold.hold = true;
  // Only one request is held, so the read at the end of the test is not stopped by the same fault.
  hold.times = 1;
  api.SetFault(hold);
  auto groups_before = Count("GET", "/groups");
  Result<UserProfile> held = Fail(Error::Text("not run"));
  std::thread reader([&] { held = auth->GetUserInfo(Context::Background()); });
  // Waits up to five seconds, 500 times 10 ms, until the held request is recorded. Only then is
  // the read known to be under way, so that the invalidation falls in the middle of it.
  for (int i = 0; i < 500 && Count("GET", "/groups") == groups_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(Count("GET", "/groups"), groups_before);
  auth->InvalidateProfileCache();
  api.Release();
  reader.join();
  ASSERT_TRUE(held) << held.error().Text();
  // The caller still gets its complete profile; only storing it is skipped.
  EXPECT_EQ(held->teamSelectors.size(), 1u);
  auto before = Count("GET", "/user");
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  // One more request shows that the held result was not cached. It was gathered partly before the
  // invalidation, so caching it could bring back outdated data.
  EXPECT_EQ(Count("GET", "/user"), before + 1);
}

TEST_F(AuthServiceTest, FailedScopeListIsLeftOutAndNotCached) {
  LoginDemo();
  auth->InvalidateProfileCache();
  fakes::Fault fail;
  fail.method = "GET";
  fail.path = "/nodes";
  fail.status = 500;
  api.SetFault(fail);
  auto profile = auth->GetUserInfo(Context::Background()).value();
  // One failed list leaves its own selectors empty and does not fail the profile; the team and the
  // course are still there.
  EXPECT_TRUE(profile.instanceSelectors.empty());
  EXPECT_EQ(profile.teamSelectors.size(), 1u);
  EXPECT_EQ(profile.courseSelectors.size(), 1u);
  auto before = Count("GET", "/user");
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  // The incomplete profile is not cached, or the missing instances would stay missing until the
  // entry ran out.
  EXPECT_EQ(Count("GET", "/user"), before + 1);
}

TEST_F(AuthServiceTest, ProfileWithoutUserGives1004) {
  LoginDemo();
  auth->InvalidateProfileCache();
  // The reply is a success without any data. A profile without a user is treated as a bad reply
  // instead of being returned empty.
  api.Handle("GET", "/user", [](const fakes::RecordedRequest&) { return Reply::Envelope(0, "ok"); });
  auto r = auth->GetUserInfo(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"({"code":1004,"message":"用户信息获取失败，请稍后再试"})");
}

TEST_F(AuthServiceTest, AtMostFourCourseDetailReadsInFlight) {
  {
    // The courses are set up before the login, because the login's own profile read already
    // fetches the course details.
    std::lock_guard lock(accounts.mu);
    auto& user = *accounts.UserByID(fakes::kDemoUserID);
    auto owned = json::Value::array();
    for (int64_t id = 1; id <= 10; ++id) {
      owned.push_back({{"id", id}, {"group", {{"name", "c" + std::to_string(id)}}}});
      // Each course gets its own ID as quota, so a detail assigned to the wrong course would show.
      user.course_details[id] = {{"domainVolumes", json::Value::array({{{"domain", 0}, {"quotaGB", id}}})}};
    }
    user.courses = {{"owned", owned}};
    accounts.course_detail_hold = 4;
    accounts.course_detail_remaining = 10;
  }
  LoginDemo();
  auto profile = auth->GetUserInfo(Context::Background()).value();
  ASSERT_EQ(profile.courseSelectors.size(), 10u);
  // The tenth selector has quota 10, so the order of the list survives the parallel reads.
  EXPECT_EQ(profile.courseSelectors[9].volume.quotaGB, 10);
  std::lock_guard lock(accounts.mu);
  // The peak must be exactly four: more would break the limit, and fewer would mean the reads did
  // not run side by side as far as allowed.
  EXPECT_EQ(accounts.course_detail_peak, 4);
}

TEST_F(AuthServiceTest, FailedCourseDetailFallsBackToTheList) {
  fakes::Fault fail;
  fail.method = "GET";
  fail.path = "/course";
  fail.status = 502;
  // The fault is set before the login, so no earlier read can have cached the details.
  api.SetFault(fail);
  LoginDemo();
  auto profile = auth->GetUserInfo(Context::Background()).value();
  ASSERT_EQ(profile.courseSelectors.size(), 1u);
  // Without the detail, the selector is built from the course list alone: region 2 is missing and
  // the quota is 0.
  EXPECT_EQ(profile.courseSelectors[0].registerableDomains, (std::vector<int64_t>{0}));
  EXPECT_EQ(profile.courseSelectors[0].volume.quotaGB, 0);
}

// ---------------------------------------------------------------- regions

TEST_F(AuthServiceTest, RegisteringARegionForcesAReRead) {
  LoginDemo();
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  // A successful registration drops the cached profile, so the read below makes the second
  // request, the login's own being the first.
  ASSERT_TRUE(auth->RegisterUserDomain(Context::Background(), 3));
  auto reg = api.Requests("POST", "/user/register").at(0);
  EXPECT_EQ(reg.body, R"({"domain":3})");
  EXPECT_EQ(reg.Header("Authorization"), "Bearer " + DemoToken());
  auto profile = auth->GetUserInfo(Context::Background()).value();
  EXPECT_EQ(Count("GET", "/user"), 2u);
  EXPECT_EQ(profile.domainServicesVolume.back().domain, 3);
  // Region 3 was the only one left to register; once opened it moves from this list to the
  // volumes.
  EXPECT_TRUE(profile.registerableDomains.empty());
}

TEST_F(AuthServiceTest, RegisteringACourseRegion) {
  LoginDemo();
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  ASSERT_TRUE(auth->RegisterCourseDomain(Context::Background(), fakes::kDemoCourseID, 2));
  auto patch = api.Requests("PATCH", "/course/domain").at(0);
  // The single region is sent as a list, together with the course it belongs to.
  EXPECT_EQ(patch.body, R"({"course_id":701,"domains":[2]})");
  EXPECT_EQ(patch.Header("x-client-id"), "8");
  auto profile = auth->GetUserInfo(Context::Background()).value();
  // Opening a course region drops the cached profile just as opening a region of the user's own
  // does.
  EXPECT_EQ(Count("GET", "/user"), 2u);
  std::vector<int64_t> regions;
  for (const auto& r : profile.courseSelectors.at(0).domainServicesVolume) regions.push_back(r.domain);
  EXPECT_EQ(regions, (std::vector<int64_t>{0, 2}));
}

TEST_F(AuthServiceTest, RegionArgumentsAreCheckedAfterTheSession) {
  // The region is invalid too, but the answer is 1002: the session is checked before the
  // arguments.
  auto signed_out = auth->RegisterUserDomain(Context::Background(), -1);
  EXPECT_EQ(CodeOf(signed_out.error()), 1002);
  LoginDemo();
  EXPECT_EQ(auth->RegisterUserDomain(Context::Background(), -1).error().Text(),
            R"({"code":1001,"message":"区域无效"})");
  // Both arguments are wrong here, and the course is the one reported, so it is checked before the
  // region.
  EXPECT_EQ(auth->RegisterCourseDomain(Context::Background(), 0, -1).error().Text(),
            R"({"code":1001,"message":"课程无效"})");
  EXPECT_EQ(auth->RegisterCourseDomain(Context::Background(), 5, -1).error().Text(),
            R"({"code":1001,"message":"区域无效"})");
  EXPECT_EQ(Count("POST", "/user/register") + Count("PATCH", "/course/domain"), 0u);
}

TEST_F(AuthServiceTest, RegionZeroCanBeOpened) {
  LoginDemo();
  {
    std::lock_guard lock(accounts.mu);
    // The demo account starts with region 0 open, and registering an open region is refused, so
    // its entry is removed first. Zero is a valid region, while a course ID of zero is not.
    accounts.UserByID(fakes::kDemoUserID)->profile["domainServicesVolume"].erase(0);
  }
  EXPECT_TRUE(auth->RegisterUserDomain(Context::Background(), 0));
  EXPECT_EQ(api.Requests("POST", "/user/register").at(0).body, R"({"domain":0})");
}

TEST_F(AuthServiceTest, FailedRegistrationKeepsTheCache) {
  LoginDemo();
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  auto r = auth->RegisterUserDomain(Context::Background(), 0);  // already open: the stand-in refuses
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), 200006);
  ASSERT_TRUE(auth->GetUserInfo(Context::Background()));
  // The only request is still the login's. A refused registration changes nothing on the server,
  // so the cached profile stays valid.
  EXPECT_EQ(Count("GET", "/user"), 1u);
}

// ---------------------------------------------------------------- team sub-drives

TEST_F(AuthServiceTest, TeamSubdrivesOfTheDemoTeam) {
  LoginDemo();
  auto list = auth->ListTeamSubvolumes(Context::Background(), fakes::kDemoTeamID).value();
  EXPECT_EQ(
      json::Encode(list).value(),
      R"([{"id":5010,"name":"公共网盘","directory":"","quotaGb":200,"usageMb":30720,"domain":0,"isDefault":true,"permission":2},)"
      R"({"id":5011,"name":"数据集","directory":"datasets","quotaGb":100,"usageMb":20480,"domain":0,"isDefault":false,"permission":2},)"
      R"({"id":5012,"name":"模型","directory":"models","quotaGb":50,"usageMb":4096,"domain":0,"isDefault":false,"permission":1}])");
  // The result is put together from two calls, one for the sub-drives and one for the overview
  // that supplies the permissions.
  auto sub = api.Requests("GET", "/group/501/subvolume");
  auto over = api.Requests("GET", "/group/501/overview");
  ASSERT_EQ(sub.size(), 1u);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(sub[0].Header("Authorization"), "Bearer " + DemoToken());
}

TEST_F(AuthServiceTest, TeamSubdrivesWithoutOverviewHaveNoPermissions) {
  LoginDemo();
  // A failed overview is not an error for the caller: the sub-drives are still listed, each with
  // permission 0 instead of a guessed one.
  api.SetEnvelopeCode("GET", "/group/{id}/overview", 7, "no");
  auto list = auth->ListTeamSubvolumes(Context::Background(), fakes::kDemoTeamID).value();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& s : list) EXPECT_EQ(s.permission, 0);
}

TEST_F(AuthServiceTest, TeamSubdriveFailuresAndBadTeam) {
  // Here the argument is checked before the session, the reverse of the region calls: nobody is
  // logged in, yet the answer is 1001. Team 7 passes that check and then gets 1002.
  EXPECT_EQ(auth->ListTeamSubvolumes(Context::Background(), 0).error().Text(),
            R"({"code":1001,"message":"请选择团队"})");
  EXPECT_EQ(auth->ListTeamSubvolumes(Context::Background(), -4).error().Text(),
            R"({"code":1001,"message":"请选择团队"})");
  EXPECT_EQ(CodeOf(auth->ListTeamSubvolumes(Context::Background(), 7).error()), 1002);
  EXPECT_EQ(api.Journal().size(), 0u);
  LoginDemo();
  api.Handle("GET", "/group/{id}/subvolume", [](const fakes::RecordedRequest&) {
    // A bare array is not the expected envelope, so it gives 1004 and is not taken for a list.
    return Reply::Json(json::Value::array({1, 2}));
  });
  EXPECT_EQ(CodeOf(auth->ListTeamSubvolumes(Context::Background(), fakes::kDemoTeamID).error()), 1004);
  // An empty body with status 200 is accepted as a list without entries. The service then returns
  // one entry of its own whose ID is the negated team ID, so team 9 gives -9.
  api.Handle("GET", "/group/{id}/subvolume", [](const fakes::RecordedRequest&) { return Reply::Text("", 200); });
  auto list = auth->ListTeamSubvolumes(Context::Background(), 9).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, -9);
}

// ---------------------------------------------------------------- user ID

TEST_F(AuthServiceTest, CurrentUserIDPrefersTheStoredValue) {
  // The stored ID is trimmed and wins over the token, which here could not supply an ID anyway.
  ASSERT_TRUE(settings.store->Set(Context::Background(), "auth.user_id", " 7 "));
  ASSERT_TRUE(settings.store->Set(Context::Background(), "auth.token", "not-even-a-jwt"));
  EXPECT_EQ(auth->GetCurrentUserID(), "7");
}

TEST_F(AuthServiceTest, NewServiceTakesTheUserFromAStoredToken) {
  auto token = fakes::MakeLoginToken(4242, "x");
  // The token is written straight to the settings in plain form, without the "enc:v1:" prefix, and
  // must still be accepted.
  ASSERT_TRUE(settings.store->Set(Context::Background(), "auth.token", token));
  store = auth::NewTokenStore(settings.store);
  // Building the service again imitates a restart. The ID is taken from the token's claims during
  // construction, as the reporter already has it before any other call, and no request is made.
  auth = MakeAuth();
  EXPECT_EQ(reporter->id, "4242");
  EXPECT_EQ(Setting("auth.user_id"), "4242");
  EXPECT_EQ(auth->GetCurrentUserID(), "4242");
  EXPECT_TRUE(auth->HasSession(Context::Background()));
  EXPECT_EQ(api.Journal().size(), 0u);
}

TEST_F(AuthServiceTest, OtherTokenStoresKeepNoUserID) {
  // A store kept only in memory, with no place for a user ID. The service can still name the user
  // from the token's claims, but must not write the ID to the settings.
  class MemoryStore final : public TokenStore {
   public:
    Result<void> Clear(const Context&) override {
      token.clear();
      return Ok();
    }
    Result<std::string> Load(const Context&) override { return token; }
    Result<void> Save(const Context&, std::string_view t) override {
      token = t;
      return Ok();
    }
    std::string token;
  };
  auto memory = std::make_shared<MemoryStore>();
  memory->token = fakes::MakeLoginToken(55, "y");
  AuthServiceOptions options;
  options.base_url = api.BaseURL();
  options.report_user = reporter;
  AuthService service(memory, options);
  EXPECT_EQ(service.GetCurrentUserID(), "55");
  EXPECT_FALSE(Setting("auth.user_id").has_value());
}

// A blank token gives no header at all. A token that starts with the scheme word in any letter
// case, followed by a blank, is kept as it is, inner blanks included. "Bearer" alone and
// "bearertoken" lack that blank, so they count as plain tokens and get the prefix.
TEST(AuthHeaders, Table) {
  EXPECT_TRUE(AuthHeaders("  ").empty());
  EXPECT_EQ(AuthHeaders(" t ").at("Authorization"), "Bearer t");
  EXPECT_EQ(AuthHeaders("bEaReR  t").at("Authorization"), "bEaReR  t");
  EXPECT_EQ(AuthHeaders("Bearer").at("Authorization"), "Bearer Bearer");
  EXPECT_EQ(AuthHeaders("bearertoken").at("Authorization"), "Bearer bearertoken");
  EXPECT_EQ(WithCourseClientID({}).at("x-client-id"), "8");
}

// ------------------------------------------------------- signed-in client

// A store whose token cannot be read.
class UnreadableStore final : public TokenStore {
 public:
  Result<void> Clear(const Context&) override { return Ok(); }
  Result<std::string> Load(const Context&) override { return Fail(Error::Text("store unreadable")); }
  Result<void> Save(const Context&, std::string_view) override { return Ok(); }
};

TEST_F(AuthServiceTest, SignedInClientSendsTheTrimmedTokenOrRefusesWithoutARequest) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // nothing: no store at all
    bool unreadable = false;
    std::optional<std::string> header;  // nothing: refused with 1002
  };
  // The cases share the fixture's settings, so those without a saved token must come before the
  // first one that saves. The last row differs from AuthHeaders: this client adds its prefix even
  // when the token already names the scheme.
  const Case cases[] = {
      {"no store", std::nullopt, false, std::nullopt},
      {"unreadable store", "", true, std::nullopt},
      {"never logged in", "", false, std::nullopt},
      {"blank token", " \t ", false, std::nullopt},
      {"plain token", "tok", false, "Bearer tok"},
      {"token in blanks", "  tok\n", false, "Bearer tok"},
      {"token naming its scheme", "Bearer tok", false, "Bearer Bearer tok"},
  };
  const auto ctx = Context::Background();
  api.Handle("GET", "/probe", [](const fakes::RecordedRequest&) { return Reply::Ok(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the earlier cases' requests, so that the journal and the count below speak for this
    // case alone.
    api.ClearJournal();
    std::shared_ptr<TokenStore> s;
    if (c.unreadable) {
      s = std::make_shared<UnreadableStore>();
    } else if (c.stored) {
      s = NewTokenStore(settings.Reopen());
      // An empty stored value means that nothing was ever saved, so Save is not called for it.
      if (!c.stored->empty()) {
        ASSERT_TRUE(s->Save(ctx, *c.stored));
      }
    }
    SignedInClient client(s, httpclient::Client::NewWithBaseURL(api.BaseURL()));
    // The caller brings its own Authorization header, which must be replaced by the stored token
    // and must not serve as a login when there is none.
    auto req = MakeRequest("/probe", {{"Authorization", "Bearer caller"}});
    auto reply = client.DoValue(ctx, "GET", std::move(req));
    if (!c.header) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().Text(), R"({"code":1002,"message":"未登录，请重新登录"})");
      // The refusal happens before anything is sent, so a missing or unreadable token never
      // reaches the server as an anonymous request.
      EXPECT_TRUE(api.Journal().empty());
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().Text();
    auto sent = api.Requests("GET", "/probe");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Authorization"), *c.header);
  }
}

}  // namespace
}  // namespace zentora::auth

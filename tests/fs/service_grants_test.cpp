// The cloud file service's file-access grants against the stand-ins: the
// grant bodies, reply shapes, the token cache and its refresher.
#include <gtest/gtest.h>

#include <future>

#include "fs/fs_fixture.h"
#include "testlib/cancel.h"

namespace zentora::fs::testing {
namespace {

// ---------------------------------------------------------------- grants

TEST_F(FsServiceTest, GrantBodiesPerScopeAndMode) {
  // Listing asks for a read grant and creating a folder for a write grant, which the bodies show
  // as privilege types 18 and 19 for the team. The personal listing uses type 17 and sends no
  // source_id.
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "team", kTeam));
  ASSERT_TRUE(svc().CreateFolder(Context::Background(), kRegion, Line(), "/w", "team", kTeam));
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  std::vector<std::string> bodies;
  for (const auto& g : Grants()) bodies.push_back(g.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"privilege_type":18,"domain":1,"source_id":5})",
                                              R"({"privilege_type":19,"domain":1,"source_id":5})",
                                              R"({"privilege_type":17,"domain":1})"}));
  // The cache key is region, scope, id and mode, so the team's read and write tokens are separate
  // entries and neither replaces the other.
  auto keys = svc().cloud().cachedTokens();
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_TRUE(keys.count({kRegion, "team", kTeam, "read"}));
  EXPECT_TRUE(keys.count({kRegion, "team", kTeam, "write"}));
}

// The write grant (19) is tried first; when it is refused with code 55, the read grant (18) is
// asked for and the folder call goes ahead with that token. The token is filed under the mode that
// was asked for, not the one granted, so the single cache entry says "write".
TEST_F(FsServiceTest, WriteRefusedWithCode55FallsBackToTheReadGrantCachedUnderTheWriteKey) {
  ASSERT_TRUE(svc().CreateFolder(Context::Background(), kRegion, Line(), "/w", "team", kReadOnlyTeam));
  std::vector<std::string> bodies;
  for (const auto& g : Grants()) bodies.push_back(g.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"privilege_type":19,"domain":1,"source_id":6})",
                                              R"({"privilege_type":18,"domain":1,"source_id":6})"}));
  auto keys = svc().cloud().cachedTokens();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.begin()->first, (TokenCacheKey{kRegion, "team", kReadOnlyTeam, "write"}));

  // A second 55 is returned.
  api_.ClearJournal();
  {
    // Team 8 is added to the profile under its mutex, with the same volume as the line in use, so
    // that the call gets as far as asking for grants.
    std::lock_guard lock(profile_mu_);
    auth::TeamSelector t;
    t.groupId = 8;
    t.domainServicesVolume = ProfileFor(Line()).domainServicesVolume;
    profile_.teamSelectors.push_back(t);
  }
  EXPECT_TRUE(
      IsCoded(svc().CreateFolder(Context::Background(), kRegion, Line(), "/w", "team", 8), 200055, "您无操作权限"));
  // Two requests, the write grant and then the read fallback. The error carries the server's 55 on
  // a base of 200000, giving 200055.
  EXPECT_EQ(Grants().size(), 2u);
}

TEST_F(FsServiceTest, GrantReplyShapes) {
  struct Case {
    fakes::GrantReplyShape shape;
    bool ok;
  } cases[] = {{fakes::GrantReplyShape::kTopToken, true},
               {fakes::GrantReplyShape::kDataAuthTokenPadded, true},
               {fakes::GrantReplyShape::kResultToken, true},
               {fakes::GrantReplyShape::kNone, false}};
  for (const auto& c : cases) {
    grants_.SetReplyShape(c.shape);
    // Without this, the token from the previous shape would still be cached and the new shape
    // would not be requested.
    svc().clearTokens();
    auto r = svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0);
    if (c.ok) {
      EXPECT_TRUE(r) << static_cast<int>(c.shape) << r.error().Text();
      // After the clear there is just one entry, so begin() is the token from this reply. It must
      // equal the issued token exactly, which for the padded shape means that the padding was
      // stripped.
      EXPECT_EQ(svc().cloud().cachedTokens().begin()->second.token, files_.IssuedTokens().back());
    } else {
      EXPECT_TRUE(IsCoded(r, 1004, "文件访问凭证获取失败，请稍后再试"));
    }
  }
}

// A token with 60 s left is good enough for the call that obtained it but too close to expiry to
// be reused, so three calls make three grants. With 10 minutes left it is reused: the last two
// calls share one grant, bringing the total to 4.
TEST_F(FsServiceTest, AJwtAMinuteFromExpiryServesItsCallButIsGrantedAnewOnEachCall) {
  grants_.SetTokenLifetime(60s);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0)) << i;
    EXPECT_EQ(Grants().size(), static_cast<size_t>(i));
  }
  grants_.SetTokenLifetime(10min);
  svc().clearTokens();
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  EXPECT_EQ(Grants().size(), 4u);
}

TEST_F(FsServiceTest, ATokenExpiringCenturiesAheadIsCachedLikeAnyLongLivedToken) {
  // An expiry past the year 2262 lies beyond what the clock's time type
  // holds in nanoseconds.
  grants_.SetTokenLifetime(std::chrono::hours(24 * 365 * 300));
  // An expiry that overflowed could land in the past and cause a grant on every call; a single
  // grant for three calls shows that it did not.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0)) << i;
  EXPECT_EQ(Grants().size(), 1u);
  auto cached = svc().cloud().cachedTokens().at({kRegion, "personal", 0, "read"});
  // The bound is 200 years rather than 300 because the sum on the right must itself fit in the
  // clock's type.
  EXPECT_GT(cached.expiresAt, std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 200));
}

TEST_F(FsServiceTest, ATokenWithoutExpiryServesTwentyFiveMinutes) {
  // The service reads time from this clock, so it is put into the options before the first use of
  // svc(). The token is not a JWT and has no expiry to read, which leaves the default lifetime in
  // force.
  FakeClock clock(std::chrono::system_clock::now());
  options_.clock = &clock;
  grants_.SetTokenLifetime(0s, /*jwt=*/false);
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  // At 24:59 the token is still served from the cache; two seconds later, at 25:01, it is past the
  // 25 minutes and a second grant is made.
  clock.Advance(24min + 59s);
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  EXPECT_EQ(Grants().size(), 1u);
  clock.Advance(2s);
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  EXPECT_EQ(Grants().size(), 2u);
}

TEST_F(FsServiceTest, ARefusedTokenIsGrantedAnewAndTheRequestRepeatedOnce) {
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  files_.RevokeToken(files_.IssuedTokens().back());
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  EXPECT_EQ(Grants().size(), 2u);
  // One GET from the first listing, then the refused GET and its repeat with the new token.
  EXPECT_EQ(files_.Requests("GET", "/fs").size(), 3u);

  // Refused twice in a row: the second refusal is the answer.
  files_.ClearJournal();
  // The fault outlasts the single retry: the first refusal leads to a new grant, the second is
  // returned to the caller as 200007. Grants are counted since the start of the test, so that one
  // renewal makes three, while the file server's journal was just cleared and shows two GETs.
  files_.SetFault({.method = "GET", .path = "/fs", .times = 2, .code = 7, .msg = "token refused"});
  EXPECT_TRUE(
      IsCoded(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0), 200007, "无操作权限，请联系客服"));
  EXPECT_EQ(Grants().size(), 3u);
  EXPECT_EQ(files_.Requests("GET", "/fs").size(), 2u);
}

TEST_F(FsServiceTest, ALogoutDuringAGrantFailsTheCallAndLeavesTheCacheEmpty) {
  // Holding the grant reply opens a window for the logout. The order below matters: wait until the
  // request has arrived, clear the login, then release the reply, so the token comes back to a
  // session that no longer exists.
  api_.SetFault({.method = "POST", .path = "/auth/grant", .times = 1, .hold = true});
  auto call = std::async(std::launch::async,
                         [&] { return svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0); });
  ASSERT_TRUE(api_.WaitForRequests(1, 5s));
  ASSERT_TRUE(store_->Clear(ctx_));
  api_.Release();
  EXPECT_TRUE(IsCoded(call.get(), 1002, "登录状态已变化，请重试"));
  EXPECT_TRUE(svc().cloud().cachedTokens().empty());
  // The late token was dropped before use: no request reached the file server.
  EXPECT_TRUE(files_.Journal().empty());
  EXPECT_TRUE(IsCoded(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0), 1002, "未登录，请重新登录"));
}

TEST_F(FsServiceTest, ALoginChangeDropsEveryCache) {
  // A course listing fills both caches, the tokens and the course roots, so the test can see each
  // of them emptied.
  files_.PutFile(fakes::FileGrantRoutes::CourseSpace(kCourse), "/mnt/c1/f", "c");
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "course", kCourse));
  ASSERT_FALSE(svc().cloud().cachedTokens().empty());
  ASSERT_FALSE(svc().cloud().cachedCourseRoots().empty());
  auto before = svc().cloud().cacheGeneration();
  ASSERT_TRUE(store_->Save(ctx_, "login-token-2"));
  EXPECT_TRUE(svc().cloud().cachedTokens().empty());
  EXPECT_TRUE(svc().cloud().cachedCourseRoots().empty());
  // Saving a new login moves the generation on by exactly one.
  EXPECT_EQ(svc().cloud().cacheGeneration(), before + 1);
}

TEST_F(FsServiceTest, TheRefresherRenewsOnlyTokensNearExpiry) {
  // The lifetime is changed between the two calls, giving a personal token that is nearly expired
  // and a team token with an hour left.
  grants_.SetTokenLifetime(60s);
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  grants_.SetTokenLifetime(1h);
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "team", kTeam));
  // A copy taken before the refresh, to compare token by token afterwards. The count of 3 is the
  // two original grants plus one renewal.
  auto old = svc().cloud().cachedTokens();
  svc().cloud().refreshTokens();
  auto now = svc().cloud().cachedTokens();
  EXPECT_EQ(Grants().size(), 3u);
  EXPECT_NE(now.at({kRegion, "personal", 0, "read"}).token, old.at({kRegion, "personal", 0, "read"}).token);
  EXPECT_EQ(now.at({kRegion, "team", kTeam, "read"}).token, old.at({kRegion, "team", kTeam, "read"}).token);
}

TEST_F(FsServiceTest, TheBackgroundRefresherRunsOnItsInterval) {
  options_.start_background = true;
  options_.refresh_interval = 20ms;
  // Renewed tokens last 60 s as well, so each is again near expiry and the refresher has work at
  // every interval.
  grants_.SetTokenLifetime(60s);
  ASSERT_TRUE(svc().ListFiles(Context::Background(), kRegion, Line(), "/", "", 0));
  // The first request is the listing's own grant; the other two must come from the refresher,
  // since no further call is made here.
  ASSERT_TRUE(api_.WaitForRequests(3, 5s));
  EXPECT_GE(Grants().size(), 3u);
}

TEST_F(FsServiceTest, TheServiceGoesAtOnceWhileItsRefresherWaitsOnAGrant) {
  options_.start_background = true;
  options_.refresh_interval = 20ms;
  // The timeout is set far longer than the test should take, so a quick shutdown cannot be
  // explained by the held renewal simply timing out.
  options_.refresh_timeout = 60s;
  grants_.SetTokenLifetime(60s);
  ASSERT_TRUE(svc().ListFiles(ctx_, kRegion, Line(), "/", "", 0));
  api_.SetFault({.method = "POST", .path = "/auth/grant", .hold = true});
  ASSERT_TRUE(api_.WaitForRequests(2, 5s));  // the refresher's renewal, held
  // Destruction runs on another thread so that its duration can be observed. The cancel step
  // passed below is empty because the reset itself has to interrupt the renewal; the last callback
  // frees the held grant, so that a stuck destructor can still finish.
  auto gone = std::async(std::launch::async, [&] { svc_.reset(); });
  ASSERT_TRUE(zentora::testing::ReturnsOnCancel(
      gone, [] {}, [&] { api_.Release(); }))
      << "the service waited for its refresher's grant";
  api_.ClearFaults();
}

}  // namespace
}  // namespace zentora::fs::testing

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "services/fs/login_cache.h"

namespace zentora::fs {
namespace {

using namespace std::chrono_literals;

const SystemTime kNow = SystemTime{} + 1000h;

bool Any(const std::string&) { return true; }

TEST(LoginCacheTest, FreshAnswersOnlyForItsLoginBeforeExpiryWhenUsable) {
  struct Case {
    const char* name;
    LoginCachedEntry<std::string> stored;
    std::string login;
    bool want_hit;
  } cases[] = {
      {"same_login_unexpired", {"login-a", "/mnt/a", kNow + 1s}, "login-a", true},
      {"no_expiry", {"login-a", "/mnt/a", SystemTime{}}, "login-a", true},
      {"other_login", {"login-a", "/mnt/a", kNow + 1h}, "login-b", false},
      {"expired_at_now", {"login-a", "/mnt/a", kNow}, "login-a", false},
      {"unusable_value", {"login-a", "", kNow + 1h}, "login-a", false},
  };
  for (const auto& c : cases) {
    LoginCache<std::string> cache;
    uint64_t generation = 0;
    ASSERT_FALSE(cache.Fresh(7, c.login, kNow, Any, generation)) << c.name;
    ASSERT_TRUE(cache.Store(7, c.stored, generation)) << c.name;
    auto hit = cache.Fresh(
        7, c.login, kNow, [](const std::string& v) { return !v.empty(); }, generation);
    EXPECT_EQ(hit.has_value(), c.want_hit) << c.name;
    if (c.want_hit) {
      EXPECT_EQ(*hit, c.stored.value) << c.name;
    }
  }
}

TEST(LoginCacheTest, ALookupThatStartedBeforeAClearIsNotStored) {
  LoginCache<std::string> cache;
  uint64_t generation = 0;
  ASSERT_FALSE(cache.Fresh(1, "login-a", kNow, Any, generation));
  cache.Clear();  // the login changes while the lookup is on the network
  auto stored = cache.Store(1, {"login-a", "/mnt/a", kNow + 1h}, generation);
  ASSERT_FALSE(stored);
  auto coded = stored.error().AsCoded();
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->code, 1002);
  EXPECT_EQ(coded->message, "登录状态已变化，请重试");
  EXPECT_TRUE(cache.Entries().empty());
  // A lookup that starts after the clear stores as usual.
  ASSERT_FALSE(cache.Fresh(1, "login-b", kNow, Any, generation));
  EXPECT_TRUE(cache.Store(1, {"login-b", "/mnt/b", kNow + 1h}, generation));
  EXPECT_EQ(cache.Fresh(1, "login-b", kNow, Any, generation), std::optional<std::string>("/mnt/b"));
}

TEST(LoginCacheTest, KeepLongerLeavesALongerEntryOfTheSameLogin) {
  struct Case {
    const char* name;
    LoginCachedEntry<std::string> first;
    LoginCachedEntry<std::string> second;
    LoginCache<std::string>::Keep keep;
    std::string want;
  } cases[] = {
      {"longer_kept", {"a", "old", kNow + 2h}, {"a", "new", kNow + 1h}, LoginCache<std::string>::Keep::kLonger, "old"},
      {"shorter_replaced",
       {"a", "old", kNow + 1h},
       {"a", "new", kNow + 2h},
       LoginCache<std::string>::Keep::kLonger,
       "new"},
      {"other_login_replaced",
       {"a", "old", kNow + 2h},
       {"b", "new", kNow + 1h},
       LoginCache<std::string>::Keep::kLonger,
       "new"},
      {"newest_always_replaces",
       {"a", "old", kNow + 2h},
       {"a", "new", kNow + 1h},
       LoginCache<std::string>::Keep::kNewest,
       "new"},
  };
  for (const auto& c : cases) {
    LoginCache<std::string> cache;
    uint64_t generation = 0;
    (void)cache.Fresh(3, c.first.owner, kNow, Any, generation);
    ASSERT_TRUE(cache.Store(3, c.first, generation)) << c.name;
    auto stored = cache.Store(3, c.second, generation, c.keep);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(*stored, c.want) << c.name;
    EXPECT_EQ(cache.Entries().at(3).value, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zentora::fs

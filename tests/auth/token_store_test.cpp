/*
 * Exercises ConfigTokenStore over a real settings store: the token is kept encrypted under
 * auth.token, cached in memory, and announced to listeners when it changes. A changed token also
 * removes auth.user_id. Failure tests switch the database to refusing writes or give an unusable
 * key path, then check that cache, settings and listeners are left as they were. A second store
 * over the same file plays the next run, with nothing cached yet.
 */
#include "services/auth/token_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth/settings_fixture.h"

namespace zentora::auth {
namespace {

using testing::SettingsFixture;

class TokenStoreTest : public ::testing::Test {
 protected:
  // Reads through a new settings store, so the answer comes from the database file and not from
  // the memory of fx_.store. The marker tells a missing key from one stored empty.
  std::string Stored(const std::string& key) { return fx_.Reopen()->Get(key).value_or("<absent>"); }

  SettingsFixture fx_;
  Context ctx_ = Context::Background();
};

TEST_F(TokenStoreTest, SavedTokenIsEncryptedAtRestAndReadBackByTheNextRun) {
  ConfigTokenStore store(fx_.store);
  ASSERT_TRUE(store.Save(ctx_, "tok-1"));
  auto at_rest = Stored("auth.token");
  // The prefix marks an encrypted value; text without it is taken as a plain token, as the next
  // test shows.
  EXPECT_TRUE(at_rest.starts_with("enc:v1:")) << at_rest;
  EXPECT_EQ(at_rest.find("tok-1"), std::string::npos);

  auto reopened = fx_.Reopen();
  ConfigTokenStore next(std::move(reopened));
  // This store has not seen the token before, so it must read the setting and decrypt it with a
  // key found again on its own.
  EXPECT_EQ(next.Load(ctx_).value(), "tok-1");
}

TEST_F(TokenStoreTest, PlainStoredValueIsStillRead) {
  ASSERT_TRUE(fx_.store->Set(ctx_, "auth.token", "plain-token"));
  ConfigTokenStore store(fx_.store);
  EXPECT_EQ(store.Load(ctx_).value(), "plain-token");
}

TEST_F(TokenStoreTest, AbsentTokenLoadsEmpty) {
  ConfigTokenStore store(fx_.store);
  EXPECT_EQ(store.Load(ctx_).value(), "");
}

TEST_F(TokenStoreTest, WithoutSettingsStoreEveryOperationFails) {
  // A null settings store is accepted here; the error comes from each operation and not from the
  // constructor.
  ConfigTokenStore store(nullptr);
  for (auto r : {store.Save(ctx_, "t"), store.Clear(ctx_)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "config store is not initialized");
  }
  auto load = store.Load(ctx_);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Text(), "config store is not initialized");
}

TEST_F(TokenStoreTest, ListenersRunInOrderOnlyOnChangeAndOnEveryClear) {
  ConfigTokenStore store(fx_.store);
  std::vector<std::string> calls;
  // Loading inside the listener shows that the new token is already visible when listeners run,
  // and that they may call back into the store without blocking.
  store.RegisterTokenChangeListener([&] { calls.push_back("a:" + store.Load(ctx_).value()); });
  // An empty listener is accepted and skipped; the expected calls hold only a and b.
  store.RegisterTokenChangeListener(nullptr);
  store.RegisterTokenChangeListener([&] { calls.push_back("b"); });

  ASSERT_TRUE(store.Save(ctx_, "t1"));  // cache unfilled: counts as a change
  ASSERT_TRUE(store.Save(ctx_, "t1"));  // same token: no call
  ASSERT_TRUE(store.Save(ctx_, "t2"));
  ASSERT_TRUE(store.Clear(ctx_));
  ASSERT_TRUE(store.Clear(ctx_));  // nothing stored, still called
  EXPECT_EQ(calls, (std::vector<std::string>{"a:t1", "b", "a:t2", "b", "a:", "b", "a:", "b"}));
}

TEST_F(TokenStoreTest, SaveIntoUnfilledCacheCallsListenersEvenForTheStoredToken) {
  {
    ConfigTokenStore first(fx_.store);
    ASSERT_TRUE(first.Save(ctx_, "same"));
  }
  ConfigTokenStore store(fx_.store);
  int calls = 0;
  store.RegisterTokenChangeListener([&] { ++calls; });
  // The token equals the stored one, but this store has loaded nothing yet, so it has no cached
  // token to compare with and reports a change.
  ASSERT_TRUE(store.Save(ctx_, "same"));
  EXPECT_EQ(calls, 1);
}

TEST_F(TokenStoreTest, FailedWriteChangesNothing) {
  ConfigTokenStore store(fx_.store);
  ASSERT_TRUE(store.Save(ctx_, "old"));
  int calls = 0;
  store.RegisterTokenChangeListener([&] { ++calls; });
  // Set only after the first save, so there is an old token to fall back on.
  fx_.faulty->refuse_writes = true;
  EXPECT_FALSE(store.Save(ctx_, "new"));
  EXPECT_FALSE(store.Clear(ctx_));
  EXPECT_EQ(store.Load(ctx_).value(), "old");
  EXPECT_EQ(calls, 0);
}

TEST_F(TokenStoreTest, FailedEncryptionChangesNothing) {
  // No key file can be read or created under this path, so encryption fails before anything is
  // written. The token must not be stored in plain form instead.
  auto broken = std::make_shared<secret::Manager>("/proc/no-such-dir/import-source.key");
  ConfigTokenStore store(fx_.store, broken);
  int calls = 0;
  store.RegisterTokenChangeListener([&] { ++calls; });
  EXPECT_FALSE(store.Save(ctx_, "tok"));
  EXPECT_FALSE(fx_.store->Get("auth.token").has_value());
  EXPECT_EQ(calls, 0);
}

TEST_F(TokenStoreTest, UndecryptableTokenFailsLoadAndLeavesCacheUnfilled) {
  // Carries the prefix of an encrypted value, so it is not taken for a plain token, but the rest
  // cannot be decrypted.
  ASSERT_TRUE(fx_.store->Set(ctx_, "auth.token", "enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  ConfigTokenStore store(fx_.store);
  EXPECT_FALSE(store.Load(ctx_));
  EXPECT_FALSE(store.Load(ctx_)) << "the failure is not cached as an empty token";
  // A stored value that cannot be read does not block a new login: saving replaces it, and loading
  // works again.
  ASSERT_TRUE(store.Save(ctx_, "fresh"));
  EXPECT_EQ(store.Load(ctx_).value(), "fresh");
}

// A new login token drops the previous user's ID, so the next user cannot
// inherit that user's transfer tasks; the same token keeps it.
TEST_F(TokenStoreTest, ChangedTokenDropsThePreviousUserID) {
  ConfigTokenStore store(fx_.store);
  ASSERT_TRUE(store.Save(ctx_, "alice-token"));
  ASSERT_TRUE(fx_.store->Set(ctx_, "auth.user_id", "101"));

  ASSERT_TRUE(store.Save(ctx_, "alice-token"));
  EXPECT_EQ(Stored("auth.user_id"), "101");

  ASSERT_TRUE(store.Save(ctx_, "bob-token"));
  // Checked in the file and, on the next line, in the live settings store, since either could
  // still hold the old ID.
  EXPECT_EQ(Stored("auth.user_id"), "<absent>");
  EXPECT_FALSE(fx_.store->Get("auth.user_id").has_value());
}

TEST_F(TokenStoreTest, NextRunSavingTheStoredTokenKeepsTheUserID) {
  {
    ConfigTokenStore first(fx_.store);
    ASSERT_TRUE(first.Save(ctx_, "alice-token"));
    ASSERT_TRUE(fx_.store->Set(ctx_, "auth.user_id", "101"));
  }
  auto reopened = fx_.Reopen();
  ConfigTokenStore store(std::move(reopened));
  // Nothing is cached in this run, yet the user ID survives. Dropping it therefore depends on the
  // stored token, unlike the listener call, which an unfilled cache is enough to cause.
  ASSERT_TRUE(store.Save(ctx_, "alice-token"));
  EXPECT_EQ(Stored("auth.user_id"), "101");
  ASSERT_TRUE(store.Save(ctx_, "carol-token"));
  EXPECT_EQ(Stored("auth.user_id"), "<absent>");
}

TEST_F(TokenStoreTest, UserIDThatCannotBeDroppedFailsTheSave) {
  ConfigTokenStore store(fx_.store);
  ASSERT_TRUE(store.Save(ctx_, "alice-token"));
  ASSERT_TRUE(fx_.store->Set(ctx_, "auth.user_id", "101"));
  // From here the old user ID cannot be removed. The save must fail as a whole, or the new token
  // would stand beside user 101.
  fx_.faulty->refuse_writes = true;
  EXPECT_FALSE(store.Save(ctx_, "bob-token"));
  EXPECT_EQ(store.Load(ctx_).value(), "alice-token");
}

TEST_F(TokenStoreTest, CacheMatchesStoreUnderConcurrentSavesAndClears) {
  ConfigTokenStore store(fx_.store);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Of the 15 rounds, 4, 9 and 14 clear and the other twelve save, so clears and saves from
        // six threads overlap.
        if (i % 5 == 4) {
          (void)store.Clear(ctx_);
        } else {
          (void)store.Save(ctx_, "t" + std::to_string(t) + "-" + std::to_string(i));
        }
        (void)store.Load(ctx_);
      }
    });
  }
  // Destroying a jthread joins it, so all writes have ended before the cache and the setting are
  // compared.
  threads.clear();
  auto cached = store.Load(ctx_).value();
  auto stored = fx_.store->Get("auth.token").value_or("");
  // The setting holds the encrypted form, so it is decrypted before it is compared with the cached
  // token.
  EXPECT_EQ(secret::Manager().DecryptString(stored).value(), cached);
}

}  // namespace
}  // namespace zentora::auth

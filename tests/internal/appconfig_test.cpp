/*
 * Exercises a settings store that answers reads from memory and writes changes through to the
 * database. Store::New loads the stored rows, while a store built directly knows only what is set
 * through it until Load is called. A write that the database refuses must leave the value in
 * memory as it was, which the tests provoke through a wrapper around the real database.
 */
#include "internal/appconfig/store.h"

#include <gtest/gtest.h>

#include "testlib/refusing_db.h"
#include "testlib/temp_dir.h"

namespace zentora::appconfig {
namespace {

using testing::TempDir;

using FaultyDB = testing::RefusingDB;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = db::OpenAt(Context::Background(), dir_ / "data.db").value();
    faulty_ = std::make_unique<FaultyDB>(*database_);
  }
  // Members are destroyed in reverse order, so the wrapper goes before the database it refers to,
  // and the folder goes last.
  TempDir dir_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<FaultyDB> faulty_;
  Context ctx_ = Context::Background();
};

TEST_F(StoreTest, SetGetDeleteAndReload) {
  auto store = Store::New(ctx_, db::Queries(*faulty_)).value();
  EXPECT_FALSE(store->Get("a").has_value());
  ASSERT_TRUE(store->Set(ctx_, "a", "1"));
  ASSERT_TRUE(store->Set(ctx_, "empty", ""));
  EXPECT_EQ(store->Get("a"), "1");
  EXPECT_EQ(store->Get("empty"), "");  // found, with an empty value
  ASSERT_TRUE(store->Delete(ctx_, "a"));
  EXPECT_FALSE(store->Get("a").has_value());
  // Deleting a key that was never stored succeeds.
  ASSERT_TRUE(store->Delete(ctx_, "never-stored"));

  // A second store built on the database itself sees only what really reached the table.
  auto again = Store::New(ctx_, db::Queries(*database_)).value();
  EXPECT_FALSE(again->Get("a").has_value());
  EXPECT_EQ(again->Get("empty"), "");
}

TEST_F(StoreTest, FailedWriteKeepsOldValue) {
  auto store = Store::New(ctx_, db::Queries(*faulty_)).value();
  ASSERT_TRUE(store->Set(ctx_, "theme", "dark"));
  faulty_->refuse_writes = true;
  auto set = store->Set(ctx_, "theme", "light");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().DatabaseCode(), 8);
  EXPECT_EQ(store->Get("theme"), "dark");
  EXPECT_FALSE(store->Delete(ctx_, "theme"));
  EXPECT_EQ(store->Get("theme"), "dark");
}

TEST_F(StoreTest, UnloadedStoreAnswersOnlyWhatWasSetSince) {
  // The row is written past the store, so only Load can bring it in.
  db::Queries(*database_).UpsertAppSetting(ctx_, {"old", "x", 1}).value();
  Store store{db::Queries(*database_)};
  EXPECT_FALSE(store.Get("old").has_value());
  ASSERT_TRUE(store.Set(ctx_, "new", "y"));
  EXPECT_EQ(store.Get("new"), "y");
  EXPECT_FALSE(store.Get("old").has_value());
  ASSERT_TRUE(store.Load(ctx_));
  EXPECT_EQ(store.Get("old"), "x");
}

struct Size {
  int64_t width = 0;
  int64_t height = 0;
  bool hasSize = false;
  // The order of the fields here is the order of the members in the stored JSON text.
  ZJSON_FIELDS(Size, width, height, hasSize)
};

TEST_F(StoreTest, JsonValues) {
  auto store = Store::New(ctx_, db::Queries(*database_)).value();
  ASSERT_TRUE(store->SetJSON(ctx_, "setting.window_size", Size{1200, 800, true}));
  EXPECT_EQ(store->Get("setting.window_size"), R"({"width":1200,"height":800,"hasSize":true})");
  Size got;
  EXPECT_TRUE(store->GetJSON("setting.window_size", got).value());
  EXPECT_EQ(got.width, 1200);

  Size untouched{1, 2, true};
  // An absent key is a successful false that leaves the target alone, whereas text that does not
  // parse, below, is an error.
  EXPECT_FALSE(store->GetJSON("absent", untouched).value());
  EXPECT_EQ(untouched.width, 1);
  ASSERT_TRUE(store->Set(ctx_, "broken", "not json"));
  EXPECT_FALSE(store->GetJSON("broken", untouched).has_value());
}

}  // namespace
}  // namespace zentora::appconfig

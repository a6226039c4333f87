#include "base/error.h"

#include <gtest/gtest.h>

namespace zentora {
namespace {

Result<int> FailsWith(Error e) { return Fail(std::move(e)); }

Result<int> AddOne(Result<int> in) {
  int v = TRY(std::move(in));
  return v + 1;
}

Result<int> WrapStep(Result<int> in) {
  int v = TRY_WRAP(std::move(in), "load profile");
  return v;
}

TEST(ErrorTest, WrappedChainKeepsKindCodeAndText) {
  auto coded = Error::Coded(1003, "网络异常，请稍后再试");
  auto wrapped = coded.Wrap("list files").Wrap("expand folder");
  EXPECT_EQ(wrapped.Text(), R"(expand folder: list files: {"code":1003,"message":"网络异常，请稍后再试"})");
  ASSERT_TRUE(wrapped.AsCoded().has_value());
  EXPECT_EQ(wrapped.AsCoded()->code, 1003);
  EXPECT_TRUE(wrapped.Is(ErrorKind::kCoded));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kNoRows));
}

TEST(ErrorTest, NoRowsAndDatabaseCodeFoundThroughWrapping) {
  auto e = Error::NoRows().Wrap("get task");
  EXPECT_TRUE(e.Is(ErrorKind::kNoRows));
  EXPECT_FALSE(e.AsCoded().has_value());
  auto busy = Error::Database(5 | (1 << 8), "database is locked").Wrap("update");
  EXPECT_EQ(busy.DatabaseCode() & 0xff, 5);
  EXPECT_EQ(Error::Text("x").DatabaseCode(), 0);
}

TEST(ErrorTest, TryPropagatesAndWraps) {
  EXPECT_EQ(AddOne(41).value(), 42);
  auto failed = AddOne(FailsWith(Error::Cancelled()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrorKind::kCancelled));
  auto wrapped = WrapStep(FailsWith(Error::Text("boom")));
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().Text(), "load profile: boom");
}

}  // namespace
}  // namespace zentora

#include "internal/apperr/apperr.h"

#include <gtest/gtest.h>

namespace zentora::apperr {
namespace {

struct RemoteCase {
  int64_t server_code;
  std::string server_message;
  Code want_code;
  std::string want_message;
};

TEST(AppErrTest, RemoteErrorPrefersTableThenServerThenFallback) {
  const RemoteCase cases[] = {
      {176, "", 200176, "登录已过期，请重新登录"},
      {2, "wrong password, try again", 200002, "用户名或密码错误,请重试"},
      {3, "", 200003, "用户名或密码错误,请重试"},
      {160, "x", 200160, "操作失败，请勿在短时间内重复操作"},
      {215, "", 200215, "当前状态不允许保存快照"},
      {999, "  服务器繁忙  ", 200999, "服务器繁忙"},
      {999, "", 200999, "操作失败"},
      {999, " \t\u3000", 200999, "操作失败"},
      {-5, "neg", 199995, "neg"},
  };
  for (const auto& c : cases) {
    auto e = RemoteError(c.server_code, c.server_message);
    EXPECT_EQ(e.code, c.want_code) << c.server_code;
    EXPECT_EQ(e.message, c.want_message) << c.server_code;
  }
}

TEST(AppErrTest, TextFormIsCompactJsonWithHtmlEscapes) {
  EXPECT_EQ(New(1003, "网络异常，请稍后再试").Text(), R"({"code":1003,"message":"网络异常，请稍后再试"})");
  EXPECT_EQ(New(1001, "<b>x</b> & \"y\"").Text(),
            R"({"code":1001,"message":"\u003cb\u003ex\u003c/b\u003e \u0026 \"y\""})");
  EXPECT_EQ(New(1001, "  keep  ").message, "  keep  ");
}

TEST(AppErrTest, CodesAndExpiry) {
  EXPECT_EQ(RemoteCode(46), 200046);
  EXPECT_TRUE(IsRemoteAuthTokenExpired(176));
  EXPECT_FALSE(IsRemoteAuthTokenExpired(175));
}

}  // namespace
}  // namespace zentora::apperr

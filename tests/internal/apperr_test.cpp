/*
 * Checks how a server's failure code becomes the application's coded error. The code is 200000
 * plus the server's, and the message comes from a fixed table, else from the server's trimmed
 * text, else from a general one. RemoteFailure wraps the same coded error and adds a kind that
 * callers can test for.
 */
#include "internal/apperr/apperr.h"

#include <gtest/gtest.h>

#include <optional>

namespace zentora::apperr {
namespace {

struct RemoteCase {
  int64_t server_code;
  std::string server_message;
  Code want_code;
  std::string want_message;
};

// For code 2 the table's text wins over the server's. Code 999 is not in the table, so its server
// text is used, and blanks alone, the wide space U+3000 included, count as no text. A negative
// code is added like any other: 200000 - 5 = 199995.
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

// The failure a server code is born as: RemoteError's coded error, with the
// kind its answer gives it.
TEST(AppErrTest, RemoteFailureCarriesTheKindOfItsAnswer) {
  struct KindCase {
    int64_t server_code;
    std::string server_message;
    std::optional<ErrorKind> kind;
  };
  const KindCase cases[] = {
      {54, "", ErrorKind::kAlreadyExists},
      {174, "", ErrorKind::kAlreadyExists},  // the table's text says it exists
      {999, "文件夹已存在", ErrorKind::kAlreadyExists},
      {7, "", ErrorKind::kPermissionDenied},
      {51, "", ErrorKind::kPermissionDenied},
      {55, "", ErrorKind::kPermissionDenied},
      {15, "file not found", ErrorKind::kNotFound},
      {176, "", std::nullopt},
      {999, "服务器繁忙", std::nullopt},
  };
  const ErrorKind all[] = {ErrorKind::kNotFound, ErrorKind::kPermissionDenied, ErrorKind::kAlreadyExists};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_code);
    auto e = RemoteFailure(c.server_code, c.server_message);
    ASSERT_TRUE(e.AsCoded().has_value());
    EXPECT_EQ(*e.AsCoded(), RemoteError(c.server_code, c.server_message));
    EXPECT_EQ(e.Text(), RemoteError(c.server_code, c.server_message).Text());
    // An empty optional equals no kind, so cases without a kind need Is to be false for all three.
    for (auto k : all) EXPECT_EQ(e.Is(k), c.kind == k) << static_cast<int>(k);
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

#include "services/fs/grant.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace zentora::fs {
namespace {

std::string B64URL(std::string_view s) {
  auto out = encoding::Base64Encode(s);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

TEST(GrantTokenTest, FirstNonEmptyStringInTopDataThenResult) {
  struct Case {
    const char* name;
    const char* reply;
    const char* want;
  } cases[] = {
      {"top_token", R"({"code":0,"token":"a"})", "a"},
      {"top_auth_token", R"({"authToken":" b "})", "b"},
      {"token_before_auth_token", R"({"authToken":"b","token":"a"})", "a"},
      {"data_auth_token_between_blanks", R"({"data":{"authToken":"  t  "}})", "t"},
      {"non_string_counts_as_absent", R"({"token":5,"data":{"token":"d"}})", "d"},
      {"blank_counts_as_absent", R"({"token":"  ","result":{"authToken":"r"}})", "r"},
      {"data_before_result", R"({"data":{"token":"d"},"result":{"token":"r"}})", "d"},
      {"data_not_an_object", R"({"data":"x","result":{"token":"r"}})", "r"},
      {"none", R"({"code":0,"data":{"expires":3}})", ""},
      {"not_an_object", R"(["token"])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findGrantToken(json::Parse(c.reply).value()), c.want) << c.name;
  }
}

TEST(TokenExpiryTest, ReadsExpFromAJwtPayload) {
  auto jwt = [](std::string payload, bool url_safe = true) {
    auto p = url_safe ? B64URL(payload) : encoding::Base64Encode(payload);
    if (!url_safe) {
      while (!p.empty() && p.back() == '=') p.pop_back();
    }
    return "h." + p + ".s";
  };
  EXPECT_EQ(tokenExpiryUnix(jwt(R"({"exp":1700000000})")), 1700000000);
  EXPECT_EQ(tokenExpiryUnix("h." + B64URL(R"({"exp":42})")), 42);  // two parts are enough
  // A payload whose URL-safe reading fails is read in the standard alphabet.
  std::string std_payload = R"({"exp":77,"n":"??>>"})";
  ASSERT_NE(encoding::Base64Encode(std_payload).find_first_of("+/"), std::string::npos);
  EXPECT_EQ(tokenExpiryUnix(jwt(std_payload, false)), 77);

  for (auto token : {std::string("opaque"), jwt(R"({"exp":0})"), jwt(R"({"exp":-5})"), jwt(R"({"exp":1.5e9})"),
                     jwt(R"({"exp":"1700000000"})"), jwt(R"({"sub":"u"})"), jwt("not json"),
                     "h." + encoding::Base64Encode(R"({"exp":99})") + ".s"}) {
    EXPECT_FALSE(tokenExpiryUnix(token)) << token;
  }
}

TEST(TokenExpiryTest, AnyExpiryBecomesATimeInOrderWithoutOverflow) {
  using std::chrono::system_clock;
  EXPECT_EQ(system_clock::to_time_t(timeFromUnixSeconds(1700000000)), 1700000000);
  // Year 3000, and the largest second a JWT may name: both far ahead, in order.
  auto y3000 = timeFromUnixSeconds(32503680000);
  auto last = timeFromUnixSeconds(INT64_MAX);
  EXPECT_GT(y3000, timeFromUnixSeconds(1700000000) + std::chrono::hours(24 * 365 * 200));
  EXPECT_GE(last, y3000);
  EXPECT_GT(last - system_clock::now(), std::chrono::minutes(5));
}

TEST(PrivilegeTest, TeamWriteReadAndEverythingElsePersonal) {
  EXPECT_EQ(resolvePrivilegeType({1, "team", 5, "write"}), 19);
  EXPECT_EQ(resolvePrivilegeType({1, "team", 5, "read"}), 18);
  EXPECT_EQ(resolvePrivilegeType({1, "personal", 0, "write"}), 17);
  EXPECT_EQ(resolvePrivilegeType({1, "personal", 0, "read"}), 17);
}

}  // namespace
}  // namespace zentora::fs

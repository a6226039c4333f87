/*
 * Checks which user id UserIDFromToken finds in a dotted token. Token wraps claims JSON as the
 * middle segment, and each table row pairs a token with the id expected from it. An empty expected
 * id stands for a token that yields none.
 */
#include "services/auth/claims.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace zentora::auth {
namespace {

std::string B64URL(std::string_view data, bool pad) {
  auto text = encoding::Base64Encode(data);
  // The swap keeps the length, so padding can still be stripped from the end afterwards. The
  // "?>?>" claim in the table encodes to both '/' and '+', so it exercises both replacements.
  for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!pad) {
    while (!text.empty() && text.back() == '=') text.pop_back();
  }
  return text;
}

std::string Token(std::string_view claims, bool pad = false) { return "h." + B64URL(claims, pad) + ".sig"; }

struct Case {
  std::string name;
  std::string token;
  std::string want;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UserIDFromTokenTest : public ::testing::TestWithParam<Case> {};

TEST_P(UserIDFromTokenTest, Case) { EXPECT_EQ(UserIDFromToken(GetParam().token), GetParam().want); }

// Fractions are cut toward zero: 42.9 gives 42 and -3.7 gives -3. Key priority beats position, so
// user_id 9 wins although sub and id come earlier. Blank text and false are skipped, leaving id 5.
INSTANTIATE_TEST_SUITE_P(
    Table, UserIDFromTokenTest,
    ::testing::Values(Case{"number_fraction_is_cut", Token(R"({"user_id":42.9})"), "42"},
                      Case{"sub_text_trimmed", Token(R"({"sub":" u1 "})"), "u1"}, Case{"no_dot", "abcdef", ""},
                      Case{"padded_base64", Token(R"({"uid":7})", true), "7"},
                      Case{"url_safe_characters", Token(R"({"userId":"?>?>"})"), "?>?>"},
                      Case{"order_user_id_first", Token(R"({"sub":"s","id":3,"user_id":9})"), "9"},
                      Case{"blank_claim_falls_through", Token(R"({"user_id":"  ","uid":false,"id":5})"), "5"},
                      Case{"user_object_id", Token(R"({"user":{"id":77}})"), "77"},
                      Case{"user_not_object", Token(R"({"user":77})"), ""},
                      Case{"negative_fraction", Token(R"({"id":-3.7})"), "-3"}, Case{"not_json", Token("not json"), ""},
                      Case{"json_list", Token("[1]"), ""}, Case{"bad_base64", "a.@@@.c", ""},
                      Case{"standard_alphabet_refused", "a." + encoding::Base64Encode("{\"id\":\"?>?>\"}") + ".c", ""},
                      Case{"blanks_around_token", "  " + Token(R"({"id":1})") + "  ", "1"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentora::auth

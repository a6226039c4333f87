/*
 * Checks the lenient readers that turn loosely typed JSON values into integers, booleans and
 * texts, and the lookup that picks the first usable key of an object. The integer and boolean
 * tables hold JSON source text, which is parsed and passed by pointer, while the lookup and text
 * tests build their values inline. Unusable input gives an empty result, false, a null pointer or
 * empty text rather than an error.
 */
#include "internal/loose/loose.h"

#include <gtest/gtest.h>

namespace zentora::loose {
namespace {

struct IntCase {
  std::string name;
  // Must be valid JSON, so text rows carry their own quotes inside the raw string.
  std::string value;  // JSON text
  std::optional<int64_t> want;
};
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }

class ReadInt64Test : public ::testing::TestWithParam<IntCase> {};

TEST_P(ReadInt64Test, Case) {
  auto v = json::Parse(GetParam().value).value();
  EXPECT_EQ(ReadInt64(&v), GetParam().want);
}

// Halves round away from zero, in numbers and texts alike: 2.5 gives 3, -2.5 gives -3 and "41.5"
// gives 42. Values outside the int64 range give no value instead of wrapping. The int64_max row
// must come back exact, which a detour through double would break by rounding it up to 2^63.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadInt64Test,
    ::testing::Values(IntCase{"integer", "42", 42}, IntCase{"negative", "-7", -7},
                      IntCase{"half_rounds_away_up", "2.5", 3}, IntCase{"half_rounds_away_down", "-2.5", -3},
                      IntCase{"fraction_41_5", "41.5", 42}, IntCase{"fraction_below_half", "1.49", 1},
                      IntCase{"text_digits_with_blanks", R"(" 12 ")", 12}, IntCase{"text_plus_sign", R"("+5")", 5},
                      IntCase{"text_fraction", R"("41.5")", 42}, IntCase{"text_exponent", R"("1e3")", 1000},
                      IntCase{"text_ideographic_space",
                              "\"\u3000"
                              "9\"",
                              9},
                      IntCase{"text_not_a_number", R"("abc")", std::nullopt},
                      IntCase{"text_empty", R"("  ")", std::nullopt}, IntCase{"text_inf", R"("inf")", std::nullopt},
                      IntCase{"text_nan", R"("NaN")", std::nullopt},
                      IntCase{"text_too_large", R"("99999999999999999999")", std::nullopt},
                      IntCase{"number_too_large", "1e30", std::nullopt},
                      IntCase{"unsigned_too_large", "18446744073709551615", std::nullopt},
                      IntCase{"int64_max", "9223372036854775807", INT64_MAX}, IntCase{"boolean", "true", std::nullopt},
                      IntCase{"null", "null", std::nullopt}, IntCase{"object", "{}", std::nullopt},
                      IntCase{"list", "[1]", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ReadInt64, MissingValue) { EXPECT_EQ(ReadInt64(nullptr), std::nullopt); }

struct BoolCase {
  std::string name;
  std::string value;
  // There is no third state: input that is not recognised as true reads as false.
  bool want;
};
void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.name; }

class ReadBoolTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(ReadBoolTest, Case) {
  auto v = json::Parse(GetParam().value).value();
  EXPECT_EQ(ReadBool(&v), GetParam().want);
}

// This is not C truthiness, since 2 is false. Texts are trimmed and compared without regard to
// case, so " TRUE " counts while "yes" does not.
INSTANTIATE_TEST_SUITE_P(Table, ReadBoolTest,
                         ::testing::Values(BoolCase{"true", "true", true}, BoolCase{"false", "false", false},
                                           BoolCase{"one", "1", true}, BoolCase{"one_float", "1.0", true},
                                           BoolCase{"two", "2", false}, BoolCase{"text_true", R"(" TRUE ")", true},
                                           BoolCase{"text_one", R"("1")", true},
                                           BoolCase{"text_yes", R"("yes")", false}, BoolCase{"object", "{}", false}),
                         [](const auto& info) { return info.param.name; });

TEST(FirstValue, FirstPresentNonNullKeyWins) {
  auto obj = json::Parse(R"({"a":null,"b":0,"c":5})").value();
  // Null under "a" is skipped, but 0 under "b" counts as present and wins over 5.
  EXPECT_EQ(*FirstValue(obj, {"a", "b", "c"}), 0);
  EXPECT_EQ(*FirstValue(obj, {"x", "c"}), 5);
  EXPECT_EQ(FirstValue(obj, {"a", "x"}), nullptr);
  auto list = json::Parse("[1]").value();
  EXPECT_EQ(FirstValue(list, {"a"}), nullptr);
  EXPECT_EQ(FirstValue(nullptr, {"a"}), nullptr);
}

// A number and a missing value both give empty text, so a caller cannot tell them from a text that
// is really empty.
TEST(Text, OnlyTexts) {
  auto s = json::Value("x");
  auto n = json::Value(1);
  EXPECT_EQ(Text(&s), "x");
  EXPECT_EQ(Text(&n), "");
  EXPECT_EQ(Text(nullptr), "");
}

}  // namespace
}  // namespace zentora::loose

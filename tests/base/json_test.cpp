/*
 * Pins the JSON layer between C++ structs and text. The structs list their fields through macros,
 * and the tests encode or decode them whole, so one Outer exercises nested lists, maps, optionals
 * and raw values together. Written output is compared with exact text, which fixes field order,
 * map order and escaping. Reading is checked for what it tolerates (other letter case, unknown
 * names, absent fields, null, broken UTF-8) and for what fails the entire decode, such as wrong
 * types, overflow or too deep nesting.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace zentora::json {
namespace {

struct Inner {
  std::string label;
  int64_t weight = 0;
  ZJSON_FIELDS(Inner, label, weight)
};

struct Outer {
  std::string scopeType;
  int64_t teamId = 0;
  // Narrower than teamId: 4294967296 (2^32) must fail to decode here, though an int64_t could hold
  // it.
  int domain = 0;
  bool hasSelection = false;
  double ratio = 0;
  std::vector<Inner> lines;
  std::map<std::string, int64_t> counts;
  // Written as null when empty. Reading null empties it, whereas null leaves the plain fields as
  // they were.
  std::optional<std::string> note;
  Value raw;
  ZJSON_FIELDS(Outer, scopeType, teamId, domain, hasSelection, ratio, lines, counts, note, raw)
};

// Spells out the JSON names, as parent_id differs from its member. An empty reason is left out of
// the text; parent_id has no such flag and is written even when 0.
struct Renamed {
  int64_t parentId = 0;
  std::string reason;
  ZJSON_NAMED(F("parent_id", &Renamed::parentId), F("reason", &Renamed::reason, /*omit_empty=*/true))
};

TEST(JsonTest, WritesDeclarationOrderSortedMapsCompactAndEscaped) {
  Outer o;
  o.scopeType = "<team> & co";
  // This is 2^53 + 1; a detour through a double would turn the final 3 into a 2.
  o.teamId = 9007199254740993;  // beyond a double's exact range
  o.lines = {{"a", 1}};
  o.counts = {{"zeta", 1}, {"alpha", 2}};
  o.raw = Value::parse(R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(Encode(o).value(), R"({"scopeType":"\u003cteam\u003e \u0026 co","teamId":9007199254740993,"domain":0,)"
                               R"("hasSelection":false,"ratio":0.0,"lines":[{"label":"a","weight":1}],)"
                               R"("counts":{"alpha":2,"zeta":1},"note":null,"raw":{"a":[true,null],"b":1}})");
}

TEST(JsonTest, OmitEmptyAndInvalidUtf8AndLineSeparators) {
  EXPECT_EQ(Encode(Renamed{7, ""}).value(), R"({"parent_id":7})");
  EXPECT_EQ(Encode(Renamed{0, "a\xffz"}).value(), "{\"parent_id\":0,\"reason\":\"a\xef\xbf\xbdz\"}");
  // The raw literal holds the escape as six plain characters, so the separator must leave as an
  // escape although its UTF-8 is valid.
  EXPECT_EQ(QuoteString("x\u2028y"), R"("x\u2028y")");
}

TEST(JsonTest, NonFiniteNumbersFailToEncode) {
  Outer o;
  // JSON has no form for NaN, so encoding has to report an error.
  o.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(Encode(o).has_value());
}

TEST(JsonTest, ReadsCaseInsensitivelyIgnoringUnknownAndKeepingAbsent) {
  Outer o;
  o.domain = 5;
  auto ok = DecodeInto(R"({"SCOPETYPE":"team","teamid":12,"extra":{"x":1},"note":"n","LINES":[{"Label":"x"}]})", o);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(o.scopeType, "team");
  EXPECT_EQ(o.teamId, 12);
  EXPECT_EQ(o.domain, 5);  // absent: kept
  EXPECT_EQ(o.note, "n");
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(o.lines[0].label, "x");
}

TEST(JsonTest, ExactNameWinsOverFoldedName) {
  struct Two {
    int64_t id = 0;
    int64_t ID = 0;
    ZJSON_FIELDS(Two, id, ID)
  };
  // Both members fold to the same letters and the text gives ID first, so taking the first folded
  // match would put 2 into id.
  auto t = Decode<Two>(R"({"ID":2,"id":1})").value();
  EXPECT_EQ(t.id, 1);
  EXPECT_EQ(t.ID, 2);
}

struct MismatchCase {
  const char* name;
  const char* text;
};

TEST(JsonTest, TypeMismatchFailsWholeDecode) {
  // A value of the wrong form fails even where it could be converted: 2.0 is refused for an
  // integer although it is whole.
  const MismatchCase cases[] = {
      {"string into integer", R"({"teamId":"12"})"},
      {"fraction into integer", R"({"teamId":1.5})"},
      {"float form into integer", R"({"teamId":2.0})"},
      {"number into string", R"({"scopeType":3})"},
      {"number into bool", R"({"hasSelection":1})"},
      {"overflow of int", R"({"domain":4294967296})"},
      {"object into list", R"({"lines":{}})"},
      {"nested mismatch", R"({"lines":[{"weight":"x"}]})"},
      {"array at top", R"([1,2])"},
      {"syntax error", R"({"teamId":)"},
      {"empty text", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Decode<Outer>(c.text).has_value()) << c.name;
  }
}

TEST(JsonTest, NullLeavesFieldsAlone) {
  Outer o;
  o.scopeType = "keep";
  o.note = "x";
  ASSERT_TRUE(DecodeInto(R"({"scopeType":null,"teamId":null,"note":null})", o));
  EXPECT_EQ(o.scopeType, "keep");
  EXPECT_FALSE(o.note.has_value());
}

// ---------------------------------------------------------------- outside input

struct Utf8Case {
  // Becomes part of the test's name, so it must be unique in the list and use only letters, digits
  // and underscores.
  const char* name;
  std::string inside;  // the JSON string's content as sent
  std::string want;    // the decoded text
};
// GoogleTest prints parameters with this; the name stands in for bytes that may not be valid
// UTF-8.
std::ostream& operator<<(std::ostream& os, const Utf8Case& c) { return os << c.name; }

class InvalidUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// Every broken sequence reads as U+FFFD (EF BF BD) instead of failing the
// whole reply, as writing already does.
TEST_P(InvalidUtf8, ReadsAsReplacementCharacter) {
  const auto& c = GetParam();
  auto inner = Decode<Inner>("{\"label\":\"" + c.inside + "\",\"weight\":3}");
  ASSERT_TRUE(inner.has_value()) << inner.error().Text();
  EXPECT_EQ(inner->label, c.want);
  EXPECT_EQ(inner->weight, 3);
}

// A valid start cut short gives one replacement for the whole piece, as E4 B8 does. Bytes that
// cannot form a sequence are replaced singly: C0 AF gives two, ED A0 80 three, F4 90 80 80 four. A
// surrogate pair escape joins into one character, while half a pair becomes one U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    JsonTest, InvalidUtf8,
    ::testing::Values(Utf8Case{"stray_continuation", "a\x80z", "a\xEF\xBF\xBDz"},
                      Utf8Case{"invalid_lead", "a\xFFz", "a\xEF\xBF\xBDz"},
                      Utf8Case{"cut_at_the_end", "ab\xE4\xB8", "ab\xEF\xBF\xBD"},
                      Utf8Case{"cut_before_ascii", "\xE4\xB8z", "\xEF\xBF\xBDz"},
                      Utf8Case{"overlong_slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Utf8Case{"encoded_surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Utf8Case{"beyond_unicode", "\xF4\x90\x80\x80",
                               "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Utf8Case{"latin1_name", "caf\xE9.txt", "caf\xEF\xBF\xBD.txt"},
                      Utf8Case{"valid_chinese_kept", "\xE6\x96\x87\xE4\xBB\xB6", "\xE6\x96\x87\xE4\xBB\xB6"},
                      Utf8Case{"lone_high_surrogate_escape", "\\ud800x", "\xEF\xBF\xBDx"},
                      Utf8Case{"lone_low_surrogate_escape", "\\uDC00", "\xEF\xBF\xBD"},
                      Utf8Case{"surrogate_pair_escape_kept", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonTest, OneBadNameDoesNotFailAListing) {
  auto items = Decode<std::vector<Inner>>("[{\"label\":\"ok\"},{\"label\":\"bad\xFE\"},{\"label\":\"fine\"}]");
  ASSERT_TRUE(items.has_value()) << items.error().Text();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[1].label, "bad\xEF\xBF\xBD");
  EXPECT_EQ((*items)[2].label, "fine");
}

struct DepthCase {
  const char* name;
  std::string text;
  bool accepted;
};
std::ostream& operator<<(std::ostream& os, const DepthCase& c) { return os << c.name; }

// Puts depth copies of open and close around inner. The result has depth levels only if open adds
// one and inner none: two rounds of [{"k": around [] make five.
std::string Nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

class NestingLimit : public ::testing::TestWithParam<DepthCase> {};

// Input nested deeper than 512 levels is refused while it is read, with a
// clear text, before anything walks it recursively.
TEST_P(NestingLimit, RefusesMoreThan512Levels) {
  const auto& c = GetParam();
  auto v = Parse(c.text);
  if (c.accepted) {
    EXPECT_TRUE(v.has_value()) << v.error().Text();
  } else {
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Text(), "JSON nested deeper than 512 levels");
  }
}

// Brackets inside a string do not count, even after an escaped quote. The unclosed flood must give
// the depth message and not a syntax error, so the refusal has to come before the end of the text
// is reached.
INSTANTIATE_TEST_SUITE_P(JsonTest, NestingLimit,
                         ::testing::Values(DepthCase{"arrays_512", Nested(512, "[", "", "]"), true},
                                           DepthCase{"arrays_513", Nested(513, "[", "", "]"), false},
                                           DepthCase{"objects_512", Nested(512, "{\"a\":", "1", "}"), true},
                                           DepthCase{"objects_513", Nested(513, "{\"a\":", "1", "}"), false},
                                           DepthCase{"mixed_513", Nested(257, "[{\"k\":", "[]", "}]"), false},
                                           DepthCase{"brackets_inside_text_do_not_count",
                                                     "[\"" + std::string(2000, '[') + "\\\"{{{\"]", true},
                                           DepthCase{"args_of_131000_arrays", "[" + Nested(131000, "[", "", "]") + "]",
                                                     false},
                                           DepthCase{"unclosed_flood", std::string(300000, '['), false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::json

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
  int domain = 0;
  bool hasSelection = false;
  double ratio = 0;
  std::vector<Inner> lines;
  std::map<std::string, int64_t> counts;
  std::optional<std::string> note;
  Value raw;
  ZJSON_FIELDS(Outer, scopeType, teamId, domain, hasSelection, ratio, lines, counts, note, raw)
};

struct Renamed {
  int64_t parentId = 0;
  std::string reason;
  ZJSON_NAMED(F("parent_id", &Renamed::parentId), F("reason", &Renamed::reason, /*omit_empty=*/true))
};

TEST(JsonTest, WritesDeclarationOrderSortedMapsCompactAndEscaped) {
  Outer o;
  o.scopeType = "<team> & co";
  o.teamId = 9007199254740993;  // beyond a double's exact range
  o.lines = {{"a", 1}};
  o.counts = {{"zeta", 1}, {"alpha", 2}};
  o.raw = Value::parse(R"({"b":1,"a":[true,null]})");
  EXPECT_EQ(Encode(o).value(),
            R"({"scopeType":"\u003cteam\u003e \u0026 co","teamId":9007199254740993,"domain":0,)"
            R"("hasSelection":false,"ratio":0.0,"lines":[{"label":"a","weight":1}],)"
            R"("counts":{"alpha":2,"zeta":1},"note":null,"raw":{"a":[true,null],"b":1}})");
}

TEST(JsonTest, OmitEmptyAndInvalidUtf8AndLineSeparators) {
  EXPECT_EQ(Encode(Renamed{7, ""}).value(), R"({"parent_id":7})");
  EXPECT_EQ(Encode(Renamed{0, "a\xffz"}).value(), "{\"parent_id\":0,\"reason\":\"a\xef\xbf\xbdz\"}");
  EXPECT_EQ(QuoteString("x\u2028y"), R"("x\u2028y")");
}

TEST(JsonTest, NonFiniteNumbersFailToEncode) {
  Outer o;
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
  auto t = Decode<Two>(R"({"ID":2,"id":1})").value();
  EXPECT_EQ(t.id, 1);
  EXPECT_EQ(t.ID, 2);
}

struct MismatchCase {
  const char* name;
  const char* text;
};

TEST(JsonTest, TypeMismatchFailsWholeDecode) {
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

TEST(JsonTest, DeepNestingDoesNotCrash) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = Parse(deep);
  EXPECT_TRUE(v.has_value());
}

}  // namespace
}  // namespace zentora::json

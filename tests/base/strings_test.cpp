/*
 * Checks the text helpers: trimming that knows Unicode blanks, splitting, joining, replacing,
 * comparing without case and validating UTF-8.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace zentora::strings {
namespace {

struct TrimCase {
  std::string in;
  std::string want;
};

TEST(StringsTest, TrimSpaceHandlesUnicodeBlanks) {
  const TrimCase cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\r a\v\f", "a"},
      {"\u3000中文\u3000", "中文"},
      {"\u00a0x\u2009", "x"},
      {"中", "中"},
      {"\xff ", "\xff"},  // invalid UTF-8 is kept, only blanks go
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << "input: " << c.in;
}

TEST(StringsTest, SplitJoinReplace) {
  // Two separators in a row enclose an empty piece, which is kept.
  EXPECT_EQ(Split("a/b//c", "/"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_TRUE(EqualFold("ScopeType", "scopetype"));
  EXPECT_FALSE(EqualFold("scope", "scopes"));
  EXPECT_TRUE(ValidUTF8("中文"));
  // C3 opens a two-byte sequence, but 28 is not a continuation byte.
  EXPECT_FALSE(ValidUTF8("\xc3\x28"));
}

}  // namespace
}  // namespace zentora::strings

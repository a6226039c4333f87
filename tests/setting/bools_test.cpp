/*
 * Runs one table of spellings through both boolean parsers and compares each answer, where an
 * empty optional means the text was not recognised.
 */
#include "internal/appconfig/bools.h"

#include <gtest/gtest.h>

namespace zentora::appconfig {
namespace {

struct BoolCase {
  // Neither parser accepts everything the other does: "t" is read only by the strict one, "on" and
  // " yes " only by the lenient one.
  const char* text;
  std::optional<bool> lenient;
  std::optional<bool> strict;
};

TEST(BoolsTest, LenientAndStrictReadings) {
  const BoolCase cases[] = {
      {"1", true, true},        {"0", false, false},         {"true", true, true},
      {"True", true, true},     {"TRUE", true, true},        {"tRuE", true, std::nullopt},
      {" yes ", true, std::nullopt}, {"Y", true, std::nullopt}, {"on", true, std::nullopt},
      {"t", std::nullopt, true}, {"F", std::nullopt, false},  {"off", false, std::nullopt},
      {"No", false, std::nullopt}, {"", std::nullopt, std::nullopt}, {"maybe", std::nullopt, std::nullopt},
      {" true", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLenientBool(c.text), c.lenient) << '"' << c.text << '"';
    EXPECT_EQ(ParseStrictBool(c.text), c.strict) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace zentora::appconfig

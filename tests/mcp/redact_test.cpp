/*
 * Feeds JSON text to FilterSecretKeys and compares the entire answer, byte for byte, with the
 * expected string. One parameterised body serves two tables, one of accepted inputs and one of
 * refused inputs. The body folds output and error text into a single string, so a row that should
 * fail cannot pass by producing output, nor the other way round. Rows share no state and can run
 * in any order.
 */
#include "internal/mcp/redact.h"

#include <gtest/gtest.h>

#include <ostream>

namespace zentora::mcp {
namespace {

// One table row. The name also becomes part of the test's name, so it may hold only letters,
// digits and underscores and must be unique within its table.
struct FilterCase {
  const char* name;
  std::string input;
  std::string want;  // the output, or "error: <text>"
  // GoogleTest prints the parameter through this operator when a row fails; without it the report
  // would show the raw bytes of the struct.
  friend std::ostream& operator<<(std::ostream& os, const FilterCase& c) { return os << c.name; }
};

class ResultFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ResultFilter, DropsSecretMembersAndCopiesTheRest) {
  const auto& c = GetParam();
  auto r = FilterSecretKeys(c.input);
  // The error is read only when r holds no value, and its text gets the same "error: " prefix as
  // the rows of the second table.
  EXPECT_EQ(r ? *r : "error: " + r.error().Text(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ResultFilter,
    ::testing::Values(FilterCase{"string", R"("a b")", R"("a b")"}, FilterCase{"number", "-1.5e3", "-1.5e3"},
                      FilterCase{"true", "true", "true"}, FilterCase{"false", "false", "false"},
                      FilterCase{"null", "null", "null"}, FilterCase{"empty_object", "{}", "{}"},
                      FilterCase{"empty_array", "[]", "[]"},
                      FilterCase{"nested", R"({"user":{"name":"a","password":1},"list":[{"secretKey":2,"id":3}]})",
                                 R"({"user":{"name":"a"},"list":[{"id":3}]})"},
                      FilterCase{"first_middle_last", R"({"token":1,"a":1,"token":2,"b":3,"apiKey":4})",
                                 R"({"a":1,"b":3})"},
                      FilterCase{"only_secrets", R"({"Authorization":"x","s3_secret_access_key":"y"})", "{}"},
                      FilterCase{"escaped_secret_key", R"({"\u0074oken":1,"a":2})", R"({"a":2})"},
                      FilterCase{"escaped_key_copied_as_it_stands", R"({"n\u0061me":1})", R"({"n\u0061me":1})"},
                      FilterCase{"undecodable_key_counts_as_empty", R"({"\uZZZZ":1})", R"({"\uZZZZ":1})"},
                      FilterCase{"skipped_value_with_brackets_and_quotes_in_strings",
                                 R"({"password":{"x":"}]\"{","y":[1,{"z":"]"}]},"b":1})", R"({"b":1})"},
                      FilterCase{"skipped_scalar_token", R"({"token":12.5e1,"b":"c"})", R"({"b":"c"})"},
                      FilterCase{"prefix_word_stays", R"({"tokenCount":1,"passwordHint":"h"})",
                                 R"({"tokenCount":1,"passwordHint":"h"})"},
                      FilterCase{"indented_comes_out_compact", "{\n  \"a\" : [ 1 ,\t2 ],\r\n  \"s\": \"x  y\"\n}\n",
                                 R"({"a":[1,2],"s":"x  y"})"},
                      FilterCase{"malformed_number_copied", R"([1.2.3,-])", R"([1.2.3,-])"},
                      FilterCase{"trailing_whitespace_accepted", "{} \n", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row breaks the input at one point and pins the exact message for it. Where the text ends
// matters: "[1" stops after an element and reports the array, while "[1," stops where a value is
// due and reports the JSON. The last three rows show that a dropped value must still be well
// formed enough to find its end; in {"token":{"a":"x} the brace lies inside the open string and
// closes nothing.
INSTANTIATE_TEST_SUITE_P(
    Errors, ResultFilter,
    ::testing::Values(FilterCase{"trailing_data", "{}{}", "error: redact: trailing data after JSON value"},
                      FilterCase{"end_of_json", "", "error: redact: unexpected end of JSON"},
                      FilterCase{"end_of_json_after_colon", R"({"a":)", "error: redact: unexpected end of JSON"},
                      FilterCase{"unterminated_string", R"(["abc)", "error: redact: unterminated string"},
                      FilterCase{"invalid_literal", "[tru]", "error: redact: invalid JSON literal"},
                      FilterCase{"invalid_value", "[,1]", "error: redact: invalid JSON value"},
                      FilterCase{"end_of_object", "{", "error: redact: unexpected end of object"},
                      FilterCase{"expected_key", R"({"a":1,})", "error: redact: expected object key"},
                      FilterCase{"unterminated_key", R"({"ab)", "error: redact: unterminated key"},
                      FilterCase{"expected_colon", R"({"a" 1})", "error: redact: expected ':'"},
                      FilterCase{"expected_comma_or_brace", R"({"a":1 "b":2})", "error: redact: expected ',' or '}'"},
                      FilterCase{"end_of_array", "[1,", "error: redact: unexpected end of JSON"},
                      FilterCase{"end_of_array_after_element", "[1", "error: redact: unexpected end of array"},
                      FilterCase{"expected_comma_or_bracket", "[1 2]", "error: redact: expected ',' or ']'"},
                      FilterCase{"unbalanced_skip", R"({"token":{"a":[1})", "error: redact: unbalanced JSON"},
                      FilterCase{"unterminated_string_in_skip", R"({"token":{"a":"x})",
                                 "error: redact: unterminated string"},
                      FilterCase{"empty_skipped_value", R"({"token":,"a":1})", "error: redact: invalid JSON value"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::mcp

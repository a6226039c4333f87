/*
 * Tests the steps that a tool call passes through, from reading its arguments to encoding its
 * answer. One table feeds JSON text to the argument readers, and another resolves a scope from the
 * arguments and the stored selection. The wrapper tests then add a small tool to a registry and
 * follow a call through decoding, type check, write gate, handler and encoding; a counter in the
 * handler tells whether it ran. Refusals come back as results marked as errors, while a reply that
 * cannot be encoded fails the call itself. The last tests expect a faulty tool declaration to end
 * the process.
 */
#include "internal/mcp/tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ostream>

#include "mcp/settings_fixture.h"
#include "tools/tools.h"

namespace zentora::mcp {
namespace {

// Unwraps the parse without a check, so even a case about a wrong type needs text that is valid
// JSON.
json::Value J(std::string_view text) { return json::Parse(text).value(); }

// These overloads turn a value or its error into one string, so that a single column of the table
// can expect either. The "error: " in front keeps a failure apart from a value with the same text.
std::string Show(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }
std::string Show(const Result<int64_t>& r) { return r ? std::to_string(*r) : "error: " + r.error().Text(); }
std::string Show(const std::vector<int64_t>& v) { return json::Dump(json::Value(v)); }

// ---------------------------------------------------------------- readers

struct ReaderCase {
  // Used as the suffix of the test's name as well, so it must be unique and hold nothing but
  // letters, digits and underscores.
  const char* name;
  const char* args;
  // Wraps a reader and turns what it returns into text. This is what lets readers of numbers,
  // lists, booleans and whole records share one table.
  std::function<std::string(const Args&)> read;
  std::string want;
  friend std::ostream& operator<<(std::ostream& os, const ReaderCase& c) { return os << c.name; }
};

class ArgumentReaders : public ::testing::TestWithParam<ReaderCase> {};

// The reader gets the parsed arguments directly, with no schema check before it. Wrong types
// therefore reach it, and the cases fix what it makes of them.
TEST_P(ArgumentReaders, ReadTheArgumentAsSpecified) {
  const auto& c = GetParam();
  EXPECT_EQ(c.read(J(c.args)), c.want);
}

// The lambda keeps the pointer and does not copy the text, so the key must outlive it. The string
// literals in the table do.
auto Int64Of(const char* key) {
  return [key](const Args& a) { return std::to_string(Int64Arg(a, key)); };
}

// Integers are read by value and never rounded: 3.7 gives 0, not 3, while -5.0 gives -5 and 1e3
// gives 1000. 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through one
// would return a neighbouring number. 9223372036854775807 is the largest 64-bit value; one more
// does not wrap round but gives 0. The plain reader thus cannot tell a bad value from a real 0,
// and the Required readers report 0 as missing.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentReaders,
    ::testing::Values(ReaderCase{"fraction_is_no_integer", R"({"teamId":3.7})", Int64Of("teamId"), "0"},
                      ReaderCase{"negative_fraction_is_no_integer", R"({"teamId":-2.9})", Int64Of("teamId"), "0"},
                      ReaderCase{"whole_number_with_a_fraction_part", R"({"teamId":-5.0})", Int64Of("teamId"), "-5"},
                      ReaderCase{"whole_number_with_an_exponent", R"({"teamId":1e3})", Int64Of("teamId"), "1000"},
                      ReaderCase{"number_as_text_is_zero", R"({"teamId":"3"})", Int64Of("teamId"), "0"},
                      ReaderCase{"absent_is_zero", R"({})", Int64Of("teamId"), "0"},
                      ReaderCase{"above_2_53_is_exact", R"({"n":9007199254740993})", Int64Of("n"), "9007199254740993"},
                      ReaderCase{"largest_64_bit_id_is_exact", R"({"n":9223372036854775807})", Int64Of("n"),
                                 "9223372036854775807"},
                      ReaderCase{"smallest_64_bit_integer_is_exact", R"({"n":-9223372036854775808})", Int64Of("n"),
                                 "-9223372036854775808"},
                      ReaderCase{"one_past_64_bits_is_no_integer", R"({"n":9223372036854775808})", Int64Of("n"), "0"},
                      ReaderCase{"far_beyond_64_bits_is_no_integer", R"({"n":1e30})", Int64Of("n"), "0"},
                      ReaderCase{"int_slice_drops_non_integers", R"({"chartTypes":[1,"2",3.9,4]})",
                                 [](const Args& a) { return Show(IntSliceArg(a, "chartTypes")); }, "[1,4]"},
                      ReaderCase{"int_slice_of_a_non_list_is_empty", R"({"chartTypes":"1,2"})",
                                 [](const Args& a) { return Show(IntSliceArg(a, "chartTypes")); }, "[]"},
                      ReaderCase{"string_is_untrimmed", R"({"s":"  a "})",
                                 [](const Args& a) { return StringArg(a, "s"); }, "  a "},
                      ReaderCase{"string_of_a_number_is_empty", R"({"s":5})",
                                 [](const Args& a) { return StringArg(a, "s"); }, ""},
                      ReaderCase{"bool_true", R"({"b":true})",
                                 [](const Args& a) { return BoolArg(a, "b") ? "true" : "false"; }, "true"},
                      ReaderCase{"bool_from_text_true_is_false", R"({"b":"true"})",
                                 [](const Args& a) { return BoolArg(a, "b") ? "true" : "false"; }, "false"},
                      ReaderCase{"bool_from_one_is_false", R"({"b":1})",
                                 [](const Args& a) { return BoolArg(a, "b") ? "true" : "false"; }, "false"},
                      ReaderCase{"required_string_trims", R"({"name":"  x  "})",
                                 [](const Args& a) { return Show(RequiredString(a, "name")); }, "x"},
                      ReaderCase{"required_string_of_blanks_is_missing", R"({"name":"   "})",
                                 [](const Args& a) { return Show(RequiredString(a, "name")); },
                                 "error: 缺少必填参数 name"},
                      ReaderCase{"required_raw_string_keeps_blanks", R"({"data":"  "})",
                                 [](const Args& a) { return Show(RequiredRawString(a, "data")); }, "  "},
                      ReaderCase{"required_raw_string_empty_is_missing", R"({"data":""})",
                                 [](const Args& a) { return Show(RequiredRawString(a, "data")); },
                                 "error: 缺少必填参数 data"},
                      ReaderCase{"required_int_negative_passes", R"({"teamId":-2})",
                                 [](const Args& a) { return Show(RequiredInt64(a, "teamId")); }, "-2"},
                      ReaderCase{"required_int_zero_is_missing", R"({"teamId":0})",
                                 [](const Args& a) { return Show(RequiredInt64(a, "teamId")); },
                                 "error: 缺少必填参数 teamId"},
                      ReaderCase{"required_int_from_text_is_missing", R"({"teamId":"3"})",
                                 [](const Args& a) { return Show(RequiredInt64(a, "teamId")); },
                                 "error: 缺少必填参数 teamId"},
                      ReaderCase{"decode_arg_absent_is_a_zero_record", R"({})",
                                 [](const Args& a) {
                                   // An absent argument is no error here: it decodes to a record
                                   // with its default values, hence the empty name and port 0. A
                                   // tool that needs the record has to check its members.
                                   auto p = DecodeArg<setting::ImportSourceProfile>(a, "profile");
                                   return p ? "name=" + p->Name + " port=" + std::to_string(p->SSHPort)
                                            : p.error().Text();
                                 },
                                 "name= port=0"},
                      ReaderCase{"decode_arg_null_is_a_zero_record", R"({"profile":null})",
                                 [](const Args& a) {
                                   // An explicit null is treated like an absent argument and does
                                   // not count as malformed.
                                   auto p = DecodeArg<setting::ImportSourceProfile>(a, "profile");
                                   return p ? "name=" + p->Name : p.error().Text();
                                 },
                                 "name="},
                      ReaderCase{"decode_arg_reads_members", R"({"profile":{"name":"box","sshPort":2222,"other":1}})",
                                 [](const Args& a) {
                                   // Members are matched by their JSON names, and the unknown
                                   // member "other" is passed over without an error.
                                   auto p = DecodeArg<setting::ImportSourceProfile>(a, "profile");
                                   return p ? "name=" + p->Name + " port=" + std::to_string(p->SSHPort)
                                            : p.error().Text();
                                 },
                                 "name=box port=2222"},
                      ReaderCase{"decode_arg_of_a_list_is_malformed", R"({"profile":[1]})",
                                 [](const Args& a) {
                                   auto p = DecodeArg<setting::ImportSourceProfile>(a, "profile");
                                   // Compares the first 30 bytes, not characters: the Chinese
                                   // characters take three bytes each in UTF-8, so the cut falls
                                   // just before the colon. The decoder's own detail after it is
                                   // left out of the comparison.
                                   return p ? std::string("decoded") : p.error().Text().substr(0, 30);
                                 },
                                 std::string("参数 profile 格式不正确: ").substr(0, 30)},
                      ReaderCase{"decode_list_of_an_object_is_malformed", R"({"items":{"path":"/a"}})",
                                 [](const Args& a) {
                                   auto p = DecodeListArg<setting::Selection>(a, "items");
                                   // The name "items" is two bytes shorter than "profile", so the
                                   // same cut before the colon comes at 28. A new case with
                                   // another name has to adjust the number in both places.
                                   return p ? std::string("decoded") : p.error().Text().substr(0, 28);
                                 },
                                 std::string("参数 items 格式不正确: ").substr(0, 28)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- scope

struct ScopeCase {
  const char* name;
  const char* args;
  // The values stand in the order domain, line, scope type, team ID.
  Scope want;
  friend std::ostream& operator<<(std::ostream& os, const ScopeCase& c) { return os << c.name; }
};

// GoogleTest builds a new fixture object for each case, so a case starts with its own settings and
// makes its own selection.
class ResolveScopeTest : public ::testing::TestWithParam<ScopeCase> {
 protected:
  SettingsFixture f;
};

TEST_P(ResolveScopeTest, FillsOmittedValuesFromTheSelection) {
  // The arguments come in another order than the members of Scope: scope type, its ID, domain,
  // line. None of the four is zero or empty, so a value taken from the selection can be told from
  // a default.
  ASSERT_TRUE(f.settings->SetSelection(f.ctx, "team", 12, 2, "https://line-l"));
  const auto& c = GetParam();
  EXPECT_EQ(ResolveScope(J(c.args), f.settings.get()), c.want);
}

// What counts as given differs by member. A domain that is present is taken even when it reads as
// 0, so "3" as text gives 0 and not the selected 2. A blank line counts as omitted and keeps the
// selected one. Members are filled in one by one: asking for "personal" still leaves team 12 in
// place. Text is trimmed but its case is kept, so " Team " becomes "Team".
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveScopeTest,
    ::testing::Values(
        ScopeCase{"nothing_given_takes_the_selection", "{}", {2, "https://line-l", "team", 12}},
        ScopeCase{
            "personal_keeps_the_selected_team", R"({"scopeType":"personal"})", {2, "https://line-l", "personal", 12}},
        ScopeCase{"domain_zero_is_taken", R"({"domain":0})", {0, "https://line-l", "team", 12}},
        ScopeCase{"domain_as_text_reads_zero", R"({"domain":"3"})", {0, "https://line-l", "team", 12}},
        ScopeCase{"blank_line_keeps_the_selection", R"({"line":"  "})", {2, "https://line-l", "team", 12}},
        ScopeCase{"line_is_trimmed", R"({"line":" https://other "})", {2, "https://other", "team", 12}},
        ScopeCase{"team_given_wins", R"({"scopeType":"course","teamId":7})", {2, "https://line-l", "course", 7}},
        ScopeCase{"scope_type_passes_unchanged", R"({"scopeType":" Team "})", {2, "https://line-l", "Team", 12}}),
    [](const auto& info) { return std::string(info.param.name); });

// The settings pointer may be null. Omitted members then take fixed defaults, domain 0, an empty
// line, "personal" and team 0, while given ones are used as before.
TEST(ResolveScopeWithoutSettings, DefaultsToThePersonalSpaceOfRegionZero) {
  EXPECT_EQ(ResolveScope(J(R"({"teamId":4})"), nullptr), (Scope{0, "", "personal", 4}));
  EXPECT_EQ(ResolveScope(J(R"({"domain":5,"line":"L"})"), nullptr), (Scope{5, "L", "personal", 0}));
}

// ---------------------------------------------------------------- wrapper

struct Fixture {
  // Starts as false, so a write tool is refused unless the test switches writing on. The
  // registry's callback reads it anew, which is why a test may set it after the registry is built.
  std::atomic<bool> writing{false};
  std::atomic<int> handled{0};
  Registry registry{[this] { return writing.load(); }};

  // Returns a reference into the registry's list. Each test adds one tool and then uses it, so no
  // reference is held while a second tool is added.
  const Tool& AddTool(std::string name, bool write, Handler handler, json::OrderedValue schema = ObjectSchema({}, {})) {
    registry.Add(Tool{std::move(name), "t", "d", write, std::move(schema), std::move(handler)});
    return registry.tools().back();
  }
  // A tool answering with the arguments it received; a typed one declares
  // arguments of every kind.
  const Tool& Echo(bool write, bool typed = false) {
    // The nested entries matter for the error texts: an integer inside an object inside a list is
    // what makes a path such as ports[1].srcPort possible. The untyped variant declares nothing,
    // so arguments of any type get through to the handler.
    auto schema = typed ? ObjectSchema({{"path", PropString("p")},
                                        {"id", PropInt("i")},
                                        {"on", PropBool("b")},
                                        {"ids", PropArray("l", PropInt("i"))},
                                        {"ports", PropArray("l", PropObject("o", {{"srcPort", PropInt("p")}}, {}))},
                                        {"profile", PropObject("o", {{"name", PropString("n")}}, {})}},
                                       {})
                        : ObjectSchema({}, {});
    return AddTool(
        write ? "echo_write" : "echo_read", write,
        [this](const Context&, const Args& a) -> Result<Reply> {
          // Counted on entry, so the number tells whether the call came as far as the handler,
          // whatever is done with the reply afterwards.
          ++handled;
          return Reply::Of(a);
        },
        std::move(schema));
  }
};

struct CallCase {
  const char* name;
  bool write;
  bool writing_on;
  const char* arguments;  // null: the request carries none
  bool want_error;
  // A text that ends in ": " is compared as a prefix, any other as a whole.
  std::string want_text;
  // Is 0 when the call must be refused before the handler and 1 when it must run.
  int want_handled;
  bool typed = false;  // the tool declares typed arguments
  friend std::ostream& operator<<(std::ostream& os, const CallCase& c) { return os << c.name; }
};

class CallWrapper : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallWrapper, DecodesGatesAndAnswers) {
  const auto& c = GetParam();
  Fixture f;
  f.writing = c.writing_on;
  const Tool& tool = f.Echo(c.write, c.typed);
  // Keeps absent arguments apart from a JSON null: without text the registry gets a null pointer,
  // while "null" gives it a pointer to a null value. Both must reach the handler as an empty map.
  std::optional<json::Value> args;
  if (c.arguments) args = J(c.arguments);
  auto r = f.registry.Call(tool, Context::Background(), args ? &*args : nullptr);
  // Even a refused call must succeed at this level, because the refusal is carried in the result's
  // isError and text.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->isError, c.want_error);
  // What follows the colon is the decoder's own wording, which the test does not fix.
  if (c.want_text.ends_with(": ")) {
    EXPECT_TRUE(r->text.starts_with(c.want_text)) << r->text;
  } else {
    EXPECT_EQ(r->text, c.want_text);
  }
  // An error text alone would not show that a refused write had no effect; the count does.
  EXPECT_EQ(f.handled.load(), c.want_handled);
}

// Defined above the table because its rows copy it. It is compared in full, so a change to the
// wording of the refusal has to be made here too.
const std::string kGate = "写操作权限未开启：请在客户端「设置 → AI 助手（MCP）」中打开「允许 AI 助手修改数据」后重试";

// The cases fix the order of the checks. With writing off, a write tool given [1] reports
// malformed arguments and one given {"path":42} the wrong type; the refusal to write comes when
// both checks have passed. Type errors name the exact place: in {"ids":[1,"2",3]} it is ids[1],
// counted from 0. The largest 64-bit ID passes unchanged, and one more is reported as out of
// range, not as a wrong type. Null and undeclared arguments pass the check.
INSTANTIATE_TEST_SUITE_P(
    Table, CallWrapper,
    ::testing::Values(
        CallCase{"absent_arguments_are_an_empty_map", false, false, nullptr, false, "{}", 1},
        CallCase{"empty_object", false, false, "{}", false, "{}", 1},
        CallCase{"null_is_an_empty_map", false, false, "null", false, "{}", 1},
        CallCase{"object_passes", false, false, R"({"a":1})", false, R"({"a":1})", 1},
        CallCase{"list_is_not_an_object", false, false, "[1]", true, "参数不是合法的 JSON 对象: ", 0},
        CallCase{"text_is_not_an_object", false, false, R"("x")", true, "参数不是合法的 JSON 对象: ", 0},
        CallCase{"decode_error_comes_before_the_gate", true, false, "[1]", true, "参数不是合法的 JSON 对象: ", 0},
        CallCase{"write_tool_refused_while_writing_is_off", true, false, "{}", true, kGate, 0},
        CallCase{"write_tool_runs_while_writing_is_on", true, true, "{}", false, "{}", 1},
        CallCase{"read_tool_skips_the_gate", false, false, "{}", false, "{}", 1},
        CallCase{"html_characters_are_escaped", false, false, R"({"h":"<a>&"})", false,
                 R"({"h":"\u003ca\u003e\u0026"})", 1},
        CallCase{"secret_members_are_dropped_at_any_depth", false, false,
                 R"({"list":[{"authToken":"t","line":"L"}],"tokenCount":2,"user":{"password":"p"}})", false,
                 R"({"list":[{"line":"L"}],"tokenCount":2,"user":{}})", 1},
        CallCase{"text_for_a_number_has_the_wrong_type", false, false, R"({"id":"5"})", true, "参数 id 必须是整数", 0,
                 true},
        CallCase{"number_for_a_path_has_the_wrong_type", false, false, R"({"path":42})", true, "参数 path 必须是字符串",
                 0, true},
        CallCase{"one_for_a_boolean_has_the_wrong_type", false, false, R"({"on":1})", true, "参数 on 必须是布尔值", 0,
                 true},
        CallCase{"a_fraction_is_no_integer", false, false, R"({"id":3.7})", true, "参数 id 必须是整数", 0, true},
        CallCase{"an_id_past_64_bits_is_out_of_range", false, false, R"({"id":9223372036854775808})", true,
                 "参数 id 超出 64 位整数范围", 0, true},
        CallCase{"the_largest_id_passes_exactly", false, false, R"({"id":9223372036854775807})", false,
                 R"({"id":9223372036854775807})", 1, true},
        CallCase{"a_list_item_of_the_wrong_type_is_named", false, false, R"({"ids":[1,"2",3]})", true,
                 "参数 ids[1] 必须是整数", 0, true},
        CallCase{"a_member_of_a_listed_object_is_named", false, false, R"({"ports":[{"srcPort":22},{"srcPort":2.5}]})",
                 true, "参数 ports[1].srcPort 必须是整数", 0, true},
        CallCase{"an_object_for_a_list_has_the_wrong_type", false, false, R"({"ids":{"a":1}})", true,
                 "参数 ids 必须是数组", 0, true},
        CallCase{"null_and_undeclared_arguments_pass", false, false,
                 R"({"path":null,"extra":[1],"profile":{"name":"n","other":3}})", false,
                 R"({"extra":[1],"path":null,"profile":{"name":"n","other":3}})", 1, true},
        CallCase{"type_check_comes_before_the_gate", true, false, R"({"path":42})", true, "参数 path 必须是字符串", 0,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// A handler with nothing to report returns an empty Reply, and the caller still gets a JSON object
// to read. The arguments are a null pointer here, which is allowed.
TEST(CallWrapperResults, NoValueGivesOk) {
  Fixture f;
  const Tool& t = f.AddTool("nothing", false, [](const Context&, const Args&) -> Result<Reply> { return Reply(); });
  auto r = f.registry.Call(t, Context::Background(), nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->isError);
  EXPECT_EQ(r->text, "{\"ok\":true}");
}

// A coded error is rendered as a JSON object with its code and message, so the caller can act on
// the number. The call itself succeeds, and isError marks the failure.
TEST(CallWrapperResults, HandlerErrorsPassAsTheirText) {
  Fixture f;
  const Tool& coded = f.AddTool("coded", false, [](const Context&, const Args&) -> Result<Reply> {
    return Fail(Error::Coded(1002, "未登录，请重新登录"));
  });
  auto r = f.registry.Call(coded, Context::Background(), nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(r->text, R"({"code":1002,"message":"未登录，请重新登录"})");
}

TEST(CallWrapperResults, AnUnencodableResultIsAProtocolError) {
  Fixture f;
  const Tool& t = f.AddTool("nan", false, [](const Context&, const Args&) -> Result<Reply> {
    // JSON has no form for NaN, so the handler succeeds and encoding its reply fails afterwards.
    return Reply::Of(std::vector<double>{std::nan("")});
  });
  auto r = f.registry.Call(t, Context::Background(), nullptr);
  // The error is in the outer result and not in a ToolResult with isError, unlike the errors that
  // handlers return. The assertion comes first because the next line reads that error.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("序列化结果失败: ")) << r.error().Text();
}

// Looks at the stored name, since that is what a lookup compares with: blanks left around it would
// make the tool impossible to find by its plain name.
TEST(CallWrapperResults, AddTrimsTheName) {
  Fixture f;
  f.AddTool("  spaced_name \t", false, [](const Context&, const Args&) -> Result<Reply> { return Reply(); });
  EXPECT_EQ(f.registry.tools().back().name, "spaced_name");
}

// The name consists of blanks, so it is empty once trimmed and counts as missing. The statement
// runs in a child process, and the fixture is built inside it so that the ending leaves the other
// tests untouched.
TEST(CallWrapperDeathTest, AToolWithoutANameEndsTheProcess) {
  EXPECT_DEATH(
      {
        Fixture f;
        f.AddTool("   ", false, [](const Context&, const Args&) -> Result<Reply> { return Reply(); });
      },
      "mcp: tool without a name");
}

// Declare is given no title, description or write mark, so these have to come from the tool table
// by name. A name without a row is a mistake in the program and not in a request, and it ends the
// process at registration, before a call could meet it.
TEST(CallWrapperDeathTest, ADeclaredToolWithoutATableRowEndsTheProcess) {
  EXPECT_DEATH(
      {
        Fixture f;
        Declare(f.registry, "no_such_tool", ObjectSchema({}, {}),
                [](const Context&, const Args&) -> Result<Reply> { return Reply(); });
      },
      "mcp: tool no_such_tool has no row in the tool table");
}

}  // namespace
}  // namespace zentora::mcp

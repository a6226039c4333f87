#include "internal/mcp/tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ostream>

#include "mcp/settings_fixture.h"
#include "tools/terminal_args.h"
#include "tools/tools.h"

namespace zentora::mcp {
namespace {

json::Value J(std::string_view text) { return json::Parse(text).value(); }

std::string Show(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }
std::string Show(const Result<int64_t>& r) { return r ? std::to_string(*r) : "error: " + r.error().Text(); }
std::string Show(const std::vector<int64_t>& v) { return json::Dump(json::Value(v)); }

// ---------------------------------------------------------------- readers

struct ReaderCase {
  const char* name;
  const char* args;
  std::function<std::string(const Args&)> read;
  std::string want;
  friend std::ostream& operator<<(std::ostream& os, const ReaderCase& c) { return os << c.name; }
};

class ArgumentReaders : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ArgumentReaders, ReadTheArgumentAsSpecified) {
  const auto& c = GetParam();
  EXPECT_EQ(c.read(J(c.args)), c.want);
}

auto Int64Of(const char* key) {
  return [key](const Args& a) { return std::to_string(Int64Arg(a, key)); };
}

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
                                   auto p = DecodeArg<setting::ImportSourceProfile>(a, "profile");
                                   return p ? "name=" + p->Name + " port=" + std::to_string(p->SSHPort)
                                            : p.error().Text();
                                 },
                                 "name= port=0"},
                      ReaderCase{"decode_arg_null_is_a_zero_record", R"({"profile":null})",
                                 [](const Args& a) {
                                   auto p = DecodeArg<setting::ImportSourceProfile>(a, "profile");
                                   return p ? "name=" + p->Name : p.error().Text();
                                 },
                                 "name="},
                      ReaderCase{"decode_arg_reads_members", R"({"profile":{"name":"box","sshPort":2222,"other":1}})",
                                 [](const Args& a) {
                                   auto p = DecodeArg<setting::ImportSourceProfile>(a, "profile");
                                   return p ? "name=" + p->Name + " port=" + std::to_string(p->SSHPort)
                                            : p.error().Text();
                                 },
                                 "name=box port=2222"},
                      ReaderCase{"decode_arg_of_a_list_is_malformed", R"({"profile":[1]})",
                                 [](const Args& a) {
                                   auto p = DecodeArg<setting::ImportSourceProfile>(a, "profile");
                                   return p ? std::string("decoded") : p.error().Text().substr(0, 30);
                                 },
                                 std::string("参数 profile 格式不正确: ").substr(0, 30)},
                      ReaderCase{"decode_list_of_an_object_is_malformed", R"({"items":{"path":"/a"}})",
                                 [](const Args& a) {
                                   auto p = DecodeListArg<setting::Selection>(a, "items");
                                   return p ? std::string("decoded") : p.error().Text().substr(0, 28);
                                 },
                                 std::string("参数 items 格式不正确: ").substr(0, 28)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- scope

struct ScopeCase {
  const char* name;
  const char* args;
  Scope want;
  friend std::ostream& operator<<(std::ostream& os, const ScopeCase& c) { return os << c.name; }
};

class ResolveScopeTest : public ::testing::TestWithParam<ScopeCase> {
 protected:
  SettingsFixture f;
};

TEST_P(ResolveScopeTest, FillsOmittedValuesFromTheSelection) {
  ASSERT_TRUE(f.settings->SetSelection(f.ctx, "team", 12, 2, "https://line-l"));
  const auto& c = GetParam();
  EXPECT_EQ(ResolveScope(J(c.args), f.settings.get()), c.want);
}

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

TEST(ResolveScopeWithoutSettings, DefaultsToThePersonalSpaceOfRegionZero) {
  EXPECT_EQ(ResolveScope(J(R"({"teamId":4})"), nullptr), (Scope{0, "", "personal", 4}));
  EXPECT_EQ(ResolveScope(J(R"({"domain":5,"line":"L"})"), nullptr), (Scope{5, "L", "personal", 0}));
}

// ---------------------------------------------------------------- wrapper

struct Fixture {
  std::atomic<bool> writing{false};
  std::atomic<int> handled{0};
  Registry registry{[this] { return writing.load(); }};

  const Tool& AddTool(std::string name, bool write, Handler handler, json::OrderedValue schema = ObjectSchema({}, {})) {
    registry.Add(Tool{std::move(name), "t", "d", write, std::move(schema), std::move(handler)});
    return registry.tools().back();
  }
  // A tool answering with the arguments it received; a typed one declares
  // arguments of every kind.
  const Tool& Echo(bool write, bool typed = false) {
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
  std::string want_text;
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
  std::optional<json::Value> args;
  if (c.arguments) args = J(c.arguments);
  auto r = f.registry.Call(tool, Context::Background(), args ? &*args : nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->isError, c.want_error);
  if (c.want_text.ends_with(": ")) {
    EXPECT_TRUE(r->text.starts_with(c.want_text)) << r->text;
  } else {
    EXPECT_EQ(r->text, c.want_text);
  }
  EXPECT_EQ(f.handled.load(), c.want_handled);
}

const std::string kGate = "写操作权限未开启：请在客户端「设置 → AI 助手（MCP）」中打开「允许 AI 助手修改数据」后重试";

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

TEST(CallWrapperResults, NoValueGivesOk) {
  Fixture f;
  const Tool& t = f.AddTool("nothing", false, [](const Context&, const Args&) -> Result<Reply> { return Reply(); });
  auto r = f.registry.Call(t, Context::Background(), nullptr);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->isError);
  EXPECT_EQ(r->text, "{\"ok\":true}");
}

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
    return Reply::Of(std::vector<double>{std::nan("")});
  });
  auto r = f.registry.Call(t, Context::Background(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("序列化结果失败: ")) << r.error().Text();
}

TEST(CallWrapperResults, AddTrimsTheName) {
  Fixture f;
  f.AddTool("  spaced_name \t", false, [](const Context&, const Args&) -> Result<Reply> { return Reply(); });
  EXPECT_EQ(f.registry.tools().back().name, "spaced_name");
}

TEST(CallWrapperDeathTest, AToolWithoutANameEndsTheProcess) {
  EXPECT_DEATH(
      {
        Fixture f;
        f.AddTool("   ", false, [](const Context&, const Args&) -> Result<Reply> { return Reply(); });
      },
      "mcp: tool without a name");
}

TEST(CallWrapperDeathTest, ADeclaredToolWithoutATableRowEndsTheProcess) {
  EXPECT_DEATH(
      {
        Fixture f;
        Declare(f.registry, "no_such_tool", ObjectSchema({}, {}),
                [](const Context&, const Args&) -> Result<Reply> { return Reply(); });
      },
      "mcp: tool no_such_tool has no row in the tool table");
}

// ---------------------------------------------------------------- the tools

struct Tools {
  SettingsFixture s;
  std::shared_ptr<Deps> deps = std::make_shared<Deps>();
  std::atomic<bool> writing{true};
  Registry registry{[this] { return writing.load(); }};
  Tools(bool with_settings = true) {
    if (with_settings) deps->Setting = s.settings;
    RegisterAll(registry, deps);
  }
  ToolResult Call(std::string_view name, const char* args) {
    for (const auto& t : registry.tools()) {
      if (t.name == name) {
        auto a = J(args);
        return registry.Call(t, Context::Background(), &a).value();
      }
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
};

TEST(RegisteredTools, AreTheCatalogueRowsInAreaOrderWithTheirWriteMarks) {
  Tools t;
  std::vector<std::string> got;
  for (const auto& tool : t.registry.tools()) got.push_back(tool.name + (tool.write ? " (write)" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "auth_get_user_info",
                     "auth_has_session",
                     "auth_list_team_subvolumes",
                     "auth_register_user_domain (write)",
                     "auth_register_course_domain (write)",
                     "domain_list",
                     "instance_list",
                     "instance_get",
                     "instance_get_bills",
                     "instance_get_monitor",
                     "instance_get_monitor_chart",
                     "instance_get_operation_data",
                     "instance_operate (write)",
                     "instance_execute_operation (write)",
                     "rental_list_pools",
                     "rental_list_images",
                     "rental_get_account",
                     "rental_list_teams",
                     "rental_get_image_config",
                     "rental_rent_instance (write)",
                     "terminal_open (write)",
                     "terminal_write (write)",
                     "terminal_read (write)",
                     "terminal_resize (write)",
                     "terminal_close (write)",
                     "terminal_close_all (write)",
                     "fs_list_files",
                     "fs_create_folder (write)",
                     "fs_rename_path (write)",
                     "fs_delete_path (write)",
                     "volume_get_capacity",
                     "volume_list_packages",
                     "volume_purchase_package (write)",
                     "volume_renew_package (write)",
                     "volume_set_auto_renewal (write)",
                     "volume_quote_money_bonus",
                     "volume_purchase_with_bonus (write)",
                     "environment_list",
                     "environment_get_quota",
                     "environment_list_transfers",
                     "environment_check_file",
                     "environment_rename (write)",
                     "environment_delete (write)",
                     "environment_recover (write)",
                     "environment_transfer (write)",
                     "environment_operate_transfer (write)",
                     "transfer_list_tasks",
                     "transfer_list_subtasks",
                     "transfer_queue_downloads (write)",
                     "transfer_queue_uploads (write)",
                     "transfer_queue_imports (write)",
                     "transfer_control_task (write)",
                     "transfer_pause_all (write)",
                     "transfer_open_path (write)",
                     "setting_get_preferences",
                     "setting_get_selection",
                     "setting_get_app_version",
                     "setting_set_selection (write)",
                     "setting_set_theme (write)",
                     "setting_set_download_dir (write)",
                     "setting_set_transfer_concurrency (write)",
                     "setting_set_auto_resume (write)",
                     "setting_set_developer_mode (write)",
                     "setting_list_import_profiles",
                     "setting_save_import_profile (write)",
                     "setting_delete_import_profile (write)",
                     "update_check",
                     "update_ignore_version (write)",
                     "update_download (write)",
                     "log_export (write)",
                 }));
  EXPECT_EQ(got.size(), 70u);
  EXPECT_EQ(t.registry.Offered(false).size(), 30u);
  const Tool* found = nullptr;
  for (const auto& tool : t.registry.tools())
    if (tool.name == "setting_set_theme") found = &tool;
  ASSERT_NE(found, nullptr);
  const auto& theme = *found;
  EXPECT_EQ(theme.title, "切换主题");
  EXPECT_EQ(
      json::Dump(theme.inputSchema),
      R"({"type":"object","properties":{"theme":{"type":"string","description":"主题","enum":["system","light","dark"]}},"required":["theme"],"additionalProperties":false})");
}

struct ToolCase {
  const char* name;
  bool with_settings;
  const char* tool;
  const char* args;
  bool want_error;
  std::string want_text;
  friend std::ostream& operator<<(std::ostream& os, const ToolCase& c) { return os << c.name; }
};

class ToolHandlers : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolHandlers, CheckTheirArgumentsThenCallTheService) {
  const auto& c = GetParam();
  Tools t(c.with_settings);
  auto r = t.Call(c.tool, c.args);
  EXPECT_EQ(r.isError, c.want_error);
  EXPECT_EQ(r.text, c.want_text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolHandlers,
    ::testing::Values(
        ToolCase{"version", true, "setting_get_app_version", "{}", false, R"({"version":"3.1.2"})"},
        ToolCase{"version_without_settings", false, "setting_get_app_version", "{}", true, "设置服务不可用"},
        ToolCase{"regions_without_service", true, "domain_list", "{}", true, "区域服务不可用"},
        ToolCase{"missing_argument_before_missing_service", false, "setting_set_theme", "{}", true,
                 "缺少必填参数 theme"},
        ToolCase{"theme_in_capitals_refused_by_the_service", true, "setting_set_theme", R"({"theme":"DARK"})", true,
                 "invalid theme"},
        ToolCase{"theme_set", true, "setting_set_theme", R"({"theme":" dark "})", false, R"({"ok":true})"},
        ToolCase{"auto_resume_needs_the_member", true, "setting_set_auto_resume", "{}", true, "缺少必填参数 value"},
        ToolCase{"auto_resume_null_switches_off", true, "setting_set_auto_resume", R"({"value":null})", false,
                 R"({"ok":true})"},
        ToolCase{"selection_team_without_id", true, "setting_set_selection", R"({"scopeType":"team"})", true,
                 "invalid scope id"},
        ToolCase{"user_region_zero_is_missing", false, "auth_register_user_domain", R"({"domain":0})", true,
                 "缺少必填参数 domain"},
        ToolCase{"user_region_as_text_has_the_wrong_type", false, "auth_register_user_domain", R"({"domain":"2"})",
                 true, "参数 domain 必须是整数"},
        ToolCase{"user_region_negative_reaches_the_service", false, "auth_register_user_domain", R"({"domain":-3})",
                 true, "鉴权服务不可用"},
        ToolCase{"course_checked_before_region", false, "auth_register_course_domain", "{}", true,
                 "缺少必填参数 courseID"},
        ToolCase{"course_region_missing", false, "auth_register_course_domain", R"({"courseID":5})", true,
                 "缺少必填参数 domain"},
        ToolCase{"team_zero_is_missing", false, "auth_list_team_subvolumes", R"({"groupID":0})", true,
                 "缺少必填参数 groupID"},
        ToolCase{"team_negative_reaches_the_service", false, "auth_list_team_subvolumes", R"({"groupID":-1})", true,
                 "鉴权服务不可用"},
        ToolCase{"session_without_service", false, "auth_has_session", "{}", true, "鉴权服务不可用"},
        ToolCase{"update_check_argument_type_before_service", false, "update_check", R"({"includeIgnored":"x"})", true,
                 "参数 includeIgnored 必须是布尔值"},
        ToolCase{"update_check_service_before_arguments", false, "update_check", R"({"includeIgnored":true})", true,
                 "更新服务不可用"},
        ToolCase{"ignore_version_argument_before_service", false, "update_ignore_version", R"({"version":"  "})", true,
                 "缺少必填参数 version"},
        ToolCase{"download_needs_its_url", false, "update_download", R"({"checksum":"c"})", true,
                 "缺少必填参数 downloadUrl"},
        ToolCase{"download_without_service", false, "update_download", R"({"downloadUrl":"https://u"})", true,
                 "更新服务不可用"},
        ToolCase{"log_export_without_service", false, "log_export", "{}", true, "日志服务不可用"},
        ToolCase{"list_files_path_before_service", false, "fs_list_files", "{}", true, "缺少必填参数 path"},
        ToolCase{"list_files_without_service", true, "fs_list_files", R"({"path":"/"})", true, "文件服务不可用"},
        ToolCase{"rename_target_after_source", false, "fs_rename_path", R"({"sourcePath":"/a"})", true,
                 "缺少必填参数 targetPath"},
        ToolCase{"rename_source_first", false, "fs_rename_path", R"({"targetPath":"/b"})", true,
                 "缺少必填参数 sourcePath"},
        ToolCase{"delete_without_service", false, "fs_delete_path", R"({"path":"/a"})", true, "文件服务不可用"},
        ToolCase{"create_needs_a_path", false, "fs_create_folder", R"({"path":" "})", true, "缺少必填参数 path"},
        ToolCase{"environments_argument_type_first", false, "environment_list", R"({"page":"x"})", true,
                 "参数 page 必须是整数"},
        ToolCase{"environments_service_first", false, "environment_list", R"({"page":0})", true, "文件服务不可用"},
        ToolCase{"environment_quota_without_service", false, "environment_get_quota", "{}", true, "文件服务不可用"},
        ToolCase{"environment_file_path_first", false, "environment_check_file", "{}", true, "缺少必填参数 path"},
        ToolCase{"environment_rename_blank_name", false, "environment_rename", R"({"id":4,"name":"  "})", true,
                 "缺少必填参数 name"},
        ToolCase{"environment_rename_id_first", false, "environment_rename", R"({"name":"x"})", true,
                 "缺少必填参数 id"},
        ToolCase{"environment_transfer_id_first", false, "environment_transfer", R"({"targetDomain":0})", true,
                 "缺少必填参数 id"},
        ToolCase{"environment_transfer_target_text", false, "environment_transfer", R"({"id":3,"targetDomain":"2"})",
                 true, "参数 targetDomain 必须是整数"},
        ToolCase{"environment_transfer_target_zero", false, "environment_transfer", R"({"id":3,"targetDomain":0})",
                 true, "缺少必填参数 targetDomain"},
        ToolCase{"environment_transfer_target_negative_passes", false, "environment_transfer",
                 R"({"id":3,"targetDomain":-1})", true, "文件服务不可用"},
        ToolCase{"environment_operate_action_after_id", false, "environment_operate_transfer", R"({"id":9})", true,
                 "缺少必填参数 action"},
        ToolCase{"environment_recover_id_zero", false, "environment_recover", R"({"id":0})", true, "缺少必填参数 id"},
        ToolCase{"environment_delete_without_service", false, "environment_delete", R"({"id":2})", true,
                 "文件服务不可用"},
        ToolCase{"concurrency_zero_is_missing", true, "setting_set_transfer_concurrency", R"({"value":0})", true,
                 "缺少必填参数 value"},
        ToolCase{"concurrency_six_refused_by_the_service", true, "setting_set_transfer_concurrency", R"({"value":6})",
                 true, "invalid concurrency value"},
        ToolCase{"concurrency_fraction_refused", true, "setting_set_transfer_concurrency", R"({"value":2.9})", true,
                 "参数 value 必须是整数"},
        ToolCase{"concurrency_whole_number_with_a_fraction_part", true, "setting_set_transfer_concurrency",
                 R"({"value":2.0})", false, R"({"ok":true})"},
        ToolCase{"developer_mode_needs_the_member", true, "setting_set_developer_mode", "{}", true,
                 "缺少必填参数 value"},
        ToolCase{"developer_mode_without_service", false, "setting_set_developer_mode", R"({"value":true})", true,
                 "设置服务不可用"},
        ToolCase{"delete_profile_type_first", false, "setting_delete_import_profile", R"({"id":"x"})", true,
                 "缺少必填参数 sourceType"},
        ToolCase{"delete_profile_id_after_type", false, "setting_delete_import_profile", R"({"sourceType":"s3"})", true,
                 "缺少必填参数 id"},
        ToolCase{"delete_unknown_profile_lists_the_rest", true, "setting_delete_import_profile",
                 R"({"sourceType":"ssh","id":"nope"})", false, "[]"},
        ToolCase{"download_dir_path_before_service", false, "setting_set_download_dir", R"({"path":" "})", true,
                 "缺少必填参数 path"},
        ToolCase{"download_dir_relative_refused", true, "setting_set_download_dir", R"({"path":"downloads"})", true,
                 "下载目录必须是绝对路径"},
        ToolCase{"download_dir_missing_refused", true, "setting_set_download_dir",
                 R"({"path":"/nonexistent/quorrel-downloads"})", true, "下载目录不存在或不是文件夹"},
        ToolCase{"terminal_open_id_first", false, "terminal_open", R"({"id":0,"cols":80})", true, "缺少必填参数 id"},
        ToolCase{"terminal_write_empty_data", false, "terminal_write", R"({"sessionId":"s","data":""})", true,
                 "缺少必填参数 data"},
        ToolCase{"terminal_write_blank_session", false, "terminal_write", R"({"sessionId":"  ","data":"ls\n"})", true,
                 "缺少必填参数 sessionId"},
        ToolCase{"terminal_write_line_feed_passes", false, "terminal_write", R"({"sessionId":"s","data":"\n"})", true,
                 "实例服务不可用"},
        ToolCase{"terminal_resize_zero_cols", false, "terminal_resize", R"({"sessionId":"s","cols":0,"rows":5})", true,
                 "缺少必填参数 cols / rows"},
        ToolCase{"terminal_resize_negative_passes", false, "terminal_resize", R"({"sessionId":"s","cols":-3,"rows":5})",
                 true, "实例服务不可用"},
        ToolCase{"terminal_read_session_first", false, "terminal_read", "{}", true, "缺少必填参数 sessionId"},
        ToolCase{"terminal_close_all_without_service", false, "terminal_close_all", "{}", true, "实例服务不可用"},
        ToolCase{"instance_id_as_text", false, "instance_get", R"({"id":"5"})", true, "参数 id 必须是整数"},
        ToolCase{"instance_list_without_service", false, "instance_list", "{}", true, "实例服务不可用"},
        ToolCase{"bills_blank_display", false, "instance_get_bills", R"({"displayId":"  "})", true,
                 "缺少必填参数 displayId"},
        ToolCase{"chart_types_strings_only", false, "instance_get_monitor_chart",
                 R"({"displayId":"d","chartTypes":["1"]})", true, "参数 chartTypes[0] 必须是整数"},
        ToolCase{"chart_types_single_number", false, "instance_get_monitor_chart",
                 R"({"displayId":"d","chartTypes":3})", true, "参数 chartTypes 必须是数组"},
        ToolCase{"chart_display_first", false, "instance_get_monitor_chart", R"({"chartTypes":[]})", true,
                 "缺少必填参数 displayId"},
        ToolCase{"operation_data_action_after_id", false, "instance_get_operation_data", R"({"id":7})", true,
                 "缺少必填参数 action"},
        ToolCase{"operate_without_service", false, "instance_operate", R"({"id":7,"action":"pause"})", true,
                 "实例服务不可用"},
        ToolCase{"execute_ports_malformed_before_service", false, "instance_execute_operation",
                 R"({"id":7,"action":"resume","ports":"22"})", true, "参数 ports 必须是数组"},
        ToolCase{"rent_pool_first", false, "rental_rent_instance", R"({"quantity":1,"expectedPriceCent":100})", true,
                 "缺少必填参数 resourcePoolID"},
        ToolCase{"rent_quantity_before_price", false, "rental_rent_instance", R"({"resourcePoolID":"p"})", true,
                 "缺少必填参数 quantity"},
        ToolCase{"rent_price_absent", false, "rental_rent_instance", R"({"resourcePoolID":"p","quantity":2})", true,
                 "缺少必填参数 expectedPriceCent：请先调用 rental_list_pools 读取报价"},
        ToolCase{"rent_price_null", false, "rental_rent_instance",
                 R"({"resourcePoolID":"p","quantity":2,"expectedPriceCent":null})", true,
                 "expectedPriceCent 必须大于 0（单位分）：请先调用 rental_list_pools 读取报价"},
        ToolCase{"rent_price_negative", false, "rental_rent_instance",
                 R"({"resourcePoolID":"p","quantity":2,"expectedPriceCent":-5})", true,
                 "expectedPriceCent 必须大于 0（单位分）：请先调用 rental_list_pools 读取报价"},
        ToolCase{"rent_without_service", false, "rental_rent_instance",
                 R"({"resourcePoolID":"p","quantity":2,"expectedPriceCent":300})", true, "实例服务不可用"},
        ToolCase{"images_mode_after_pool", false, "rental_list_images", R"({"resourcePoolID":"p"})", true,
                 "缺少必填参数 mode"},
        ToolCase{"kind_all_refused_for_lists", false, "transfer_list_tasks", R"({"kind":"all"})", true,
                 "kind 只能是 download、upload、import"},
        ToolCase{"kind_in_capitals_taken", false, "transfer_list_tasks", R"({"kind":" Upload "})", true,
                 "传输服务不可用"},
        ToolCase{"kind_import_refused_for_paths", false, "transfer_open_path", R"({"kind":"import","taskId":3})", true,
                 "kind 只能是 download、upload"},
        ToolCase{"open_path_task_after_kind", false, "transfer_open_path", R"({"kind":"download"})", true,
                 "缺少必填参数 taskId"},
        ToolCase{"subtasks_parent_missing", false, "transfer_list_subtasks", R"({"kind":"import"})", true,
                 "缺少必填参数 parentId"},
        ToolCase{"control_task_before_action", false, "transfer_control_task",
                 R"({"kind":"upload","taskId":"4","action":"Pause"})", true, "参数 taskId 必须是整数"},
        ToolCase{"control_engine_before_action", false, "transfer_control_task",
                 R"({"kind":"upload","taskId":4,"action":"Pause"})", true, "传输服务不可用"},
        ToolCase{"downloads_without_items", false, "transfer_queue_downloads", R"({"items":[]})", true,
                 "缺少必填参数 items"},
        ToolCase{"uploads_target_first", false, "transfer_queue_uploads", R"({"targetPath":" ","items":[]})", true,
                 "缺少必填参数 targetPath"},
        ToolCase{"imports_null_items", false, "transfer_queue_imports", R"({"items":null})", true,
                 "缺少必填参数 items"},
        ToolCase{"pause_all_unknown_kind", false, "transfer_pause_all", R"({"kind":"every"})", true,
                 "kind 只能是 download、upload、import、all"},
        ToolCase{"profile_malformed", true, "setting_save_import_profile", R"({"profile":"x"})", true,
                 "参数 profile 必须是对象"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingTools, ASavedProfileComesBackWithoutItsSecrets) {
  Tools t;
  auto saved = t.Call("setting_save_import_profile",
                      R"({"profile":{"sourceType":"s3","s3Endpoint":"https://s3.local","s3Bucket":"b",
                          "s3AccessKeyID":"AK","s3SecretAccessKey":"SK","s3SessionToken":"ST"}})");
  ASSERT_FALSE(saved.isError) << saved.text;
  auto listed = t.Call("setting_list_import_profiles", R"({"sourceType":"S3"})");
  ASSERT_FALSE(listed.isError) << listed.text;
  auto list = J(listed.text);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["s3AccessKeyID"], "AK");
  EXPECT_EQ(list[0]["name"], "b");
  for (const char* secret : {"s3SecretAccessKey", "s3SessionToken", "sshPassword", "sshPrivateKey", "sshPassphrase"}) {
    EXPECT_FALSE(list[0].contains(secret)) << secret;
    EXPECT_FALSE(J(saved.text).contains(secret)) << secret;
  }
  EXPECT_EQ(listed.text.find("SK"), std::string::npos);
}

TEST(SettingTools, TheDownloadFolderMustLieOutsideTheConfigurationFolder) {
  Tools t;
  auto config = t.s.dir / "config";
  std::filesystem::create_directories(config / "autostart");
  std::filesystem::create_directories(t.s.dir / "Downloads");
  std::filesystem::create_symlink(config / "autostart", t.s.dir / "looks-harmless");
  struct Case {
    std::string name, path, want;
  };
  for (const auto& c : std::vector<Case>{
           {"autostart", (config / "autostart").string(), "下载目录不能位于配置文件夹内"},
           {"config_itself", config.string(), "下载目录不能位于配置文件夹内"},
           {"link_into_config", (t.s.dir / "looks-harmless").string(), "下载目录不能位于配置文件夹内"},
           {"a_file", (t.s.dir / "data.db").string(), "下载目录不存在或不是文件夹"},
       }) {
    auto r = t.Call("setting_set_download_dir", json::Encode(json::Value{{"path", c.path}}).value().c_str());
    EXPECT_TRUE(r.isError) << c.name;
    EXPECT_EQ(r.text, c.want) << c.name;
  }
  EXPECT_FALSE(t.s.store->Get("setting.download_dir").has_value());
  auto ok = t.Call("setting_set_download_dir",
                   json::Encode(json::Value{{"path", (t.s.dir / "Downloads").string()}}).value().c_str());
  ASSERT_FALSE(ok.isError) << ok.text;
  EXPECT_EQ(t.s.store->Get("setting.download_dir").value_or(""), (t.s.dir / "Downloads").string());
}

TEST(TerminalTools, ANewTerminalIs120By32UnlessASizeIsGiven) {
  struct Case {
    const char* name;
    const char* args;
    TerminalSize want;
  };
  for (const auto& c : std::vector<Case>{{"absent", R"({"id":1})", {120, 32}},
                                         {"text", R"({"id":1,"cols":"80","rows":null})", {120, 32}},
                                         {"given", R"({"id":1,"cols":200,"rows":50})", {200, 50}},
                                         {"only_cols", R"({"id":1,"cols":90})", {90, 32}},
                                         {"zero_stays", R"({"id":1,"cols":0,"rows":0})", {0, 0}}}) {
    EXPECT_EQ(OpenTerminalSize(J(c.args)), c.want) << c.name;
  }
}

TEST(RentalTools, AnEntryCommandAlwaysStartsWithTheBashLine) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"empty", "  ", "#!/bin/bash\n"},
                                         {"prefixed", " #!/bin/bash\nls\n ", "#!/bin/bash\nls"},
                                         {"prefix_glued", "#!/bin/bashx", "#!/bin/bashx\n"},
                                         {"bare_command", "python app.py", "#!/bin/bash\npython app.py\n"}}) {
    EXPECT_EQ(EnsureEntryCommand(c.in), c.want) << c.name;
  }
}

TEST(SettingTools, AnAutoResumeGivenAsTextIsRefusedAndChangesNothing) {
  Tools t;
  ASSERT_TRUE(t.s.settings->SetAutoResumeTransfers(t.s.ctx, true));
  auto r = t.Call("setting_set_auto_resume", R"({"value":"false"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "参数 value 必须是布尔值");
  EXPECT_EQ(t.s.store->Get("setting.transfer_auto_resume").value_or(""), "true");
}

}  // namespace
}  // namespace zentora::mcp

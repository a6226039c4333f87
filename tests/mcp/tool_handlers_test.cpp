// The registered tools: the catalogue's rows in order, and each handler's
// argument checks before it calls its service.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

#include "internal/mcp/tools.h"
#include "mcp/settings_fixture.h"
#include "tools/terminal_args.h"
#include "tools/tools.h"

namespace zentora::mcp {
namespace {

// The text must be valid JSON: the result of the parse is unwrapped with no check before it, so a
// slip in a case's literal ends the test right there and does not show up as a failed comparison.
json::Value J(std::string_view text) { return json::Parse(text).value(); }

// ---------------------------------------------------------------- the tools

struct Tools {
  // Declared first and so destroyed last: the registry and `deps`, whose Setting may share this
  // fixture's settings service, are gone before the store and the folder beneath it.
  SettingsFixture s;
  std::shared_ptr<Deps> deps = std::make_shared<Deps>();
  // The registry asks this flag through its callback, so a test can switch writing without
  // building a new registry. It starts as true because these tests are about the handlers: with
  // false, a write tool would be refused before its handler ran.
  std::atomic<bool> writing{true};
  // The callback holds `this`, so the object has to stay at one address for as long as the
  // registry is used. The tests build it in place as a local variable.
  Registry registry{[this] { return writing.load(); }};
  // At most one service is filled in, the settings service. A call to a tool of another area that
  // passes its argument checks therefore ends in the message that its service is unavailable, and
  // the cases take that message as proof that the arguments were accepted. With false, the setting
  // tools can be probed in the same way.
  Tools(bool with_settings = true) {
    if (with_settings) deps->Setting = s.settings;
    // Registration does not need the services: the tools of areas whose service is null are
    // registered as well, and the gap shows up when such a tool is called.
    RegisterAll(registry, deps);
  }
  // Looks the tool up by its exact name and goes through Registry::Call, not straight to the
  // handler, so the registry's type check and write gate run first. The arguments are passed as a
  // pointer to a parsed value, which means that they are present here even when a case has none to
  // give and writes {}.
  ToolResult Call(std::string_view name, const char* args) {
    for (const auto& t : registry.tools()) {
      if (t.name == name) {
        auto a = J(args);
        // A refusal by a tool is a ToolResult with isError set and reaches the test as such. The
        // outer result that is unwrapped here carries failures of the call itself, such as a reply
        // that cannot be encoded; no test that uses this helper expects one.
        return registry.Call(t, Context::Background(), &a).value();
      }
    }
    // A misspelt tool name is recorded as a failure and an empty result is returned, so the
    // caller's own checks still run and the message above them names the cause.
    ADD_FAILURE() << "no tool " << name;
    return {};
  }
};

// The name and the write mark are joined into one string per tool, so a single comparison of two
// lists covers content, order and marks. Adding, moving or renaming a tool, or turning a read tool
// into a write tool, has to be matched by a change in the list here.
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
  // The two counts belong together: of the 70 tools 40 carry the write mark, which leaves 30 to
  // offer while writing is off. A new read tool raises both numbers, a new write tool this one
  // alone.
  EXPECT_EQ(got.size(), 70u);
  EXPECT_EQ(t.registry.Offered(false).size(), 30u);
  // Points into the registry's own list, so no tool may be added while it is in use. It stays null
  // when the name is not found, and the assertion below stops the test before it is followed.
  const Tool* found = nullptr;
  for (const auto& tool : t.registry.tools())
    if (tool.name == "setting_set_theme") found = &tool;
  ASSERT_NE(found, nullptr);
  const auto& theme = *found;
  EXPECT_EQ(theme.title, "切换主题");
  // The schema is compared as dumped text, so the order of the members counts too: "type",
  // "description" and "enum" must come out in the order in which they were declared, not sorted.
  // The closing "additionalProperties":false and the list of required names are part of the
  // comparison.
  EXPECT_EQ(
      json::Dump(theme.inputSchema),
      R"({"type":"object","properties":{"theme":{"type":"string","description":"主题","enum":["system","light","dark"]}},"required":["theme"],"additionalProperties":false})");
}

// One call and its whole answer. The expected text is compared in full, so a case states exactly
// which check stopped the call, or what the service answered.
struct ToolCase {
  // Also becomes the last part of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  // Matters to the setting tools, which reach a working service with true and a null one with
  // false. For tools of other areas it makes no difference to the outcome: fs_list_files has no
  // service either way.
  bool with_settings;
  const char* tool;
  // JSON text. Absent, null and zero are separate inputs: without expectedPriceCent the rent tool
  // says that the argument is missing, while null and -5 pass as given and are refused because the
  // price must be greater than 0.
  const char* args;
  bool want_error;
  std::string want_text;
  // Lets GoogleTest print the case's name in a failure message in place of the bytes of the
  // struct.
  friend std::ostream& operator<<(std::ostream& os, const ToolCase& c) { return os << c.name; }
};

// Holds no state, because whether the settings service is present depends on the parameter. The
// test body builds its own Tools from it.
class ToolHandlers : public ::testing::TestWithParam<ToolCase> {};

// The text tells how far a call came. A message about a missing or mistyped argument means that it
// stopped at the arguments, an unavailable service means that they were accepted, and a text such
// as "invalid theme" comes from the service itself.
TEST_P(ToolHandlers, CheckTheirArgumentsThenCallTheService) {
  const auto& c = GetParam();
  // Built anew for each case, so the tools start from their own registry and fixture, and the
  // order in which the cases run does not matter.
  Tools t(c.with_settings);
  auto r = t.Call(c.tool, c.args);
  EXPECT_EQ(r.isError, c.want_error);
  EXPECT_EQ(r.text, c.want_text);
}

// Wrong types are refused first: "x" for includeIgnored is reported even though the update service
// is null as well. Required arguments come next, one after the other: auth_register_course_domain
// names courseID when given {}, and domain when given {"courseID":5}. A blank text or a zero
// counts as missing, but a negative number does not: domain 0 is missing, while -3 goes on to the
// service check. Numbers count by value, so 2.0 is accepted as the integer 2 and 2.9 is refused.
// Limits such as the refusal of concurrency 6 are left to the service.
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

// Saves a profile with three credentials and reads it back through the list tool, so both the
// storing and the answer are covered. The filter is given as "S3" although the profile was saved
// as "s3", which shows that the case of the source type does not matter.
TEST(SettingTools, ASavedProfileComesBackWithoutItsSecrets) {
  Tools t;
  auto saved = t.Call("setting_save_import_profile",
                      R"({"profile":{"sourceType":"s3","s3Endpoint":"https://s3.local","s3Bucket":"b",
                          "s3AccessKeyID":"AK","s3SecretAccessKey":"SK","s3SessionToken":"ST"}})");
  // An assertion, because the rest of the test depends on the profile having been stored; the
  // message shows the tool's own error text.
  ASSERT_FALSE(saved.isError) << saved.text;
  auto listed = t.Call("setting_list_import_profiles", R"({"sourceType":"S3"})");
  ASSERT_FALSE(listed.isError) << listed.text;
  auto list = J(listed.text);
  // Has to stop the test when the list is empty, since the lines below read its first element.
  ASSERT_EQ(list.size(), 1u);
  // The access key ID stays in the answer. It tells which key a profile uses, and the secrets
  // checked below are separate members.
  EXPECT_EQ(list[0]["s3AccessKeyID"], "AK");
  // The profile was sent without a name, and the bucket's name, "b", has been filled in for it.
  EXPECT_EQ(list[0]["name"], "b");
  // The members must be absent, not merely empty. That is why the SSH members are checked too,
  // although this S3 profile never set them: a record written out with all its fields would show
  // them as empty strings.
  for (const char* secret : {"s3SecretAccessKey", "s3SessionToken", "sshPassword", "sshPrivateKey", "sshPassphrase"}) {
    EXPECT_FALSE(list[0].contains(secret)) << secret;
    EXPECT_FALSE(J(saved.text).contains(secret)) << secret;
  }
  // Looks for the value itself and not for a member's name, so the secret would also be found if
  // it came back under another name. The other values in the profile are chosen without "SK" in
  // them, or this check would fail for no reason.
  EXPECT_EQ(listed.text.find("SK"), std::string::npos);
}

// All the refused paths are tried on one set of tools before a valid one is. This lets the test
// check that none of the refusals left anything in the store.
TEST(SettingTools, TheDownloadFolderMustLieOutsideTheConfigurationFolder) {
  Tools t;
  // Has to be the folder that the settings service regards as its configuration folder, or the
  // refusals below would not come.
  auto config = t.s.dir / "config";
  // Creates the configuration folder and a folder within it, so that the cases are about existing
  // folders and cannot be refused for being missing.
  std::filesystem::create_directories(config / "autostart");
  std::filesystem::create_directories(t.s.dir / "Downloads");
  // The link's own path lies outside the configuration folder and its target inside. A check that
  // compared the path's text alone would accept it, so the link has to be resolved first.
  std::filesystem::create_symlink(config / "autostart", t.s.dir / "looks-harmless");
  struct Case {
    std::string name, path, want;
  };
  // The folder itself is refused as well as what lies beneath it. The last path lies outside the
  // configuration folder and fails for another reason: a file gets the same message as a path that
  // does not exist.
  for (const auto& c : std::vector<Case>{
           {"autostart", (config / "autostart").string(), "下载目录不能位于配置文件夹内"},
           {"config_itself", config.string(), "下载目录不能位于配置文件夹内"},
           {"link_into_config", (t.s.dir / "looks-harmless").string(), "下载目录不能位于配置文件夹内"},
           {"a_file", (t.s.dir / "data.db").string(), "下载目录不存在或不是文件夹"},
       }) {
    // The path is encoded, not pasted into a literal, so that characters special to JSON are
    // escaped. The encoded string is a temporary that lives until the end of this statement, long
    // enough for the call; a pointer to it kept in a variable would dangle.
    auto r = t.Call("setting_set_download_dir", json::Encode(json::Value{{"path", c.path}}).value().c_str());
    EXPECT_TRUE(r.isError) << c.name;
    EXPECT_EQ(r.text, c.want) << c.name;
  }
  // The key must not exist at all after the four refusals, which shows that the path is checked
  // before anything is written.
  EXPECT_FALSE(t.s.store->Get("setting.download_dir").has_value());
  auto ok = t.Call("setting_set_download_dir",
                   json::Encode(json::Value{{"path", (t.s.dir / "Downloads").string()}}).value().c_str());
  ASSERT_FALSE(ok.isError) << ok.text;
  // The stored text is the path as it was handed in. An absent key reads as "" here and so fails
  // the comparison.
  EXPECT_EQ(t.s.store->Get("setting.download_dir").value_or(""), (t.s.dir / "Downloads").string());
}

// Calls the size function directly on parsed arguments. No registry type check comes before it, so
// the function itself has to cope with text and null.
TEST(TerminalTools, ANewTerminalIs120By32UnlessASizeIsGiven) {
  struct Case {
    const char* name;
    const char* args;
    TerminalSize want;
  };
  // Each dimension falls back by itself: {"cols":90} gives 90 by 32. Values that are not numbers
  // count as not given, so "80" becomes 120 and null becomes 32. A zero is a number and is kept,
  // which gives 0 by 0 and not the default size.
  for (const auto& c : std::vector<Case>{{"absent", R"({"id":1})", {120, 32}},
                                         {"text", R"({"id":1,"cols":"80","rows":null})", {120, 32}},
                                         {"given", R"({"id":1,"cols":200,"rows":50})", {200, 50}},
                                         {"only_cols", R"({"id":1,"cols":90})", {90, 32}},
                                         {"zero_stays", R"({"id":1,"cols":0,"rows":0})", {0, 0}}}) {
    EXPECT_EQ(OpenTerminalSize(J(c.args)), c.want) << c.name;
  }
}

// The function is pure text handling and needs neither registry nor service. The expected strings
// include the line ends, since these differ from case to case.
TEST(RentalTools, AnEntryCommandAlwaysStartsWithTheBashLine) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Blanks around the input are trimmed first, so "  " leaves the bash line alone. A text that
  // already begins with the bash line does not get a second one, and its trimmed end stays as it
  // is: the result ends in "ls" without a line feed. The prefix is matched without regard to what
  // follows it, so "#!/bin/bashx" just gains a line feed. A bare command gets the line before it
  // and a line feed after it.
  for (const auto& c : std::vector<Case>{{"empty", "  ", "#!/bin/bash\n"},
                                         {"prefixed", " #!/bin/bash\nls\n ", "#!/bin/bash\nls"},
                                         {"prefix_glued", "#!/bin/bashx", "#!/bin/bashx\n"},
                                         {"bare_command", "python app.py", "#!/bin/bash\npython app.py\n"}}) {
    EXPECT_EQ(EnsureEntryCommand(c.in), c.want) << c.name;
  }
}

// The text "false" is the telling input: a boolean reader that takes text for false would switch
// the setting off without a word. The type check has to refuse it before the handler reads it.
TEST(SettingTools, AnAutoResumeGivenAsTextIsRefusedAndChangesNothing) {
  Tools t;
  // The setting is made true first. Starting from false, a wrongly accepted call would leave the
  // same value behind and go unnoticed.
  ASSERT_TRUE(t.s.settings->SetAutoResumeTransfers(t.s.ctx, true));
  auto r = t.Call("setting_set_auto_resume", R"({"value":"false"})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text, "参数 value 必须是布尔值");
  // Reads the store directly, past the tool and the service. The store keeps the flag as the text
  // "true", and an absent key would read as "" and fail.
  EXPECT_EQ(t.s.store->Get("setting.transfer_auto_resume").value_or(""), "true");
}

}  // namespace
}  // namespace zentora::mcp

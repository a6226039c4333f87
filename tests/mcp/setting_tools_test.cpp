// The settings tools against the real settings service over a real settings
// database: each step calls one tool and reads back what the service now
// holds through the reading tools, so a value stored wrongly, or kept when it
// should be replaced, shows in the next read.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "mcp/settings_fixture.h"
#include "mcp/tool_fixture.h"

namespace zentora::mcp {
namespace {

// One tool call and its expected answer. Steps of a case share a database, so the expected text
// depends on the steps before it.
struct Step {
  std::string tool;
  std::string args;
  std::string want;  // the whole result, "error: " first for a failure; a
                     // trailing "*" compares only what comes before it
};

// A named sequence of steps, run in order against a database of its own. The name serves as the
// test name, so it may hold only letters, digits and underscores.
struct SettingCase {
  std::string name;
  std::vector<Step> steps;
};
// GoogleTest finds this function through the namespace of SettingCase, so it has to stay beside
// the type. A failing case is then reported by name instead of as bytes.
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

// Joins GoogleTest's parameter handling with the registry and deps that come from ToolSet. A new
// object is built for each case, so nothing stored by one case is visible to another.
class SettingToolSteps : public ::testing::TestWithParam<SettingCase>, public ToolSet {
 protected:
  // The fixture member is already built when this runs, so its service exists and can be handed to
  // the tools. The service goes into deps before the tools are registered with it.
  void SetUp() override {
    deps->Setting = s.settings;
    RegisterAll(registry, deps);
  }
  // Holds the temporary folder, the environment settings, the database and the service for as long
  // as the case runs.
  SettingsFixture s;
};

// Runs the steps strictly in order. A mismatch does not stop the loop, so one wrong store can also
// show up as failures in later reads; look at the first failure of a case first.
TEST_P(SettingToolSteps, StoreWhatTheReadsThenShow) {
  for (const auto& step : GetParam().steps) {
    auto got = Shown(CallTool(registry, step.tool, step.args));
    // The star is a marker only as the last character and is not itself compared. It lets a save
    // be checked up to "createdAt": without fixing the times that follow.
    if (step.want.ends_with('*')) {
      const auto prefix = step.want.substr(0, step.want.size() - 1);
      // Taking a prefix from position 0 is valid even when the answer is shorter; the shorter text
      // then simply fails to match. The full answer is added to the message because the comparison
      // shows only its start.
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << step.tool << " " << step.args << "\n" << got;
    } else {
      EXPECT_EQ(got, step.want) << step.tool << " " << step.args;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingToolSteps,
    ::testing::Values(
        SettingCase{"preferences_have_six_members",
                    {{"setting_set_download_dir", R"({"path":" /tmp "})", R"({"ok":true})"},
                     {"setting_get_preferences", "{}",
                      R"({"theme":"system","downloadDir":"/tmp","transferConcurrency":5,"autoResumeTransfers":true,)"
                      R"("autoTrustHostKey":true,"developerMode":false})"}}},
        SettingCase{"selection_replaces_all_four_values",
                    {{"setting_set_selection", R"({"scopeType":"team","teamId":12.9,"domain":2,"line":"https://l "})",
                      "error: 参数 teamId 必须是整数"},
                     {"setting_set_selection", R"({"scopeType":"team","teamId":12,"domain":2,"line":"https://l "})",
                      R"({"ok":true})"},
                     {"setting_get_selection", "{}",
                      R"({"scopeType":"team","teamId":12,"domain":2,"line":"https://l ","hasSelection":true})"},
                     {"setting_set_selection", R"({"scopeType":"personal"})", R"({"ok":true})"},
                     {"setting_get_selection", "{}",
                      R"({"scopeType":"personal","teamId":0,"domain":0,"line":"","hasSelection":true})"}}},
        SettingCase{"unknown_scope_type_stores_the_personal_scope",
                    {{"setting_set_selection", R"({"scopeType":"galaxy","teamId":4})", R"({"ok":true})"},
                     {"setting_get_selection", "{}",
                      R"({"scopeType":"personal","teamId":0,"domain":0,"line":"","hasSelection":true})"}}},
        SettingCase{"scope_type_checked_before_anything_is_stored",
                    {{"setting_set_selection", R"({"teamId":4})", "error: 缺少必填参数 scopeType"},
                     {"setting_get_selection", "{}",
                      R"({"scopeType":"personal","teamId":0,"domain":0,"line":"","hasSelection":false})"}}},
        SettingCase{"switches_take_only_a_json_true",
                    {{"setting_set_developer_mode", R"({"value":true})", R"({"ok":true})"},
                     {"setting_set_auto_resume", R"({"value":"true"})", "error: 参数 value 必须是布尔值"},
                     {"setting_set_auto_resume", R"({"value":null})", R"({"ok":true})"},
                     {"setting_set_transfer_concurrency", R"({"value":2.9})", "error: 参数 value 必须是整数"},
                     {"setting_set_transfer_concurrency", R"({"value":2})", R"({"ok":true})"},
                     {"setting_set_transfer_concurrency", R"({"value":-1})", "error: invalid concurrency value"},
                     {"setting_set_download_dir", R"({"path":"/tmp"})", R"({"ok":true})"},
                     {"setting_get_preferences", "{}",
                      R"({"theme":"system","downloadDir":"/tmp","transferConcurrency":2,"autoResumeTransfers":false,)"
                      R"("autoTrustHostKey":true,"developerMode":true})"}}},
        SettingCase{"profiles_by_type_whatever_its_case",
                    {{"setting_list_import_profiles", R"({"sourceType":"ftp"})", "error: 导入配置类型无效"},
                     {"setting_list_import_profiles", R"({"sourceType":"SSH"})", "[]"},
                     {"setting_save_import_profile",
                      R"({"profile":{"id":"p1","sourceType":"ssh","sshHost":"h.example","sshUsername":"bob",)"
                      R"("sshAuthType":"password","sshPassword":"pw","createdAt":1,"updatedAt":1}})",
                      R"({"id":"p1","sourceType":"ssh","name":"bob@h.example","s3Endpoint":"","s3Region":"",)"
                      R"("s3Bucket":"","s3AccessKeyID":"","s3PathStyle":false,"sshHost":"h.example","sshPort":22,)"
                      R"("sshUsername":"bob","sshAuthType":"password","createdAt":*)"},
                     // Saving again under the same ID replaces the profile whole: the
                     // password must be given again.
                     {"setting_save_import_profile",
                      R"({"profile":{"id":"p1","sourceType":"ssh","sshHost":"h.example","sshUsername":"bob",)"
                      R"("sshAuthType":"password"}})",
                      "error: SSH 密码不能为空"},
                     {"setting_delete_import_profile", R"({"sourceType":"ssh","id":"unknown"})",
                      R"([{"id":"p1","sourceType":"ssh",*)"},
                     {"setting_delete_import_profile", R"({"sourceType":"ssh","id":" p1 "})", "[]"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zentora::mcp

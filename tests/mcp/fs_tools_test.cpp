// The cloud file and environment tools against the real cloud file service
// over the stand-ins (main API with grants and environments, one region file
// server): scope defaults from the current selection, which check wins, the
// requests and their bodies, and the result shapes.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "fakes/environment_routes.h"
#include "fs/fs_fixture.h"
#include "mcp/tool_fixture.h"
#include "services/setting/setting_service.h"

namespace zentora::mcp {
namespace {

using fs::testing::kRegion;
using fs::testing::kTeam;
using json::Value;

class FsTools : public fs::testing::FsServiceTest, public ToolSet {
 protected:
  void SetUp() override {
    FsServiceTest::SetUp();
    fakes::SeedDemoEnvironments(envs_);
    fakes::InstallEnvironmentRoutes(api_, envs_);
    settings_svc_ =
        std::shared_ptr<setting::SettingService>(setting::SettingService::New("zentora", settings_.store).value());
    // The user looks at team 5 in the stand-in's region.
    ASSERT_TRUE(settings_svc_->SetSelection(ctx_, "team", kTeam, kRegion, Line()));
    // The return value is dropped; the call has to come first because the next line reads svc_.
    svc();
    deps->Fs = svc_;
    deps->Setting = settings_svc_;
    // Both services are already in deps here, so their assignments must stay above the
    // registration.
    RegisterAll(registry, deps);
    // Each scope gets a file the other lacks, so a listing shows which scope was really used.
    files_.PutFile("team-5", "/data/a.txt", "team file");
    files_.PutFile("personal", "/mine.txt", "personal file");
    // Cleared last, so a request made during setup can't be taken for one that a tool sent.
    api_.ClearJournal();
  }
  fakes::EnvironmentState envs_;
  std::shared_ptr<setting::SettingService> settings_svc_;
};

TEST_F(FsTools, FileToolsWorkInTheSelectedScopeUnlessOneIsGiven) {
  // With no scope argument at all, the team's file can only appear through the stored selection.
  auto listed = Call("fs_list_files", R"({"path":"/data"})");
  ASSERT_FALSE(listed.isError) << listed.text;
  auto list = json::Parse(listed.text).value();
  EXPECT_EQ(list["path"], "/data");
  // An assertion rather than an expectation, because the next lines index infos[0].
  ASSERT_EQ(list["infos"].size(), 1u) << listed.text;
  EXPECT_EQ(list["infos"][0]["name"], "a.txt");
  EXPECT_EQ(list["infos"][0]["isDir"], false);

  // The personal space, by argument.
  auto personal = Call("fs_list_files", R"({"path":"/","scopeType":"personal"})");
  EXPECT_NE(personal.text.find("mine.txt"), std::string::npos) << personal.text;
  // The team file must be absent too: the argument replaces the selected scope instead of adding
  // to it.
  EXPECT_EQ(personal.text.find("a.txt"), std::string::npos) << personal.text;

  // The blanks are part of the case: " /made " has to create "/made", the exact path looked up
  // next.
  EXPECT_EQ(Shown(Call("fs_create_folder", R"({"path":" /made "})")), R"({"ok":true})");
  EXPECT_TRUE(files_.Exists("team-5", "/made"));
  EXPECT_EQ(Shown(Call("fs_rename_path", R"({"sourcePath":"/data/a.txt","targetPath":"/made/b.txt"})")),
            R"({"ok":true})");
  // The old content at the new path shows a move, not a fresh file. A missing file reads as
  // "<missing>" and fails the comparison instead of touching an empty optional.
  EXPECT_EQ(files_.ReadFile("team-5", "/made/b.txt").value_or("<missing>"), "team file");
  EXPECT_FALSE(files_.Exists("team-5", "/data/a.txt"));
  EXPECT_EQ(Shown(Call("fs_delete_path", R"({"path":"/made/b.txt"})")), R"({"ok":true})");
  EXPECT_FALSE(files_.Exists("team-5", "/made/b.txt"));
  EXPECT_TRUE(files_.Exists("personal", "/mine.txt"));
}

TEST_F(FsTools, TheScopeArgumentsReachTheServiceAsGiven) {
  // Region 0 given explicitly: the profile names no line there.
  auto r = Call("fs_list_files", R"({"path":"/","domain":0})");
  // If 0 were taken for "not given", the call would fall back to the selected region and its line
  // and succeed.
  ASSERT_TRUE(r.isError);
  EXPECT_EQ(json::Parse(r.text).value()["code"], 1001) << r.text;
  // A blank line keeps the selection's; an unknown scope type is the
  // service's to judge.
  EXPECT_FALSE(Call("fs_list_files", R"({"path":"/data","line":"  "})").isError);
  // The match is case-sensitive: the selection's own type is "team", yet "Team" is refused.
  EXPECT_TRUE(Call("fs_list_files", R"({"path":"/","scopeType":"Team"})").isError);
}

// One row of the table. An empty method, query or body means that check is skipped, not that the
// value must be empty. The name also becomes the test's name, so it must be unique and hold only
// letters, digits and underscores. Rows use designated initializers, which must follow the order
// of these fields.
struct EnvCase {
  std::string name;
  std::string tool;
  std::string args;
  std::string want{};        // the whole result, "error: " first for a failure
  std::string result_has{};  // a piece of a successful result
  std::string method{};      // the one request of this method and path
  std::string path{};
  std::string query{};  // its raw query, when set
  std::string body{};   // its body, when set
  bool nothing_sent = false;
};
// GoogleTest finds this overload by argument lookup and prints the row's name in failures instead
// of its raw bytes.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

// FsTools is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class EnvironmentToolTable : public FsTools, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(EnvironmentToolTable, ChecksThenSendsTheRequest) {
  const auto& c = GetParam();
  auto r = Call(c.tool, c.args);
  ExpectResult(r, c.want, c.result_has);
  if (c.nothing_sent) {
    for (const auto& req : api_.Journal()) {
      // Only the environment paths count. The prefix covers /snapshots and /snapshot/sync_task as
      // well, while other requests, such as lookups made on the way, are allowed.
      EXPECT_FALSE(req.path.starts_with("/snapshot") || req.path == "/flag") << req.method << " " << req.path;
    }
  }
  // Rows without a method, such as the quota and the unknown id, end here with only their result
  // checked.
  if (c.method.empty()) return;
  auto sent = OnlyRequest(api_, c.method, c.path);
  if (!sent) return;
  if (!c.query.empty()) {
    // Compared as raw text, so parameter order, escaping and the repeated status values all
    // matter; a parsed map could lose the repeats.
    EXPECT_EQ(sent->raw_query, c.query);
  }
  if (!c.body.empty()) {
    EXPECT_EQ(sent->body, c.body);
  }
}

// Zero is a real region for listing (domain=0 is sent) but counts as missing for targetDomain.
// Blanks are trimmed before sending: " 训练 " goes out as %E8%AE%AD%E7%BB%83 and " retry " becomes
// the last part of the path, while "Retry" is refused because case is kept. The refused name has
// 33 characters. The last argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentToolTable,
    ::testing::Values(
        EnvCase{.name = "list_defaults_to_the_selected_region_first_page",
                .tool = "environment_list",
                .args = "{}",
                .result_has = R"("snapshots")",
                .method = "GET",
                .path = "/snapshots",
                .query = "domain=1&page=1&per_page=20&status=2&status=3&status=7"},
        EnvCase{.name = "list_region_zero_given",
                .tool = "environment_list",
                .args = R"({"domain":0,"page":3,"keywords":" 训练 "})",
                .method = "GET",
                .path = "/snapshots",
                .query = "domain=0&keywords=%E8%AE%AD%E7%BB%83&page=3&per_page=20&status=2&status=3&status=7"},
        EnvCase{.name = "quota_carries_the_recovery_flag",
                .tool = "environment_get_quota",
                .args = "{}",
                .result_has = R"("recoveryAllowed":true)"},
        EnvCase{.name = "transfers_page",
                .tool = "environment_list_transfers",
                .args = R"({"page":2})",
                .method = "GET",
                .path = "/snapshot/sync_tasks",
                .query = "page=2&per_page=20"},
        EnvCase{.name = "rename_sends_the_trimmed_name",
                .tool = "environment_rename",
                .args = R"({"id":1001,"name":"  新名字 "})",
                .want = R"({"ok":true})",
                .method = "PATCH",
                .path = "/flag",
                .body = R"({"id":1001,"subject":"新名字"})"},
        EnvCase{.name = "rename_too_long_refused_by_the_service",
                .tool = "environment_rename",
                .args = R"({"id":1001,"name":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三"})",
                .nothing_sent = true},
        EnvCase{.name = "delete",
                .tool = "environment_delete",
                .args = R"({"id":101})",
                .want = R"({"ok":true})",
                .method = "DELETE",
                .path = "/snapshot",
                .query = "id=101"},
        EnvCase{.name = "delete_unknown_is_the_servers_code",
                .tool = "environment_delete",
                .args = R"({"id":999})",
                .want = R"(error: {"code":200404,"message":"环境不存在"})"},
        EnvCase{.name = "recover",
                .tool = "environment_recover",
                .args = R"({"id":103})",
                .want = R"({"ok":true})",
                .method = "PATCH",
                .path = "/snapshot",
                .body = R"({"id":103,"resume_snapshot":true})"},
        EnvCase{.name = "transfer_to_another_region",
                .tool = "environment_transfer",
                .args = R"({"id":104,"targetDomain":2})",
                .want = R"({"ok":true})",
                .method = "POST",
                .path = "/snapshot/sync_task",
                .body = R"({"snap_id":104,"target_domain":2})"},
        EnvCase{.name = "transfer_to_region_zero_refused_by_the_tool",
                .tool = "environment_transfer",
                .args = R"({"id":104,"targetDomain":0})",
                .want = "error: 缺少必填参数 targetDomain",
                .nothing_sent = true},
        EnvCase{.name = "retry_a_transfer_with_blanks",
                .tool = "environment_operate_transfer",
                .args = R"({"id":2,"action":" retry "})",
                .want = R"({"ok":true})",
                .method = "POST",
                .path = "/snapshot/sync_task/retry",
                .body = R"({"id":2})"},
        EnvCase{.name = "transfer_action_compared_exactly_by_the_service",
                .tool = "environment_operate_transfer",
                .args = R"({"id":2,"action":"Retry"})",
                .want = R"(error: {"code":1001,"message":"迁移任务操作无效"})",
                .nothing_sent = true}),
    [](const auto& info) { return info.param.name; });

TEST_F(FsTools, AMissingEnvironmentFileIsNoError) {
  fakes::FakeService line;
  line.Handle("GET", "/fs/stat",
              [](const fakes::RecordedRequest&) { return fakes::Reply::Envelope(15, "文件不存在"); });
  ASSERT_TRUE(line.Start());
  AllowLine(line.URL());
  // The raw string stops inside the line value, and the final piece adds its closing quote and
  // brace. Code 15 from that server must come back as a normal result with exists false.
  EXPECT_EQ(Shown(Call("environment_check_file", R"({"path":"/workspace/x","line":")" + line.URL() + "\"}")),
            R"({"exists":false,"size":0})");
  auto sent = line.Requests("GET", "/fs/stat");
  // Guards sent[0], and shows that the call went to the line given rather than the selected one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query["path"], "/workspace/x");
  line.Stop();
}

}  // namespace
}  // namespace zentora::mcp

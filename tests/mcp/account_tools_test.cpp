// The account, region, log, update and settings tools against the real
// services: the account stand-in with the demo account, a manifest and
// package server for updates, a real log folder and a real settings store.
// Argument defaults as they reach the services, which check wins, and the
// result shapes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/version.h"
#include "internal/logger/file_logger.h"
#include "mcp/tool_fixture.h"
#include "services/domain/service.h"
#include "services/logging/log_service.h"
#include "services/setting/setting_service.h"
#include "services/update/manifest.h"
#include "services/update/service.h"

namespace zentora::mcp {
namespace {

using json::Value;

// Must be newer than kRunningVersion, or the update check would have nothing to offer.
constexpr char kNewVersion[] = "9.1.0";
constexpr char kRunningVersion[] = "9.0.5";
// 22 bytes long, the size the manifest states below. Changing this text means changing that number
// too, while the checksum is computed from it.
constexpr char kPackage[] = "package bytes of 9.1.0";

// Adds to the base fixture what these tools need: an update server, the region, update and log
// services, and a download folder setting. Everything is placed in deps before the tools are
// registered, and the services share one settings store, so a value set by one tool is seen by the
// next.
class AccountTools : public AccountToolFixture {
 protected:
  void SetUp() override {
    AccountToolFixture::SetUp();
    // The update server: a manifest offering kNewVersion and its package.
    updates.Handle("GET", "/update.json", [this](const fakes::RecordedRequest&) {
      Value m = {
          {"version", kNewVersion},
          {"release_date", "2026-12-01"},
          {"release_notes", "notes"},
          {"mandatory", false},
          {"platforms",
           {{std::string(update::PlatformKey()), {{"url", PackageURL()}, {"size", 22}, {"checksum", Checksum()}}}}}};
      return fakes::Reply::Json(m);
    });
    updates.Handle("GET", "/pkg/quorrel-9.1.0.run", [](const fakes::RecordedRequest&) {
      return fakes::Reply::Text(kPackage, 200, "application/octet-stream");
    });
    // The server has to be started before its URL goes into the manifest address below.
    ASSERT_TRUE(updates.Start());

    domain::DomainServiceOptions domains;
    domains.base_url = api.BaseURL();
    deps->Domain = std::make_shared<domain::DomainService>(domains);
    update::Options u;
    u.manifest_url = updates.URL() + "/update.json";
    u.current_version = kRunningVersion;
    u.temp_dir = dir.path() / "tmp";
    std::filesystem::create_directories(u.temp_dir);
    deps->Update = std::make_shared<update::Service>(settings.store, u);
    logger::FileLogger::Options lo;
    lo.dir = dir.path() / "logs";
    lo.echo = nullptr;
    file_log = logger::FileLogger::Open(lo).value();
    // An export without any log file is an error, so one entry is written up front.
    file_log->Log(logger::Source::kBackend, logger::Level::kError, "an entry to export", {});
    // No clock is passed here, so archive names aren't predictable, and the export test checks the
    // folder and the file's existence instead of a full name.
    deps->Logging = std::make_shared<logging::LogService>(file_log, settings.store);
    ASSERT_TRUE(settings.store->Set(ctx, "setting.download_dir", (dir.path() / "exports").string()));
    RegisterAll(registry, deps);
  }
  void TearDown() override {
    updates.Stop();
    AccountToolFixture::TearDown();
  }

  std::string PackageURL() const { return updates.URL() + "/pkg/quorrel-9.1.0.run"; }
  // Lowercase or not, the same encoding serves the manifest and the download call, so the two
  // always agree with the bytes the server sends.
  static std::string Checksum() { return encoding::HexEncode(encoding::Sha256(kPackage)); }

  fakes::FakeService updates;
  std::shared_ptr<logger::FileLogger> file_log;
};

// One tool call and what must come of it. Fields left empty are not checked, so a case states just
// what matters to it: an exact result, a piece of one, or the request that must have gone out.
struct AccountCase {
  std::string name;
  std::string tool;
  std::string args;
  // True by default; a case that needs the signed-out state has to say so.
  bool signed_in = true;
  std::string want{};        // the whole result ("error: " and the text for a failure)
  std::string result_has{};  // a piece of a successful result
  std::string method{};      // the request that must have reached the account stand-in
  std::string path{};
  std::string body{};
  // For calls that must be refused before they change anything: requests other than GET then fail
  // the test.
  bool nothing_written = false;
};
// Makes a failure show the case's name rather than a dump of all its strings.
void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }

class AccountToolTable : public AccountTools, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(AccountToolTable, ChecksThenCallsTheService) {
  const auto& c = GetParam();
  if (c.signed_in) LoginDemo();
  // Clears the journal after the login, so that the login's own requests don't count as the
  // tool's.
  api.ClearJournal();
  auto r = Call(c.tool, c.args);
  ExpectResult(r, c.want, c.result_has);
  // No credential of the account reaches an agent.
  EXPECT_EQ(r.text.find("authToken"), std::string::npos) << r.text;
  // Without a login there may be no token, and find("") matches at position 0 in any text. The
  // check therefore runs only for a token that isn't empty.
  if (auto token = DemoToken(); !token.empty()) {
    EXPECT_EQ(r.text.find(token), std::string::npos) << r.text;
  }
  if (c.nothing_written) {
    // Reads are allowed even for a refused call. What must not appear is a request with another
    // method.
    for (const auto& req : api.Journal()) {
      EXPECT_EQ(req.method, "GET") << req.path;
    }
  }
  // Cases that name no request end here. The rest must have sent the named one.
  if (c.method.empty()) return;
  auto sent = OnlyRequest(api, c.method, c.path);
  if (sent && !c.body.empty()) {
    // The body is compared as text, so member order and spacing count as well as values.
    EXPECT_EQ(sent->body, c.body);
  }
}

// The refusals show which check came first. Missing or wrongly typed arguments give a plain text
// naming the argument, such as domain sent as "2". A well-typed value that is not acceptable, such
// as groupID -1 or domain -3, passes on to the service and returns its error as JSON with a code.
// With no arguments at all, the course tool complains about courseID, so that one is checked
// before domain. The region list is fetched without a login.
INSTANTIATE_TEST_SUITE_P(
    Table, AccountToolTable,
    ::testing::Values(AccountCase{.name = "session_of_the_signed_in_user",
                                  .tool = "auth_has_session",
                                  .args = "{}",
                                  .want = R"({"loggedIn":true})"},
                      AccountCase{.name = "no_session_before_login",
                                  .tool = "auth_has_session",
                                  .args = "{}",
                                  .signed_in = false,
                                  .want = R"({"loggedIn":false})"},
                      AccountCase{.name = "profile_before_login_is_the_coded_error",
                                  .tool = "auth_get_user_info",
                                  .args = "{}",
                                  .signed_in = false,
                                  .want = R"(error: {"code":1002,"message":"未登录，请重新登录"})"},
                      AccountCase{.name = "profile_of_the_signed_in_user",
                                  .tool = "auth_get_user_info",
                                  .args = "{}",
                                  .result_has = R"("user":{)"},
                      AccountCase{.name = "team_minus_one_reaches_the_service",
                                  .tool = "auth_list_team_subvolumes",
                                  .args = R"({"groupID":-1})",
                                  .want = R"(error: {"code":1001,"message":"请选择团队"})"},
                      AccountCase{.name = "team_subvolumes_are_a_list",
                                  .tool = "auth_list_team_subvolumes",
                                  .args = R"({"groupID":501})",
                                  .result_has = "[",
                                  .method = "GET",
                                  .path = "/group/501/subvolume"},
                      AccountCase{.name = "open_a_region_for_the_user",
                                  .tool = "auth_register_user_domain",
                                  .args = R"({"domain":3})",
                                  .want = R"({"ok":true})",
                                  .method = "POST",
                                  .path = "/user/register",
                                  .body = R"({"domain":3})"},
                      AccountCase{.name = "negative_region_refused_by_the_service",
                                  .tool = "auth_register_user_domain",
                                  .args = R"({"domain":-3})",
                                  .want = R"(error: {"code":1001,"message":"区域无效"})",
                                  .nothing_written = true},
                      AccountCase{.name = "region_as_text_has_the_wrong_type",
                                  .tool = "auth_register_user_domain",
                                  .args = R"({"domain":"2"})",
                                  .want = "error: 参数 domain 必须是整数",
                                  .nothing_written = true},
                      AccountCase{.name = "open_a_region_for_a_course",
                                  .tool = "auth_register_course_domain",
                                  .args = R"({"courseID":701,"domain":2})",
                                  .want = R"({"ok":true})",
                                  .method = "PATCH",
                                  .path = "/course/domain",
                                  .body = R"({"course_id":701,"domains":[2]})"},
                      AccountCase{.name = "course_before_region",
                                  .tool = "auth_register_course_domain",
                                  .args = "{}",
                                  .want = "error: 缺少必填参数 courseID",
                                  .nothing_written = true},
                      AccountCase{
                          .name = "regions_in_service_order",
                          .tool = "domain_list",
                          .args = "{}",
                          .signed_in = false,
                          .want = R"([{"domain":0,"displayName":"华东一区"},{"domain":1,"displayName":"内部测试区"},)"
                                  R"({"domain":2,"displayName":"华北二区"},{"domain":3,"displayName":"华南三区"}])"}),
    [](const auto& info) { return info.param.name; });

// Both tools must give the version the update service was configured with, 9.0.5, even though the
// build may carry a different one.
TEST_F(AccountTools, TheVersionIsTheOneTheUpdateCheckComparesWith) {
  EXPECT_EQ(Shown(Call("setting_get_app_version", "{}")), std::string(R"({"version":")") + kRunningVersion + "\"}");
  auto check = json::Parse(Call("update_check", "{}").text).value();
  EXPECT_EQ(check["currentVersion"], kRunningVersion);
  // Without an update service the build's own version.
  deps->Update.reset();
  EXPECT_EQ(Shown(Call("setting_get_app_version", "{}")),
            std::string(R"({"version":")") + std::string(AppVersion()) + "\"}");
}

TEST_F(AccountTools, AnIgnoredVersionIsOfferedOnlyWhenIgnoredOnesAreIncluded) {
  // The baseline: before anything is ignored, the version is offered, so the later false can only
  // come from ignoring it.
  auto offered = json::Parse(Call("update_check", R"({})").text).value();
  EXPECT_EQ(offered["hasUpdate"], true);
  EXPECT_EQ(offered["latestVersion"], kNewVersion);
  EXPECT_EQ(offered["downloadUrl"], PackageURL());

  // The version arrives with spaces around it and must be stored trimmed. Kept as sent, it would
  // not equal the manifest's "9.1.0".
  EXPECT_EQ(Shown(Call("update_ignore_version", R"({"version":"  9.1.0 "})")), R"({"ok":true})");
  EXPECT_EQ(settings.Reopen()->Get("setting.update_ignored_version"), std::optional<std::string>("9.1.0"));
  // Left out, the automatic check skips the version; the text "true" is no boolean and is refused.
  EXPECT_EQ(json::Parse(Call("update_check", R"({})").text).value()["hasUpdate"], false);
  EXPECT_EQ(Shown(Call("update_check", R"({"includeIgnored":"true"})")), "error: 参数 includeIgnored 必须是布尔值");
  // The ignored version remains stored; includeIgnored only lifts it for this one check.
  EXPECT_EQ(json::Parse(Call("update_check", R"({"includeIgnored":true})").text).value()["hasUpdate"], true);
}

// Follows a download from the offer to the file on disk, then shows that another URL on the same
// server is turned down.
TEST_F(AccountTools, TheOfferedPackageDownloadsAndIsVerified) {
  // The check comes first because the download accepts only the URL that was offered.
  ASSERT_FALSE(Call("update_check", R"({"includeIgnored":true})").isError);
  // The URL has a space on each side and must still match the offer once trimmed.
  auto r = Call("update_download", R"({"downloadUrl":" )" + PackageURL() + R"( ","checksum":")" + Checksum() + "\"}");
  ASSERT_FALSE(r.isError) << r.text;
  auto v = json::Parse(r.text).value();
  EXPECT_EQ(v["size"], std::string_view(kPackage).size());
  EXPECT_EQ(v["fileExtension"], ".run");
  // An unreadable file gives an empty string here, so the test reports a mismatch instead of
  // failing on access to a missing value.
  EXPECT_EQ(paths::ReadFile(v["filePath"].get<std::string>()).value_or(""), kPackage);
  // A URL that is not the offer's is refused before any request.
  const size_t fetched = updates.Requests("GET", "/pkg/quorrel-9.1.0.run").size();
  // Same host and same ending as the offer, so only the path tells them apart. A check on the host
  // alone would let it through.
  auto other = Call("update_download", R"({"downloadUrl":")" + updates.URL() + R"(/pkg/other.run"})");
  EXPECT_TRUE(other.isError) << other.text;
  // The count was taken after the good download. An equal count now shows that the refused call
  // did not fetch the offered package in its place.
  EXPECT_EQ(updates.Requests("GET", "/pkg/quorrel-9.1.0.run").size(), fetched);
  EXPECT_TRUE(updates.Requests("GET", "/pkg/other.run").empty());
}

// Ties the tool to the download folder from the settings store. The fixture never creates
// "exports", so the export has to do that itself.
TEST_F(AccountTools, TheLogExportAnswersWithTheArchivesPath) {
  auto r = Call("log_export", "{}");
  ASSERT_FALSE(r.isError) << r.text;
  auto path = json::Parse(r.text).value()["path"].get<std::string>();
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path() / "exports");
  // The path in the answer must lead to a finished file, not just name where one would go.
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
}

}  // namespace
}  // namespace zentora::mcp

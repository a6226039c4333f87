// What the per-area tool suites set up alike: the tool registry over the
// suite's services, the account stand-in with the demo account and the
// settings service for the suites of account tools, and the checks their
// tables of cases make of a result and of the request it sent.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_fixture.h"
#include "fakes/fake_service.h"
#include "mcp/tool_call.h"
#include "services/setting/setting_service.h"
#include "testlib/temp_dir.h"
#include "tools/tools.h"

namespace zentora::mcp {

// The registry of every tool over `deps`, with writes allowed while
// `writing` holds. A suite fills `deps` and then calls
// RegisterAll(registry, deps); the tools see what `deps` holds at each call.
struct ToolSet {
  std::shared_ptr<Deps> deps = std::make_shared<Deps>();
  bool writing = true;
  Registry registry{[this] { return writing; }};
  ToolResult Call(std::string_view tool, std::string_view args) { return CallTool(registry, tool, args); }
};

// A private home and configuration folder for the settings service and the
// services that write files.
struct PrivateHome {
  testing::TempDir dir;
  testing::ScopedEnv home{"HOME", dir.path().c_str()};
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "config").c_str()};
};

// The account stand-in with the demo account (not signed in), the settings
// service over the fixture's store in a private home, and the tools with
// deps.Auth and deps.Setting set. The tools go first at the end, the home
// next, the stand-in last.
class AccountToolFixture : public testing::AccountFixture, public PrivateHome, public ToolSet {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    settings_svc =
        std::shared_ptr<setting::SettingService>(setting::SettingService::New("zentora", settings.store).value());
    deps->Auth = auth;
    deps->Setting = settings_svc;
  }

  Context ctx = Context::Background();
  std::shared_ptr<setting::SettingService> settings_svc;
};

// A table case's result: `want`, when set, is the whole text Shown gives;
// `result_has`, when set, a piece of a successful result.
inline void ExpectResult(const ToolResult& r, const std::string& want, const std::string& result_has) {
  if (!want.empty()) {
    EXPECT_EQ(Shown(r), want);
  }
  if (!result_has.empty()) {
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_NE(r.text.find(result_has), std::string::npos) << r.text;
  }
}

// The one request of `method` and `path` that `api` received; a failure of
// the test, and none, when it received another number of them.
inline std::optional<fakes::RecordedRequest> OnlyRequest(const fakes::FakeService& api, const std::string& method,
                                                         const std::string& path) {
  auto sent = api.Requests(method, path);
  EXPECT_EQ(sent.size(), 1u) << method << " " << path;
  if (sent.size() != 1) return std::nullopt;
  return sent[0];
}

}  // namespace zentora::mcp

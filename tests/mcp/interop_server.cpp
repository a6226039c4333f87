// The tool server as the interop suites meet it: the real engine with its
// real tools over a real settings database in the configuration folder the
// caller chose (XDG_CONFIG_HOME), and every service the tools call over the
// seeded stand-ins of the cloud service (main API, a region file server for
// regions 0 and 2, environments, an update manifest that offers nothing
// newer). It prints its status as one JSON line, then obeys
// one command per input line, printing the status after each:
//   allow_write on|off   store mcp.allow_write
//   restart              stop the endpoint and start it again (new sessions)
//   stop                 stop the endpoint
// It ends when its input ends.
#include <iostream>
#include <string>

#include "base/version.h"
#include "fakes/account_routes.h"
#include "fakes/environment_routes.h"
#include "fakes/file_grant_routes.h"
#include "fakes/instance_routes.h"
#include "fakes/main_api.h"
#include "fakes/region_file_server.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "internal/mcp/config.h"
#include "internal/mcp/engine.h"
#include "services/auth/service.h"
#include "services/auth/token_store.h"
#include "services/domain/service.h"
#include "services/fs/fs_service.h"
#include "services/instance/service.h"
#include "services/setting/setting_service.h"
#include "services/transfer/service.h"
#include "services/update/manifest.h"
#include "services/update/service.h"
#include "services/volume/service.h"
#include "tools/tools.h"

using namespace zentora;

namespace {

void PrintStatus(const mcp::Engine& engine) {
  auto line = json::Encode(engine.GetStatus());
  std::cout << (line ? *line : std::string("{}")) << std::endl;
}

int Die(const Error& e) {
  std::cerr << "interop server: " << e.Text() << std::endl;
  return 1;
}

}  // namespace

int main() {
  fakes::FakeMainAPI api;
  fakes::RegionFileServer files;
  if (auto ok = files.Start(); !ok) return Die(ok.error());
  files.AnswerFileStatus(true);
  files.PutFile("personal", "/README.md", "demo\n");
  files.PutFile("personal", "/workspace/train.py", "print('train')\n");
  fakes::AccountState accounts;
  fakes::InstanceState instances;
  auto monitor = std::make_shared<fakes::FakeService>("/mapi");
  auto content = std::make_shared<fakes::FakeService>("/capi");
  fakes::DemoOptions demo;
  demo.region_lines = {{0, files.URL()}, {2, files.URL()}};
  fakes::SeedDemoAccount(accounts, demo);
  fakes::SeedDemoInstances(accounts, instances);
  fakes::InstallAccountRoutes(api, accounts);
  fakes::InstallInstanceRoutes(api, *monitor, *content, accounts, instances);
  api.Mount(monitor);
  api.Mount(content);
  fakes::FileGrantRoutes grants(files);
  grants.Install(api, /*with_course_lookups=*/false);
  grants.SetTeam(fakes::kDemoTeamID, true);
  grants.SetLoginCheck([&accounts](const std::string& token) {
    std::lock_guard lock(accounts.mu);
    return accounts.UserByToken(token) != nullptr;
  });
  fakes::EnvironmentState environments;
  fakes::SeedDemoEnvironments(environments);
  environments.authorized = [&accounts](const std::string& token) {
    std::lock_guard lock(accounts.mu);
    return accounts.UserByToken(token) != nullptr;
  };
  fakes::InstallEnvironmentRoutes(api, environments);
  // The update manifest offers the running version: nothing newer.
  api.Handle("GET", "/update.json", [](const fakes::RecordedRequest&) {
    return fakes::Reply::Json(json::Value{
        {"version", std::string(AppVersion())},
        {"release_date", "2026-12-01"},
        {"release_notes", ""},
        {"platforms", {{std::string(update::PlatformKey()), {{"url", "https://example.test/q.run"}, {"size", 1}}}}}});
  });
  if (auto ok = api.Start(); !ok) return Die(ok.error());

  auto database = db::Open(Context::Background());
  if (!database) return Die(database.error());
  std::shared_ptr<db::Database> conn = std::move(*database);
  db::Queries queries(*conn);
  auto store = appconfig::Store::New(Context::Background(), queries);
  if (!store) return Die(store.error());
  std::shared_ptr<appconfig::Store> settings_store = std::move(*store);
  auto settings = setting::SettingService::New("zentora", settings_store);
  if (!settings) return Die(settings.error());

  mcp::Deps deps;
  deps.Setting = std::move(*settings);
  domain::DomainServiceOptions domain_options;
  domain_options.base_url = api.BaseURL();
  deps.Domain = std::make_shared<domain::DomainService>(domain_options);
  // The demo account signed in, with the account, instance and storage
  // plan services over the stand-in.
  auto tokens = auth::NewTokenStore(settings_store);
  auth::AuthServiceOptions auth_options;
  auth_options.base_url = api.BaseURL();
  deps.Auth = std::make_shared<auth::AuthService>(tokens, auth_options);
  if (auto ok =
          deps.Auth->Login(Context::Background(), std::string(fakes::kDemoMobile), std::string(fakes::kDemoPassword));
      !ok) {
    return Die(ok.error());
  }
  services::instance::InstanceServiceOptions instance_options;
  instance_options.main_base_url = api.BaseURL();
  instance_options.monitor_base_url = api.URL() + "/mapi";
  instance_options.cms_base_url = api.URL() + "/capi";
  deps.Instance = std::make_shared<services::instance::InstanceService>(tokens, settings_store, instance_options);
  volume::PlanServiceOptions plan_options;
  plan_options.base_url = api.BaseURL();
  deps.Volume = std::make_shared<volume::PlanService>(tokens, std::vector<std::function<void()>>{}, plan_options);
  // The personal space of region 0 is the current selection.
  (void)settings_store->Set(Context::Background(), "auth.user_id", std::to_string(fakes::kDemoUserID));
  if (auto ok = deps.Setting->SetSelection(Context::Background(), "personal", 0, 0, files.URL()); !ok) {
    return Die(ok.error());
  }
  fs::FsOptions fs_options;
  fs_options.api_base = api.BaseURL();
  fs_options.settings = settings_store;
  deps.Fs = fs::NewFsService(tokens, fs::ProfileLookupOf(deps.Auth), fs_options);
  deps.Transfer =
      std::make_shared<transfer::TransferService>(conn, settings_store, transfer::NewCloudFileOperations(deps.Fs));
  update::Options update_options;
  update_options.manifest_url = api.BaseURL() + "/update.json";
  deps.Update = std::make_shared<update::Service>(settings_store, update_options);
  auto engine = mcp::NewEngine(
      deps, [settings_store] { return mcp::AllowWrite(settings_store.get()); }, settings_store);
  if (auto ok = engine->Start(); !ok) return Die(ok.error());
  PrintStatus(*engine);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("allow_write ")) {
      (void)settings_store->Set(Context::Background(), "mcp.allow_write", line.ends_with("on") ? "true" : "false");
    } else if (line == "restart") {
      (void)engine->Stop(Context::Background());
      if (auto ok = engine->Start(); !ok) return Die(ok.error());
    } else if (line == "stop") {
      (void)engine->Stop(Context::Background());
    }
    PrintStatus(*engine);
  }
  (void)engine->Stop(Context::Background());
  deps.Transfer->Shutdown();
  api.Stop();
  files.Stop();
  return 0;
}

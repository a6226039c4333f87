// The account stand-in with the demo account, a real settings store and the
// services under test pointed at the stand-in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "auth/settings_fixture.h"
#include "base/clock.h"
#include "fakes/account_routes.h"
#include "fakes/main_api.h"
#include "internal/httpclient/client.h"
#include "services/auth/reply.h"
#include "services/auth/report_user.h"
#include "services/auth/service.h"
#include "services/auth/token_store.h"

namespace zentora::testing {

// Remembers what the account service put on the error reports.
class RecordingReportUser final : public auth::ReportUser {
 public:
  void Set(const std::string& id, const std::string& email, const std::string& name) override {
    std::lock_guard lock(mu);
    this->id = id;
    this->email = email;
    this->name = name;
    tagged = true;
  }
  void Clear() override {
    std::lock_guard lock(mu);
    id.clear();
    email.clear();
    name.clear();
    tagged = false;
  }
  std::mutex mu;
  std::string id, email, name;
  bool tagged = false;
};

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::SeedDemoAccount(accounts);
    fakes::InstallAccountRoutes(api, accounts);
    ASSERT_TRUE(api.Start());
    // The stand-in's listener may not be accepting yet right after Start, and
    // a Stop in that window never returns: one exchange proves it serves.
    (void)httpclient::Client::NewWithBaseURL(api.BaseURL()).GetValue(Context::Background(), auth::MakeRequest("/ping"));
    api.ClearJournal();
    store = auth::NewTokenStore(settings.store);
    auth = MakeAuth();
  }
  void TearDown() override {
    auth_expiry->Set(nullptr);
    api.Stop();
  }

  std::shared_ptr<auth::AuthService> MakeAuth() {
    auth::AuthServiceOptions options;
    options.base_url = api.BaseURL();
    options.client.clock = &clock;
    options.report_user = reporter;
    options.auth_expiry = auth_expiry;
    return std::make_shared<auth::AuthService>(store, options);
  }

  void LoginDemo() {
    ASSERT_TRUE(auth->Login(Context::Background(), std::string(fakes::kDemoMobile), std::string(fakes::kDemoPassword)));
  }

  size_t Count(std::string_view method, std::string_view path) { return api.Requests(method, path).size(); }

  std::optional<std::string> Setting(const std::string& key) { return settings.Reopen()->Get(key); }

  // The stand-in's token of the demo account.
  std::string DemoToken() {
    std::lock_guard lock(accounts.mu);
    return accounts.UserByID(fakes::kDemoUserID)->token;
  }

  // A client left on the default base would reach only this dead loopback port.
  ScopedEnv base_url_guard{"QUORREL_BASE_URL", "http://127.0.0.1:9/api"};
  SettingsFixture settings;
  fakes::FakeMainAPI api;
  fakes::AccountState accounts;
  FakeClock clock;
  std::shared_ptr<RecordingReportUser> reporter = std::make_shared<RecordingReportUser>();
  std::shared_ptr<auth::ConfigTokenStore> store;
  // Where the services' clients report an expired login (start-up wires the
  // application's handler into the one of the process).
  std::shared_ptr<httpclient::AuthExpiry> auth_expiry = std::make_shared<httpclient::AuthExpiry>();
  std::shared_ptr<auth::AuthService> auth;
};

}  // namespace zentora::testing

// The account and instance stand-ins with the demo account, the monitor and
// content APIs mounted on the main API's host, and an instance service whose
// sibling bases are derived from the main API's, as in production.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/account_fixture.h"
#include "fakes/instance_routes.h"
#include "services/instance/service.h"

namespace zentora::testing {

class InstanceFixture : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    fakes::SeedDemoInstances(accounts, instances_state);
    fakes::InstallInstanceRoutes(api, *monitor, *content, accounts, instances_state);
    api.Mount(monitor);
    api.Mount(content);
    main_env.emplace("QUORREL_BASE_URL", api.BaseURL().c_str());
    monitor_env.emplace("QUORREL_MONITOR_BASE_URL", nullptr);
    cms_env.emplace("QUORREL_CMS_BASE_URL", nullptr);
    services::instance::InstanceServiceOptions options;
    options.auth_expiry = auth_expiry;
    service = std::make_shared<services::instance::InstanceService>(store, nullptr, options);
  }
  void TearDown() override {
    AccountFixture::TearDown();
    main_env.reset();
  }

  // Merges `patch` into the stored record of instance `id` (null removes a member).
  void PatchNode(int64_t id, const json::Value& patch) {
    std::lock_guard lock(accounts.mu);
    for (auto& n : accounts.UserByID(fakes::kDemoUserID)->nodes) {
      if (n["node"]["id"] == id) n.merge_patch(patch);
    }
  }
  // Replaces the stored records by this list.
  void SetNodes(const json::Value& nodes) {
    std::lock_guard lock(accounts.mu);
    accounts.UserByID(fakes::kDemoUserID)->nodes = nodes;
  }

  // Every request the three APIs received, in order per API.
  std::vector<fakes::RecordedRequest> MainRequests() { return api.Journal(); }
  std::vector<fakes::RecordedRequest> MonitorRequests() { return monitor->Journal(); }
  void ClearJournals() {
    api.ClearJournal();
    monitor->ClearJournal();
    content->ClearJournal();
  }
  std::string LastBody(std::string_view method, std::string_view path) {
    auto reqs = api.Requests(method, path);
    return reqs.empty() ? "<none>" : reqs.back().body;
  }

  Context ctx = Context::Background();
  std::shared_ptr<fakes::FakeService> monitor = std::make_shared<fakes::FakeService>("/mapi");
  std::shared_ptr<fakes::FakeService> content = std::make_shared<fakes::FakeService>("/capi");
  fakes::InstanceState instances_state;
  std::optional<ScopedEnv> main_env, monitor_env, cms_env;
  std::shared_ptr<services::instance::InstanceService> service;
};

}  // namespace zentora::testing

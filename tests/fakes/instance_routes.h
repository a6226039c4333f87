// The instance endpoints of the stand-in: the main API's instance list and
// records, bills, operations and rentals, the monitor API ("/mapi") and the
// content API's image configuration ("/capi"), and the seeded demo
// instances.
//
//   fakes::FakeMainAPI api;
//   auto monitor = std::make_shared<fakes::FakeService>("/mapi");
//   auto content = std::make_shared<fakes::FakeService>("/capi");
//   fakes::AccountState accounts;
//   fakes::InstanceState instances;
//   fakes::SeedDemoAccount(accounts);
//   fakes::SeedDemoInstances(accounts, instances);
//   fakes::InstallAccountRoutes(api, accounts);
//   fakes::InstallInstanceRoutes(api, *monitor, *content, accounts, instances);
//   api.Mount(monitor);  // the real service offers all three on one host
//   api.Mount(content);
//
// The instances of an account are its `nodes` (AccountUser): the records
// the detail read returns, less `supportQuickSave`, which only the list
// carries. Everything here is guarded by the AccountState's `mu`; the
// states must outlive the serving stand-ins.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"
#include "fakes/account_routes.h"
#include "fakes/fake_service.h"
#include "fakes/main_api.h"

namespace zentora::fakes {

struct InstanceState {
  std::map<int64_t, json::Value> pools;                 // machine pools by category (0 GPU, 1 CPU)
  json::Value images = json::Value::array();            // {id, name, ownerType (1 system, 3 team), ...}
  json::Value snapshots = json::Value::array();         // saved environments {id, subject, ownerType, status, ...}
  std::map<int64_t, json::Value> machines;              // GET /machine, by agent ID
  std::map<std::string, json::Value> bills;             // GET /node/bill, by display ID
  std::map<std::string, json::Value> monitors;          // GET /mon/node, by display ID
  json::Value team_subvolumes = json::Value::object();  // GET /user/team_subvolumes
  json::Value image_config = json::Value::object();     // GET /configs (raw)
  int64_t next_node_id = 9100;
};

// Registers the instance endpoints on the three stand-ins; the purchase and
// order changes of instances share "/purchase" and "PATCH /order" with the
// account routes, which must be installed too.
void InstallInstanceRoutes(FakeMainAPI& api, FakeService& monitor, FakeService& content, AccountState& accounts,
                           InstanceState& state);

// The demo account's instances, one of each kind the client treats apart:
// running GPU instances (node 9001 with a package order, 9002 hourly),
// a paused one that can resume (9003), one starting (9004), an unavailable
// one (9005), a released one whose storage is gone (9006) and a running CPU
// instance with a save in progress (9007); with pools, images, saved
// environments, bills and monitor series.
void SeedDemoInstances(AccountState& accounts, InstanceState& state);

inline constexpr int64_t kDemoPausedNodeID = 9003;
inline constexpr std::string_view kDemoGPUPoolID = "pool-gpu-4090-east";

}  // namespace zentora::fakes

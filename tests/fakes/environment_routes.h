// The main API's saved environments (snapshots), their recovery quota and
// their cross-region migrations, for the suites and the demo server:
//
//   GET    /snapshots              status (repeated), domain, page, per_page, keywords
//   GET    /snapshot/stat          the recovery quota, under "data"
//   GET    /privilege?type=49      {"data": {"allowed": bool}}
//   PATCH  /flag                   {id, subject}
//   DELETE /snapshot?id=
//   PATCH  /snapshot               {id, resume_snapshot: true}
//   GET    /snapshot/sync_tasks    page, per_page
//   POST   /snapshot/sync_task     {snap_id, target_domain}
//   POST   /snapshot/sync_task/{action}   {id}, action "cancel" or "retry"
//
// Every route wants "Authorization: Bearer <token>" with a token the
// `authorized` check accepts (any non-empty token when none is given); others
// get code 176. Unknown numbers get code 404 with a message.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/main_api.h"

namespace zentora::fakes {

struct EnvironmentState {
  std::mutex mu;
  std::vector<json::Value> snapshots;   // SnapshotItem-shaped objects, plus "domain" and "resumable"
  std::vector<json::Value> sync_tasks;  // migration tasks
  json::Value quota = json::Value::object();
  bool recovery_allowed = true;
  int64_t next_task_id = 1;
  std::function<bool(const std::string& token)> authorized;
};

// A handful of believable environments in regions 0 and 2: saved, failed,
// damaged and being saved, one migration in flight and one failed.
void SeedDemoEnvironments(EnvironmentState& state);

void InstallEnvironmentRoutes(FakeMainAPI& api, EnvironmentState& state);

}  // namespace zentora::fakes

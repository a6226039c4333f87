// The instance service: the user's compute instances, their bills, monitor
// data and connection passwords, the operations on one instance, and the
// rental of new ones. Replies pass on as the service sent them, as generic
// JSON, less the connection credentials (RedactCredentials); the passwords
// leave only through GetSSHPassword and GetRDPPassword.
//
// One object for the process, shared by the front end's and the tool
// server's calls on many threads. The reads and operations take no lock;
// RentInstance admits one submission at a time and refuses a second at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "binding/bind.h"
#include "internal/appconfig/store.h"
#include "internal/httpclient/client.h"
#include "internal/ssh/known_hosts.h"
#include "services/auth/signed_in.h"
#include "services/auth/token_store.h"
#include "services/instance/terminal.h"
#include "services/instance/types.h"

namespace zentora::services::instance {

// The content and monitor APIs' bases when the main API's base does not
// parse as a URL.
inline constexpr std::string_view kBuiltInCMSBaseURL = "https://www.quorrel.com/capi";
inline constexpr std::string_view kBuiltInMonitorBaseURL = "https://www.quorrel.com/mapi";

// The content API's base: QUORREL_CMS_BASE_URL trimmed of blanks and of
// every trailing "/" when that leaves something; else the main API's base
// with its path set to "/capi" and no query or fragment.
std::string CMSBaseURL();
// The same for the monitor API: QUORREL_MONITOR_BASE_URL, else "/mapi".
std::string MonitorBaseURL();

struct InstanceServiceOptions {
  // Deadline of every call to the main and monitor APIs.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Empty: the bases above (and the main API's BaseURL()).
  std::string main_base_url;
  std::string monitor_base_url;
  std::string cms_base_url;
  // Every API call's connections; null: a transport of the service's own.
  std::shared_ptr<httpclient::Transport> transport;
  // Told when a reply says the login expired; null: no one is.
  std::shared_ptr<httpclient::AuthExpiry> auth_expiry;
  // Where terminals check and record host keys; null: an object of the
  // service's own for terminal_known_hosts in the configuration folder
  // (none when that folder cannot be known: terminals then refuse to dial).
  std::shared_ptr<ssh::KnownHosts> known_hosts;
};

class InstanceService {
 public:
  // `config` may be null; the token store is read on every call.
  InstanceService(std::shared_ptr<auth::TokenStore> store, std::shared_ptr<appconfig::Store> config,
                  InstanceServiceOptions options = {});

  // Instances, bills, monitor data and passwords.
  Result<json::Value> ListInstances(const Context& ctx, ListOptions options);
  Result<json::Value> GetInstance(const Context& ctx, int64_t id);
  Result<json::Value> GetBills(const Context& ctx, std::string display_id);
  Result<json::Value> GetMonitor(const Context& ctx, std::string display_id);
  Result<json::Value> GetMonitorChart(const Context& ctx, std::string display_id, std::vector<int64_t> types);
  Result<std::string> GetSSHPassword(const Context& ctx, int64_t id);
  Result<std::string> GetRDPPassword(const Context& ctx, int64_t id);

  // Operations on one instance.
  Result<void> Operate(const Context& ctx, int64_t id, std::string action, std::string subject);
  Result<json::Value> GetOperationData(const Context& ctx, int64_t id, OperationQuery query);
  Result<json::Value> ExecuteOperation(const Context& ctx, int64_t id, OperationOptions options);

  // Renting.
  Result<json::Value> GetImageConfig(const Context& ctx);
  Result<json::Value> ListRentalTeams(const Context& ctx);
  Result<json::Value> ListRentalPools(const Context& ctx, int64_t category, std::vector<std::string> domains);
  Result<json::Value> ListRentalImages(const Context& ctx, RentalImageQuery query);
  Result<json::Value> GetRentalAccount(const Context& ctx);
  Result<json::Value> RentInstance(const Context& ctx, RentalOptions options);

  // Terminal sessions (terminal.h): SSH shells worked by polling.
  Result<TerminalOpenResult> OpenTerminal(const Context& ctx, int64_t id, int64_t cols, int64_t rows,
                                          std::string trusted_fingerprint);
  Result<TerminalReadResult> ReadTerminal(const Context& ctx, std::string id);
  Result<void> WriteTerminal(const Context& ctx, std::string id, std::string data);
  Result<void> ResizeTerminal(const Context& ctx, std::string id, int64_t cols, int64_t rows);
  Result<void> CloseTerminal(const Context& ctx, std::string id);
  // Closes every terminal session of the process; opens in progress are
  // refused when they would register. The auth-expired handler and the
  // front end's logout call it.
  void CloseAllTerminals();

  // Window-shell hooks: start-up starts the janitor of terminal sessions
  // (until `ctx` ends); shut-down closes every session.
  Result<void> ServiceStartup(const Context& ctx);
  Result<void> ServiceShutdown();

  // Shortens the terminal times (tests); call before the first open.
  void SetTerminalTimes(const TerminalTimes& times) { terminals_->times = times; }

  ZBIND_SERVICE("instance", InstanceService, ZBIND(InstanceService, CloseAllTerminals),
                ZBIND(InstanceService, OpenTerminal), ZBIND(InstanceService, ReadTerminal),
                ZBIND(InstanceService, WriteTerminal), ZBIND(InstanceService, ResizeTerminal),
                ZBIND(InstanceService, CloseTerminal), ZBIND(InstanceService, ListInstances),
                ZBIND(InstanceService, GetInstance), ZBIND(InstanceService, GetBills),
                ZBIND(InstanceService, GetSSHPassword), ZBIND(InstanceService, GetRDPPassword),
                ZBIND(InstanceService, GetMonitor), ZBIND(InstanceService, GetMonitorChart),
                ZBIND(InstanceService, Operate), ZBIND(InstanceService, GetOperationData),
                ZBIND(InstanceService, ExecuteOperation), ZBIND(InstanceService, GetImageConfig),
                ZBIND(InstanceService, ListRentalTeams), ZBIND(InstanceService, ListRentalPools),
                ZBIND(InstanceService, ListRentalImages), ZBIND(InstanceService, GetRentalAccount),
                ZBIND(InstanceService, RentInstance))

 private:
  using Query = std::map<std::string, std::string>;

  // The trimmed login token, or auth::NotLoggedIn().
  Result<std::string> Token(const Context& ctx) const { return main_.Token(ctx); }
  // One call for the signed-in user: the bearer token, the service's
  // deadline, the envelope checked; the whole reply as an object.
  Result<json::Value> Request(const Context& ctx, const auth::SignedInClient& api, std::string_view method,
                              std::string path, Query query, std::optional<json::OrderedValue> body);
  Result<json::Value> Main(const Context& ctx, std::string_view method, std::string path, Query query = {},
                           std::optional<json::OrderedValue> body = std::nullopt) {
    return Request(ctx, main_, method, std::move(path), std::move(query), std::move(body));
  }
  // The raw instance record, credentials included.
  Result<json::Value> FetchInstance(const Context& ctx, int64_t id);
  // Adds `supportQuickSave` from the running-instance list when the record
  // lacks it; silent on any failure.
  void SupplementQuickSave(const Context& ctx, json::Value& record);
  Result<std::string> ConnectionPassword(const Context& ctx, int64_t id, std::string_view kind);

  // Operations (operations.cpp).
  Result<json::Value> OperationMachine(const Context& ctx, const json::Value& record);
  Result<json::Value> ExecuteExtended(const Context& ctx, int64_t id, const OperationOptions& options);
  struct PlannedRequest {
    std::string method;
    std::string path;
    json::OrderedValue body;
  };
  Result<PlannedRequest> ResumeOperation(const Context& ctx, const json::Value& record,
                                         const OperationOptions& options);

  std::shared_ptr<auth::TokenStore> store_;
  std::shared_ptr<appconfig::Store> config_;
  InstanceServiceOptions options_;
  auth::SignedInClient main_;
  auth::SignedInClient monitor_;
  httpclient::Client cms_;
  // Admits one rental submission at a time; taken with a try, never waited for.
  std::mutex rental_mu_;
  std::shared_ptr<ssh::KnownHosts> known_hosts_;

  // Terminals (terminal.cpp).
  bool TrustUnknownHostKey();
  Result<std::shared_ptr<TerminalSession>> FindTerminal(const Context& ctx, const std::string& id);
  // Sweeps the terminal table whenever the store's login token changes.
  void WatchLoginForTerminals();
  // Last, so its threads stop before anything they use goes.
  std::shared_ptr<TerminalTable> terminals_ = std::make_shared<TerminalTable>();
};

}  // namespace zentora::services::instance

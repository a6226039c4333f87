/*
 * Reads the user's instances, bills, monitor data and connection passwords, and builds the clients
 * those calls use. The signed-in calls here run through Request, which adds the deadline and
 * returns a JSON object. FetchInstance yields the record with its credentials still inside:
 * GetInstance completes and redacts it before handing it out, while ConnectionPassword picks a
 * single password from it. The clients are made from the stored options, so the options and their
 * transport must be settled before them.
 */
#include "services/instance/service.h"

#include <cstdlib>

#include "base/strings.h"
#include "base/url.h"
#include "internal/apperr/apperr.h"
#include "internal/ssh/known_hosts.h"
#include "services/instance/values.h"

namespace zentora::services::instance {
namespace {

constexpr std::string_view kChooseInstance = "请选择实例";
constexpr std::string_view kIncompleteRecord = "实例信息不完整，请刷新后重试";
constexpr std::string_view kNoPassword = "实例没有可用的连接密码";
constexpr std::string_view kBadChartType = "监控类型无效";

// Blanks go first, so that a slash followed by spaces is still at the end when the slashes are
// cut. The result can be empty, which callers treat as not set.
std::string TrimBase(std::string_view s) { return std::string(strings::TrimRight(strings::TrimSpace(s), "/")); }

// The environment's base when set, else the main API's host with `path`.
std::string SiblingBaseURL(const char* env_name, std::string_view path, std::string_view built_in) {
  // A variable that holds only blanks or slashes counts as unset and falls through to the derived
  // address.
  if (const char* env = std::getenv(env_name)) {
    auto base = TrimBase(env);
    if (!base.empty()) return base;
  }
  auto parsed = url::Parse(httpclient::BaseURL());
  if (!parsed) return std::string(built_in);
  url::URL u = *parsed;
  u.path = std::string(path);
  // The encoded path, the query and the fragment belong to the main API's address. Left in place
  // they would be carried into the sibling's base: a main base with path `/v1` and a query must
  // become just the host with `/capi`.
  u.raw_path.clear();
  u.raw_query.clear();
  u.force_query = false;
  u.fragment.clear();
  u.raw_fragment.clear();
  return TrimBase(u.String());
}

// The known-hosts file given, else one of the service's own over the file
// instance files and SSH imports read too; null when the configuration
// folder cannot be known (terminals then refuse to dial).
std::shared_ptr<ssh::KnownHosts> KnownHostsOr(std::shared_ptr<ssh::KnownHosts> given) {
  if (given) return given;
  auto opened = ssh::KnownHosts::OpenDefault();
  return opened ? std::move(*opened) : nullptr;
}

// The options with a transport of the service's own when none was given, so
// that its three clients share one pool.
InstanceServiceOptions WithTransport(InstanceServiceOptions options) {
  if (!options.transport) options.transport = std::make_shared<httpclient::Transport>();
  return options;
}

// The caller passes options that already went through WithTransport; otherwise the clients would
// not share connections. An empty `base` takes `fallback`, and for the main API that is empty too,
// which leaves the choice to the client's own default.
httpclient::Client ClientOn(const std::string& base, const std::string& fallback,
                            const InstanceServiceOptions& options) {
  return httpclient::Client::NewWithBaseURL(
      base.empty() ? fallback : base,
      {.timeout = httpclient::kDefaultTimeout, .transport = options.transport, .auth_expiry = options.auth_expiry});
}

}  // namespace

Error InvalidOperation() { return Error::Coded(apperr::kInvalidInput, "当前实例状态不支持此操作，请刷新后重试"); }
Error InvalidInput(std::string_view message) { return Error::Coded(apperr::kInvalidInput, std::string(message)); }

std::string CMSBaseURL() { return SiblingBaseURL("QUORREL_CMS_BASE_URL", "/capi", kBuiltInCMSBaseURL); }
std::string MonitorBaseURL() { return SiblingBaseURL("QUORREL_MONITOR_BASE_URL", "/mapi", kBuiltInMonitorBaseURL); }

// Members are initialised in the order the header declares them, so `store_` and `options_` are
// ready when the clients are built from them. The initialisers read the members and not the
// parameters, which have been moved from by then.
InstanceService::InstanceService(std::shared_ptr<auth::TokenStore> store, std::shared_ptr<appconfig::Store> config,
                                 InstanceServiceOptions options)
    : store_(std::move(store)),
      config_(std::move(config)),
      options_(WithTransport(std::move(options))),
      main_(store_, ClientOn(options_.main_base_url, "", options_)),
      monitor_(store_, ClientOn(options_.monitor_base_url, MonitorBaseURL(), options_)),
      cms_(ClientOn(options_.cms_base_url, CMSBaseURL(), options_)),
      known_hosts_(KnownHostsOr(options_.known_hosts)) {
  // Has to wait for the body: it hands out a weak pointer to `terminals_`, which is declared last
  // and so is built after everything in the list above.
  WatchLoginForTerminals();
}

Result<json::Value> InstanceService::Request(const Context& ctx, const auth::SignedInClient& api,
                                             std::string_view method, std::string path, Query query,
                                             std::optional<json::OrderedValue> body) {
  httpclient::Request req;
  req.Path = std::move(path);
  req.Query = std::move(query);
  req.Timeout = options_.timeout;
  if (body) req.Body = json::Dump(*body);
  // Any verb but these three is sent as GET, so a new one such as PUT must be added here before it
  // can be used.
  std::string verb = method == "POST" || method == "PATCH" || method == "DELETE" ? std::string(method) : "GET";
  auto reply = TRY(api.DoValue(ctx, verb, std::move(req)));
  // A reply of null, an array or a plain value also becomes an empty object, so callers can look
  // up members without checking the kind first.
  if (!reply.is_object()) return json::Value::object();  // an empty body
  return reply;
}

Result<json::Value> InstanceService::ListInstances(const Context& ctx, ListOptions options) {
  Query query{{"order", "false"},
              {"page", std::to_string(options.page > 0 ? options.page : 1)},
              {"per_page", std::to_string(options.perPage >= 1 && options.perPage <= 100 ? options.perPage : 20)}};
  if (auto k = strings::TrimSpace(options.keywords); !k.empty()) query["keywords"] = std::string(k);
  if (auto s = strings::TrimSpace(options.statuses); !s.empty()) query["statuses"] = std::string(s);
  auto reply = TRY(Main(ctx, "GET", "/nodes", std::move(query)));
  RedactCredentials(reply);
  return reply;
}

// Accepts three shapes of reply and returns the level that holds a `node` object, since later
// lookups read `node.id` from the record: the `userNode` object, a `node` that has its own `node`
// inside, or the data around a plain `node`. The result still holds passwords, so a caller must
// redact it or take only what it needs.
Result<json::Value> InstanceService::FetchInstance(const Context& ctx, int64_t id) {
  // IDs start at 1; anything lower is refused before a request is made.
  if (id < 1) return Fail(InvalidInput(kChooseInstance));
  auto reply = TRY(Main(ctx, "GET", "/node", {{"id", std::to_string(id)}}));
  const json::Value& data = EnvelopeData(reply);
  if (const json::Value* user_node = ObjectAt(&data, {"userNode"})) return *user_node;
  if (const json::Value* node = ObjectAt(&data, {"node"})) {
    if (ObjectAt(node, {"node"})) return *node;
    return data;
  }
  return Fail(Error::Coded(apperr::kBadData, std::string(kIncompleteRecord)));
}

// Looks for the instance in the list by its display ID and copies the one flag over. An absent and
// a null flag both count as lacking. This is an extra on top of a record already in hand, so a
// failed lookup leaves the record as it was and GetInstance still succeeds.
void InstanceService::SupplementQuickSave(const Context& ctx, json::Value& record) {
  if (const json::Value* flag = Member(&record, "supportQuickSave"); flag && !flag->is_null()) return;
  if (Integer(Member(&record, "status")) != 2) return;
  std::string display_id = Text(Member(&record, "displayID"));
  if (display_id.empty()) return;
  auto reply =
      Main(ctx, "GET", "/nodes",
           {{"page", "1"}, {"per_page", "100"}, {"order", "false"}, {"statuses", "2"}, {"keywords", display_id}});
  if (!reply) return;
  const json::Value& data = EnvelopeData(*reply);
  const json::Value* candidates = Member(&data, "userNodes");
  // The list may come under either name; `nodes` is read when `userNodes` is missing or not an
  // array.
  if (!candidates || !candidates->is_array()) candidates = Member(&data, "nodes");
  const int64_t id = Integer(Path(&record, {"node", "id"}));
  for (const json::Value* candidate : ArrayValues(candidates)) {
    // A keyword search can return other instances as well, so the match is made on the node's ID.
    if (Integer(Path(candidate, {"node", "id"})) != id) continue;
    const json::Value* flag = Member(candidate, "supportQuickSave");
    // A match without the flag writes null, which keeps the member present but unknown.
    record["supportQuickSave"] = flag ? *flag : json::Value(nullptr);
    return;
  }
}

Result<json::Value> InstanceService::GetInstance(const Context& ctx, int64_t id) {
  auto record = TRY(FetchInstance(ctx, id));
  SupplementQuickSave(ctx, record);
  // Comes last, after the lookup above has read and extended the record, so that nothing is added
  // behind the redaction.
  RedactCredentials(record);
  return record;
}

Result<json::Value> InstanceService::GetBills(const Context& ctx, std::string display_id) {
  // The display ID, not the numeric ID, travels as `request_id`, here and in the monitor calls
  // below.
  return Main(ctx, "GET", "/node/bill", {{"request_id", std::move(display_id)}});
}

Result<json::Value> InstanceService::GetMonitor(const Context& ctx, std::string display_id) {
  return Request(ctx, monitor_, "GET", "/mon/node", {{"request_id", std::move(display_id)}}, std::nullopt);
}

// Builds its query by hand because `chart_type` may repeat and Query holds one value per key.
// Types 1 and 3 become `chart_type=1&chart_type=3`. One type outside 1 to 7 refuses the whole call
// before anything is sent, and an empty list sends no `chart_type`.
Result<json::Value> InstanceService::GetMonitorChart(const Context& ctx, std::string display_id,
                                                     std::vector<int64_t> types) {
  url::Values query{{"request_id", {std::move(display_id)}}, {"time_interval_in_sec", {"3600"}}};
  for (auto type : types) {
    if (type < 1 || type > 7) return Fail(InvalidInput(kBadChartType));
    query["chart_type"].push_back(std::to_string(type));
  }
  return Request(ctx, monitor_, "GET", "/mon?" + url::EncodeQuery(query), {}, std::nullopt);
}

// Reads the raw record because GetInstance would return it without passwords. The first entry of
// `sshAuths` with a non-empty password under `BaseOn` and `kind` wins.
Result<std::string> InstanceService::ConnectionPassword(const Context& ctx, int64_t id, std::string_view kind) {
  auto record = TRY(FetchInstance(ctx, id));
  if (Integer(Member(&record, "status")) != 2) return Fail(InvalidOperation());
  for (const json::Value* auth : ArrayValues(Member(&record, "sshAuths"))) {
    std::string password = Text(Path(auth, {"BaseOn", kind, "password"}));
    if (!password.empty()) return password;
  }
  // Only the SSH kind has a second source, the single `sshAuth` object, where the password sits
  // under `BaseOn.Cred` or, without that object, directly in the block. An RDP request goes
  // straight to the error.
  if (kind == "Cred") {
    if (const json::Value* block = ObjectAt(&record, {"sshAuth"})) {
      const json::Value* cred = ObjectAt(block, {"BaseOn", "Cred"});
      std::string password = Text(Member(cred ? cred : block, "password"));
      if (!password.empty()) return password;
    }
  }
  return Fail(Error::Coded(apperr::kBadData, std::string(kNoPassword)));
}

Result<std::string> InstanceService::GetSSHPassword(const Context& ctx, int64_t id) {
  return ConnectionPassword(ctx, id, "Cred");
}

Result<std::string> InstanceService::GetRDPPassword(const Context& ctx, int64_t id) {
  return ConnectionPassword(ctx, id, "RdpCred");
}

}  // namespace zentora::services::instance

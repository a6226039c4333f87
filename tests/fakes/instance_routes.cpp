/*
 * Plays the instance side of a rental service: records, bills, images, snapshots, operations,
 * package purchases, rentals, monitor charts and a config document. InstallInstanceRoutes
 * registers the handlers on three services, and those acting for a user are wrapped by
 * ForSignedInUser and work on that user's AccountUser, whose nodes hold the instances as JSON.
 * InstanceState holds what lies outside the user, such as bills, pools, machines and the id
 * counter. Because the handlers change these shared records in place, an instance rented by one
 * request is found by the next. Refusals are envelopes with a server code, decided before balance,
 * instances or bills change.
 */
#include "fakes/instance_routes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "base/strings.h"
#include "fakes/route_values.h"

namespace zentora::fakes {
namespace {

using json::Value;
using namespace routes;

Reply Refused(int64_t code, std::string msg) { return Reply::Envelope(code, std::move(msg)); }
Reply Success(const Value& data) { return Reply::Ok(data); }

// A missing parameter and an empty one both come back as empty text.
std::string QueryText(const RecordedRequest& r, const std::string& name) {
  auto it = r.query.find(name);
  return it == r.query.end() ? std::string() : it->second;
}

// Every value of a repeated query parameter, in order.
std::vector<std::string> QueryAll(const RecordedRequest& r, std::string_view name) {
  // Works on raw_query because r.query keeps only the first value of each name:
  // "status=1&status=2" gives "1" and "2". The values stay encoded, which is enough for the
  // numbers read through it here. A piece without "=" is skipped.
  std::vector<std::string> out;
  for (const auto& pair : strings::Split(r.raw_query, "&")) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || pair.substr(0, eq) != name) continue;
    out.push_back(pair.substr(eq + 1));
  }
  return out;
}

// The member along a path of object keys, or null.
const Value* Find(const Value& v, std::initializer_list<const char*> keys) {
  // The result points into `v`, so it is good only while `v` lives unchanged. A step that meets
  // something other than an object ends in null instead of failing, so callers can probe optional
  // paths.
  const Value* at = &v;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A body that does not parse becomes an empty object, so the handlers' lookups fall back to their
// defaults.
Value Body(const RecordedRequest& r) { return r.JSON().value_or(Value::object()); }

// Searches by the numeric id, which sits one level down under "node", while the display id is on
// the record itself. The pointer leads into u.nodes and must not be used after an instance is
// appended there.
Value* NodeByID(AccountUser& u, int64_t id) {
  if (!u.nodes.is_array()) return nullptr;
  for (auto& n : u.nodes) {
    // The contains test comes first because [] on a mutable JSON value would add an empty "node"
    // member to a record without one.
    if (n.contains("node") && Int(n["node"], "id") == id) return &n;
  }
  return nullptr;
}

// Same rule for the pointer as in NodeByID. The operations that send "request_id" name an instance
// this way.
Value* NodeByDisplayID(AccountUser& u, const std::string& display_id) {
  if (!u.nodes.is_array()) return nullptr;
  for (auto& n : u.nodes) {
    if (n.value("displayID", "") == display_id) return &n;
  }
  return nullptr;
}

// Cuts one page out of a list that is already filtered, so "total" counts the matches and not the
// rows returned. Page and size are raised to at least 1.
Value Page(const Value& list, const RecordedRequest& r, const char* member, int64_t default_per_page) {
  auto page = std::max<int64_t>(1, QueryInt(r, "page", 1));
  auto per_page = std::max<int64_t>(1, QueryInt(r, "per_page", default_per_page));
  Value rows = Value::array();
  int64_t total = list.is_array() ? static_cast<int64_t>(list.size()) : 0;
  // With 25 rows, page 3 of 12 runs from index 24 up to min(25, 36) and gives one row. A page past
  // the end gives none but still reports the total.
  for (int64_t i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i) rows.push_back(list[i]);
  return Value{{member, rows}, {"total", total}, {"page", page}, {"per_page", per_page}};
}

// Whether a record matches every search word of a "keywords" JSON list.
bool MatchesKeywords(const Value& record, const std::string& keywords) {
  // Words are looked for, case and all, in name, subject and description joined by spaces.
  // ["torch","cuda"] needs both somewhere in that text. Text that does not parse as JSON filters
  // nothing, and list entries that are not strings are ignored.
  if (keywords.empty()) return true;
  auto words = json::Parse(keywords).value_or(Value::array());
  std::string text = record.value("name", "") + " " + record.value("subject", "") + " " + record.value("desc", "");
  for (const auto& w : words) {
    if (w.is_string() && text.find(w.get<std::string>()) == std::string::npos) return false;
  }
  return true;
}

// Puts the entry at the front, so the list runs from newest to oldest. Charges are passed as
// negative amounts, and free events such as a creation as 0.
void AddInstanceBill(InstanceState& state, const std::string& display_id, int64_t amount, std::string desc) {
  auto& list = state.bills[display_id];
  // The first bill of an instance finds a fresh null entry here, which has to become an array
  // before the insert.
  if (!list.is_array()) list = Value::array();
  list.insert(list.begin(), Value{{"billTime", NowSeconds()}, {"amount", amount}, {"desc", std::move(desc)}});
}

// The price of a package: its last price entry.
int64_t PackagePrice(const Value& item) {
  // The price is read from "priceCent", then from "price_cent"; -1 stands for no price found.
  const auto& prices = item.value("prices", Value::array());
  return prices.empty() ? -1 : Int(prices.back(), "priceCent", Int(prices.back(), "price_cent", -1));
}

// Looks through the pools of every category, since a rental names only the pool id. The pointer
// leads into state.pools.
const Value* FindPool(const InstanceState& state, const std::string& pool_id) {
  for (const auto& [category, pools] : state.pools) {
    for (const auto& p : pools) {
      if (p.value("resource_pool_id", "") == pool_id) return &p;
    }
  }
  return nullptr;
}

// A new running instance of a rental.
Value RentedNode(InstanceState& state, AccountUser& u, const Value& pool, const Value& info) {
  // The counter holds the last number used, so it is raised before use. Orders made when a paused
  // instance is resumed draw from it too, so instance ids can have gaps.
  int64_t id = ++state.next_node_id;
  std::string display_id = "ins-" + std::to_string(id);
  // The hardware description is optional in a pool; without it the instance gets an empty object.
  const Value* found = Find(pool, {"machine", "hardware"});
  Value hardware = found ? *found : Value::object();
  Value node{
      {"status", 2},
      {"displayID", display_id},
      {"remark", ""},
      {"agentID", Int(pool, "agent_id")},
      {"node",
       {{"id", id},
        {"domain", Int(pool, "domain")},
        {"url", "10.0.1." + std::to_string(id % 200) + ":22"},
        {"ports", Value::array({Value{
                      {"protocol", 1}, {"srcPort", 22}, {"url", "127.0.0.1:" + std::to_string(20000 + id % 1000)}}})},
        {"hwIDs", Value::array()},
        {"hardware", hardware},
        {"image", {{"id", Int(info, "image_id")}, {"ownerType", 1}, {"ports", Value::array()}}}}},
      {"sshAuths",
       Value::array({Value{{"BaseOn", {{"Cred", {{"user", "root"}, {"password", "rent-" + std::to_string(id)}}}}}}})},
      {"migration", {{"supported", true}, {"availableTimes", 3}}},
      {"supportQuickSave", true},
      {"eventLog", {{"events", Value::array({Value{{"timestamp", NowSeconds()}, {"type", 1}}})}}}};
  // One hardware id per card, counted from 1, and at least one even when no quantity was sent. GET
  // /mon draws as many per-card series as there are ids here.
  for (int64_t i = 0; i < std::max<int64_t>(1, Int(info, "hardware_qty", 1)); ++i)
    node["node"]["hwIDs"].push_back(i + 1);
  // Stores a copy and returns another, so the caller's value does not depend on the array. The
  // pool's available units are not lowered, so the same pool can be rented again.
  u.nodes.push_back(node);
  AddInstanceBill(state, display_id, 0, "实例创建");
  return node;
}

// The instance purchases that share "/purchase" with the storage plans.
std::optional<Reply> InstancePurchase(InstanceState& state, const RecordedRequest& r, AccountUser& u) {
  // Tells three purchases apart by the body: "from_order_id" renews a package, "info" with
  // "from_node_id" resumes a paused instance, and "info" alone rents a new one. With neither
  // member the result is nullopt, meaning that the request is not an instance purchase.
  Value body = Body(r);
  if (!body.contains("info") && !body.contains("from_order_id")) return std::nullopt;

  if (body.contains("from_order_id")) {  // renewal of an instance's package
    for (auto& n : u.nodes) {
      auto found = n.find("order");
      if (found == n.end() || !found->is_object() || Int(*found, "id") != Int(body, "from_order_id")) continue;
      auto& order = *found;
      int64_t price = PackagePrice(order["item"]);
      // The expected price is compared only when the client sends one. A mismatch is refused
      // before the balance is looked at.
      if (body.contains("expected_price_cent") && Int(body, "expected_price_cent") != price) {
        return Refused(212, "订单金额已变化，请刷新后重试");
      }
      if (u.balance_cent < price) return Refused(46, "余额不足，请充值后再尝试");
      u.balance_cent -= price;
      // Counts from the later of the old deadline and now: a package with 10 days left then ends
      // in 40 days, and one that ran out 5 days ago ends in 30.
      order["deadlineTime"]["seconds"] = std::max(Int(order["deadlineTime"], "seconds"), NowSeconds()) + 30 * kDay;
      order["extra"]["orderToBilling"] = body.value("order_to_billing", false);
      AddInstanceBill(state, n.value("displayID", ""), -price, "包月续费");
      return Success(Value{{"order", order}});
    }
    return Refused(6, "订单不存在");
  }

  // "info" is JSON inside a string, so it needs a parse of its own; text that fails to parse
  // leaves an empty object.
  Value info = json::Parse(body.value("info", "")).value_or(Value::object());
  if (body.contains("from_node_id")) {  // a paused instance resumed on a package
    Value* node = NodeByID(u, Int(body, "from_node_id"));
    if (node == nullptr) return Refused(6, "实例不存在");
    // The machine comes from "agent_id" in the info, not from the instance's record, and its own
    // "items" are the packages on offer.
    auto machine = state.machines.find(Int(info, "agent_id"));
    if (machine == state.machines.end()) return Refused(53, "当前资源不足，请刷新后重新选择");
    const Value* item = nullptr;
    if (const Value* items = Find(machine->second, {"items"}); items != nullptr && items->is_array()) {
      for (const auto& i : *items) {
        if (Int(i, "id") == Int(body, "item_id")) item = &i;
      }
    }
    if (item == nullptr) return Refused(139, "该套餐已下架");
    // Packages are priced per card: two cards at 90000 make 180000. The expected price must equal
    // this product and not the price of one card.
    int64_t price = PackagePrice(*item) * std::max<int64_t>(1, Int(info, "hardware_qty", 1));
    if (Int(body, "expected_price_cent") != price) return Refused(212, "订单金额已变化，请刷新后重试");
    if (u.balance_cent < price) return Refused(46, "余额不足，请充值后再尝试");
    u.balance_cent -= price;
    (*node)["status"] = 1;
    (*node)["order"] = Value{{"id", ++state.next_node_id},
                             {"item", *item},
                             {"deadlineTime", {{"seconds", NowSeconds() + 30 * kDay}}},
                             {"extra", {{"orderToBilling", body.value("order_to_billing", false)}}}};
    // The bill is filed under the display id, the key by which GET /node/bill looks it up.
    AddInstanceBill(state, node->value("displayID", ""), -price, "恢复实例（包月）");
    return Success(Value{{"userNode", *node}});
  }

  // A rental billed by package.
  const Value* pool = FindPool(state, info.value("resource_pool_id", ""));
  if (pool == nullptr) return Refused(53, "当前资源不足，请刷新后重新选择");
  if (Int(*pool, "max_available_units") < Int(info, "hardware_qty")) return Refused(57, "该机器已被租走");
  const Value* item = nullptr;
  // A pool may carry its packages in any of three places, and lists that are absent are skipped.
  // The loops do not stop at a match, so an id found twice resolves to the last one.
  for (const Value* list :
       {Find(*pool, {"items"}), Find(*pool, {"machine", "items"}), Find(*pool, {"machine", "hardware", "items"})}) {
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& i : *list) {
      if (Int(i, "id") == Int(body, "item_id")) item = &i;
    }
  }
  if (item == nullptr) return Refused(139, "该套餐已下架");
  int64_t price = PackagePrice(*item) * std::max<int64_t>(1, Int(info, "hardware_qty", 1));
  if (u.balance_cent < price) return Refused(46, "余额不足，请充值后再尝试");
  // Every refusal lies above this line, so the balance is lowered only when the instance is really
  // created.
  u.balance_cent -= price;
  Value node = RentedNode(state, u, *pool, info);
  return Success(Value{{"userNode", node}});
}

std::optional<Reply> InstanceOrderChange(const RecordedRequest& r, AccountUser& u) {
  Value body = Body(r);
  // Other bodies get nullopt, as PATCH /order is a shared route. Only type 2 with an order id
  // switches an instance's order between ending and going over to billing.
  if (Int(body, "type") != 2 || !body.contains("from_order_id")) return std::nullopt;
  for (auto& n : u.nodes) {
    auto found = n.find("order");
    if (found == n.end() || !found->is_object() || Int(*found, "id") != Int(body, "from_order_id")) continue;
    auto& order = *found;
    order["extra"]["orderToBilling"] = body.value("switch_on", false);
    return Success(Value{{"order", order}});
  }
  return Refused(6, "订单不存在");
}

// Changes of one instance through PATCH /node.
Reply PatchNode(InstanceState& state, AccountUser& u, const Value& body) {
  // Handles a password reset, a status 13 request or a snapshot. Other bodies change nothing and
  // get the record back as it is.
  Value* node = NodeByID(u, Int(body, "id"));
  if (node == nullptr) return Refused(6, "实例不存在");
  // A password reset returns at once, so a status sent in the same body is ignored.
  if (body.value("auto_password", false)) {
    for (auto& a : (*node)["sshAuths"]) a["BaseOn"]["Cred"]["password"] = "reset-" + std::to_string(NowSeconds());
    return Success(Value{{"userNode", *node}});
  }
  int64_t status = Int(body, "status");
  // A migration uses up one of the available times, from 3 to 2 and so on, never below 0.
  if (status == 13) {
    (*node)["status"] = 13;
    (*node)["migration"]["availableTimes"] = std::max<int64_t>(0, Int((*node)["migration"], "availableTimes") - 1);
  } else if (status == 8 && body.value("snapshot_required", false)) {
    // Static, so the ids go on across users and services in one test program; the first snapshot
    // gets 6101. Tests should read the id from the reply and not rely on a fixed one.
    static int64_t next_snapshot = 6100;
    auto volumes = body.value("request_vol_id", Value::array());
    Value snapshot{{"id", ++next_snapshot},
                   {"status", 1},
                   {"subject", body.value("snapshot_subject", "")},
                   {"ownerName", volumes.empty() ? "" : "视觉组"},
                   {"attributes", {{"isReleaseNode", body.value("snapshot_release_node", false)}}}};
    if (!(*node)["snapshots"].is_array()) (*node)["snapshots"] = Value::array();
    (*node)["snapshots"].push_back(snapshot);
    // The snapshot is recorded twice: in full under the instance, which the reply returns, and as
    // a shorter row for GET /snapshots. A requested volume makes ownerType 3 there, otherwise 1.
    state.snapshots.push_back(Value{{"id", Int(snapshot, "id")},
                                    {"subject", snapshot["subject"]},
                                    {"ownerType", volumes.empty() ? 1 : 3},
                                    {"status", 1},
                                    {"domain", Int((*node)["node"], "domain")}});
  }
  return Success(Value{{"userNode", *node}});
}

}  // namespace

// The handlers hold `state` by reference, and the config handler `accounts` as well, so both must
// outlive the handlers' use by the three services.
void InstallInstanceRoutes(FakeMainAPI& api, FakeService& monitor, FakeService& content, AccountState& accounts,
                           InstanceState& state) {
  auto user = [&accounts](std::function<Reply(const RecordedRequest&, AccountUser&)> fn) {
    return ForSignedInUser(accounts, std::move(fn));
  };

  // ------------------------------------------------------------ records and bills
  api.Handle("GET", "/node", user([](const RecordedRequest& r, AccountUser& u) {
               Value* node = NodeByID(u, QueryInt(r, "id"));
               if (node == nullptr) return Refused(6, "实例不存在");
               // A copy, so that the erase below does not take the member from the stored
               // instance.
               Value record = *node;
               record.erase("supportQuickSave");  // only the list carries it
               return Success(Value{{"userNode", record}});
             }));
  api.Handle("GET", "/node/bill", user([&state](const RecordedRequest& r, AccountUser&) {
               auto it = state.bills.find(QueryText(r, "request_id"));
               // An instance without bills gets an empty list, not a refusal, and the id is not
               // checked against the user's instances.
               return Success(Value{{"bills", it == state.bills.end() ? Value::array() : it->second}});
             }));
  api.Handle("GET", "/machine", user([&state](const RecordedRequest& r, AccountUser&) {
               auto it = state.machines.find(QueryInt(r, "agent_id"));
               return Success(Value{{"machine", it == state.machines.end() ? Value::object() : it->second}});
             }));
  api.Handle("GET", "/user/team_subvolumes",
             user([&state](const RecordedRequest&, AccountUser&) { return Success(state.team_subvolumes); }));
  api.Handle("GET", "/images", user([&state](const RecordedRequest& r, AccountUser&) {
               Value rows = Value::array();
               // Filtering comes before Page, so paging and total apply to the matches. Without
               // "owner_type" the images of owner type 1 are listed.
               auto owner = QueryInt(r, "owner_type", 1);
               for (const auto& image : state.images) {
                 if (Int(image, "ownerType", 1) == owner && MatchesKeywords(image, QueryText(r, "keywords"))) {
                   rows.push_back(image);
                 }
               }
               return Success(Page(rows, r, "images", 12));
             }));
  api.Handle("GET", "/snapshots", user([&state](const RecordedRequest& r, AccountUser&) {
               Value rows = Value::array();
               auto statuses = QueryAll(r, "status");
               for (const auto& s : state.snapshots) {
                 if (r.query.count("owner_type") && Int(s, "ownerType") != QueryInt(r, "owner_type")) continue;
                 // Without a "status" parameter every status passes; with several, a snapshot
                 // needs to match one of them.
                 if (!statuses.empty() &&
                     std::find(statuses.begin(), statuses.end(), std::to_string(Int(s, "status"))) == statuses.end()) {
                   continue;
                 }
                 rows.push_back(s);
               }
               return Success(Page(rows, r, "snapshots", 20));
             }));

  // ------------------------------------------------------------ operations
  api.Handle("POST", "/flag", user([](const RecordedRequest& r, AccountUser& u) {
               // Gives the instance a new flag with a new id, replacing any it had. "remark"
               // repeats the subject and is kept in step here and in PATCH /flag.
               Value body = Body(r);
               Value* node = NodeByID(u, Int(body, "source_id"));
               if (node == nullptr) return Refused(6, "实例不存在");
               static int64_t next_flag = 300;
               (*node)["flag"] = Value{{"id", ++next_flag}, {"subject", body.value("subject", "")}};
               (*node)["remark"] = body.value("subject", "");
               return Success(Value{{"flag", (*node)["flag"]}});
             }));
  api.Handle("PATCH", "/flag", user([](const RecordedRequest& r, AccountUser& u) {
               Value body = Body(r);
               // The request carries the flag's id and not the instance's, so all of the user's
               // instances are searched.
               for (auto& n : u.nodes) {
                 if (n.contains("flag") && Int(n["flag"], "id") == Int(body, "id")) {
                   n["flag"]["subject"] = body.value("subject", "");
                   n["remark"] = body.value("subject", "");
                   return Success(Value{{"flag", n["flag"]}});
                 }
               }
               return Refused(6, "备注不存在");
             }));
  api.Handle("POST", "/node/start_by_quick_save", user([&state](const RecordedRequest& r, AccountUser& u) {
               Value body = Body(r);
               Value* node = NodeByDisplayID(u, body.value("request_id", ""));
               if (node == nullptr) return Refused(6, "实例不存在");
               // The machine named in the body has to be known, or the instance stays as it was.
               // Resuming is free, so the bill entry is 0.
               if (state.machines.find(Int(body, "agent_id")) == state.machines.end()) {
                 return Refused(53, "当前机器资源不足，需迁移后恢复");
               }
               (*node)["status"] = 1;
               AddInstanceBill(state, node->value("displayID", ""), 0, "恢复实例");
               return Success(Value{{"userNode", *node}});
             }));
  api.Handle("POST", "/node/quick_save", user([](const RecordedRequest& r, AccountUser& u) {
               // Saving moves the instance to status 3 and gives it a storage record that expires
               // 15 days from now. The storage id is the instance id plus 50000, such as 51234 for
               // 1234.
               Value* node = NodeByDisplayID(u, Body(r).value("request_id", ""));
               if (node == nullptr) return Refused(6, "实例不存在");
               (*node)["status"] = 3;
               (*node)["nodeStorage"] = Value{{"id", Int((*node)["node"], "id") + 50000},
                                              {"status", 3},
                                              {"agentID", Int(*node, "agentID")},
                                              {"expireTime", {{"seconds", NowSeconds() + 15 * kDay}}}};
               return Success(Value::object());
             }));
  api.Handle("DELETE", "/node", user([](const RecordedRequest& r, AccountUser& u) {
               // The record stays in the list with status 4, so later lookups still find it; only
               // its storage is removed.
               Value* node = NodeByID(u, Int(Body(r), "id"));
               if (node == nullptr) return Refused(6, "实例不存在");
               (*node)["status"] = 4;
               (*node).erase("nodeStorage");
               return Success(Value::object());
             }));
  api.Handle("PATCH", "/node",
             user([&state](const RecordedRequest& r, AccountUser& u) { return PatchNode(state, u, Body(r)); }));
  api.Handle("PATCH", "/snapshot", user([](const RecordedRequest& r, AccountUser& u) {
               Value body = Body(r);
               // Snapshots are looked up under the user's instances, so an id that belongs to none
               // of them is refused.
               for (auto& n : u.nodes) {
                 auto list = n.find("snapshots");
                 if (list == n.end() || !list->is_array()) continue;
                 for (auto& s : *list) {
                   if (Int(s, "id") != Int(body, "id")) continue;
                   if (body.value("cancel_snapshot", false)) s["status"] = 4;
                   // Changed only when sent: a missing member must not read as false and clear the
                   // flag.
                   if (body.contains("snapshot_release_node")) {
                     s["attributes"]["isReleaseNode"] = body.value("snapshot_release_node", false);
                   }
                   return Success(Value{{"snapshot", s}});
                 }
               }
               return Refused(6, "环境不存在");
             }));
  api.Handle("POST", "/node/clone", user([&state](const RecordedRequest& r, AccountUser& u) {
               Value* node = NodeByDisplayID(u, Body(r).value("request_id", ""));
               if (node == nullptr) return Refused(6, "实例不存在");
               // Copied before the push_back below, which may move the array's elements and leave
               // `node` dangling. The copy gets its own id and display id and starts without the
               // source's storage and order.
               Value copy = *node;
               int64_t id = ++state.next_node_id;
               copy["node"]["id"] = id;
               copy["displayID"] = "ins-" + std::to_string(id);
               copy["status"] = 1;
               copy.erase("nodeStorage");
               copy.erase("order");
               u.nodes.push_back(copy);
               return Success(Value{{"userNode", copy}});
             }));
  // Makes the handler for either direction; `on` is captured by value because the handler runs
  // long after this call has returned.
  auto set_syncing = [](bool on) {
    return [on](const RecordedRequest& r, AccountUser& u) {
      Value* node = NodeByDisplayID(u, Body(r).value("request_id", ""));
      if (node == nullptr) return Refused(6, "实例不存在");
      (*node)["nodeStorage"]["isSyncing"] = on;
      return Success(Value::object());
    };
  };
  api.Handle("POST", "/node/storage_sync", user(set_syncing(true)));
  api.Handle("POST", "/node/storage_sync/cancel", user(set_syncing(false)));
  api.Handle("POST", "/node/migration", user([](const RecordedRequest& r, AccountUser& u) {
               Value body = Body(r);
               // Found by display id, where PatchNode takes the numeric id. The image is replaced
               // in the record along with the status.
               Value* node = NodeByDisplayID(u, body.value("request_id", ""));
               if (node == nullptr) return Refused(6, "实例不存在");
               (*node)["status"] = 13;
               (*node)["node"]["image"]["id"] = Int(body, "image_id");
               return Success(Value{{"userNode", *node}});
             }));
  {
    // Registered through shared_routes because Handle would replace a handler already set for the
    // same method and pattern. Both functions return nullopt for bodies that are not theirs.
    std::lock_guard lock(accounts.mu);
    accounts.shared_routes.emplace(
        "POST /purchase", [&state](const RecordedRequest& r, AccountUser& u) { return InstancePurchase(state, r, u); });
    accounts.shared_routes.emplace("PATCH /order", InstanceOrderChange);
  }

  // ------------------------------------------------------------ rental
  api.Handle("GET", "/machine_pools", user([&state](const RecordedRequest& r, AccountUser&) {
               // Unlike the status filter of GET /snapshots, an absent list matches nothing: a
               // request without "domains" gets no pools.
               auto domains = QueryAll(r, "domains");
               Value rows = Value::array();
               auto it = state.pools.find(QueryInt(r, "machine_category", -1));
               for (const auto& p : it == state.pools.end() ? Value::array() : it->second) {
                 if (std::find(domains.begin(), domains.end(), std::to_string(Int(p, "domain"))) != domains.end()) {
                   rows.push_back(p);
                 }
               }
               return Success(Value{{"pools", rows}});
             }));
  api.Handle("POST", "/node", user([&state](const RecordedRequest& r, AccountUser& u) {
               Value body = Body(r);
               const Value* pool = FindPool(state, body.value("resource_pool_id", ""));
               if (pool == nullptr) return Refused(53, "当前资源不足，请刷新后重新选择");
               if (Int(*pool, "max_available_units") < Int(body, "hardware_qty")) {
                 return Refused(57, "该机器已被租走");
               }
               // Hourly rental takes nothing from the balance here and only asks that it be above
               // zero; the creation bill is 0.
               if (u.balance_cent <= 0) return Refused(46, "余额不足，请充值后再尝试");
               // Set for hourly rentals only; a rental by package goes through InstancePurchase,
               // which leaves it alone.
               u.hourly_instances_running = true;
               return Success(Value{{"userNode", RentedNode(state, u, *pool, body)}});
             }));

  // ------------------------------------------------------------ monitor API
  monitor.Handle("GET", "/mon/node", user([&state](const RecordedRequest& r, AccountUser& u) {
                   auto display_id = QueryText(r, "request_id");
                   // Checked against the user's own instances first, so the monitor data of
                   // another user's instance is not given out.
                   if (NodeByDisplayID(u, display_id) == nullptr) return Refused(6, "实例不存在");
                   auto it = state.monitors.find(display_id);
                   return Success(it == state.monitors.end() ? Value::object() : it->second);
                 }));
  monitor.Handle("GET", "/mon", user([&state](const RecordedRequest& r, AccountUser& u) {
                   auto display_id = QueryText(r, "request_id");
                   const Value* node = NodeByDisplayID(u, display_id);
                   if (node == nullptr) return Refused(6, "实例不存在");
                   // One series per card the instance holds.
                   const int cards = std::max<int>(
                       1, static_cast<int>(node->value("node", Value::object()).value("hwIDs", Value::array()).size()));
                   // The floor of 60 keeps the step, interval / 30, at 2 or more. An interval of
                   // 20 would give a step of 0 and a loop without end. The default 3600 steps by
                   // 120 and gives 31 points, both ends included.
                   auto interval = std::max<int64_t>(60, QueryInt(r, "time_interval_in_sec", 3600));
                   auto now = NowSeconds();
                   Value charts = Value::array();
                   // Each repeated "chart_type" gets a chart of its own, in the order asked.
                   for (const auto& type_text : QueryAll(r, "chart_type")) {
                     int64_t type = std::atoll(type_text.c_str());
                     // Picks the scale of the values: these types reach into the billions, the
                     // others stay below 100.
                     bool bytes = type == 2 || type == 4 || type == 5 || type == 7;
                     // One series per card for the per-card charts, points as (seconds, value) pairs.
                     bool per_card = type == 1 || type == 2 || type == 6 || type == 7;
                     Value result = Value::array();
                     // Charts that are not per card get one series, which carries no name.
                     for (int card = 0; card < (per_card ? cards : 1); ++card) {
                       Value matrix = Value::array();
                       for (int64_t t = now - interval; t <= now; t += interval / 30) {
                         // The value depends only on time, type and card, so the same moment reads
                         // the same in every request. It swings between 0.1 and 0.9, which gives
                         // 10 to 90, or 2.4e9 to 21.6e9 on the large scale. Adding the card shifts
                         // the curve, so the cards differ.
                         double wave =
                             0.5 + 0.4 * std::sin(static_cast<double>(t % 3600) / 3600.0 * 6.283 * type + card);
                         matrix.push_back(Value::array({t, bytes ? wave * 24.0e9 : wave * 100.0}));
                       }
                       Value series{{"matrixArray", Value::array({Value{{"matrix", matrix}}})}};
                       // Cards are named from "0", although the hardware ids of a rented instance
                       // start at 1.
                       if (per_card) series["name"] = std::to_string(card);
                       result.push_back(series);
                     }
                     charts.push_back(Value{{"chartType", type}, {"result", result}});
                   }
                   return Success(Value{{"data", charts}});
                 }));

  // ------------------------------------------------------------ content API
  content.Handle("GET", "/configs", [&accounts, &state](const RecordedRequest& r) {
    // This handler is not wrapped by `user`, so it needs no signed-in user and takes the lock
    // itself before reading the state.
    std::lock_guard lock(accounts.mu);
    // Replies here are plain JSON without the code and message envelope; an unknown key gets an
    // empty object with status 200.
    if (QueryText(r, "key") != "image-config") return Reply::Json(Value::object());
    return Reply::Json(state.image_config);
  });
}

}  // namespace zentora::fakes

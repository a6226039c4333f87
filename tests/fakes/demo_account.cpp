// The seeded demo account (SeedDemoAccount).
#include "fakes/account_routes.h"

#include <mutex>

#include "fakes/route_values.h"

namespace zentora::fakes {
namespace {

using json::Value;
using namespace routes;

// Builds the services map of one region: service number "9" leads to a list holding a single line.
// The base address comes from `region_lines` when the region has an entry there; without one,
// region 2 gets a placeholder ending in "region-2". The token also carries the region number, so
// lines of two regions never share one.
Value Lines(const DemoOptions& options, int64_t region) {
  auto it = options.region_lines.find(region);
  std::string base =
      it != options.region_lines.end() ? it->second : "http://127.0.0.1:1/region-" + std::to_string(region);
  return Value{
      {"9",  // the region file server's service number
       {{"accessableServices", Value::array({Value{{"label", "默认线路"},
                                                   {"value", base},
                                                   {"weight", 10},
                                                   {"authToken", "line-secret-" + std::to_string(region)}}})}}}};
}

// Mixes units on purpose of the member names: usage is in MB, both quotas in GB. Volume(10240, 50,
// 5) therefore means 10 GB used against a quota of 50 GB.
Value Volume(int64_t usage_mb, int64_t quota_gb, int64_t initial_gb) {
  return Value{{"usageMB", usage_mb}, {"quotaGB", quota_gb}, {"initialQuotaGB", initial_gb}};
}

// Makes one plan item with the payment type fixed at 1. Each pair in `prices` is a price type and
// its price in cents, so {1, 1000} becomes type 1 at 10 yuan. The capacity goes in as MB: 20480 is
// 20 GB.
Value Item(int64_t id, int64_t capacity_mb, std::initializer_list<std::pair<int64_t, int64_t>> prices) {
  Value p = Value::array();
  for (auto [kind, cent] : prices) p.push_back(Value{{"type", kind}, {"priceCent", cent}});
  return Value{{"id", id}, {"paymentType", 1}, {"desc", {{"storage", {{"capacityMB", capacity_mb}}}}}, {"prices", p}};
}

}  // namespace

// Holds `mu` for the whole seeding, so the caller must not hold it already: the mutex is not
// recursive. The region data is overwritten, but the user is appended, so a second call leaves two
// users with the same id. SeedDemoInstances looks this user up and has to run afterwards.
void SeedDemoAccount(AccountState& state, const DemoOptions& options) {
  std::lock_guard lock(state.mu);
  // Region 1 has a name here but is skipped by both loops below, so it is listed without services
  // or plan items.
  state.domains = Value::array(
      {Value{{"domain", 0}, {"displayName", "华东一区"}}, Value{{"domain", 1}, {"displayName", "内部测试区"}},
       Value{{"domain", 2}, {"displayName", "华北二区"}}, Value{{"domain", 3}, {"displayName", "华南三区"}}});
  // Region 3 gets its services too, although the account has no space there yet: the map is what
  // an opening of that region draws on.
  for (int64_t region : {0, 2, 3}) state.region_services[region] = Lines(options, region);

  for (int64_t region : {0, 2, 3}) {
    // The price types come in no fixed order and differ between items: 1001 starts with type 1 and
    // has no type 3 or 4, the others start with type 4 and have no type 2. A reader has to pick a
    // price by its type, not by its position.
    state.plan_items[region] =
        Value::array({Item(1001, 20480, {{1, 1000}, {2, 500}}), Item(1002, 51200, {{4, 1500}, {3, 2000}, {1, 2500}}),
                      Item(1003, 102400, {{4, 3000}, {3, 4000}, {1, 5000}}),
                      Item(1004, 1048576, {{4, 30000}, {3, 36000}, {1, 40000}})});
  }
  // The minimum of 85 percent equals the lowest step of the list, so the two need to change
  // together.
  state.bonus_discounts =
      Value{{"minimum", {{"percent", 85}}},
            {"discounts",
             Value::array({Value{{"amount", 100000}, {"percent", 95}}, Value{{"amount", 1000000}, {"percent", 85}}})}};

  AccountUser u;
  u.id = kDemoUserID;
  u.mobile = kDemoMobile;
  u.email = kDemoEmail;
  u.password = kDemoPassword;
  // Several members state the same facts and must agree. Regions 0 and 2 appear in both `domains`
  // and `domainServicesVolume`, and region 3 stands only in `registerableDomains`. The top-level
  // `services` and `volume` repeat the entry of region 0, the user's own `domain`. The stored
  // password is a different string from `u.password`.
  u.profile =
      Value{{"user",
             {{"id", kDemoUserID},
              {"createTime", {{"seconds", 1690000000}}},
              {"lastLoginAt", {{"seconds", NowSeconds()}, {"nanos", 120}}},
              {"mobile", kDemoMobile},
              {"email", kDemoEmail},
              {"name", "演示用户"},
              {"password", "stored-password-hash"},
              {"blacklist", nullptr},
              {"domain", 0},
              {"parentID", 0},
              {"certAuth", {{"skipAuth", false}, {"certInfo", ""}, {"passed", true}}}}},
            {"volume", Volume(10240, 50, 5)},
            {"binds", {{"wechat", true}}},
            {"groups", {{"501", true}}},
            {"services", Lines(options, 0)},
            {"domains", Value::array({Value{{"id", 1}, {"domain", 0}}, Value{{"id", 2}, {"domain", 2}}})},
            {"quotas", Value::array({Value{{"type", 1}, {"value", 50}}})},
            {"domainServicesVolume",
             Value::array({Value{{"domain", 0}, {"services", Lines(options, 0)}, {"volume", Volume(10240, 50, 5)}},
                           Value{{"domain", 2}, {"services", Lines(options, 2)}, {"volume", Volume(512, 5, 5)}}})},
            {"registerableDomains", Value::array({3})}};

  // The team id is text in `groups` and in the keys of `memberInfos` and `privs`, but a number in
  // `stats`, so a client has to accept both forms. The cap is text as well: "204800" MB is 200 GB,
  // the quota of the team's default drive below.
  u.groups = Value{
      {"groups",
       Value::array({Value{{"id", "501"}, {"name", "视觉组"}, {"profile", {{"limit", {{"volumeCapMB", "204800"}}}}}}})},
      {"stats",
       Value::array({Value{
           {"groupID", 501},
           {"usageMB", 30720},
           {"teamStatus", 1},
           {"domainServicesVolume",
            Value::array({Value{{"domain", 0}, {"services", Lines(options, 0)}, {"volume", Volume(30720, 0, 0)}}})}}})},
      {"memberInfos", {{"501", {{"isOwner", true}, {"role", 1}}}}},
      {"privs", {{"501", {{"privs", {{"18", true}, {"19", true}}}}}}}};
  // Drive 5010 is the root, with parent 0 and no directory or region; the other two name it as
  // their parent. Their usage adds up to 20480 + 4096 = 24576 MB, which leaves 6144 MB of the
  // root's 30720 outside both sub-drives. The root figure matches the team's `usageMB` above.
  u.subvolumes[kDemoTeamID] = Value{
      {"subvolumes",
       Value::array({Value{{"id", 5010}, {"parent_id", 0}, {"name", "视觉组"}, {"quota_gb", 200}, {"usage_mb", 30720}},
                     Value{{"id", 5011},
                           {"parent_id", 5010},
                           {"name", "数据集"},
                           {"directory", "datasets"},
                           {"quota_gb", 100},
                           {"usage_mb", 20480},
                           {"domain", 0}},
                     Value{{"id", 5012},
                           {"parent_id", 5010},
                           {"name", "模型"},
                           {"directory", "models"},
                           {"quota_gb", 50},
                           {"usage_mb", 4096},
                           {"domain", 0}}})}};
  // The ids must be those of the three drives above. Only 5012 has permission 1, which gives tests
  // a drive that differs from the rest.
  u.overviews[kDemoTeamID] =
      Value{{"subvolume_permissions", Value::array({Value{{"subvolume_id", 5010}, {"permission", 2}},
                                                    Value{{"subvolume_id", 5011}, {"permission", 2}},
                                                    Value{{"subvolume_id", 5012}, {"permission", 1}}})}};

  // Kept in a variable because the list and the detail reply both contain it, so id, name and
  // mount source cannot drift apart.
  Value course = {
      {"id", kDemoCourseID},
      {"group",
       {{"name", "深度学习实践"},
        {"mountInfo", {{"source", "/course/701"}, {"domainVolumes", Value::array({Value{{"domain", 0}}})}}}}}};
  // `stats` and `privs` are keyed by the course id as text, so "701" has to follow kDemoCourseID
  // if that changes.
  u.courses = Value{{"owned", Value::array({course})},
                    {"joined", Value::array()},
                    {"stats", {{"701", {{"services", Lines(options, 0)}}}}},
                    {"privs", {{"701", {{"47", true}}}}}};
  u.course_details[kDemoCourseID] =
      Value{{"course", course},
            {"stat", {{"services", Lines(options, 0)}}},
            {"domainStats", Value::array({Value{{"domain", 0}, {"services", Lines(options, 0)}}})},
            {"domainVolumes",
             Value::array({Value{{"domain", 0}, {"usageMB", 2048}, {"quotaGB", 20}, {"initialQuotaGB", 20}}})},
            {"registerableDomains", Value::array({2})}};

  // SeedDemoInstances copies `url`, `ports` and `sshAuths` from the first entry of this list into
  // its fuller record, so this node has to stay at index 0 and keep those members.
  u.nodes = Value::array(
      {Value{{"status", 2},
             {"displayID", "ins-demo01"},
             {"node",
              {{"id", kDemoNodeID},
               {"domain", 0},
               {"url", "10.0.0.21:22"},
               {"ports", Value::array({Value{{"protocol", 1}, {"srcPort", 22}, {"url", "127.0.0.1:2222"}},
                                       Value{{"protocol", 2}, {"srcPort", 8888}, {"url", "127.0.0.1:8888"}}})}}},
             {"sshAuths",
              Value::array({Value{{"BaseOn", {{"Cred", {{"user", "root"}, {"password", "demo-ssh-password"}}}}}}})}}});

  // In yuan this is a balance of 123.45 and, at 100000 millicents each, a bonus of 5. The flag
  // below makes a bonus payment ask for a risk confirmation.
  u.balance_cent = 12345;
  u.bonus_millicent = 500000;
  u.hourly_instances_running = true;
  // Stored with its own code, msg and data wrapper because this reply is kept raw. The figures
  // leave 100.0 - 12.5 = 87.5 of the budget.
  u.llm_account = Value{{"code", 0}, {"msg", ""}, {"data", {{"maxBudget", 100.0}, {"spend", 12.5}}}};
  // The records are not sorted by time: the first is a day old, the second an hour. Money coming
  // in is positive and spending negative, and one amount is zero. `displayID` and `Info` are
  // present in some records only, and `typeStr` is empty in all but the first, so a client has to
  // cope with missing members and blank names.
  u.bills = Value::array({Value{{"type", 3},
                                {"subType", 8},
                                {"typeStr", "充值"},
                                {"billTime", NowSeconds() - 86400},
                                {"amount", 20000},
                                {"catalog", 2}},
                          Value{{"type", 2},
                                {"subType", 0},
                                {"typeStr", ""},
                                {"billTime", NowSeconds() - 3600},
                                {"amount", -230},
                                {"displayID", "ins-demo01"},
                                {"catalog", 1},
                                {"Info", {{"BillingInfo", {{"usedTimeSec", 3600}}}}}},
                          Value{{"type", 7},
                                {"subType", 17},
                                {"typeStr", ""},
                                {"billTime", NowSeconds() - 7200},
                                {"amount", -2500},
                                {"catalog", 2}},
                          Value{{"type", 7},
                                {"subType", 18},
                                {"typeStr", ""},
                                {"billTime", NowSeconds() - 2 * 86400},
                                {"amount", 0},
                                {"catalog", 2},
                                {"Info", {{"StorageInfo", {{"capacityMB", 102400}, {"paymentSource", 2}}}}}},
                          Value{{"type", 11},
                                {"subType", 47},
                                {"typeStr", ""},
                                {"billTime", NowSeconds() - 3 * 86400},
                                {"amount", 198},
                                {"displayID", "ins-demo02"},
                                {"catalog", 2}}});
  // The original amount equals `bonus_millicent`, so this one record accounts for the whole bonus
  // credit.
  u.bonuses = Value::array({Value{{"id", 1},
                                  {"type", 1},
                                  {"subType", 2},
                                  {"sourceType", 0},
                                  {"createTime", NowSeconds() - 86400},
                                  {"originalAmount", 500000},
                                  {"desc", "活动赠送"}}});
  // Index 1 is item 1002, whose 51200 MB are the 50 GB quota that the profile shows for region 0.
  // The plan items must be filled in before this line, and reordering them would change the
  // current plan. The time passed lies 20 days ahead; region 2 gets no order.
  u.orders[0] = MakeOrder(70001, 0, state.plan_items[0][1], NowSeconds() + 20 * 86400, false);

  // Growing the vector can move its elements, so a pointer to a user obtained earlier must not be
  // used after this call.
  state.users.push_back(std::move(u));
}

}  // namespace zentora::fakes

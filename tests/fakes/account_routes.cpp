/*
 * Serves an in-memory account backend over a FakeMainAPI: InstallAccountRoutes registers the
 * login, profile, region, storage plan and wallet handlers, which read and change one
 * AccountState. Login stores a token on a user, and later requests send it back as a bearer token
 * that ForUser resolves to that user before the handler body runs. State is touched with its mutex
 * held, and the handlers keep a reference to it, so it must outlive them. A purchase is priced,
 * checked, paid and then applied, while a recharge adds balance only once MarkRechargePaid settles
 * it.
 */
#include "fakes/account_routes.h"

#include <algorithm>
#include <atomic>

#include "base/encoding.h"
#include "base/strings.h"
#include "fakes/route_values.h"

namespace zentora::fakes {
namespace {

using json::Value;
using namespace routes;

// One paid period in seconds, 2,592,000, used both for a new order's deadline and for each
// renewal.
constexpr int64_t kPeriodSeconds = 30 * 24 * 3600;

Reply Expired() { return Reply::Envelope(176, "登录已过期，请重新登录"); }
Reply Refused(int64_t code, std::string msg) { return Reply::Envelope(code, std::move(msg)); }
Reply Success(const Value& members = Value::object()) { return Reply::Envelope(0, "success", members); }

// Strict reading of a flag: a missing key, a non-object value, a number or the string "true" all
// count as false, so only a JSON true switches a behaviour on.
bool Bool(const Value& v, const char* key) {
  if (!v.is_object()) return false;
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Price entries of a plan item: the first entry of a kind, else none.
std::optional<int64_t> PriceOf(const Value& item, int64_t kind) {
  for (const auto& p : item.value("prices", Value::array())) {
    if (Int(p, "type") == kind) return Int(p, "priceCent");
  }
  return std::nullopt;
}

// The order of the prices array matters here: the last entry wins whatever its type, and an item
// without prices costs 0.
int64_t LastPrice(const Value& item) {
  const auto& prices = item.value("prices", Value::array());
  return prices.empty() ? 0 : Int(prices.back(), "priceCent");
}

// Tries the kinds in the order given and treats a price of 0 like a missing one, so a zero entry
// falls through to the next kind and finally to the fallback.
int64_t FirstNonZero(const Value& item, std::initializer_list<int64_t> kinds, int64_t fallback) {
  for (auto k : kinds) {
    if (auto p = PriceOf(item, k); p && *p != 0) return *p;
  }
  return fallback;
}

// Returns a pointer into state.plan_items, or null when the region or the item is unknown. Use it
// only while the state's mutex is held and the region's list is unchanged.
const Value* FindItem(const AccountState& state, int64_t domain, int64_t item_id) {
  auto it = state.plan_items.find(domain);
  if (it == state.plan_items.end()) return nullptr;
  for (const auto& item : it->second) {
    if (Int(item, "id") == item_id) return &item;
  }
  return nullptr;
}

// What a purchase of the item costs in that region for this user.
int64_t PurchasePrice(const AccountUser& user, const Value& item, int64_t domain, bool modify) {
  // Whether the user already has an order in the region decides the price, ahead of `modify`. With
  // entries listed as type 5 at 0, type 3 at 800 and type 1 at 1000, a renewal costs 800 because
  // the zero is skipped, a change of plan costs 1000 because type 4 is absent, and a first
  // purchase costs 1000 as the last entry.
  auto order = user.orders.find(domain);
  if (order == user.orders.end()) return LastPrice(item);
  if (modify) return FirstNonZero(item, {4, 1}, LastPrice(item));
  return FirstNonZero(item, {5, 3, 1}, LastPrice(item));
}

// Inserts at the front, so the newest bill comes first when the list is paged. The amount is
// signed: purchases pass a negative value and recharges a positive one.
void AddBill(AccountUser& user, int64_t sub_type, int64_t amount_cent, std::string desc) {
  if (!user.bills.is_array()) user.bills = Value::array();
  user.bills.insert(user.bills.begin(), Value{{"type", 7},
                                              {"subType", sub_type},
                                              {"typeStr", ""},
                                              {"billTime", NowSeconds()},
                                              {"amount", amount_cent},
                                              {"desc", std::move(desc)}});
}

// Applies a paid purchase: a new order, a renewal or a change of plan.
void ApplyPurchase(AccountUser& user, const Value& item, int64_t domain, bool modify) {
  auto now = NowSeconds();
  auto it = user.orders.find(domain);
  if (it == user.orders.end()) {
    // Static, so numbering continues across all states in the process; the first order gets 80001.
    // `modify` has no effect on this path, since there is no plan to change yet.
    static std::atomic<int64_t> next_order{80000};
    user.orders[domain] = MakeOrder(++next_order, domain, item, now + kPeriodSeconds, false);
    return;
  }
  auto& order = it->second;
  // An existing order must already hold an integer deadlineTime.seconds, because get throws on a
  // null. It is read even for a change of plan.
  int64_t deadline = order["deadlineTime"]["seconds"].get<int64_t>();
  // A change of plan swaps the item and keeps the deadline. item_id has to change along with item,
  // because POST /purchase compares item_id to decide whether a renewal is for the same plan.
  if (modify) {
    order["item"] = item;
    order["item_id"] = Int(item, "id");
  } else {
    // Time left is kept and an expired order restarts from now: with 10 days remaining the
    // deadline moves to 40 days ahead, while an order that lapsed last week gets 30 days from
    // today.
    order["deadlineTime"]["seconds"] = std::max(deadline, now) + kPeriodSeconds;
  }
}

// Pages count from 1, and values below 1 are raised to 1. With 45 rows, page 3 and 20 per page,
// the loop runs from index 40 to 44 and returns 5 rows. A page past the end gives no rows but
// still the full total, and a list that isn't an array counts as empty.
Value Page(const Value& list, const RecordedRequest& r, const char* member) {
  auto page = std::max<int64_t>(1, QueryInt(r, "page", 1));
  auto per_page = std::max<int64_t>(1, QueryInt(r, "per_page", 20));
  Value rows = Value::array();
  int64_t total = list.is_array() ? static_cast<int64_t>(list.size()) : 0;
  for (int64_t i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i) rows.push_back(list[i]);
  return Value{{member, rows}, {"pagination", {{"total", total}, {"page", page}, {"per_page", per_page}}}};
}

// Turns standard Base64 into the URL-safe alphabet and strips the padding, the form JWT segments
// use.
std::string Base64URL(std::string_view data) {
  auto text = encoding::Base64Encode(data);
  for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Runs `fn` for the signed-in user under the state's lock; 176 without one.
template <typename Fn>
Handler ForUser(AccountState& state, Fn fn) {
  // The handler holds `state` by reference and keeps its own copy of `fn`. A unique_lock is used
  // rather than a lock_guard so that it can be passed on to `fn`; GET /course needs it to wait on
  // a condition variable, which releases the mutex meanwhile.
  return [&state, fn](const RecordedRequest& r) -> Reply {
    std::unique_lock lock(state.mu);
    auto* user = state.UserByToken(BearerToken(r));
    if (user == nullptr) return Expired();
    return fn(r, *user, lock);
  };
}

// Gate for the course routes. An absent header reads as an empty string and so fails the check.
bool CourseClient(const RecordedRequest& r) { return r.Header("x-client-id").value_or("") == "8"; }

// Lets handlers registered in state.shared_routes answer ahead of a built-in route. They are tried
// in stored order and the first one to return a reply wins; nullopt from all of them means the
// caller carries on with its own logic.
std::optional<Reply> SharedRoute(AccountState& state, const std::string& route, const RecordedRequest& r,
                                 AccountUser& u) {
  auto [first, last] = state.shared_routes.equal_range(route);
  for (auto it = first; it != last; ++it) {
    if (auto reply = it->second(r, u)) return reply;
  }
  return std::nullopt;
}

}  // namespace

// Yields an empty string for a missing header or another scheme, which UserByToken then rejects. A
// header holding just the scheme and a space is trimmed to 6 characters, so the length test
// catches it before substr.
std::string BearerToken(const RecordedRequest& r) {
  auto header = r.Header("Authorization").value_or("");
  auto trimmed = strings::TrimSpace(header);
  if (trimmed.size() < 7 || !strings::EqualFold(trimmed.substr(0, 7), "Bearer ")) return {};
  return std::string(strings::TrimSpace(trimmed.substr(7)));
}

// Entry point for routes defined elsewhere. It drops the lock argument, but the mutex stays held
// for the whole call, so `fn` must not lock state.mu itself.
Handler ForSignedInUser(AccountState& state, std::function<Reply(const RecordedRequest&, AccountUser&)> fn) {
  return ForUser(state, [fn = std::move(fn)](const RecordedRequest& r, AccountUser& u, auto&) { return fn(r, u); });
}

// An empty token never matches, so a request without credentials can't resolve to a user whose
// token is still blank. The pointer refers into `users`, so use it while holding the mutex.
AccountUser* AccountState::UserByToken(std::string_view token) {
  if (token.empty()) return nullptr;
  for (auto& u : users) {
    if (!u.token.empty() && u.token == token) return &u;
  }
  return nullptr;
}

AccountUser* AccountState::UserByID(int64_t id) {
  for (auto& u : users) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

// Takes no lock itself: GET /order calls it with the mutex already held, and other callers must
// hold it too. It returns false for an unknown code or one already at status 2, which keeps a
// recharge from being credited twice.
bool AccountState::MarkRechargePaid(const std::string& code) {
  auto it = recharges.find(code);
  if (it == recharges.end() || it->second.status == 2) return false;
  it->second.status = 2;
  // If the user no longer exists the recharge still counts as paid and the call returns true, with
  // no balance or bill changed.
  if (auto* user = UserByID(it->second.user_id)) {
    user->balance_cent += it->second.fee_cent;
    AddBill(*user, 8, it->second.fee_cent, "主站充值");
  }
  return true;
}

// Builds three dot-separated parts in JWT shape. The last part hashes the user id with the salt,
// so a new salt gives a different token even when two logins share the same iat second.
std::string MakeLoginToken(int64_t user_id, std::string_view salt) {
  auto header = Base64URL(R"({"alg":"HS256","typ":"JWT"})");
  auto claims = Base64URL(json::Dump(Value{{"user_id", user_id}, {"iat", NowSeconds()}}));
  auto signature = Base64URL(encoding::Sha256(std::to_string(user_id) + ":" + std::string(salt)));
  return header + "." + claims + "." + signature;
}

void InstallAccountRoutes(FakeMainAPI& api, AccountState& state) {
  // ------------------------------------------------------------ login and profile
  api.Handle("POST", "/login", [&state](const RecordedRequest& r) {
    auto body = r.JSON().value_or(Value::object());
    std::string password = body.value("password", "");
    std::string mobile = body.value("mobile", "");
    std::string name = body.value("name", "");
    std::lock_guard lock(state.mu);
    // Either the mobile or the email may identify the user, and blank inputs are ignored so they
    // can't match blank fields. A wrong password moves on to the next user instead of stopping, so
    // accounts sharing an identifier are told apart by password.
    for (auto& user : state.users) {
      bool who = (!mobile.empty() && mobile == user.mobile) || (!name.empty() && name == user.email);
      if (!who || password != user.password) continue;
      static std::atomic<int> logins{0};
      // Overwrites the stored token, so the one from an earlier login stops working. The counter
      // serves as the salt and makes each login's token distinct.
      user.token = MakeLoginToken(user.id, std::to_string(++logins));
      return Success(Value{{"token", user.token}});
    }
    return Refused(2, "用户名或密码错误,请重试");
  });

  api.Handle("GET", "/user",
             ForUser(state, [](const RecordedRequest&, AccountUser& u, auto&) { return Success(u.profile); }));
  api.Handle("GET", "/groups",
             ForUser(state, [](const RecordedRequest&, AccountUser& u, auto&) { return Success(u.groups); }));
  api.Handle("GET", "/courses", ForUser(state, [](const RecordedRequest& r, AccountUser& u, auto&) {
               if (!CourseClient(r)) return Refused(7, "无操作权限，请联系客服");
               return Success(u.courses);
             }));
  api.Handle("GET", "/course", ForUser(state, [&state](const RecordedRequest& r, AccountUser& u, auto& lock) {
               if (!CourseClient(r)) return Refused(7, "无操作权限，请联系客服");
               // Counts the request before it may wait, so that course_detail_peak records how
               // many detail requests overlapped. The notify lets requests already waiting recheck
               // against the new counts.
               ++state.course_detail_in_flight;
               state.course_detail_peak = std::max(state.course_detail_peak, state.course_detail_in_flight);
               if (state.course_detail_remaining > 0) --state.course_detail_remaining;
               state.course_detail_cv.notify_all();
               if (state.course_detail_hold > 0) {
                 // Holds the request until none are remaining or enough are in flight, to make
                 // overlap observable. With a hold of 3, a request arriving while two others wait
                 // sees 3 in flight and passes straight through. The result of wait_for is
                 // ignored, so after two seconds the request is answered anyway.
                 state.course_detail_cv.wait_for(lock, std::chrono::seconds(2), [&] {
                   return state.course_detail_remaining == 0 ||
                          state.course_detail_in_flight >= state.course_detail_hold;
                 });
               }
               --state.course_detail_in_flight;
               state.course_detail_cv.notify_all();
               auto it = u.course_details.find(QueryInt(r, "id"));
               if (it == u.course_details.end()) return Refused(155, "操作失败，该分组不存在");
               return Success(it->second);
             }));
  api.Handle(
      "GET", "/nodes", ForUser(state, [](const RecordedRequest& r, AccountUser& u, auto&) {
        Value nodes = Value::array();
        // The filter depends on the parameter being present, not on its content: leaving out
        // `statuses` keeps every node, while sending it empty matches none.
        auto statuses = strings::Split(r.query.count("statuses") ? r.query.at("statuses") : "", ",");
        auto keywords = r.query.count("keywords") ? r.query.at("keywords") : "";
        for (const auto& n : u.nodes.is_array() ? u.nodes : Value::array()) {
          auto status = std::to_string(Int(n, "status"));
          if (r.query.count("statuses") && std::find(statuses.begin(), statuses.end(), status) == statuses.end()) {
            continue;
          }
          if (!keywords.empty() && n.value("displayID", "").find(keywords) == std::string::npos &&
              n.value("remark", "").find(keywords) == std::string::npos) {
            continue;
          }
          nodes.push_back(n);
        }
        // The total is taken after filtering and before paging. Paging is done here rather than
        // through Page because this reply puts `total` beside the rows and defaults to 100 per
        // page.
        auto total = nodes.size();
        auto page = std::max<int64_t>(1, QueryInt(r, "page", 1));
        auto per_page = std::max<int64_t>(1, QueryInt(r, "per_page", 100));
        Value rows = Value::array();
        for (int64_t i = (page - 1) * per_page; i < std::min<int64_t>(total, page * per_page); ++i)
          rows.push_back(nodes[i]);
        return Success(Value{{"userNodes", rows}, {"total", total}});
      }));
  api.Handle("GET", "/group/{id}/subvolume", ForUser(state, [](const RecordedRequest& r, AccountUser& u, auto&) {
               // The id in the path must be numeric, since std::stoll throws on anything else; the
               // overview route below has the same requirement.
               auto it = u.subvolumes.find(std::stoll(r.params.at("id")));
               if (it == u.subvolumes.end()) return Refused(155, "操作失败，该分组不存在");
               return Success(it->second);
             }));
  api.Handle("GET", "/group/{id}/overview", ForUser(state, [](const RecordedRequest& r, AccountUser& u, auto&) {
               auto it = u.overviews.find(std::stoll(r.params.at("id")));
               if (it == u.overviews.end()) return Refused(155, "操作失败，该分组不存在");
               return Success(it->second);
             }));

  // ------------------------------------------------------------ regions
  api.Handle("GET", "/domain/list", [&state](const RecordedRequest&) {
    std::lock_guard lock(state.mu);
    return Success(Value{{"domainInfos", state.domains}});
  });
  api.Handle("POST", "/user/register", ForUser(state, [&state](const RecordedRequest& r, AccountUser& u, auto&) {
               auto domain = Int(r.JSON().value_or(Value::object()), "domain", -1);
               auto& open = u.profile["domainServicesVolume"];
               if (!open.is_array()) open = Value::array();
               // Opening a region twice is refused, so the list keeps one entry per region.
               for (const auto& d : open) {
                 if (Int(d, "domain") == domain) return Refused(6, "服务异常，请重试或联系客服解决");
               }
               // The count check comes first because operator[] on its own would add an empty
               // entry to region_services for an unknown region. An unknown region gets an empty
               // services object.
               auto services = state.region_services.count(domain) ? state.region_services[domain] : Value::object();
               open.push_back(Value{{"domain", domain},
                                    {"services", services},
                                    {"volume", {{"usageMB", 0}, {"quotaGB", 5}, {"initialQuotaGB", 5}}}});
               // Once opened, the region is taken off the list of those still on offer.
               auto& reg = u.profile["registerableDomains"];
               if (reg.is_array()) {
                 reg.erase(std::remove(reg.begin(), reg.end(), Value(domain)), reg.end());
               }
               return Success();
             }));
  api.Handle("PATCH", "/course/domain", ForUser(state, [&state](const RecordedRequest& r, AccountUser& u, auto&) {
               if (!CourseClient(r)) return Refused(7, "无操作权限，请联系客服");
               auto body = r.JSON().value_or(Value::object());
               auto course = Int(body, "course_id");
               auto it = u.course_details.find(course);
               if (it == u.course_details.end()) return Refused(155, "操作失败，该分组不存在");
               auto& detail = it->second;
               // Entries that aren't integers are skipped without an error, and an empty or absent
               // list still succeeds. Each added region starts with a quota of 10, against 5 for a
               // user's own region.
               for (const auto& d : body.value("domains", Value::array())) {
                 if (!d.is_number_integer()) continue;
                 auto domain = d.get<int64_t>();
                 auto services = state.region_services.count(domain) ? state.region_services[domain] : Value::object();
                 detail["domainStats"].push_back(Value{{"domain", domain}, {"services", services}});
                 detail["domainVolumes"].push_back(
                     Value{{"domain", domain}, {"usageMB", 0}, {"quotaGB", 10}, {"initialQuotaGB", 10}});
                 auto& reg = detail["registerableDomains"];
                 if (reg.is_array()) reg.erase(std::remove(reg.begin(), reg.end(), d), reg.end());
               }
               return Success();
             }));

  // ------------------------------------------------------------ storage plans
  api.Handle("GET", "/items", ForUser(state, [&state](const RecordedRequest& r, AccountUser&, auto&) {
               // An unknown region gives an empty list, not an error.
               auto it = state.plan_items.find(QueryInt(r, "domain"));
               return Success(Value{{"items", it == state.plan_items.end() ? Value::array() : it->second}});
             }));
  api.Handle("GET", "/orders", ForUser(state, [](const RecordedRequest& r, AccountUser& u, auto&) {
               Value orders = Value::array();
               if (auto it = u.orders.find(QueryInt(r, "domain")); it != u.orders.end()) orders.push_back(it->second);
               return Success(Value{{"orders", orders}});
             }));
  api.Handle("POST", "/purchase", ForUser(state, [&state](const RecordedRequest& r, AccountUser& u, auto&) {
               if (auto shared = SharedRoute(state, "POST /purchase", r, u)) return *shared;
               auto body = r.JSON().value_or(Value::object());
               auto domain = Int(body, "domain");
               bool modify = Bool(body, "modify");
               const Value* item = FindItem(state, domain, Int(body, "item_id"));
               if (item == nullptr) return Refused(139, "该套餐已下架");
               auto order = u.orders.find(domain);
               // Without `modify`, a purchase in a region that already has an order is a renewal,
               // so it must name the plan currently held.
               if (order != u.orders.end() && !modify && Int(order->second, "item_id") != Int(*item, "id")) {
                 return Refused(6, "服务异常，请重试或联系客服解决");
               }
               auto price = PurchasePrice(u, *item, domain, modify);
               // The price check runs only if the client sent an expected price. This and the
               // other refusals come before the balance is touched, so a refused purchase leaves
               // the user unchanged.
               if (body.contains("expected_price_cent") && Int(body, "expected_price_cent") != price) {
                 return Refused(212, "订单金额已变化，请刷新后重试");
               }
               if (u.balance_cent < price) return Refused(46, "余额不足，请充值后再尝试");
               u.balance_cent -= price;
               ApplyPurchase(u, *item, domain, modify);
               // `order` was looked up before ApplyPurchase ran, so it still tells a first
               // purchase (17) from a change of plan (18) or a renewal (6).
               AddBill(u, order == u.orders.end() ? 17 : modify ? 18 : 6, -price, "网盘套餐");
               return Success(Value{{"order", u.orders[domain]}});
             }));
  api.Handle("PATCH", "/order", ForUser(state, [&state](const RecordedRequest& r, AccountUser& u, auto&) {
               if (auto shared = SharedRoute(state, "PATCH /order", r, u)) return *shared;
               auto body = r.JSON().value_or(Value::object());
               auto it = u.orders.find(Int(body, "domain"));
               if (it == u.orders.end()) return Refused(6, "服务异常，请重试或联系客服解决");
               // Leaving out auto_renewal turns renewal off, because Bool reads a missing flag as
               // false.
               it->second["autoRenewal"] = Bool(body, "auto_renewal");
               return Success(Value{{"order", it->second}});
             }));
  api.Handle("GET", "/purchase/money_bonus/discounts",
             ForUser(state, [&state](const RecordedRequest&, AccountUser&, auto&) {
               return Success(state.bonus_discounts.is_object() ? state.bonus_discounts : Value::object());
             }));
  // Fills `out` and returns nullopt, or returns the refusal and leaves `out` alone. Prices are in
  // cents and bonuses in millicents, hence the factor of 1000: a price of 800 against a bonus of
  // 500000 needs 800000, so the deduction is capped at 500000 and `sufficient` is false. Nothing
  // is charged here.
  auto quote = [&state](const AccountUser& u, const Value& body, Value& out) -> std::optional<Reply> {
    auto domain = Int(body, "domain");
    const Value* item = FindItem(state, domain, Int(body, "item_id"));
    if (item == nullptr) return Refused(139, "该套餐已下架");
    auto amount = PurchasePrice(u, *item, domain, Bool(body, "modify"));
    auto available = u.bonus_millicent;
    out = Value{{"orderAmountCent", amount},
                {"availableDeductAmountMillicent", available},
                {"estimatedDeductFaceMillicent", std::min(available, amount * 1000)},
                {"sufficient", available >= amount * 1000},
                {"hourlyNodeRiskRequired", u.hourly_instances_running},
                {"operationType", u.orders.count(domain) ? (Bool(body, "modify") ? 2 : 3) : 1}};
    return std::nullopt;
  };
  api.Handle("POST", "/purchase/storage/money_bonus/preview",
             ForUser(state, [quote](const RecordedRequest& r, AccountUser& u, auto&) {
               Value q;
               if (auto refused = quote(u, r.JSON().value_or(Value::object()), q)) return *refused;
               return Success(Value{{"quote", q}});
             }));
  api.Handle(
      "POST", "/purchase/storage/money_bonus/purchase",
      ForUser(state, [&state, quote](const RecordedRequest& r, AccountUser& u, auto&) {
        auto body = r.JSON().value_or(Value::object());
        Value q;
        if (auto refused = quote(u, body, q)) return *refused;
        auto amount = Int(q, "orderAmountCent");
        // Unlike POST /purchase, the expected price is compared only when check_price is true.
        if (Bool(body, "check_price") && Int(body, "expected_price_cent") != amount) {
          return Refused(212, "订单金额已变化，请刷新后重试");
        }
        // A short bonus (status 2) and an unconfirmed risk (status 3) are reported inside a
        // successful envelope, with nothing deducted. The shortage is tested first, so a user who
        // can't pay is never asked to confirm.
        if (!Bool(q, "sufficient")) return Success(Value{{"result", {{"status", 2}}}, {"quote", q}});
        if (Bool(q, "hourlyNodeRiskRequired") && !(Bool(body, "risk_prompt_shown") && Bool(body, "risk_confirmed"))) {
          return Success(Value{{"result", {{"status", 3}}}, {"quote", q}});
        }
        auto domain = Int(body, "domain");
        // Only the bonus pays here; balance_cent stays as it is and no bill is added.
        u.bonus_millicent -= amount * 1000;
        // Can't be null: `quote` found the same item moments ago and the mutex has been held
        // since.
        const Value* item = FindItem(state, domain, Int(body, "item_id"));
        ApplyPurchase(u, *item, domain, Bool(body, "modify"));
        return Success(Value{{"result", {{"status", 1}}}, {"order", u.orders[domain]}});
      }));

  // ------------------------------------------------------------ wallet
  api.Handle("GET", "/user/account", ForUser(state, [](const RecordedRequest&, AccountUser& u, auto&) {
               return Success(Value{{"account",
                                     {{"balance", u.balance_cent},
                                      {"totalBonus", {{"moneyCent", u.bonus_millicent / 1000}}},
                                      {"rentingHourlyCostCent", u.hourly_instances_running ? 230 : 0}}}});
             }));
  // Looks up the user itself instead of going through ForUser, because this route answers with a
  // plain JSON body even when the sign-in has expired.
  api.Handle("GET", "/llm/token/account", [&state](const RecordedRequest& r) {
    std::lock_guard lock(state.mu);
    auto* u = state.UserByToken(BearerToken(r));
    if (u == nullptr) return Reply::Json(Value{{"code", 176}, {"msg", "登录已过期，请重新登录"}});
    return Reply::Json(u->llm_account.is_object() ? u->llm_account : Value{{"code", 0}});
  });
  api.Handle("GET", "/user/bills", ForUser(state, [](const RecordedRequest& r, AccountUser& u, auto&) {
               auto catalog = QueryInt(r, "catalog");
               auto keywords = r.query.count("keywords") ? r.query.at("keywords") : "";
               Value rows = Value::array();
               for (const auto& b : u.bills.is_array() ? u.bills : Value::array()) {
                 // Bills without a catalog count as catalog 2, which includes those written by
                 // AddBill. A catalog of 0 turns the filter off.
                 if (catalog != 0 && Int(b, "catalog", 2) != catalog) continue;
                 // Keywords must equal the displayID exactly, unlike the substring search in GET
                 // /nodes. Bills from AddBill carry no displayID, so any keyword leaves them out.
                 if (!keywords.empty() && b.value("displayID", "") != keywords) continue;
                 rows.push_back(b);
               }
               return Success(Page(rows, r, "bills"));
             }));
  api.Handle("GET", "/bonus/usage", ForUser(state, [](const RecordedRequest& r, AccountUser& u, auto&) {
               return Success(Page(u.bonuses, r, "bonuses"));
             }));
  // Only records the recharge under a code such as RC7-1 for user 7; the balance stays the same
  // until it is marked paid. The counter is shared across the process, so codes don't repeat
  // between states.
  api.Handle("POST", "/order", ForUser(state, [&state](const RecordedRequest& r, AccountUser& u, auto&) {
               auto body = r.JSON().value_or(Value::object());
               static std::atomic<int> next{1};
               RechargeOrder order;
               order.code = "RC" + std::to_string(u.id) + "-" + std::to_string(next++);
               order.user_id = u.id;
               order.fee_cent = Int(body, "fee");
               order.type = Int(body, "type");
               state.recharges[order.code] = order;
               return Success(Value{{"paymentCode", order.code}});
             }));
  api.Handle("GET", "/order", ForUser(state, [&state](const RecordedRequest& r, AccountUser& u, auto&) {
               auto code = r.query.count("code") ? r.query.at("code") : "";
               auto it = state.recharges.find(code);
               // Another user's recharge gets the same answer as an unknown code.
               if (it == state.recharges.end() || it->second.user_id != u.id) return Refused(6, "订单不存在");
               auto& order = it->second;
               ++order.polls;
               // Simulates a payment arriving while the client polls. With a setting of 3, the
               // first two polls leave the status alone and the third settles it; 0 turns this
               // off. `order` refers to the stored entry, so the reply to that same poll already
               // shows status 2.
               if (state.recharge_paid_after_polls > 0 && order.polls >= state.recharge_paid_after_polls) {
                 state.MarkRechargePaid(code);
               }
               return Success(Value{{"info",
                                     {{"code", order.code},
                                      {"status", order.status},
                                      {"feeCent", order.fee_cent},
                                      {"payURL", "https://pay.quorrel.test/unionpay/" + order.code},
                                      {"remainingSecs", 900},
                                      {"expireTime", {{"seconds", NowSeconds() + 900}}}}}});
             }));
}

}  // namespace zentora::fakes

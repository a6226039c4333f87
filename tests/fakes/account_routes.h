// The account, region, storage-plan and wallet endpoints of the stand-in main
// API, over a state that tests read and change, and the seeded demo account.
//
//   fakes::FakeMainAPI api;
//   fakes::AccountState accounts;
//   fakes::SeedDemoAccount(accounts);
//   fakes::InstallAccountRoutes(api, accounts);
//   ASSERT_TRUE(api.Start());
//
// Requests for the signed-in user must carry "Authorization: Bearer <token>"
// with a token that the stand-in issued at /login; any other gets the
// envelope code 176, as the service answers an expired login. Course
// endpoints also want "x-client-id: 8". The state must outlive the serving
// stand-in (stop the stand-in first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "fakes/main_api.h"

namespace zentora::fakes {

// One account of the stand-in. Replies are kept as the service sends them.
struct AccountUser {
  int64_t id = 0;
  std::string mobile;
  std::string email;
  std::string password;
  std::string token;                              // issued at login
  json::Value profile;                            // GET /user (members: user, volume, domainServicesVolume, ...)
  json::Value groups;                             // GET /groups?type=team
  json::Value courses;                            // GET /courses
  std::map<int64_t, json::Value> course_details;  // GET /course?id=N, by course
  json::Value nodes;                              // the user's nodes: a list of userNodes entries, each with a "status"
  std::map<int64_t, json::Value> subvolumes;      // GET /group/N/subvolume, by team
  std::map<int64_t, json::Value> overviews;       // GET /group/N/overview, by team

  // Billing.
  int64_t balance_cent = 0;
  int64_t bonus_millicent = 0;            // bonus credit: 100000 millicents = 1 unit = 1 yuan
  bool hourly_instances_running = false;  // a bonus payment then needs a risk confirmation
  json::Value llm_account;                // GET /llm/token/account (raw)
  json::Value bills;                      // list of bill records
  json::Value bonuses;                    // list of bonus records
  std::map<int64_t, json::Value> orders;  // current plan order by region
};

struct RechargeOrder {
  std::string code;
  int64_t user_id = 0;
  int64_t fee_cent = 0;
  int64_t type = 0;
  int status = 1;  // 1 waiting, 2 paid
  int polls = 0;
};

// An answer of another area to a route it shares with the account routes
// (a purchase or an order change of an instance): null lets the account
// routes answer. Runs under the state's `mu`.
using SharedRouteHandler = std::function<std::optional<Reply>(const RecordedRequest&, AccountUser&)>;

// What the stand-in knows. Lock `mu` around any access while it serves.
struct AccountState {
  std::mutex mu;
  std::vector<AccountUser> users;
  json::Value domains = json::Value::array();      // [{domain, displayName}]
  std::map<int64_t, json::Value> region_services;  // services map of a region, for openings
  std::map<int64_t, json::Value> plan_items;       // plan items on offer, by region
  json::Value bonus_discounts;                     // GET /purchase/money_bonus/discounts
  std::map<std::string, RechargeOrder> recharges;
  // Recharge orders turn paid after this many reads (0: only by MarkRechargePaid).
  int recharge_paid_after_polls = 0;

  // Course detail reads: how many are in flight now and at most. When
  // `course_detail_hold` is above 0, each read waits (up to 2 s) until that
  // many are in flight or none of the `course_detail_remaining` reads is
  // still to come, so the peak shows how many the client lets run at once.
  int course_detail_in_flight = 0;
  int course_detail_peak = 0;
  int course_detail_hold = 0;
  int course_detail_remaining = 0;  // reads still to come, for the hold
  std::condition_variable course_detail_cv;

  // Tried first, in order, by "POST /purchase" and "PATCH /order"; keyed
  // by method and path ("POST /purchase").
  std::multimap<std::string, SharedRouteHandler> shared_routes;

  // The account with this login token, or null. Needs `mu`.
  AccountUser* UserByToken(std::string_view token);
  AccountUser* UserByID(int64_t id);
  // Marks a recharge order paid and credits its fee.
  bool MarkRechargePaid(const std::string& code);
};

// A login token of the stand-in: three dot-separated parts whose middle part
// is URL-safe base64 of {"user_id": id}, like the service's.
std::string MakeLoginToken(int64_t user_id, std::string_view salt);

// The bearer token a request carries, or empty.
std::string BearerToken(const RecordedRequest& r);

// A handler running `fn` for the request's signed-in user under the state's
// lock; without one it answers the envelope code 176.
Handler ForSignedInUser(AccountState& state, std::function<Reply(const RecordedRequest&, AccountUser&)> fn);

// Registers every endpoint of this file on the stand-in.
void InstallAccountRoutes(FakeMainAPI& api, AccountState& state);

struct DemoOptions {
  // Base URL of each region's file-server line, by region; regions missing
  // here get "http://127.0.0.1:1/region-<n>".
  std::map<int64_t, std::string> region_lines;
};

// The seeded demo account: mobile "13800000000" (or e-mail
// "demo@quorrel.test") with the password "demo-password"; a personal space
// in regions 0 and 2 with region 3 still to open; team 501 with a default
// drive and two sub-drives; course 701; one running instance, node 9001;
// a current plan in region 0, a balance, bonus credit, LLM credit and bills.
void SeedDemoAccount(AccountState& state, const DemoOptions& options = {});

inline constexpr int64_t kDemoUserID = 10001;
inline constexpr std::string_view kDemoMobile = "13800000000";
inline constexpr std::string_view kDemoEmail = "demo@quorrel.test";
inline constexpr std::string_view kDemoPassword = "demo-password";
inline constexpr int64_t kDemoTeamID = 501;
inline constexpr int64_t kDemoCourseID = 701;
inline constexpr int64_t kDemoNodeID = 9001;

}  // namespace zentora::fakes

// Pure readers of the storage-plan replies: they reduce the service's loose
// plan, order, quote and account objects to small fixed records. None of them
// fails: what cannot be read counts as 0, false or absent.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace zentora::volume {

// One plan on offer, with what choosing it would cost.
struct PackageView {
  int64_t id = 0;
  int64_t capacityMB = 0;
  int64_t capacityGB = 0;
  int periodDays = 30;
  int64_t originPriceCent = 0;
  int64_t currentPriceCent = 0;
  int64_t payPriceCent = 0;
  std::string priceBasis;
  std::string discountLabel;
  bool selectable = false;
  std::string unselectableReason;

  using T = PackageView;
  ZJSON_NAMED(json::F("id", &T::id), json::F("capacityMB", &T::capacityMB), json::F("capacityGB", &T::capacityGB),
              json::F("periodDays", &T::periodDays), json::F("originPriceCent", &T::originPriceCent),
              json::F("currentPriceCent", &T::currentPriceCent), json::F("payPriceCent", &T::payPriceCent),
              json::F("priceBasis", &T::priceBasis), json::F("discountLabel", &T::discountLabel, true),
              json::F("selectable", &T::selectable), json::F("unselectableReason", &T::unselectableReason, true))
  friend bool operator==(const PackageView&, const PackageView&) = default;
};

// The region's current plan order.
struct CurrentPackageView {
  int64_t itemID = 0;
  int64_t orderID = 0;
  int64_t domain = 0;
  int64_t capacityMB = 0;
  int64_t capacityGB = 0;
  int64_t renewPriceCent = 0;
  int periodDays = 30;
  int64_t deadlineMS = 0;
  bool autoRenewal = false;
  std::string renewBlockedReason;
  std::string autoRenewalState;

  using T = CurrentPackageView;
  ZJSON_NAMED(json::F("itemID", &T::itemID), json::F("orderID", &T::orderID), json::F("domain", &T::domain),
              json::F("capacityMB", &T::capacityMB), json::F("capacityGB", &T::capacityGB),
              json::F("renewPriceCent", &T::renewPriceCent), json::F("periodDays", &T::periodDays),
              json::F("deadlineMS", &T::deadlineMS), json::F("autoRenewal", &T::autoRenewal),
              json::F("renewBlockedReason", &T::renewBlockedReason, true),
              json::F("autoRenewalState", &T::autoRenewalState))
  friend bool operator==(const CurrentPackageView&, const CurrentPackageView&) = default;
};

// A preview of paying a plan with bonus credit.
struct MoneyBonusQuoteView {
  bool sufficient = false;
  int64_t orderAmountCent = 0;
  int64_t estimatedDeductFaceMillicent = 0;
  int64_t availableDeductAmountMillicent = 0;
  int64_t shortfallCent = 0;
  bool hourlyNodeRiskRequired = false;
  int64_t operationType = 0;

  ZJSON_FIELDS(MoneyBonusQuoteView, sufficient, orderAmountCent, estimatedDeductFaceMillicent,
               availableDeductAmountMillicent, shortfallCent, hourlyNodeRiskRequired, operationType)
  friend bool operator==(const MoneyBonusQuoteView&, const MoneyBonusQuoteView&) = default;
};

inline constexpr std::string_view kBasisNew = "新购套餐价";
inline constexpr std::string_view kBasisUpgrade = "与当前套餐的补差价";
inline constexpr std::string_view kReasonTooSmall = "已用容量超过该套餐容量，选了也无法下单";
inline constexpr std::string_view kReasonRenewLimit = "网盘现只支持最多续费6个月";

// One view per item that has at least one price entry, in item order.
std::vector<PackageView> SummarizePackages(const std::vector<json::Value>& items, bool has_current_plan,
                                           int64_t used_mb, int64_t free_quota_gb);

// The view of one order; nothing for a missing or empty order. `clock` gives
// the current time for the renewal limit and is read at most once.
std::optional<CurrentPackageView> SummarizeCurrentOrder(const json::Value& order, const Clock& clock = Clock::System());

// The view of a bonus preview reply; nothing when it holds no quote.
std::optional<MoneyBonusQuoteView> SummarizeMoneyBonusQuote(const json::Value& reply);

// The status of a bonus purchase reply: 1 paid, 0 when absent.
int64_t MoneyBonusStatus(const json::Value& reply);

// The balance of an account reply in cents, 0 when absent.
int64_t AccountBalanceCent(const json::Value& reply);

// The plan items of a plan list reply, and the orders of an order list reply.
std::vector<json::Value> Items(const json::Value& reply);
std::vector<json::Value> Orders(const json::Value& reply);

// The value readers of the summaries.
const json::Value* Pick(const json::Value* object, std::initializer_list<std::string_view> names);
// An integer; 0 for what cannot be read.
int64_t Num(const json::Value* v);
// A truth value: booleans as they are, the texts "1", "on", "yes", "true"
// (trimmed, any case), any other value when its number is not 0.
bool Truthy(const json::Value* v);
// The value when it is an object, else null.
const json::Value* AsObject(const json::Value* v);
// The object elements of a list; empty for anything else.
std::vector<json::Value> AsObjects(const json::Value* v);

}  // namespace zentora::volume

/*
 * Turns loosely shaped replies into fixed view records. The readers look fields up through Pick
 * under several spellings, narrow them with AsObject or AsObjects and convert them with Num or
 * Truthy, so a missing branch travels down as null and ends as 0, false or an empty list. Plans
 * and the current order share the price list helpers, where both the order of entries and the
 * order of wanted kinds decide the result. Nothing is kept between calls.
 */
#include "services/volume/summary.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "internal/loose/loose.h"

namespace zentora::volume {
namespace {

constexpr int64_t kPeriodDays = 30;
constexpr int64_t kMaxRenewPeriods = 6;

struct PriceEntry {
  int64_t kind = 0;
  int64_t price = 0;
};

// Clamps instead of overflowing, since the factors come from replies or callers and signed
// overflow would be undefined. On overflow neither factor is 0, so equal signs mean the true
// product is too large and different signs mean it is too small.
int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Subtracting a negative number can only overflow upwards, and subtracting a positive one only
    // downwards, so the sign of b alone picks the limit.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Keeps the reply's order, which LastPrice and FindPrice depend on. An entry lacking a price or a
// kind is dropped, while one whose price is present but unreadable stays with price 0.
std::vector<PriceEntry> ReadPrices(const json::Value* item) {
  std::vector<PriceEntry> out;
  for (const auto& element : AsObjects(Pick(item, {"prices", "Prices"}))) {
    const auto* price = Pick(&element, {"priceCent", "price_cent", "price"});
    const auto* kind = Pick(&element, {"type", "priceType", "price_type"});
    if (price == nullptr || kind == nullptr) continue;
    out.push_back({Num(kind), Num(price)});
  }
  return out;
}

std::optional<PriceEntry> LastPrice(const std::vector<PriceEntry>& prices) {
  if (prices.empty()) return std::nullopt;
  return prices.back();
}

// The first entry of the kind; later entries of the same kind are never seen.
std::optional<PriceEntry> FindPrice(const std::vector<PriceEntry>& prices, int64_t kind) {
  for (const auto& p : prices) {
    if (p.kind == kind) return p;
  }
  return std::nullopt;
}

// Tries the kinds in the order given, so the list is a ranking and not a set. A kind whose first
// entry costs 0 counts as not offered and the next kind is tried.
std::optional<PriceEntry> PickPrice(const std::vector<PriceEntry>& prices, std::initializer_list<int64_t> kinds) {
  for (auto kind : kinds) {
    auto found = FindPrice(prices, kind);
    if (found && found->price != 0) return found;
  }
  return std::nullopt;
}

int64_t CapacityMB(const json::Value* item) {
  const auto* desc = AsObject(Pick(item, {"desc", "Desc"}));
  const auto* storage = AsObject(Pick(desc, {"storage", "Storage"}));
  return Num(Pick(storage, {"capacityMB", "capacityMb", "capacity_mb", "capacity"}));
}

// Rounds to the nearest whole GB for display: 1536 MB is 1.5 and gives 2. Comparisons with used
// space must use the MB value.
int64_t CapacityGB(int64_t capacity_mb) {
  return loose::RoundHalfAwayFromZero(static_cast<double>(capacity_mb) / 1024.0).value_or(0);
}

// Yields a label only for a real reduction against a positive origin price. For 1990 against 2990
// the ratio 0.6656 becomes 67 hundredths, then 6.7, and is rounded up to 7.
std::string DiscountLabel(const PriceEntry& current, const std::optional<PriceEntry>& origin) {
  if (!origin || origin->price <= 0 || current.price >= origin->price) return {};
  double ratio = static_cast<double>(current.price) / static_cast<double>(origin->price);
  // Rounding to hundredths first keeps tiny excesses from lifting the label a whole step: 701 of
  // 1000 gives 70 and then 7, where rounding 7.01 up directly would give 8.
  auto r = loose::RoundHalfAwayFromZero(ratio * 10 * 10);
  if (!r) return {};
  auto x = static_cast<int64_t>(std::ceil(static_cast<double>(*r) / 10.0));
  // Small reductions vanish here: 95 of 100 gives 9.5, which rounds up to 10 and gets no label.
  if (x >= 10) return {};
  std::string prefix = current.kind == 2 ? "首月" : current.kind == 5 ? "教育折扣" : "限时";
  return prefix + std::to_string(x) + "折";
}

bool IsEmptyObject(const json::Value* v) { return v == nullptr || v->empty(); }

}  // namespace

const json::Value* Pick(const json::Value* object, std::initializer_list<std::string_view> names) {
  return loose::FirstValue(object, names);
}

int64_t Num(const json::Value* v) { return loose::ReadInt64(v).value_or(0); }

bool Truthy(const json::Value* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    auto text = strings::ToLower(strings::TrimSpace(v->get_ref<const std::string&>()));
    return text == "1" || text == "on" || text == "yes" || text == "true";
  }
  return Num(v) != 0;
}

const json::Value* AsObject(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v;
}

// The elements are copied, so the result stays valid after the reply is gone.
std::vector<json::Value> AsObjects(const json::Value* v) {
  std::vector<json::Value> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& element : *v) {
    if (element.is_object()) out.push_back(element);
  }
  return out;
}

std::vector<PackageView> SummarizePackages(const std::vector<json::Value>& items, bool has_current_plan,
                                           int64_t used_mb, int64_t free_quota_gb) {
  std::vector<PackageView> out;
  for (const auto& item : items) {
    auto prices = ReadPrices(&item);
    if (prices.empty()) continue;
    // Without a current plan the last listed entry is the price, whatever its kind. With one it is
    // only the fallback.
    PriceEntry current = *LastPrice(prices);
    PackageView view;
    if (has_current_plan) {
      if (auto picked = PickPrice(prices, {5, 3, 1})) current = *picked;
      // What is paid is looked up apart from the price shown. With kinds 1, 3 and 4 at 3000, 2000
      // and 500, a user holding a plan sees 2000 as current, pays 500 and gets 3000 as origin.
      auto pay = PickPrice(prices, {4, 1});
      view.payPriceCent = pay ? pay->price : current.price;
      view.priceBasis = kBasisUpgrade;
    } else {
      view.payPriceCent = current.price;
      view.priceBasis = kBasisNew;
    }
    auto origin = FindPrice(prices, 1);
    view.originPriceCent = origin && origin->price != 0 ? origin->price : current.price;
    view.currentPriceCent = current.price;
    view.discountLabel = DiscountLabel(current, origin);
    view.id = Num(Pick(&item, {"id", "ID"}));
    view.capacityMB = CapacityMB(&item);
    view.capacityGB = CapacityGB(view.capacityMB);
    auto room = view.capacityMB;
    // A sum overflows only when both parts have the same sign, so the sign of the free quota tells
    // which limit to use. The wrapped value left in room must be replaced before the comparison
    // below.
    if (__builtin_add_overflow(room, SaturatingMul(free_quota_gb, 1024), &room)) {
      room = free_quota_gb < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    // An exact fit is allowed: 2048 MB plus 1 GB free accepts 3072 MB used and refuses 3073.
    view.selectable = room >= used_mb;
    if (!view.selectable) view.unselectableReason = kReasonTooSmall;
    view.periodDays = kPeriodDays;
    out.push_back(std::move(view));
  }
  return out;
}

std::optional<CurrentPackageView> SummarizeCurrentOrder(const json::Value& order, const Clock& clock) {
  if (!order.is_object() || order.empty()) return std::nullopt;
  const auto* item = AsObject(Pick(&order, {"item", "Item"}));
  auto prices = ReadPrices(item);

  CurrentPackageView view;
  // Uses the same ranking as an upgrade's current price, so both views agree. An order without an
  // item has no prices and keeps 0.
  if (auto renew = PickPrice(prices, {5, 3, 1})) {
    view.renewPriceCent = renew->price;
  } else if (auto last = LastPrice(prices)) {
    view.renewPriceCent = last->price;
  }
  const auto* deadline = AsObject(Pick(&order, {"deadlineTime", "deadline_time"}));
  view.deadlineMS = SaturatingMul(Num(Pick(deadline, {"seconds", "Seconds"})), 1000);
  view.domain = Num(Pick(&order, {"domain", "Domain"}));
  view.capacityMB = CapacityMB(item);
  view.capacityGB = CapacityGB(view.capacityMB);
  view.itemID = Num(Pick(item, {"id", "ID"}));
  if (view.itemID == 0) view.itemID = Num(Pick(&order, {"item_id", "itemID"}));
  view.orderID = Num(Pick(&order, {"id", "ID"}));
  view.autoRenewal = Truthy(Pick(&order, {"autoRenewal", "auto_renewal"}));
  view.autoRenewalState = view.autoRenewal ? "on" : "off";
  view.periodDays = kPeriodDays;
  // An absent deadline reads as 0 and skips the limit, so the clock is not read. The limit lies 30
  // * 6 = 180 days ahead, and a deadline exactly on it is not blocked. The constants are 64-bit
  // because the millisecond product exceeds 32 bits.
  if (view.deadlineMS > 0) {
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
    int64_t limit_ms = now_ms + kPeriodDays * kMaxRenewPeriods * 24 * 3600 * 1000;
    if (view.deadlineMS > limit_ms) view.renewBlockedReason = kReasonRenewLimit;
  }
  return view;
}

std::optional<MoneyBonusQuoteView> SummarizeMoneyBonusQuote(const json::Value& reply) {
  const auto* quote = AsObject(Pick(&reply, {"quote", "Quote"}));
  if (IsEmptyObject(quote)) return std::nullopt;
  MoneyBonusQuoteView view;
  view.orderAmountCent = Num(Pick(quote, {"orderAmountCent", "order_amount_cent"}));
  view.availableDeductAmountMillicent =
      Num(Pick(quote, {"availableDeductAmountMillicent", "available_deduct_amount_millicent"}));
  view.estimatedDeductFaceMillicent =
      Num(Pick(quote, {"estimatedDeductFaceMillicent", "estimated_deduct_face_millicent"}));
  view.operationType = Num(Pick(quote, {"operationType", "operation_type"}));
  view.sufficient = Truthy(Pick(quote, {"sufficient", "isSufficient"}));
  view.hourlyNodeRiskRequired = Truthy(Pick(quote, {"hourlyNodeRiskRequired", "hourly_node_risk_required"}));

  // Works in thousandths of a cent. An order of 1000 cents with 998600 available leaves 1400 and a
  // shortfall of 1; 998500 leaves 1500 and gives 2. Less than half a cent, or a surplus, counts as
  // no shortfall.
  int64_t d = SaturatingSub(SaturatingMul(view.orderAmountCent, 1000), view.availableDeductAmountMillicent);
  if (d < 500) d = 0;
  // d is positive here, so half away from zero means halves round up.
  view.shortfallCent = d <= 0 ? 0 : d / 1000 + (d % 1000 >= 500 ? 1 : 0);
  return view;
}

int64_t MoneyBonusStatus(const json::Value& reply) {
  const auto* result = AsObject(Pick(&reply, {"result", "Result"}));
  if (IsEmptyObject(result)) return 0;
  return Num(Pick(result, {"status", "Status"}));
}

int64_t AccountBalanceCent(const json::Value& reply) {
  const auto* account = AsObject(Pick(&reply, {"account", "accountInfo"}));
  if (!IsEmptyObject(account)) {
    // A balance found in the account object ends the search even if it reads as 0; the top level
    // is consulted only when the account names none.
    if (const auto* v = Pick(account, {"balance", "balanceCent", "balance_cent"})) return Num(v);
    if (const auto* v = Pick(&reply, {"balance", "balanceCent"})) return Num(v);
    return 0;
  }
  return Num(Pick(&reply, {"balance"}));
}

std::vector<json::Value> Items(const json::Value& reply) { return AsObjects(Pick(&reply, {"items", "Items"})); }

std::vector<json::Value> Orders(const json::Value& reply) { return AsObjects(Pick(&reply, {"orders", "Orders"})); }

}  // namespace zentora::volume

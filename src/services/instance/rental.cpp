// Renting a new instance: checks, a fresh read of the pool, the price
// checks and the order, one submission at a time.
#include "services/instance/rental.h"

#include <cmath>
#include <mutex>

#include "internal/apperr/apperr.h"
#include "internal/payment/price_guard.h"
#include "services/instance/operations.h"
#include "services/instance/service.h"
#include "services/instance/values.h"

namespace zentora::services::instance {
namespace {

constexpr std::string_view kBusy = "租用请求正在提交，请勿重复操作";
constexpr std::string_view kIncomplete = "请选择资源、租用数量和镜像或环境";
constexpr std::string_view kBadPayment = "计费方式无效";
constexpr std::string_view kBadCommand = "入口命令必须以 #!/bin/bash 换行开头";
constexpr std::string_view kPoolGone = "所选资源已不可用，请刷新后重新选择";
constexpr std::string_view kNoStock = "当前库存不足或租用数量无效，请刷新资源后重试";
constexpr std::string_view kNoVNC = "当前资源不支持 VNC";
constexpr std::string_view kNoTmux = "当前资源不支持 Tmux";
constexpr std::string_view kPackageGone = "所选套餐已不可用，请刷新后重试";
constexpr std::string_view kPackagePriceChanged = "套餐价格已变化，请刷新后重新确认费用";
constexpr std::string_view kHourlyPriceChanged = "资源价格已变化，请刷新后重新确认费用";
// Sent as text, since `mount_infos` carries JSON in a string; it stands in when the order names no
// mounts.
constexpr std::string_view kDefaultMounts = R"([{"source":"/","dest":"/mnt","readOnly":false}])";

// One object for the whole process, so that ObjectOr can return a reference that stays valid after
// the call.
const json::Value kEmpty = json::Value::object();

// Lets lookups chain without null checks: anything that is not an object reads as an empty one.
// The result refers into `v`'s document or to kEmpty, so that document must outlive it.
const json::Value& ObjectOr(const json::Value* v) { return Object(v) ? *v : kEmpty; }

// Server refusals of an order that get a message of the client's own.
std::optional<std::string_view> OrderRefusal(int64_t code) {
  if (code == apperr::RemoteCode(46)) return "余额不足，请充值后再尝试";
  if (code == apperr::RemoteCode(53)) return "当前资源不足，请刷新后重新选择";
  if (code == apperr::RemoteCode(57)) return "该机器已被租走，请刷新后重新选择";
  // No message here means the caller passes the server's error on unchanged.
  return std::nullopt;
}

// Finds the section that holds a pool's totals and stock: `machine.cpu` or `machine.gpu` first,
// else the matching limit under `machine.hardware.machine`, else the empty object. A category
// other than CPU reads the GPU names. The reference points into `pool`.
const json::Value& UnitSection(const json::Value& pool, int64_t category) {
  const json::Value& machine = ObjectOr(Member(&pool, "machine"));
  const char* name = category == kCategoryCPU ? "cpu" : "gpu";
  if (const json::Value* section = ObjectAt(&machine, {name})) return *section;
  const char* limit = category == kCategoryCPU ? "cpuResourceLimit" : "gpuResourceLimit";
  return ObjectOr(Path(&machine, {"hardware", "machine", limit}));
}

// The rental body's members, in their order, into an ordered or a sorted object.
template <typename Object>
void FillRentalBody(Object& body, const RentalOptions& o, int64_t units, bool third_party) {
  body["resource_pool_id"] = o.resourcePoolID;
  body["machine_category"] = o.category;
  // Counts units, not the quantity the user chose: 16 cores at 8 per unit go out as 2.
  body["hardware_qty"] = units;
  body["auto_password"] = true;
  body["vnc_switcher"] = true;
  // RentInstance has already made sure that exactly one of the two IDs is positive, so the other
  // branch has a snapshot to name.
  if (o.imageID > 0) {
    body["image_id"] = o.imageID;
  } else {
    body["from_snapshot_id"] = o.snapshotID;
  }
  if (!IsBareBashCommand(o.command)) body["cmd"] = o.command;
  // Unset options are left out of the body rather than sent as empty or false.
  if (!o.envs.empty()) body["envs"] = o.envs;
  if (o.vncSupport) body["vnc_support"] = true;
  if (o.tmuxSupport) body["tmux_support"] = true;
  if (!o.ports.empty()) body["ports"] = PortsText(o.ports);
  // A third-party machine gets no `mount_infos` at all, not even the default.
  if (!third_party) body["mount_infos"] = o.mounts.empty() ? std::string(kDefaultMounts) : MountsText(o.mounts);
}

}  // namespace

int64_t RentalUnit(const json::Value& pool, int64_t category) {
  if (category != kCategoryCPU) return 1;
  const json::Value& section = UnitSection(pool, category);
  const json::Value* cpu_ids = Path(&pool, {"machine", "hardware", "machine", "cpuIds"});
  const int64_t cpus = cpu_ids && cpu_ids->is_array() ? static_cast<int64_t>(cpu_ids->size()) : 0;
  // The first positive value wins, and the closing 1 keeps a pool without usable totals from
  // giving 0.
  const int64_t total = Positive({Integer(Member(&section, "total")), cpus, 1});
  const int64_t per_unit = Positive({Integer(Path(&pool, {"machine", "unit", "total"})), 1});
  // A total of 64 with a unit total of 8 gives 8 per unit. A total of 4 with 8 gives 0 by integer
  // division and is raised to 1; RentInstance divides by this result, so it must not be 0.
  return std::max<int64_t>(1, total / per_unit);
}

std::optional<double> HourlyPriceMillicent(const json::Value& hardware) {
  for (auto key : {"discountPriceMillicent", "discount_price_millicent", "priceMillicent", "price_millicent"}) {
    const json::Value* v = Member(&hardware, key);
    if (!v) continue;
    // A JSON number keeps its fraction of a millicent; other kinds go through Integer. A zero or
    // negative discount does not count as a price, so the search moves on to the list price.
    double price = v->is_number() ? v->get<double>() : static_cast<double>(Integer(v));
    if (price > 0) return price;
  }
  return std::nullopt;
}

int64_t HourlyPriceCent(double millicent, int64_t units) {
  // Rounds once, after multiplying: 1250 millicents for 2 units is 2.5 cents and gives 3, while
  // rounding per unit would give 2. RentInstance compares the result for equality with the price
  // shown, so a change of rounding here would turn orders away.
  return ClampToInt64(std::round(millicent / 1000.0 * static_cast<double>(units)));
}

const json::Value* RentalPackage(const json::Value& pool, int64_t payment_type) {
  // The loops run on after a match, so a later list overrides an earlier one: a hardware package
  // replaces a pool package of the same payment type. The pointer refers into `pool`.
  const json::Value* found = nullptr;
  for (const json::Value* list :
       {Member(&pool, "items"), Path(&pool, {"machine", "items"}), Path(&pool, {"machine", "hardware", "items"})}) {
    for (const json::Value* item : ArrayValues(list)) {
      if (Positive({Integer(Member(item, "paymentType")), Integer(Member(item, "payment_type"))}) == payment_type) {
        found = item;
      }
    }
  }
  return found;
}

std::optional<int64_t> PackagePriceCent(const json::Value& package) {
  auto prices = ArrayValues(Member(&package, "prices"));
  if (prices.empty()) return std::nullopt;
  for (auto key : {"priceCent", "price_cent"}) {
    const json::Value* v = Member(prices.back(), key);
    // Only an absent or null member moves on to the other spelling; a price of 0 is taken as it
    // is.
    if (v && !v->is_null()) return Integer(v);
  }
  return std::nullopt;
}

// Runs from the cheap checks to the costly ones: the options alone, then the pool as the server
// lists it now, then the price, and last the order. Until the POST nothing has been ordered, so a
// refusal before it leaves nothing to undo.
Result<json::Value> InstanceService::RentInstance(const Context& ctx, RentalOptions o) {
  // Held until the method returns, reply included, so a second click during a slow order is
  // refused instead of queued and sent as another order.
  std::unique_lock lock(rental_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(InvalidInput(kBusy));

  // Exactly one source must be positive and neither negative. Image 5 with snapshot 0 passes; 5
  // with 7 fails the comparison; 5 with -1 passes the comparison and is caught by the sign checks.
  const bool one_source = (o.imageID > 0) != (o.snapshotID > 0) && o.imageID >= 0 && o.snapshotID >= 0;
  if ((o.category != 0 && o.category != 1) || o.resourcePoolID.empty() || o.quantity <= 0 || !one_source) {
    return Fail(InvalidInput(kIncomplete));
  }
  if (o.paymentType != 0 && o.paymentType != 1 && o.paymentType != 3 && o.paymentType != 5) {
    return Fail(InvalidInput(kBadPayment));
  }
  // Every period pays: without the price the user was shown nothing is sent.
  TRY(payment::RequireShownPrice(o.expectedPriceCent));
  if (!HasBashPrefix(o.command)) return Fail(InvalidInput(kBadCommand));
  TRY(ValidateOperationPorts(o.ports));
  TRY(ValidateMounts(o.mounts));

  // The pool is read again because stock and prices may have moved since the user's page was
  // loaded. `pool`, `machine`, `hardware` and `package` below all point into `pools`, which must
  // stay alive and unchanged until the order is built.
  auto pools = TRY(ListRentalPools(ctx, o.category, {}));
  const json::Value* pool = nullptr;
  for (const json::Value* candidate : ArrayValues(Member(&pools, "pools"))) {
    const json::Value* id = Member(candidate, "resource_pool_id");
    if (id && id->is_string() && *id == o.resourcePoolID) {
      pool = candidate;
      break;
    }
  }
  if (!pool) return Fail(InvalidInput(kPoolGone));

  const json::Value& machine = ObjectOr(Member(pool, "machine"));
  const json::Value& hardware = ObjectOr(Member(&machine, "hardware"));
  const int64_t unit = RentalUnit(*pool, o.category);
  const json::Value* max_units = Member(pool, "max_available_units");
  // A `max_available_units` of 0 counts as an answer and means no stock; only an absent or null
  // one falls back to the section's figure.
  const int64_t available = max_units && !max_units->is_null()
                                ? Integer(max_units)
                                : Integer(Member(&UnitSection(*pool, o.category), "available"));
  // Both figures are compared in the user's quantity, before the division. With 8 per unit and 24
  // available, 16 passes as 2 units, 12 fails on the remainder and 32 on the stock.
  if (o.quantity % unit != 0 || o.quantity > available) return Fail(InvalidInput(kNoStock));
  const int64_t units = o.quantity / unit;

  const json::Value* attributes = ObjectAt(&hardware, {"attributes"});
  // The machine's own attributes are read only when the hardware has no attributes object; the two
  // are not merged.
  if (!attributes) attributes = ObjectAt(&machine, {"attributes"});
  const bool third_party = RentalFlag(attributes, "isThirdParty", "is_third_party");
  const bool windows = RentalFlag(attributes, "isWinEnabled", "is_win_enabled");
  if (o.vncSupport && (!RentalFlag(attributes, "isXEnabled", "is_x_enabled") || windows)) {
    return Fail(InvalidInput(kNoVNC));
  }
  if (o.tmuxSupport && windows) return Fail(InvalidInput(kNoTmux));

  Result<json::Value> reply;
  // Payment type 0 is billed by the hour and ordered at `/node`; the other types buy a package at
  // `/purchase`.
  if (o.paymentType != 0) {
    const json::Value* package = RentalPackage(*pool, o.paymentType);
    const int64_t package_id = Integer(Member(package, "id"));
    if (!package || package_id <= 0 || ArrayValues(Member(package, "prices")).empty()) {
      return Fail(InvalidInput(kPackageGone));
    }
    auto price = PackagePriceCent(*package);
    int64_t total = 0;
    // The total must match the shown price to the cent: 5000 cents for 2 units needs an expected
    // 10000. A product beyond 64 bits is refused as a changed price rather than compared after
    // wrapping.
    if (!price || *price < 0 || __builtin_mul_overflow(*price, units, &total) || total != o.expectedPriceCent) {
      return Fail(InvalidInput(kPackagePriceChanged));
    }
    // A package order carries the rental body as JSON text under `info`, while the hourly order
    // below sends the same members as the request body itself.
    json::Value info = json::Value::object();
    FillRentalBody(info, o, units, third_party);
    reply = Main(ctx, "POST", "/purchase", {},
                 json::OrderedValue{{"item_id", package_id},
                                    {"info", JsonString(info)},
                                    {"order_to_billing", o.autoSwitch},
                                    {"expected_price_cent", o.expectedPriceCent}});
  } else {
    auto hourly = HourlyPriceMillicent(hardware);
    if (!hourly || HourlyPriceCent(*hourly, units) != o.expectedPriceCent) {
      return Fail(InvalidInput(kHourlyPriceChanged));
    }
    json::OrderedValue body = json::OrderedValue::object();
    FillRentalBody(body, o, units, third_party);
    body["expected_price_cent"] = o.expectedPriceCent;
    reply = Main(ctx, "POST", "/node", {}, std::move(body));
  }
  if (!reply) {
    auto coded = reply.error().AsCoded();
    if (coded) {
      // Only the text is replaced; the code stays, so callers can still tell the refusals apart.
      if (auto message = OrderRefusal(coded->code)) return Fail(Error::Coded(coded->code, std::string(*message)));
    }
    return Fail(reply.error());
  }
  // The reply goes to the caller, so credentials are taken out first.
  RedactCredentials(*reply);
  return std::move(*reply);
}

}  // namespace zentora::services::instance

// The storage plan tools: usage and the current plan of a region, the plans
// on offer, paying for a plan (from the balance or with bonus credit),
// renewal and auto-renewal. Every payment carries the price the agent showed
// the user, which the server checks against its own.
#include <algorithm>

#include "internal/payment/price_guard.h"
#include "services/auth/service.h"
#include "services/instance/service.h"
#include "services/volume/service.h"
#include "services/volume/summary.h"
#include "tools/tools.h"

namespace zentora::mcp {

namespace {

using json::OrderedValue;

// Turns a summary struct, or a list of them, into a JSON value. ToValue fills `out` and reports
// failure through its own result, so the value is returned only after a full conversion.
template <typename T>
Result<OrderedValue> Ordered(const T& v) {
  OrderedValue out;
  TRY(json::ToValue(v, out));
  return out;
}

json::OrderedValue PropVolumeDomain() { return PropInt("区域(domain) ID，省略时使用客户端当前选择的区域"); }

// Puts the region first in the schema, ahead of the tool's own properties. It works on its own
// copy, so passing an empty list, as the read-only tools do, is fine.
Properties WithDomain(Properties props) {
  props.insert(props.begin(), {"domain", PropVolumeDomain()});
  return props;
}

// A boolean argument, or nothing when the value is not a boolean.
std::optional<bool> OptionalBool(const Args& args, std::string_view key) {
  auto it = args.find(std::string(key));
  // The string "true" and the number 1 both count as not given. Keeping "not given" apart from
  // false matters to the callers, each of which picks its own default with value_or.
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// An empty `current` means the region was read and has no paid plan. A failed read is the error
// side of Result<Plan>, so the two cases cannot be confused.
struct Plan {
  std::optional<volume::CurrentPackageView> current;
};

// Reads the region's orders and takes the first one as the current plan, ignoring the rest. No
// orders is a normal answer, not an error. Handlers call this before they decide between a
// purchase, a change and a renewal.
Result<Plan> CurrentPlan(volume::PlanService* plans, const Context& ctx, int64_t domain) {
  auto reply = TRY(plans->ListOrders(ctx, domain));
  auto orders = volume::Orders(reply);
  if (orders.empty()) return Plan{};
  return Plan{volume::SummarizeCurrentOrder(orders.front())};
}

Result<OrderedValue> CurrentPackageJSON(const Plan& plan) {
  // A region without a plan yields JSON null, so "currentPackage" is present in the reply either
  // way and the caller can test it.
  if (!plan.current) return OrderedValue(nullptr);
  return Ordered(*plan.current);
}

// Payments refused before anything is sent: the renewal guard.
Result<void> RenewalGuard(const Plan& plan, bool modify, int64_t item) {
  // Refuses only an order that would renew the current plan while a reason against renewal is set.
  // With current item 7 blocked, item 7 with modify=false is refused, while item 9, or a change of
  // plan, passes. Without a current plan there is nothing to renew and the guard passes.
  if (plan.current && !modify && item == plan.current->itemID && !plan.current->renewBlockedReason.empty()) {
    return Fail(Error::Text(plan.current->renewBlockedReason));
  }
  return Ok();
}

// The usage record of one region; never fails.
OrderedValue VolumeUsage(const Deps& deps, const Context& ctx, int64_t domain) {
  // The figures are set to zero first, so they exist on each early return below;
  // volume_list_packages reads usageMB and freeQuotaGB without testing for them. An "error" key
  // tells the reader that the zeros are placeholders and not measurements.
  OrderedValue usage = OrderedValue::object();
  usage["domain"] = domain;
  usage["usageMB"] = 0;
  usage["quotaGB"] = 0;
  usage["freeQuotaGB"] = 0;
  if (!deps.Auth) {
    usage["error"] = "登录服务不可用，无法读取网盘用量";
    return usage;
  }
  auto profile = deps.Auth->GetUserInfo(ctx);
  if (!profile) {
    // The cause of the failed read is replaced by a fixed text and stays inside the record, so the
    // calling tool can still answer with the rest of its data.
    usage["error"] = "用户信息读取失败，无法读取网盘用量";
    return usage;
  }
  const auto& volumes = profile->domainServicesVolume;
  auto it = std::find_if(volumes.begin(), volumes.end(), [&](const auto& v) { return v.domain == domain; });
  if (it == volumes.end()) {
    usage["error"] = "该区域还没有网盘服务，需先开通区域网盘";
    return usage;
  }
  usage["usageMB"] = it->volume.usageMB;
  usage["quotaGB"] = it->volume.quotaGB;
  usage["freeQuotaGB"] = it->volume.initialQuotaGB;
  // The quota is in GB and the usage in MB, hence the factor: 20 GB with 5000 MB used leaves 20 *
  // 1024 - 5000 = 15480 MB. The key is left out when the quota is zero, and the result is negative
  // when usage is above the quota.
  if (it->volume.quotaGB > 0) usage["remainingMB"] = it->volume.quotaGB * 1024 - it->volume.usageMB;
  return usage;
}

// After a payment: the current plan read again, or the refresh text. The
// payment went through either way, so this never fails.
void RefreshAfterPayment(const Context& ctx, volume::PlanService* plans, int64_t domain, std::string_view refresh_text,
                         OrderedValue& out) {
  auto plan = CurrentPlan(plans, ctx, domain);
  // Reading the plan and converting it can each fail. Both failures are folded into one Result so
  // that the test below covers them; the explicit type is needed because the two arms of the
  // conditional must agree.
  Result<OrderedValue> current = plan ? CurrentPackageJSON(*plan) : Result<OrderedValue>(Fail(plan.error()));
  if (current) {
    out["currentPackage"] = std::move(*current);
  } else {
    out["refreshError"] = std::string(refresh_text);
  }
}

}  // namespace

void RegisterVolumeTools(Registry& registry, const Handles& deps) {
  Declare(registry, "volume_get_capacity", ObjectSchema(WithDomain({}), {}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            int64_t domain = ResolveScope(args, deps->Setting.get()).domain;
            auto* plans = TRY(Need(deps->Volume, kNoVolume));
            // A plan that cannot be read ends the call, while a usage failure is only noted inside
            // the "capacity" record.
            auto plan = TRY(CurrentPlan(plans, ctx, domain));
            OrderedValue out = OrderedValue::object();
            out["capacity"] = VolumeUsage(*deps, ctx, domain);
            out["currentPackage"] = TRY(CurrentPackageJSON(plan));
            return Reply::Of(out);
          });
  Declare(registry, "volume_list_packages", ObjectSchema(WithDomain({}), {}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto* plans = TRY(Need(deps->Volume, kNoVolume));
            int64_t domain = ResolveScope(args, deps->Setting.get()).domain;
            auto plan = TRY(CurrentPlan(plans, ctx, domain));
            bool has_current = plan.current.has_value();
            // The query says whether the region already has a plan, so the current plan has to be
            // read first.
            auto reply = TRY(plans->ListPlans(ctx, volume::PlanQuery{domain, has_current}));
            auto usage = VolumeUsage(*deps, ctx, domain);
            // The summary is given the usage figures, which is why VolumeUsage runs before it.
            // After a failed usage read those figures are zero, and the step on "error" below
            // makes up for that.
            auto packages =
                volume::SummarizePackages(volume::Items(reply), has_current, usage["usageMB"].get<int64_t>(),
                                          usage["freeQuotaGB"].get<int64_t>());
            if (has_current) {
              // The current plan is not offered as something to buy, since it is extended through
              // volume_renew_package. Reading plan.current is valid here because has_current was
              // taken from it.
              std::erase_if(packages, [&](const auto& p) { return p.id == plan.current->itemID; });
            }
            // With the usage unknown, the summary above worked with 0 MB used, and a plan too
            // small for the real data could look fitting. So no plan stays selectable until the
            // usage can be read.
            if (usage.contains("error")) {
              for (auto& p : packages) {
                p.selectable = false;
                p.unselectableReason = "网盘用量读取失败，暂时无法判断容量是否够用，请稍后重试";
              }
            }
            // Smallest capacity first, and the lower ID first among equals: two plans of the same
            // size with IDs 5 and 3 come out as 3, 5. This gives the same order however the server
            // lists them.
            std::stable_sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) {
              return a.capacityMB != b.capacityMB ? a.capacityMB < b.capacityMB : a.id < b.id;
            });
            OrderedValue out = OrderedValue::object();
            out["domain"] = domain;
            // The record is moved out here, so the reads of its figures and of "error" must stay
            // above this line.
            out["capacity"] = std::move(usage);
            out["hasCurrentPackage"] = has_current;
            out["currentPackage"] = TRY(CurrentPackageJSON(plan));
            out["packages"] = TRY(Ordered(packages));
            out["priceUnit"] = "分（1 元 = 100 分）";
            if (deps->Instance) {
              // The balance is an extra. If the account cannot be read, "balanceCent" is left out
              // and the list is still returned.
              if (auto account = deps->Instance->GetRentalAccount(ctx)) {
                out["balanceCent"] = volume::AccountBalanceCent(*account);
              }
            }
            return Reply::Of(out);
          });
  Declare(
      registry, "volume_purchase_package",
      ObjectSchema(WithDomain({{"itemID", PropInt("套餐 ID，取自 volume_list_packages 的 id")},
                               {"modify", PropBool("是否按「更换套餐」下单；省略时自动判断")},
                               {"expectedPriceCent", PropInt("应付金额，单位分，必须等于所选套餐的 payPriceCent")}}),
                   {"itemID", "expectedPriceCent"}),
      [deps](const Context& ctx, const Args& args) -> Result<Reply> {
        auto* plans = TRY(Need(deps->Volume, kNoVolume));
        int64_t item = Int64Arg(args, "itemID");
        // Zero or less is answered like a missing ID, with a text that sends the agent to the tool
        // that lists valid ones.
        if (item <= 0) return Fail(Error::Text("缺少必填参数 itemID：请先调用 volume_list_packages 选择套餐"));
        // Presence is tested apart from the value, so a forgotten price and a price that is not
        // positive get different messages.
        if (!HasArg(args, "expectedPriceCent")) {
          return Fail(Error::Text("缺少必填参数 expectedPriceCent：请先调用 volume_list_packages 读取应付金额"));
        }
        int64_t price = Int64Arg(args, "expectedPriceCent");
        // Checked before the plan is read or an order sent, so a price the user cannot have been
        // shown costs no request.
        if (!payment::IsShownPrice(price)) {
          return Fail(
              Error::Text("expectedPriceCent 必须大于 0（单位分）：应付金额取自 volume_list_packages 的 payPriceCent"));
        }
        int64_t domain = ResolveScope(args, deps->Setting.get()).domain;
        auto plan = TRY(CurrentPlan(plans, ctx, domain));
        auto given = OptionalBool(args, "modify");
        // When modify is omitted, a region with a plan gets a change of plan and a region without
        // one gets a first purchase.
        bool modify = given.value_or(plan.current.has_value());
        // This can only refuse when the caller sent modify=false. If modify was omitted and a plan
        // exists, the line above has made it true; if no plan exists, there is no renewal to
        // block.
        TRY(RenewalGuard(plan, modify, item));
        // The current plan's own item as a change of plan would change
        // to the same plan and pass by the renewal limit.
        if (plan.current && !given && item == plan.current->itemID) {
          return Fail(Error::Text("所选套餐就是当前套餐，续费请调用 volume_renew_package"));
        }
        // The order is placed here. An error returns at once, so the lines below run only after
        // the payment has been accepted, and from then on a failure must not be reported as a
        // failed purchase.
        TRY(plans->Purchase(ctx, volume::PlanPurchaseOptions{item, domain, modify, price}));
        OrderedValue out = OrderedValue::object();
        out["ok"] = true;
        out["operation"] = modify ? "更换套餐" : "网盘扩容";
        out["domain"] = domain;
        // Must come before VolumeUsage, which reads the quota from the user profile; a profile
        // cached before the payment would still show the old quota.
        if (deps->Auth) deps->Auth->InvalidateProfileCache();
        out["capacity"] = VolumeUsage(*deps, ctx, domain);
        // The text tells the agent not to order again, because a failed refresh after a successful
        // payment could otherwise be taken for a reason to retry and pay twice.
        RefreshAfterPayment(ctx, plans, domain,
                            "已扣费成功，但刷新套餐状态失败；请勿重新下单，可稍后用 volume_get_capacity 核对结果", out);
        return Reply::Of(out);
      });
  Declare(
      registry, "volume_renew_package",
      ObjectSchema(
          WithDomain({{"itemID", PropInt("套餐 ID，省略时使用当前区域的套餐")},
                      {"expectedPriceCent",
                       PropInt("续费价，单位分，必填，取自 currentPackage.renewPriceCent；价格不一致服务端会拒绝")}}),
          {}),
      [deps](const Context& ctx, const Args& args) -> Result<Reply> {
        auto* plans = TRY(Need(deps->Volume, kNoVolume));
        int64_t domain = ResolveScope(args, deps->Setting.get()).domain;
        auto plan = TRY(CurrentPlan(plans, ctx, domain));
        if (!plan.current) {
          return Fail(Error::Text("该区域还没有付费套餐，无需续费；请直接调用 volume_purchase_package 扩容"));
        }
        // Stricter than RenewalGuard: the reason stops the call whatever itemID was sent, because
        // this tool does nothing but renew.
        if (!plan.current->renewBlockedReason.empty()) return Fail(Error::Text(plan.current->renewBlockedReason));
        int64_t item = Int64Arg(args, "itemID");
        // Without a usable itemID the current plan is renewed, which is why the plan is read
        // before the item is settled.
        if (item <= 0) item = plan.current->itemID;
        int64_t price = Int64Arg(args, "expectedPriceCent");
        // The schema lists no required arguments, so this check is what makes the price mandatory.
        if (!payment::IsShownPrice(price)) {
          return Fail(
              Error::Text("expectedPriceCent 必须大于 0（单位分）：续费价取自 volume_get_capacity 的 "
                          "currentPackage.renewPriceCent"));
        }
        // The `false` is the modify flag: an order for the plan's own item that is not a change of
        // plan extends it.
        TRY(plans->Purchase(ctx, volume::PlanPurchaseOptions{item, domain, false, price}));
        OrderedValue out = OrderedValue::object();
        out["ok"] = true;
        out["operation"] = "网盘续费";
        // The reply carries no usage, but the cached profile is dropped all the same so that later
        // calls do not work from data read before the payment.
        if (deps->Auth) deps->Auth->InvalidateProfileCache();
        out["domain"] = domain;
        RefreshAfterPayment(ctx, plans, domain,
                            "已扣费成功，但刷新套餐状态失败；请勿重新续费，可稍后用 volume_get_capacity 核对到期时间",
                            out);
        return Reply::Of(out);
      });
  Declare(registry, "volume_set_auto_renewal",
          ObjectSchema(WithDomain({{"enabled", PropBool("true=开启自动续费，false=关闭")}}), {"enabled"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto* plans = TRY(Need(deps->Volume, kNoVolume));
            if (!HasArg(args, "enabled")) return Fail(MissingArg("enabled"));
            // Presence was tested first, so an empty result here can only mean a value of the
            // wrong type, such as the string "false". It is refused and not guessed, since a
            // default would switch the renewal one way or the other.
            auto enabled = OptionalBool(args, "enabled");
            if (!enabled) return Fail(Error::Text("参数 enabled 必须是布尔值"));
            int64_t domain = ResolveScope(args, deps->Setting.get()).domain;
            TRY(plans->UpdateAutoRenewal(ctx, domain, *enabled));
            // Read after the update, so that the reply shows the plan with the new setting.
            auto plan = TRY(CurrentPlan(plans, ctx, domain));
            OrderedValue out = OrderedValue::object();
            out["ok"] = true;
            out["enabled"] = *enabled;
            out["domain"] = domain;
            out["currentPackage"] = TRY(CurrentPackageJSON(plan));
            return Reply::Of(out);
          });
  Declare(registry, "volume_quote_money_bonus",
          ObjectSchema(
              WithDomain(
                  {{"itemID", PropInt("套餐 ID：新购/更换用 volume_list_packages 的 id，续费用 currentPackage.itemID")},
                   {"modify", PropBool("是否按「更换套餐」报价；省略时自动判断；续费请显式传 false")}}),
              {"itemID"}),
          [deps](const Context& ctx, const Args& args) -> Result<Reply> {
            auto* plans = TRY(Need(deps->Volume, kNoVolume));
            int64_t item = Int64Arg(args, "itemID");
            if (item <= 0) return Fail(MissingArg("itemID"));
            int64_t domain = ResolveScope(args, deps->Setting.get()).domain;
            auto plan = TRY(CurrentPlan(plans, ctx, domain));
            // When modify is omitted, it is true only if a plan exists and another item was
            // chosen. With current item 7, item 9 is quoted as a change and item 7 as a renewal;
            // without a plan the quote is for a first purchase. volume_purchase_package differs:
            // there an existing plan alone makes it true.
            bool modify = OptionalBool(args, "modify").value_or(plan.current && item != plan.current->itemID);
            auto reply = TRY(plans->PreviewBonusPayment(ctx, volume::BonusQuoteOptions{item, domain, modify}));
            auto quote = volume::SummarizeMoneyBonusQuote(reply);
            if (!quote) return Fail(Error::Text("未获取到Pellix报价，请稍后重试或改用余额支付"));
            OrderedValue out = OrderedValue::object();
            out["domain"] = domain;
            out["itemID"] = item;
            // The value that was used is reported back, so the agent can send the same one when it
            // pays.
            out["modify"] = modify;
            out["quote"] = TRY(Ordered(*quote));
            // The amounts in a quote do not share one unit, so the reply spells them out; the
            // order amount is the one in the unit that expectedPriceCent takes.
            out["units"] =
                "orderAmountCent 与 shortfallCent 单位是分；estimatedDeductFaceMillicent 与 "
                "availableDeductAmountMillicent 单位是毫分";
            return Reply::Of(out);
          });
  Declare(
      registry, "volume_purchase_with_bonus",
      ObjectSchema(
          WithDomain(
              {{"itemID", PropInt("套餐 ID")},
               {"modify",
                PropBool(
                    "是否按「更换套餐」下单；省略时自动判断；续费用 volume_renew_package 的 itemID 并显式传 false")},
               {"expectedPriceCent", PropInt("订单金额，单位分，取自报价的 orderAmountCent")},
               {"riskPromptShown",
                PropBool("是否已向用户展示运行中按时计费实例的欠费风险提示；省略时回退为 riskConfirmed")},
               {"riskConfirmed", PropBool("用户是否已确认运行中按时计费实例的欠费风险")}}),
          {"itemID", "expectedPriceCent"}),
      [deps](const Context& ctx, const Args& args) -> Result<Reply> {
        auto* plans = TRY(Need(deps->Volume, kNoVolume));
        int64_t item = Int64Arg(args, "itemID");
        if (item <= 0) return Fail(MissingArg("itemID"));
        int64_t domain = ResolveScope(args, deps->Setting.get()).domain;
        auto plan = TRY(CurrentPlan(plans, ctx, domain));
        // The same rule as in the quote tool, so leaving modify out both times quotes and buys the
        // same kind of order.
        bool modify = OptionalBool(args, "modify").value_or(plan.current && item != plan.current->itemID);
        // Needed even when modify is omitted: choosing the current item defaults to a renewal
        // here, and a blocked one must stop before any credit is used.
        TRY(RenewalGuard(plan, modify, item));
        int64_t price = Int64Arg(args, "expectedPriceCent");
        if (!payment::IsShownPrice(price)) {
          return Fail(
              Error::Text("expectedPriceCent 必须大于 0（单位分）：请先调用 volume_quote_money_bonus，把报价的 "
                          "orderAmountCent 原样填入"));
        }
        bool confirmed = OptionalBool(args, "riskConfirmed").value_or(false);
        // A user who confirmed the risk must have been shown it, so `shown` falls back to
        // `confirmed`, which therefore has to be read first. Sending only riskConfirmed=true sets
        // both; sending neither leaves both false.
        bool shown = OptionalBool(args, "riskPromptShown").value_or(confirmed);
        auto reply = TRY(plans->PurchaseWithBonus(
            ctx, volume::BonusPurchaseOptions{item, domain, modify, true, price, shown, confirmed}));
        // TRY above covers a request that failed. A request that was answered can still be a
        // refusal, and only this status tells, so nothing may be reported as paid before it is
        // checked.
        int64_t status = volume::MoneyBonusStatus(reply);
        if (status == 2) {
          return Fail(Error::Text("Pellix不足，无法抵扣本次网盘套餐，请改用余额支付（volume_purchase_package）"));
        }
        if (status == 3) {
          // Not a final refusal: the agent is asked to explain the risk to the user and to call
          // again with the confirmation.
          return Fail(
              Error::Text("存在运行中的按时计费实例：扣减Pellix可能导致实例欠费释放。请先向用户说明风险，确认后带 "
                          "riskConfirmed=true 重试"));
        }
        // Only 1 counts as paid. A status this code does not know is treated as a failure, and its
        // number is put in the text.
        if (status != 1) {
          return Fail(Error::Text("Pellix支付失败（status=" + std::to_string(status) + "），请稍后重试或改用余额支付"));
        }
        OrderedValue out = OrderedValue::object();
        out["ok"] = true;
        out["paidWith"] = "Pellix";
        if (deps->Auth) deps->Auth->InvalidateProfileCache();
        out["domain"] = domain;
        RefreshAfterPayment(ctx, plans, domain,
                            "Pellix已扣减成功，但刷新套餐状态失败；请勿重复支付，可稍后用 volume_get_capacity 核对结果",
                            out);
        return Reply::Of(out);
      });
}

}  // namespace zentora::mcp

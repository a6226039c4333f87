/*
 * Sends each storage-plan operation as one request and hands the reply object back as a JSON
 * value. The public methods check their input, build the query or body and go through Request,
 * which sets the timeout, makes the call and then decides from verb, path and reply whether the
 * purchase hooks run. Refused input and failed calls return before that point, so the hooks follow
 * only a purchase whose reply arrived.
 */
#include "services/volume/service.h"

#include "internal/apperr/apperr.h"
#include "internal/payment/price_guard.h"
#include "services/auth/reply.h"
#include "services/volume/summary.h"

namespace zentora::volume {
namespace {

// Request compares against these two texts to recognise a purchase, so the purchase methods must
// send exactly these paths or the hooks stay silent.
constexpr std::string_view kPurchasePath = "/purchase";
constexpr std::string_view kBonusPurchasePath = "/purchase/storage/money_bonus/purchase";

Error NoPlanItem() { return Error::Coded(apperr::kInvalidInput, "请选择网盘套餐后重试"); }

}  // namespace

// api_ is built from options_, not from the moved-from parameter. That relies on the class
// declaring options_ before api_; swapping the two members would read options_ before it is
// constructed.
PlanService::PlanService(std::shared_ptr<auth::TokenStore> store, std::vector<std::function<void()>> after_purchase,
                         PlanServiceOptions options)
    : after_purchase_(std::move(after_purchase)),
      options_(std::move(options)),
      api_(std::move(store),
           httpclient::Client::NewWithBaseURL(options_.base_url, {.timeout = httpclient::kDefaultTimeout,
                                                                  .transport = options_.transport,
                                                                  .auth_expiry = options_.auth_expiry})) {}

Result<json::Value> PlanService::Request(const Context& ctx, std::string_view method, const std::string& path,
                                         std::map<std::string, std::string> query,
                                         std::optional<json::OrderedValue> body) {
  // Anything but POST or PATCH goes out as GET, so another verb has to be admitted here before a
  // method can use it.
  std::string verb = method == "POST" || method == "PATCH" ? std::string(method) : "GET";
  auto req = auth::MakeRequest(path, {}, std::move(query));
  req.Timeout = options_.timeout;
  if (body) req.Body = json::Dump(*body);
  auth::ReplyObject reply;
  TRY(api_.Do(ctx, verb, std::move(req), httpclient::Into(reply)));
  auto value = auth::ReplyToValue(reply);

  // A balance purchase counts once its call succeeds; a bonus purchase must also report status 1,
  // so a reply without a result object runs no hooks. The preview has its own path and the renewal
  // switch uses PATCH, so neither gets here.
  if (verb == "POST" && (path == kPurchasePath || (path == kBonusPurchasePath && MoneyBonusStatus(value) == 1))) {
    // Hooks run synchronously before the caller gets the reply, so a slow one delays the result.
    for (const auto& hook : after_purchase_) {
      if (hook) hook();
    }
  }
  return value;
}

Result<json::Value> PlanService::ListPlans(const Context& ctx, PlanQuery query) {
  return Request(ctx, "GET", "/items",
                 {{"page", "1"},
                  {"per_page", "1000"},
                  {"catalog", "1"},
                  {"domain", std::to_string(query.domain)},
                  {"from_order", query.fromOrder ? "true" : "false"}},
                 std::nullopt);
}

Result<json::Value> PlanService::ListOrders(const Context& ctx, int64_t domain) {
  return Request(ctx, "GET", "/orders", {{"catalog", "1"}, {"domain", std::to_string(domain)}}, std::nullopt);
}

Result<json::Value> PlanService::Purchase(const Context& ctx, PlanPurchaseOptions options) {
  // An itemID left at its default 0 means no plan was chosen, and it fails here without a request.
  if (options.itemID < 1) return Fail(NoPlanItem());
  TRY(payment::RequireShownPrice(options.expectedPriceCent));
  json::OrderedValue body = {{"item_id", options.itemID}, {"domain", options.domain}};
  // Sent only when true, whereas the two bonus calls send modify either way.
  if (options.modify) body["modify"] = true;
  body["expected_price_cent"] = options.expectedPriceCent;
  return Request(ctx, "POST", std::string(kPurchasePath), {}, std::move(body));
}

Result<json::Value> PlanService::UpdateAutoRenewal(const Context& ctx, int64_t domain, bool enabled) {
  json::OrderedValue body = {{"catalog", 1}, {"domain", domain}, {"auto_renewal", enabled}};
  return Request(ctx, "PATCH", "/order", {}, std::move(body));
}

Result<json::Value> PlanService::GetBonusDiscounts(const Context& ctx) {
  return Request(ctx, "GET", "/purchase/money_bonus/discounts", {}, std::nullopt);
}

// Takes no expected price, unlike the purchases: the amount to show the user comes out of this
// quote.
Result<json::Value> PlanService::PreviewBonusPayment(const Context& ctx, BonusQuoteOptions options) {
  if (options.itemID < 1) return Fail(NoPlanItem());
  json::OrderedValue body = {{"item_id", options.itemID}, {"domain", options.domain}, {"modify", options.modify}};
  return Request(ctx, "POST", "/purchase/storage/money_bonus/preview", {}, std::move(body));
}

Result<json::Value> PlanService::PurchaseWithBonus(const Context& ctx, BonusPurchaseOptions options) {
  if (options.itemID < 1) return Fail(NoPlanItem());
  TRY(payment::RequireShownPrice(options.expectedPriceCent));
  // The server always checks the amount against the quote the user saw,
  // whatever the caller's `checkPrice` says.
  json::OrderedValue body = {{"item_id", options.itemID},
                             {"domain", options.domain},
                             {"modify", options.modify},
                             {"check_price", true},
                             {"expected_price_cent", options.expectedPriceCent},
                             {"risk_prompt_shown", options.riskPromptShown},
                             {"risk_confirmed", options.riskConfirmed}};
  return Request(ctx, "POST", std::string(kBonusPurchasePath), {}, std::move(body));
}

}  // namespace zentora::volume

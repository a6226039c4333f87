/*
 * Reads the user's account, bills and bonus usage and creates or looks up recharge orders. Most
 * methods normalise or check their arguments and pass a path with a query or body to RequestBody,
 * which returns the reply as a JSON value. GetLlmAccount takes its own route: it authorises the
 * request itself, may add a user header and inspects the reply's code before returning it.
 */
#include "services/wallet/service.h"

#include <cmath>

#include "base/strings.h"
#include "internal/apperr/apperr.h"
#include "services/auth/reply.h"

namespace zentora::wallet {
namespace {

Error Invalid(std::string message) { return Error::Coded(apperr::kInvalidInput, std::move(message)); }

// Zero or negative values fall back to page 1 and 20 per page, each on its own: (0, 50) gives "1"
// and "50". No upper bound is applied.
std::pair<std::string, std::string> NormalizePaging(int64_t page, int64_t per_page) {
  return {std::to_string(page <= 0 ? 1 : page), std::to_string(per_page <= 0 ? 20 : per_page)};
}

}  // namespace

WalletService::WalletService(std::shared_ptr<auth::TokenStore> store,
                             std::vector<std::shared_ptr<auth::ProfileReader>> readers, WalletServiceOptions options)
    : options_(std::move(options)),
      api_(std::move(store),
           httpclient::Client::NewWithBaseURL(options_.base_url, {.timeout = httpclient::kDefaultTimeout,
                                                                  .transport = options_.transport,
                                                                  .auth_expiry = options_.auth_expiry})) {
  // Each non-null reader replaces the one before, so the last one wins; with none, profile_ stays
  // unset and GetLlmAccount sends no user header.
  for (auto& reader : readers) {
    if (reader) profile_ = std::move(reader);
  }
}

// The presence of a body picks the verb: POST with one, GET without. That is how creating and
// looking up an order can share the path "/order".
Result<json::Value> WalletService::RequestBody(const Context& ctx, const std::string& path,
                                               std::map<std::string, std::string> query,
                                               std::optional<json::OrderedValue> body) {
  auto req = auth::MakeRequest(path, {}, std::move(query));
  req.Timeout = options_.timeout;
  if (body) req.Body = json::Dump(*body);
  auth::ReplyObject reply;
  TRY(api_.Do(ctx, body ? "POST" : "GET", std::move(req), httpclient::Into(reply)));
  return auth::ReplyToValue(reply);
}

Result<json::Value> WalletService::GetAccount(const Context& ctx) {
  return RequestBody(ctx, "/user/account", {}, std::nullopt);
}

Result<json::Value> WalletService::GetLlmAccount(const Context& ctx) {
  auto req = TRY(api_.Authorize(ctx, auth::MakeRequest("/llm/token/account")));
  req.Timeout = options_.timeout;
  req.Raw = true;
  if (profile_) {
    // The header is optional: a failed profile read, a profile without a user or an id of 0 or
    // less leaves it out, and the request still goes ahead.
    if (auto profile = profile_->GetUserInfo(ctx); profile && profile->user && profile->user->id > 0) {
      req.Headers["x-quorrel-user-id"] = std::to_string(profile->user->id);
    }
  }
  auth::ReplyObject reply;
  TRY(api_.client().Get(ctx, std::move(req), reply));
  // A numeric code other than 0 turns a delivered reply into a failure. A reply with no code, or
  // one that is not a number, passes through as a result.
  if (auto it = reply.find("code"); it != reply.end() && it->second.is_number()) {
    const auto& code = it->second;
    // A large unsigned code may change value when read as int64_t, but it cannot become 0, so this
    // test still holds. The number reported is worked out separately below.
    bool nonzero = code.is_number_float() ? code.get<double>() != 0 : code.get<int64_t>() != 0;
    if (nonzero) {
      int64_t n = 0;
      if (code.is_number_float()) {
        double whole = std::trunc(code.get<double>());
        // The bound sits just under the int64_t maximum, because casting a double outside the
        // range is undefined. A code such as 2.7 is reported as 2, and one beyond the bound as 0.
        n = std::fabs(whole) < 9.2e18 ? static_cast<int64_t>(whole) : 0;
      } else if (code.is_number_unsigned()) {
        // Capped before the cast so that a huge code does not turn negative.
        n = static_cast<int64_t>(std::min<uint64_t>(code.get<uint64_t>(), INT64_MAX));
      } else {
        n = code.get<int64_t>();
      }
      std::string msg;
      // A msg that is not text is ignored and the failure carries an empty message.
      if (auto m = reply.find("msg"); m != reply.end() && m->second.is_string()) msg = m->second.get<std::string>();
      return Fail(apperr::RemoteFailure(n, msg));
    }
  }
  return auth::ReplyToValue(reply);
}

Result<json::Value> WalletService::ListBills(const Context& ctx, BillQuery query) {
  auto [page, per_page] = NormalizePaging(query.page, query.perPage);
  std::map<std::string, std::string> q = {
      {"page", page}, {"per_page", per_page}, {"catalog", std::to_string(query.catalog)}};
  auto keywords = strings::TrimSpace(query.keywords);
  // Blank keywords are left out of the query altogether instead of being sent as an empty filter.
  if (!keywords.empty()) q["keywords"] = std::string(keywords);
  return RequestBody(ctx, "/user/bills", std::move(q), std::nullopt);
}

Result<json::Value> WalletService::ListBonusUsage(const Context& ctx, BonusUsageQuery query) {
  auto [page, per_page] = NormalizePaging(query.page, query.perPage);
  return RequestBody(ctx, "/bonus/usage",
                     {{"type", "1"}, {"source_type", "0"}, {"source_id", "0"}, {"page", page}, {"per_page", per_page}},
                     std::nullopt);
}

Result<json::Value> WalletService::CreateRechargeOrder(const Context& ctx, int64_t fee_cent, int64_t payment_type) {
  // The fee is in cents, so 100 is the ¥1 minimum and 99 is refused before any request.
  if (fee_cent < 100) return Fail(Invalid("充值金额不能低于 ¥1"));
  if (payment_type != 1 && payment_type != 6) return Fail(Invalid("不支持的支付方式"));
  json::OrderedValue body = {{"fee", fee_cent},
                             {"return_url", options_.return_url},
                             {"title", std::string(kRechargeTitle)},
                             {"type", payment_type}};
  return RequestBody(ctx, "/order", {}, std::move(body));
}

Result<json::Value> WalletService::GetRechargeOrder(const Context& ctx, std::string code) {
  auto trimmed = strings::TrimSpace(code);
  if (trimmed.empty()) return Fail(Invalid("缺少支付订单号"));
  return RequestBody(ctx, "/order", {{"code", std::string(trimmed)}}, std::nullopt);
}

}  // namespace zentora::wallet

// The storage-plan service: plans on offer, the current plan order,
// purchases paid from the balance or with bonus credit, and automatic
// renewal. Every operation is one request to the main API whose reply object
// comes back unchanged; the service prices nothing itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "binding/bind.h"
#include "internal/httpclient/client.h"
#include "services/auth/signed_in.h"
#include "services/auth/token_store.h"

namespace zentora::volume {

struct PlanQuery {
  int64_t domain = 0;
  bool fromOrder = false;
  ZJSON_FIELDS(PlanQuery, domain, fromOrder)
};

// A balance purchase, renewal or change. `expectedPriceCent` is the price
// the user was shown; 0 or less is refused before anything is sent.
struct PlanPurchaseOptions {
  int64_t itemID = 0;
  int64_t domain = 0;
  bool modify = false;
  int64_t expectedPriceCent = 0;
  ZJSON_FIELDS(PlanPurchaseOptions, itemID, domain, modify, expectedPriceCent)
};

struct BonusQuoteOptions {
  int64_t itemID = 0;
  int64_t domain = 0;
  bool modify = false;
  ZJSON_FIELDS(BonusQuoteOptions, itemID, domain, modify)
};

// A bonus-credit payment at the quote's `orderAmountCent` the user was
// shown. The server is always asked to check it: `checkPrice` is read for
// compatibility with older callers and otherwise ignored.
struct BonusPurchaseOptions {
  int64_t itemID = 0;
  int64_t domain = 0;
  bool modify = false;
  bool checkPrice = false;
  int64_t expectedPriceCent = 0;
  bool riskPromptShown = false;
  bool riskConfirmed = false;
  ZJSON_FIELDS(BonusPurchaseOptions, itemID, domain, modify, checkPrice, expectedPriceCent, riskPromptShown,
               riskConfirmed)
};

struct PlanServiceOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  std::string base_url;  // empty: the main API's default base
  // Every API call's connections; null: a transport of the service's own.
  std::shared_ptr<httpclient::Transport> transport;
  // Told when a reply says the login expired; null: no one is.
  std::shared_ptr<httpclient::AuthExpiry> auth_expiry;
};

class PlanService {
 public:
  // `after_purchase` runs, in order, after a purchase that went through;
  // empty entries are skipped. Fixed for the life of the service.
  PlanService(std::shared_ptr<auth::TokenStore> store, std::vector<std::function<void()>> after_purchase,
              PlanServiceOptions options = {});

  Result<json::Value> ListPlans(const Context& ctx, PlanQuery query);
  Result<json::Value> ListOrders(const Context& ctx, int64_t domain);
  Result<json::Value> Purchase(const Context& ctx, PlanPurchaseOptions options);
  Result<json::Value> UpdateAutoRenewal(const Context& ctx, int64_t domain, bool enabled);
  Result<json::Value> GetBonusDiscounts(const Context& ctx);
  Result<json::Value> PreviewBonusPayment(const Context& ctx, BonusQuoteOptions options);
  Result<json::Value> PurchaseWithBonus(const Context& ctx, BonusPurchaseOptions options);

  ZBIND_SERVICE("volume", PlanService, ZBIND(PlanService, ListPlans), ZBIND(PlanService, ListOrders),
                ZBIND(PlanService, Purchase), ZBIND(PlanService, UpdateAutoRenewal),
                ZBIND(PlanService, GetBonusDiscounts), ZBIND(PlanService, PreviewBonusPayment),
                ZBIND(PlanService, PurchaseWithBonus))

 private:
  Result<json::Value> Request(const Context& ctx, std::string_view method, const std::string& path,
                              std::map<std::string, std::string> query, std::optional<json::OrderedValue> body);

  std::vector<std::function<void()>> after_purchase_;
  PlanServiceOptions options_;
  auth::SignedInClient api_;
};

}  // namespace zentora::volume

// The wallet: the account (balance and bonus credit), the LLM credit
// account, bills, bonus-credit movements and recharge orders. Every
// operation is one request to the main API whose reply object comes back
// unchanged; only the LLM credit read checks the reply's code itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "binding/bind.h"
#include "internal/httpclient/client.h"
#include "services/auth/profile_reader.h"
#include "services/auth/signed_in.h"
#include "services/auth/token_store.h"

namespace zentora::wallet {

// The web console's account page, where a payment page returns to.
inline constexpr std::string_view kRechargeReturnURL = "https://www.quorrel.com/console/account";
inline constexpr std::string_view kRechargeTitle = "Quorrel WEB 官方充值";

// The service's bill catalogue numbers: 0 all, 1 instances, 2 other, 3 LLM credit.
using BillCatalog = int64_t;

struct BillQuery {
  int64_t page = 0;
  int64_t perPage = 0;
  BillCatalog catalog = 0;
  std::string keywords;
  ZJSON_FIELDS(BillQuery, page, perPage, catalog, keywords)
};

struct BonusUsageQuery {
  int64_t page = 0;
  int64_t perPage = 0;
  ZJSON_FIELDS(BonusUsageQuery, page, perPage)
};

struct WalletServiceOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  std::string base_url;  // empty: the main API's default base
  std::string return_url = std::string(kRechargeReturnURL);
  // Every API call's connections; null: a transport of the service's own.
  std::shared_ptr<httpclient::Transport> transport;
  // Told when a reply says the login expired; null: no one is.
  std::shared_ptr<httpclient::AuthExpiry> auth_expiry;
};

class WalletService {
 public:
  // Keeps the last non-null reader, or none.
  WalletService(std::shared_ptr<auth::TokenStore> store, std::vector<std::shared_ptr<auth::ProfileReader>> readers,
                WalletServiceOptions options = {});

  Result<json::Value> GetAccount(const Context& ctx);
  Result<json::Value> GetLlmAccount(const Context& ctx);
  Result<json::Value> ListBills(const Context& ctx, BillQuery query);
  Result<json::Value> ListBonusUsage(const Context& ctx, BonusUsageQuery query);
  Result<json::Value> CreateRechargeOrder(const Context& ctx, int64_t fee_cent, int64_t payment_type);
  Result<json::Value> GetRechargeOrder(const Context& ctx, std::string code);

  ZBIND_SERVICE("wallet", WalletService, ZBIND(WalletService, GetAccount), ZBIND(WalletService, GetLlmAccount),
                ZBIND(WalletService, ListBills), ZBIND(WalletService, ListBonusUsage),
                ZBIND(WalletService, CreateRechargeOrder), ZBIND(WalletService, GetRechargeOrder))

 private:
  Result<json::Value> RequestBody(const Context& ctx, const std::string& path, std::map<std::string, std::string> query,
                                  std::optional<json::OrderedValue> body);

  std::shared_ptr<auth::ProfileReader> profile_;
  WalletServiceOptions options_;
  auth::SignedInClient api_;
};

// The shell's form: one store and any number of readers.
template <typename... Readers>
std::shared_ptr<WalletService> NewWalletService(std::shared_ptr<auth::TokenStore> store, Readers... readers) {
  return std::make_shared<WalletService>(std::move(store),
                                         std::vector<std::shared_ptr<auth::ProfileReader>>{std::move(readers)...});
}

}  // namespace zentora::wallet
